#pragma once

#include <cstdint>

#include "signing/OpenSSLError.h"

// A number below the bound from OpenSSL's random generator, 0 for the bounds 0 and 1. The random
// value is scaled to the bound rather than reduced by a remainder, so the result is never the bound.
std::uint32_t CryptoRandomBelow(std::uint32_t bound);

// The random number source of the other subsystems (the nonces of HTTP Digest authentication): a
// cryptographically random number below the bound, 0 for the bounds 0 and 1; CryptoRandomBelow's result.
std::uint32_t RandomBelow(std::uint32_t bound);
