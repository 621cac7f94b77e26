#include <gtest/gtest.h>

#include <random>
#include <string>

#include "http/HTTPHead.h"
#include "http/MaskCredentials.h"
#include "http/URL.h"
#include "http/URLCompose.h"

namespace {

// Outside input of every shape: random bytes weighted towards the delimiters the parsers react to.
std::string RandomInput(std::mt19937& rng) {
  static const char kBytes[] = "s:/?#@[]%;.=:/\r\n \t7Ehxa0\x80\xff";
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kBytes - 2);
  std::uniform_int_distribution<int> anyByte(0, 255);
  std::string s;
  for (int n = length(rng); n > 0; --n) s += (n % 5 == 0) ? static_cast<char>(anyByte(rng)) : kBytes[pick(rng)];
  return s;
}

bool Inside(TextRange part, const std::string& text) {
  return part.empty() || (part.begin() >= text.data() && part.end() <= text.data() + text.size());
}

TEST(HttpParsersRobustnessTest, RandomInputGivesPartsOrTypedErrors) {
  for (const unsigned seed : {11u, 12u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    for (int i = 0; i < 3000; ++i) {
      const std::string text = RandomInput(rng);
      const std::string other = RandomInput(rng);
      SCOPED_TRACE(text);
      const URLInfo info(StringRange(text));
      // Every part the view hands out lies inside the text.
      for (auto part : {&URLInfo::Scheme, &URLInfo::Authority, &URLInfo::UserInfo, &URLInfo::Host, &URLInfo::HostName,
                        &URLInfo::Path, &URLInfo::Query, &URLInfo::Fragment, &URLInfo::SchemeSpecificPart}) {
        try {
          ASSERT_TRUE(Inside((info.*part)(), text));
        } catch (const InvalidURLInfoUse&) {
        }
      }
      try {
        info.Port();
      } catch (const InvalidURLInfoUse&) {
      }
      try {
        URL(StringRange(text)).Compose();
        UrlEncodeUrl(StringRange(text));
      } catch (const InvalidPortNumber&) {
      }
      try {
        ResolveURL(StringRange(text), StringRange(other));
      } catch (const URLEncodedDataNonAscii&) {  // user info of 0x80 or above in an authority
      }
      RemoveDotSegments(StringRange(text));
      EXPECT_FALSE(URLLess(StringRange(text), StringRange(text)));
      URLPathEquals(StringRange(text), StringRange(other));
      MaskCredentials(StringRange(text));
      MaskURLCredentials(StringRange(text), ExtractURLPassword(StringRange(text)));
      URL authority;
      try {
        authority.SetAuthority(StringRange(text));
      } catch (const URLEncodedDataNonAscii&) {
      }

      const char* cursor = text.data();
      const char* end = text.data() + text.size();
      for (int fields = 0; fields < 50; ++fields) {
        TextRange name, value;
        if (ParseHeaderLine(cursor, end, name, value)) break;
        ASSERT_TRUE(Inside(name, text) && Inside(value, text));
      }
      ReasonPhraseOf(StringRange(text));
      try {
        StatusCodeOf(StringRange(text));
      } catch (const DebuggableException&) {
      }
    }
  }
}

}  // namespace
