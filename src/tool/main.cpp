#include <clocale>
#include <cstdio>

#include "tool/Banner.h"

// The operations are not wired in yet: the tool prints its banner and ends
// with the exit code of a missing precondition.
int main(int, char**) {
  // The ANSI code page of the text conversions is the codeset of the locale the user runs in.
  std::setlocale(LC_ALL, "");
  std::printf("%s\n", BannerLine());
  return 2;
}
