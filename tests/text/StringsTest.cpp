/*
 * Exercises the string types and range helpers: TextRange comparisons and character-set
 * predicates, inline-then-heap growth of AutoUString, and CompactText across copy, move and
 * assignment. It also covers ConstData's fixed capacity, shared buffers in SharedText,
 * SharingPtr's count under threads, and StringPL's bounds checks. Several tests hand a type a
 * range that points into its own storage. That checks that Assign, Append and Replace read their
 * source before they overwrite or reallocate it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "text/AutoUString.h"
#include "text/CompactText.h"
#include "text/ConstData.h"
#include "text/SharedText.h"
#include "text/StringPL.h"

namespace {

std::string Str(const AutoUString<UTF8>& s) { return s.Str(); }

// A range whose end lies before its start counts as empty for size(), for Equals and for the
// AutoUString constructor alike.
TEST(TextRangeTest, ReversedRangeIsEmptyEverywhere) {
  const char* text = "abc";
  TextRange reversed(text + 2, text);
  EXPECT_EQ(reversed.size(), 0u);
  EXPECT_TRUE(Equals(reversed, TextRange()));
  EXPECT_TRUE(AutoUString<UTF8>(reversed).IsEmpty());
}

TEST(TextRangeTest, Comparisons) {
  EXPECT_TRUE(EqualsIgnoreCaseAscii(LiteralRange("ABC"), LiteralRange("abc")));
  EXPECT_FALSE(EqualsIgnoreCaseAscii(LiteralRange("\xC3\x84"), LiteralRange("\xC3\xA4")));
  // Once case is ignored, a prefix sorts first, so "ab" comes before "ABC".
  EXPECT_LT(CompareIgnoreCaseAscii(LiteralRange("ab"), LiteralRange("ABC")), 0);
  EXPECT_EQ(CompareBytes(LiteralRange("same"), LiteralRange("same")), 0);
  EXPECT_GT(CompareBytes(LiteralRange("\xff"), LiteralRange("a")), 0);  // bytes are unsigned
  EXPECT_TRUE(TextRangeLess(LiteralRange("ab"), LiteralRange("abc")));
  // An empty prefix or needle matches any text, but nothing is found in an empty text.
  EXPECT_TRUE(StartsWith(LiteralRange("abc"), TextRange()));
  EXPECT_FALSE(StartsWith(LiteralRange("ab"), LiteralRange("abc")));
  EXPECT_TRUE(ContainsText(LiteralRange("abc"), TextRange()));
  EXPECT_FALSE(ContainsText(TextRange(), LiteralRange("a")));
  EXPECT_TRUE(ContainsText(LiteralRange("xxabcx"), LiteralRange("abc")));
}

TEST(TextRangeTest, CharacterSets) {
  // The plain URL path set allows ':' and '%' but not '/'; the NoColon variant differs at ':'.
  EXPECT_TRUE(UrlPathSafeSet(':'));
  EXPECT_FALSE(UrlPathSafeSetNoColon(':'));
  EXPECT_TRUE(UrlPathSafeSet('%'));
  EXPECT_FALSE(UrlPathSafeSet('/'));
  EXPECT_FALSE(PrintableAsciiSet(' '));
  EXPECT_FALSE(AsciiTextNoPercentSet('%'));
  EXPECT_TRUE(AsciiTextNoPercentSet(' '));
  EXPECT_TRUE(AsciiControlSet('\x7f'));
  EXPECT_FALSE(AsciiLetterSet('\xe4'));
  // HexDigitValue accepts either letter case, while HexDigitChar gives lower case.
  EXPECT_EQ(HexDigitValue('F'), 15u);
  EXPECT_EQ(HexDigitValue('a'), 10u);
  EXPECT_EQ(HexDigitChar(11), 'b');
}

// Up to 64 bytes stay inline; a 65-byte text goes to the heap with capacity equal to its length.
// From a full inline buffer, one more byte gives 128, while 100 more give exactly 164. Both
// results fit taking the larger of double the old capacity and the needed length.
TEST(AutoUStringTest, InlineAndHeapGrowth) {
  const std::string s64(64, 'x'), s65(65, 'y');
  AutoUString<UTF8> a(ViewRange(s64));
  EXPECT_TRUE(a.IsInline());
  EXPECT_EQ(a.Capacity(), 64u);
  AutoUString<UTF8> b(ViewRange(s65));
  EXPECT_FALSE(b.IsInline());
  EXPECT_EQ(b.Capacity(), 65u);

  AutoUString<UTF8> one = a;
  one.Append('z');
  EXPECT_EQ(one.Capacity(), 128u);
  AutoUString<UTF8> hundred = a;
  hundred.Append(ViewRange(std::string(100, 'q')));
  EXPECT_EQ(hundred.Capacity(), 164u);
  EXPECT_EQ(hundred.Length(), 164u);
}

TEST(CompactTextTest, KeepsEveryLengthAcrossCopyMoveAndAssign) {
  // 15 bytes fit inline, 16 take the heap; the byte that marks the form must never show as text.
  for (const std::size_t n : {0u, 1u, 14u, 15u, 16u, 17u, 300u}) {
    SCOPED_TRACE(n);
    std::string text(n, 'a');
    // Even indices get 0xFF and odd ones a digit, so the content is never one repeated byte and
    // holds no NUL.
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(i % 2 == 0 ? '\xff' : '0' + i % 10);
    const CompactText original(ViewRange(text));
    EXPECT_EQ(original.Str(), text);
    EXPECT_EQ(original.size(), n);
    EXPECT_EQ(original.empty(), n == 0);

    CompactText copy = original;
    EXPECT_EQ(copy.Str(), text);
    CompactText moved(std::move(copy));
    EXPECT_EQ(moved.Str(), text);
    // A moved-from CompactText is empty for every length, inline or heap.
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move)

    CompactText other("short");
    other = original;
    EXPECT_EQ(other.Str(), text);
    // Assigning a 40-byte text and then moving the original back switches other between lengths,
    // and between forms, whatever n is.
    other = CompactText(ViewRange(std::string(40, 'z')));
    EXPECT_EQ(other.Str(), std::string(40, 'z'));
    other = std::move(moved);
    EXPECT_EQ(other.Str(), text);
    EXPECT_TRUE(other == original);

    // A part of its own text.
    other.Assign(TextRange(other.data() + n / 2, other.data() + n));
    // The range pointed into other's own buffer; for n = 15 it is the 8 bytes from index 7. Assign
    // must copy them before it changes the buffer.
    EXPECT_EQ(other.Str(), text.substr(n / 2));
  }
}

// For both an inline source (5) and a heap source (200), the moved-from string is empty and back
// to its 64-byte inline capacity. Self move-assignment through a reference must keep the text.
TEST(AutoUStringTest, MoveLeavesSourceEmpty) {
  for (std::size_t n : {5u, 200u}) {
    SCOPED_TRACE(n);
    AutoUString<UTF8> src(ViewRange(std::string(n, 'm')));
    AutoUString<UTF8> dst(std::move(src));
    EXPECT_EQ(dst.Length(), n);
    EXPECT_TRUE(src.IsEmpty());        // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(src.Capacity(), 64u);    // NOLINT(bugprone-use-after-move)
    AutoUString<UTF8> again;
    again = std::move(dst);
    EXPECT_EQ(again.Str(), std::string(n, 'm'));
    AutoUString<UTF8>& self = again;
    again = std::move(self);
    EXPECT_EQ(again.Length(), n);
  }
}

// SetEnd accepts any end up to Start() + Capacity() and throws std::out_of_range with this message
// past it. The failed call keeps the length of 64 set by the accepted one.
TEST(AutoUStringTest, SetEndBounds) {
  AutoUString<UTF8> s(LiteralRange("abc"));
  EXPECT_NO_THROW(s.SetEnd(s.Start() + s.Capacity()));
  try {
    s.SetEnd(s.Start() + s.Capacity() + 1);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "SetEnd out of range");
  }
  EXPECT_EQ(s.Length(), 64u);
}

// A count of zero inserts nothing, and {6, 2} on seven bytes runs past the end; both leave the
// text unchanged. {5, 2} swaps the last two bytes for ten and grows the text to 15.
TEST(AutoUStringTest, ReplaceAndSelfAliasing) {
  const struct {
    std::size_t offset, count;
    const char* with;
    const char* expected;
  } kCases[] = {
      {3, 2, "xyz", "abcxyzfg"}, {6, 2, "xyz", "abcdefg"}, {3, 0, "xyz", "abcdefg"},
      {0, 1, "Z", "Zbcdefg"},    {0, 7, "", ""},           {5, 2, "0123456789", "abcde0123456789"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    AutoUString<UTF8> s(LiteralRange("abcdefg"));
    s.Replace(c.offset, c.count, CStringRange(c.with));
    EXPECT_EQ(Str(s), c.expected);
  }
  AutoUString<UTF8> s(LiteralRange("abcdefg"));
  s.Assign(TextRange(s.Start() + 2, s.Start() + 5));
  EXPECT_EQ(Str(s), "cde");
  AutoUString<UTF8> big(ViewRange(std::string(64, 'a')));
  big.Append(big.Range_());  // grows while the source is its own storage
  EXPECT_EQ(big.Str(), std::string(128, 'a'));
  AutoUString<UTF8> r(LiteralRange("abcdefg"));
  // The replacement "efg" comes from positions 4 to 7 of r itself. It must be read before the
  // bytes shift, giving "efg" followed by "cdefg".
  r.Replace(0, 2, TextRange(r.Start() + 4, r.Start() + 7));
  EXPECT_EQ(Str(r), "efgcdefg");
}

// With true, the range's last unit counts as the terminator, so three units give length 2.
// TerminateUtf16 throws for an empty string when a terminator is expected. A full 64-unit string
// grows so a NUL can follow its 64 units.
TEST(AutoUStringTest, TerminatedUtf16) {
  const char16_t text[] = u"ab";
  auto t = MakeTerminatedUtf16(TextRange16(text, 2), false);
  EXPECT_EQ(t.Length(), 2u);
  EXPECT_EQ(t.Start()[2], 0);
  auto withNul = MakeTerminatedUtf16(TextRange16(text, 3), true);
  EXPECT_EQ(withNul.Length(), 2u);
  EXPECT_THROW(TerminateUtf16(AutoUString<UTF16>(), true), std::out_of_range);
  AutoUString<UTF16> full(64, 64);
  for (int i = 0; i < 64; ++i) full[i] = u'x';
  auto grown = TerminateUtf16(std::move(full), false);
  EXPECT_EQ(grown.Length(), 64u);
  EXPECT_EQ(grown.Start()[64], 0);
}

// ConstData<48> keeps two zero bytes after its content: at 48 and 49 when full, and at 2 and 3
// after "ab". A 49-byte Assign throws ConstDataCapacityExceeded and keeps the old content.
TEST(ConstDataTest, CapacityAndTerminators) {
  ConstData<48> d;
  const std::string s48(48, 'c');
  d.Assign(ViewRange(s48));
  EXPECT_EQ(d.Length(), 48u);
  EXPECT_EQ(d.CStr()[48], 0);
  EXPECT_EQ(d.CStr()[49], 0);
  EXPECT_THROW(d.Assign(ViewRange(std::string(49, 'c'))), ConstDataCapacityExceeded);
  EXPECT_EQ(d.Range().Str(), s48);  // the old content stays
  d.Assign(LiteralRange("ab"));
  EXPECT_EQ(d.CStr()[2], 0);
  EXPECT_EQ(d.CStr()[3], 0);
}

// All three handles share one buffer, as their equal Start() pointers show. Deleting them in each
// of three rotated orders checks that the buffer is freed once, whichever handle goes last.
TEST(SharedTextTest, CopiesShareAndFreeOnce) {
  const std::string longText(100, 's');
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    auto* a = new SharedText(ViewRange(longText));
    auto* b = new SharedText(*a);
    auto* c = new SharedText();
    *c = *b;
    EXPECT_EQ(a->Start(), b->Start());
    EXPECT_EQ(c->Start(), a->Start());
    SharedText* all[3] = {a, b, c};
    for (int i = 0; i < 3; ++i) delete all[(i + order) % 3];  // ASan reports a double free
  }
}

// Append on a shared copy detaches it first. a keeps its 80 bytes, and with b gone from the
// buffer, a reports itself unique.
TEST(SharedTextTest, AppendLeavesOtherCopiesAlone) {
  SharedText a(ViewRange(std::string(80, 'a')));
  SharedText b(a);
  b.Append(LiteralRange("tail"));
  EXPECT_EQ(a.Range().Str(), std::string(80, 'a'));
  EXPECT_EQ(b.Range().Str(), std::string(80, 'a') + "tail");
  EXPECT_TRUE(a.IsUnique());
}

// Four threads each copy and assign the pointer 1000 times, so the count changes concurrently.
// After the joins only p holds the object. Leaving the scope destroys it exactly once, as counted
// through deaths.
TEST(SharingPtrTest, CountAcrossThreads) {
  struct Counted {
    explicit Counted(int* d) : deaths(d) {}
    virtual ~Counted() { ++*deaths; }
    int* deaths;
  };
  int deaths = 0;
  {
    SharingPtr<Counted> p(new Counted(&deaths));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([p] {
        for (int i = 0; i < 1000; ++i) {
          SharingPtr<Counted> q(p);
          SharingPtr<Counted> r;
          r = q;
        }
      });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(p.IsUnique());
  }
  EXPECT_EQ(deaths, 1);
}

// Substring clamps a length that runs past the end, and a start equal to the length gives an empty
// result. It throws for a start past the length or a negative length. FindNoCase returns the index
// or -1, and a null pointer builds the same value as "".
TEST(StringPLTest, SubstringAndFind) {
  StringPL s("hello");
  EXPECT_EQ(s.Substring(5, 5).Length(), 0);
  EXPECT_THROW(s.Substring(6, 1), StringPLOutOfBoundsException);
  EXPECT_THROW(s.Substring(0, -1), StringPLOutOfBoundsException);
  EXPECT_EQ(std::string(s.Substring(1, 100).CStr()), "ello");
  EXPECT_EQ(StringPL("xxaBC").FindNoCase(LiteralRange("Abc"), 0), 2);
  EXPECT_EQ(StringPL("xxaBC").FindNoCase(LiteralRange("Abd"), 0), -1);
  EXPECT_TRUE(StringPL(nullptr) == StringPL(""));
  StringPL copy = s;
  EXPECT_TRUE(copy == s);
  EXPECT_STREQ(StringPLOutOfBoundsException().what(), "StringPLOutOfBoundsException");
}

}  // namespace
