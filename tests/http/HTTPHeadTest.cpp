/*
 * Tests the HTTP head parsing helpers: the qx::HttpRequestParse error category, the
 * cursor-advancing ParseHeaderLine and ExpectCRLF, status-code and reason-phrase extraction from a
 * status line, and HTTPHeaderMap. The parsers return a boost::system::error_code: 0 for ok, 1 for
 * incomplete, when the input ends before a decision, and 3 for syntax. They move the cursor only
 * on success, so a failed parse leaves the input as it was. HTTPHeaderMap matches names
 * case-insensitively, keeps the order of values and refuses an insert that would pass its size
 * limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HTTPHead.h"
#include "http/HTTPHeaderMap.h"
#include "foundation/Numerals.h"

namespace {

using qx::HttpRequestParseError;

TEST(HTTPHeadTest, CategoryNamesAndMessages) {
  const auto& category = qx::HttpRequestParse();
  EXPECT_STREQ(category.name(), "qx::HttpRequestParse");
  EXPECT_EQ(category.message(0), "ok");
  EXPECT_EQ(category.message(1), "incomplete");
  EXPECT_EQ(category.message(2), "unsupported");
  EXPECT_EQ(category.message(3), "syntax");
  EXPECT_EQ(category.message(4), "header limit reached");
  // Codes outside 0 to 4, negative ones included, get the generic "Unknown error N" text.
  EXPECT_EQ(category.message(17), "Unknown error 17");
  EXPECT_EQ(category.message(-2), "Unknown error -2");
  // The enum converts implicitly to an error_code in this category, with syntax as value 3.
  const boost::system::error_code ec = HttpRequestParseError::syntax;
  EXPECT_EQ(&ec.category(), &category);
  EXPECT_EQ(ec.value(), 3);
}

// "Content-Type:  text/plain  \r\n" consumes 12 + 1 + 2 + 10 + 2 + 2 = 29 bytes, and the blanks
// around the value are trimmed. A fold keeps its CR LF in the value. The cases expect bytes 0x7f
// and 0xfe to be accepted and 0xff refused. Blanks before the name or the colon and non-token
// characters such as parentheses are syntax errors. A bare LF is incomplete at the end of input
// but a syntax error once more bytes follow it.
TEST(HTTPHeadTest, HeaderLines) {
  const struct {
    const char* input;
    int error;  // 0, 1 incomplete, 3 syntax
    const char* name;
    const char* value;
    std::size_t consumed;  // bytes the cursor moved on success
  } kCases[] = {
      {"Content-Type:  text/plain  \r\n", 0, "Content-Type", "text/plain", 29},
      {"A:b\r\nC:d\r\n", 0, "A", "b", 5},
      {"X:\r\nNext: 1\r\n", 0, "X", "", 4},  // an empty value leaves the next line alone
      {"X:\r\n more\r\n", 0, "X", "\r\n more", 11},  // a fold keeps its CR LF and blank
      {"X: a\tb\r\n", 0, "X", "a\tb", 8},
      {"X: \x7f\xfe\r\n", 0, "X", "\x7f\xfe", 7},
      {"X: \xff\r\n", 3, "", "", 0},
      {" X: a\r\n", 3, "", "", 0},
      {"X : a\r\n", 3, "", "", 0},
      {"X a\r\n", 3, "", "", 0},
      {"(X): a\r\n", 3, "", "", 0},
      {"X: a\nY: b", 3, "", "", 0},
      {"X: a\n", 1, "", "", 0},
      {"X: a\rb", 3, "", "", 0},
      {"X: a", 1, "", "", 0},
      {"X: a\r", 1, "", "", 0},
      {"X", 1, "", "", 0},
      {"X:", 1, "", "", 0},
      {"X:  ", 1, "", "", 0},
      {"", 1, "", "", 0},
      {"X:\r\n", 0, "X", "", 4},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const std::string input = c.input;
    const char* cursor = input.data();
    TextRange name, value;
    // The cursor is taken by reference and advanced past the line, CR LF included, only on
    // success.
    const boost::system::error_code ec = ParseHeaderLine(cursor, input.data() + input.size(), name, value);
    EXPECT_EQ(ec.value(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(name.Str(), c.name);
      EXPECT_EQ(value.Str(), c.value);
      EXPECT_EQ(static_cast<std::size_t>(cursor - input.data()), c.consumed);
    } else {
      EXPECT_EQ(&ec.category(), &qx::HttpRequestParse());
      EXPECT_EQ(cursor, input.data());  // a failure does not move the cursor
    }
  }
}

TEST(HTTPHeadTest, WalkingABlockStopsAtTheEmptyLine) {
  const std::string block = "A: 1\r\nB:\r\nC: 3\r\n\r\nD: 4\r\n";
  const char* cursor = block.data();
  const char* end = block.data() + block.size();
  std::vector<std::string> fields;
  // The blank line is tested before each parse because ParseHeaderLine does not stop at it. After
  // three fields ExpectCRLF consumes it, and "D: 4" is left unparsed for whatever follows the
  // head.
  while (!(end - cursor >= 2 && cursor[0] == '\r' && cursor[1] == '\n')) {
    TextRange name, value;
    ASSERT_FALSE(ParseHeaderLine(cursor, end, name, value));
    fields.push_back(name.Str() + "=" + value.Str());
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"A=1", "B=", "C=3"}));
  EXPECT_FALSE(ExpectCRLF(cursor, end));
  EXPECT_EQ(std::string(cursor, end), "D: 4\r\n");
}

TEST(HTTPHeadTest, ExpectCRLF) {
  const struct {
    const char* input;
    int error;
  } kCases[] = {{"\r\n", 0}, {"\r\nx", 0}, {"\r", 1}, {"", 1}, {"\n\r", 3}, {"ab", 3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const std::string input = c.input;
    const char* cursor = input.data();
    EXPECT_EQ(ExpectCRLF(cursor, input.data() + input.size()).value(), c.error);
    // Only a match moves the cursor, by exactly 2.
    EXPECT_EQ(cursor - input.data(), c.error ? 0 : 2);
  }
}

TEST(HTTPHeadTest, StatusCodes) {
  const struct {
    const char* line;
    std::uint32_t code;
  } kCases[] = {
      {"HTTP/1.1 200 OK", 200},
      {"http/1.1 200 OK", 200},
      {"HTTP/1.0\t\t407 Proxy\r\n", 407},
      {"HTTP/2 204", 204},
      {"HTTP/1.1 4294967295 X", 4294967295u},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(StatusCodeOf(CStringRange(c.line)), c.code);
  }
  // A line not starting with an HTTP version, including a bare "HTTP", throws NoHTTPStatusCode. A
  // version with no digits after it throws NotANumeral instead.
  EXPECT_THROW(StatusCodeOf(LiteralRange("ICY 200 OK")), NoHTTPStatusCode);
  EXPECT_THROW(StatusCodeOf(LiteralRange("HTTP")), NoHTTPStatusCode);
  EXPECT_THROW(StatusCodeOf(LiteralRange("HTTP/1.1 OK")), NotANumeral);
  EXPECT_THROW(StatusCodeOf(LiteralRange("HTTP/1.1")), NotANumeral);
  EXPECT_THROW(StatusCodeOf(LiteralRange("HTTP/1.1 4294967296 X")), NumeralTooLarge);
}

TEST(HTTPHeadTest, ReasonPhrasesAndLineTexts) {
  const struct {
    const char* line;
    const char* phrase;
  } kCases[] = {
      {"HTTP/1.1 200 OK", "OK"},
      {"http/1.1 404 Not Found\r\nX: y", "Not Found"},
      {"HTTP/1.0 200", ""},
      {"HTTP/1.0 200 ", ""},
      {"HTTP/1.0", ""},
      {"HTTP/1.1  301   Moved  Permanently\n", "Moved  Permanently"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ReasonPhraseOf(CStringRange(c.line)).Str(), c.phrase);
  }
  // A line that is not an HTTP status line gives a null range rather than an empty one inside the
  // line, so data() tells the two apart.
  const TextRange icy = ReasonPhraseOf(LiteralRange("ICY 200 OK"));
  EXPECT_TRUE(icy.empty());
  EXPECT_EQ(icy.data(), nullptr);
  const TextRange line = LiteralRange("HTTP/1.0 200");
  EXPECT_EQ(ReasonPhraseOf(line).data(), line.end());  // empty, at the line's end
  // LineTextOf stops at either CR LF or a bare LF, and takes the whole text when neither is
  // present.
  EXPECT_EQ(LineTextOf(LiteralRange("abc\r\ndef")).Str(), "abc");
  EXPECT_EQ(LineTextOf(LiteralRange("abc\ndef")).Str(), "abc");
  EXPECT_EQ(LineTextOf(LiteralRange("abc")).Str(), "abc");
}

TEST(HTTPHeaderMapTest, NamesIgnoreCaseAndKeepValueOrder) {
  HTTPHeaderMap map;
  map.Insert(LiteralRange("Pragma"), LiteralRange("no-cache"));
  map.Insert(LiteralRange("x_morvex_directory"), LiteralRange("signed"));
  map.Insert(LiteralRange("PRAGMA"), LiteralRange("second"));
  map.Insert(LiteralRange("pragma"), LiteralRange(""));
  EXPECT_EQ(map.size(), 2u);
  const HTTPHeaderMap::Values* values = map.Find(LiteralRange("pRaGmA"));
  ASSERT_NE(values, nullptr);
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ((*values)[0].Str(), "no-cache");
  EXPECT_EQ((*values)[1].Str(), "second");
  EXPECT_EQ((*values)[2].Str(), "");
  EXPECT_EQ(map.Find(LiteralRange("Pragm")), nullptr);
  for (const auto& [name, list] : map) {
    if (EqualsIgnoreCaseAscii(name, LiteralRange("pragma"))) {
      EXPECT_EQ(name.Str(), "Pragma");  // the first spelling stays
    }
  }
}

TEST(HTTPHeaderMapTest, InsertPastTheLimitRefusesAndLeavesTheMapAlone) {
  HTTPHeaderMap probe;
  probe.Insert(LiteralRange("A"), LiteralRange("1"));
  // The limit is built from the estimate after one small field, so the test does not depend on how
  // SizeEstimate counts.
  const std::uint64_t afterOne = probe.SizeEstimate();

  // Per the test's own note, adding "123" to the existing name brings the estimate to exactly
  // afterOne + 4, while "12345" would pass it.
  HTTPHeaderMap map(afterOne + 4);
  map.Insert(LiteralRange("A"), LiteralRange("1"));
  EXPECT_EQ(map.SizeEstimate(), afterOne);
  try {
    map.Insert(LiteralRange("A"), LiteralRange("12345"));
    ADD_FAILURE() << "no exception";
  } catch (const ExceptionPL& e) {
    EXPECT_STREQ(e.what(), "The maximun allowed size for HTTP headers has been reached.");
  }
  // The refused insert throws before any change: the estimate and the single stored value are
  // unchanged.
  EXPECT_EQ(map.SizeEstimate(), afterOne);
  ASSERT_NE(map.Find(LiteralRange("a")), nullptr);
  EXPECT_EQ(map.Find(LiteralRange("a"))->size(), 1u);
  map.Insert(LiteralRange("A"), LiteralRange("123"));  // exactly at the limit is allowed
  EXPECT_EQ(map.Find(LiteralRange("a"))->size(), 2u);
}

}  // namespace
