#include <cstdio>

#include "tool/Banner.h"

// The operations are not wired in yet: the tool prints its banner and ends
// with the exit code of a missing precondition.
int main(int, char**) {
  std::printf("%s\n", BannerLine());
  return 2;
}
