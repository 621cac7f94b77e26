#pragma once

// The TLS verification parameters kept per thread. Start-up makes their slot; nothing fills it yet.
struct VerifySSLParameters {};
