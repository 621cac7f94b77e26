#pragma once

// The first line every run prints: product, version and the tool's notice.
const char* BannerLine();
