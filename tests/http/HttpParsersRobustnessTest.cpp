/*
 * Runs 6000 random short inputs through the URL and response-head parser exercisers, each of which
 * must return true, meaning the input gave parts or a typed error and nothing else. The two fixed
 * seeds make any failing input reproducible from the trace.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/HttpParserExercise.h"

namespace {

// Outside input of every shape: random bytes weighted towards the delimiters the parsers react to.
std::string RandomInput(std::mt19937& rng) {
  static const char kBytes[] = "s:/?#@[]%;.=:/\r\n \t7Ehxa0\x80\xff";
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kBytes - 2);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::string s;
  // The countdown n draws an arbitrary byte whenever it is a multiple of 5 and a table byte
  // otherwise; sizeof kBytes - 2 is the last index before the terminating NUL.
  for (int n = length(rng); n > 0; --n) s += (n % 5 == 0) ? static_cast<char>(anyByte(rng)) : kBytes[pick(rng)];
  return s;
}

TEST(HttpParsersRobustnessTest, RandomInputGivesPartsOrTypedErrors) {
  for (const unsigned seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int i = 0; i < 3000; ++i) {
      const std::string text = RandomInput(rng);
      const std::string other = RandomInput(rng);
      ASSERT_TRUE(ExerciseUrlTexts(text, other)) << text << " | " << other;
      ASSERT_TRUE(ExerciseHeadText(text)) << text;
    }
  }
}

}  // namespace
