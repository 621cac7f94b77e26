/*
 * Supplies the fixed banner text, with product and version, printed at the start of each run.
 */
#include "tool/Banner.h"

const char* BannerLine() {
  return "Morvex 11.0.7.61 Ostrel CLI Tool. "
         "Carries site content to servers without internet access.";
}
