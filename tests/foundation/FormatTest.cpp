/*
 * Exercises the placeholder formatter and its override tables. A FormatArgs record carries a
 * binding text, whose placeholders take the added values in order of appearance, and an expansion
 * text that is written out with values looked up by name. FormatStringFromCString fills both from
 * one C string. When an installed FormatOverrideTable has that string as a key, the expansion is
 * replaced. Errors surface as DebuggableException subclasses, which Outcome turns into their class
 * text so the cases can list them next to ordinary results.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/Format.h"
#include "foundation/FormatOverride.h"

namespace {

TextRange R(const char* text) { return CStringRange(text); }

// Formats with as many values as are given, through the matching FormatN.
std::string FormatValues(const char* format, const std::vector<const char*>& v) {
  // More than five values fall to the default case, which passes only the first five.
  const FormatArgs a = FormatArgs().SetFormat(format);
  switch (v.size()) {
    case 0: return Format0(a).Str();
    case 1: return Format1(a.Add(v[0])).Str();
    case 2: return Format2(a.Add(v[0]).Add(v[1])).Str();
    case 3: return Format3(a.Add(v[0]).Add(v[1]).Add(v[2])).Str();
    case 4: return Format4(a.Add(v[0]).Add(v[1]).Add(v[2]).Add(v[3])).Str();
    default: return Format5(a.Add(v[0]).Add(v[1]).Add(v[2]).Add(v[3]).Add(v[4])).Str();
  }
}

// The outcome as text: the result, or the name of the exception class.
std::string Outcome(const std::function<std::string()>& f) {
  try {
    return f();
  } catch (const DebuggableException& e) {
    return e.Text().Str();
  }
}

// Built-in names start with an underscore and take no value; any other underscore name is
// undefined. A lone "}" is literal, while an unclosed "{" is an error. "{-ab}" binds but "{a-b}"
// is rejected, and a doubled opening brace becomes part of the name, so "{{x}" still takes one
// value.
TEST(FormatTest, BindingAndExpansion) {
  const struct {
    const char* format;
    std::vector<const char*> values;
    const char* expected;
  } kCases[] = {
      {"{a}-{b}", {"1", "2"}, "1-2"},
      {"{a}-{b}", {"1"}, "class TooManyFormatArguments"},
      {"{a}-{b}", {"1", "2", "3"}, "class TooFewFormatArguments"},
      {"", {}, ""},
      {"", {"1"}, "class TooFewFormatArguments"},
      {"plain text", {}, "plain text"},
      // Bound in order of appearance, looked up by name: the order of the names does not matter.
      {"{z} {a}", {"first", "second"}, "first second"},
      // A repeated name takes a value per appearance but shows the least of them.
      {"{x}{x}", {"b", "a"}, "aa"},
      {"{x}/{y}/{x}", {"ab", "y", "a"}, "a/y/a"},
      {"{_obrace}x{_cbrace}", {}, "{x}"},
      {"a}b", {}, "a}b"},
      {"{_tab}{_lf}{_cr}{_crlf}", {}, "\t\n\r\r\n"},
      {"{_tab}{v}", {"1"}, "\t1"},
      {"{abc", {}, "class BadFormatStringError"},
      {"x{", {}, "class BadFormatStringError"},
      {"{}", {}, "class ImproperFormatVariableName"},
      {"{_foo}", {}, "class UndefinedFormatVariable"},
      {"{_}", {}, "class UndefinedFormatVariable"},
      {"{a-b}", {"1"}, "class ImproperFormatVariableName"},
      {"{-ab}", {"1"}, "1"},
      {"{{x}", {"v"}, "v"},
      {"{a}{b}{c}{d}{e}", {"1", "2", "3", "4", "5"}, "12345"},
      {"{e}{d}{c}{b}{a}", {"1", "2", "3", "4", "5"}, "12345"},
      {"\xC3\xA9{n}\xE2\x82\xAC", {"\xF0\x9F\x98\x80"}, "\xC3\xA9\xF0\x9F\x98\x80\xE2\x82\xAC"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Outcome([&] { return FormatValues(c.format, c.values); }), c.expected);
  }
}

// The 300 characters push the result past its inline storage.
TEST(FormatTest, ResultBeyondInlineStorage) {
  const std::string big(300, 'x');
  const AutoUString<UTF8> out = Format2("[{a}|{b}]", StringRange(big), R("end"));
  EXPECT_EQ(out.Str(), "[" + big + "|end]");
}

TEST(FormatTest, ShortFormsMatchRecordForms) {
  EXPECT_EQ(Format0("{_obrace}").Str(), "{");
  EXPECT_EQ(Format1("n={n}", R("3")).Str(), "n=3");
  EXPECT_EQ(Format3("{a}{b}{c}", R("1"), R("2"), R("3")).Str(), "123");
  EXPECT_EQ(Format5("{a}{b}{c}{d}{e}", R("1"), R("2"), R("3"), R("4"), R("5")).Str(), "12345");
  // A null format gives an empty result, not an error.
  EXPECT_EQ(Format0(static_cast<const char*>(nullptr)).Str(), "");
}

// "{{e}" comes out as one placeholder whose text is "{e". Once the input runs out, Next returns
// false and leaves the token as an empty literal.
TEST(FormatTest, ScannerTokens) {
  FormatScanner scanner(R("ab{c}d{{e}"));
  std::vector<std::string> tokens;
  FormatToken token;
  while (scanner.Next(token)) tokens.push_back((token.kind == FormatToken::Placeholder ? "#" : "") + token.text.Str());
  EXPECT_EQ(tokens, (std::vector<std::string>{"ab", "#c", "d", "#{e"}));
  EXPECT_EQ(token.kind, FormatToken::Literal);
  EXPECT_TRUE(token.text.empty());
}

// EscapeForFormat turns braces and line-control characters into built-in placeholders, with "\r\n"
// becoming a single {_crlf}. Using the escaped text as both binding and expansion must then format
// back to the input.
TEST(FormatTest, EscapeForFormatRoundTrips) {
  const struct {
    std::string input;
    const char* escaped;
  } kCases[] = {
      {std::string("a{b}\r\n\tc\r"), "a{_obrace}b{_cbrace}{_crlf}{_tab}c{_cr}"},
      {std::string("\r\r\n\n"), "{_cr}{_crlf}{_lf}"},
      {std::string("nothing to do"), "nothing to do"},
      {std::string(""), ""},
      {std::string("x{y}", 4) + std::string(70, 'z'), nullptr},  // escaped text beyond the inline storage
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    const EscapedFormatText escaped = EscapeForFormat(StringRange(c.input));
    if (c.escaped) {
      EXPECT_EQ(escaped.Range().Str(), c.escaped);
    }
    EXPECT_EQ(Format0(FormatArgs{escaped, escaped}).Str(), c.input);
  }
  const std::string plain = "plain";
  EXPECT_EQ(EscapeForFormat(StringRange(plain)).Range().begin(), plain.data());  // no copy when nothing changes
}

// A table user: owns its pairs and the entry that links them into a context.
struct OverrideTableFixture {
  // The members are declared in the order pairs, table, entry, so they are built in that order:
  // the table from the pairs, then the entry from the table's address.
  explicit OverrideTableFixture(std::vector<FormatOverridePair> p) : pairs(std::move(p)), table(pairs), entry(&table) {}
  std::vector<FormatOverridePair> pairs;
  FormatOverrideTable table;
  FormatOverrideTableEntry entry;
};

// With no table installed, binding and expansion are the same range and start at the caller's
// pointer; a null pointer gives an empty binding.
TEST(FormatOverrideTest, NoTableGivesTheDefaultRange) {
  const char* text = "Value {v}";
  const FormatArgs args = FormatStringFromCString(text);
  EXPECT_EQ(args.binding.begin(), text);
  EXPECT_EQ(args.expansion.begin(), args.binding.begin());
  EXPECT_EQ(args.expansion.end(), args.binding.end());
  EXPECT_EQ(Format1(args.Add(R("7"))).Str(), "Value 7");
  EXPECT_EQ(FormatStringFromCString(nullptr).binding.size(), 0u);
}

// A table added later is searched first, and removing it falls back to the one before. Lookup
// returns its second argument when no table has the key.
TEST(FormatOverrideTest, NewestTableWinsUntilRemoved) {
  OverrideTableFixture older({{R("Value {v}"), R("older {v}")}});
  OverrideTableFixture newer({{R("Other"), R("x")}, {R("Value {v}"), R("{v} is the value")}});
  FormatOverrideContext& context = CurrentFormatOverrideContext();
  context.AddTable(older.entry);
  context.AddTable(newer.entry);
  EXPECT_EQ(Format1(FormatStringFromCString("Value {v}").Add(R("7"))).Str(), "7 is the value");
  EXPECT_TRUE(context.Has(R("Other")));
  context.RemoveTable(newer.entry);
  EXPECT_FALSE(context.Has(R("Other")));
  EXPECT_EQ(Format1(FormatStringFromCString("Value {v}").Add(R("7"))).Str(), "older 7");
  EXPECT_EQ(context.Lookup(R("absent"), R("fallback")).Str(), "fallback");
  context.RemoveTable(older.entry);
  context.RemoveTable(older.entry);  // a second removal is harmless
  EXPECT_EQ(Format1(FormatStringFromCString("Value {v}").Add(R("7"))).Str(), "Value 7");
}

// The names come from the binding text, so an expansion that uses w, which "Value {v}" never
// binds, fails with UndefinedFormatVariable.
TEST(FormatOverrideTest, ReplacementCannotIntroduceNames) {
  OverrideTableFixture table({{R("Value {v}"), R("{w} and {v}")}});
  FormatOverrideContext& context = CurrentFormatOverrideContext();
  context.AddTable(table.entry);
  EXPECT_EQ(Outcome([] { return Format1(FormatStringFromCString("Value {v}").Add(R("7"))).Str(); }),
            "class UndefinedFormatVariable");
  // The table was added to the context returned by CurrentFormatOverrideContext, so it is removed
  // before the test ends.
  context.RemoveTable(table.entry);
}

// Keys match whole texts only, so "ab" finds no entry even though "a" and "b" are keys, and Get
// then throws FormatOverrideNotFound.
TEST(FormatOverrideTest, TableSearch) {
  OverrideTableFixture t({{R("a"), R("1")}, {R("b"), R("2")}, {R("b{x}"), R("3")}});
  EXPECT_TRUE(t.table.Has(R("b")));
  EXPECT_FALSE(t.table.Has(R("")));
  EXPECT_FALSE(t.table.Has(R("c")));
  EXPECT_EQ(t.table.Get(R("b{x}")).Str(), "3");
  EXPECT_THROW(t.table.Get(R("ab")), FormatOverrideNotFound);
}

// Create returns a context that is not per-thread. Destroying it sets the entry's list and next to
// null, so the outliving entry no longer refers to it.
TEST(FormatOverrideTest, DestroyedContextUnlinksItsEntries) {
  OverrideTableFixture table({{R("k"), R("v")}});
  {
    std::unique_ptr<FormatOverrideContext> context = CurrentFormatOverrideContext().Create();
    context->AddTable(table.entry);
    EXPECT_EQ(context->Lookup(R("k")).Str(), "v");
    EXPECT_FALSE(context->IsPerThread());
  }
  EXPECT_EQ(table.entry.list, nullptr);
  EXPECT_EQ(table.entry.next, nullptr);
}

}  // namespace
