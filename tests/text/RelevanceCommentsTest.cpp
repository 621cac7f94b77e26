#include <gtest/gtest.h>

#include <string>

#include "text/LineMaker.h"
#include "text/RelevanceComments.h"

namespace {

TextRange R(const std::string& text) { return StringRange(text); }

// Feeds the text to a stripper in the pieces that the cut points give.
std::string StripInPieces(const std::string& text, std::size_t cut1, std::size_t cut2) {
  std::string out;
  StdStringAppender collector(out);
  RelevanceCommentStripper stripper(collector);
  stripper.Begin();
  stripper.Receive(text.data(), text.data() + cut1);
  // cut1 may equal cut2, so the middle piece can be empty.
  stripper.Receive(text.data() + cut1, text.data() + cut2);
  stripper.Receive(text.data() + cut2, text.data() + text.size());
  stripper.End();
  return out;
}

TEST(RelevanceComments, StripsBlockCommentsAndKeepsStrings) {
  const struct {
    std::string in, expected;
  } kCases[] = {
      {"a/*x*/b", "a b"},
      {"a/**/b", "a b"},
      {"a/***/b", "a b"},
      {"a/* * / */b", "a b"},
      {"a*/b", "a*/b"},
      {"a//b", "a//b"},
      {"a/", "a/"},
      {"/", "/"},
      {"", ""},
      {"x /*1*//*2*/ y", "x    y"},
      {"name of \"/* not */ a comment\" /* c */ and x", "name of \"/* not */ a comment\"   and x"},
      {"\"unterminated /* string", "\"unterminated /* string"},
      {"\"a\\\"/*c*/b", "\"a\\\" b"},
      {"/*lead*/x", " x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StripRelevanceComments(R(c.in)).Str(), c.expected);
    EXPECT_EQ(StripRelevanceCommentsToString(R(c.in)), c.expected);
    // Every way of cutting the text into three pieces gives the same output.
    for (std::size_t cut1 = 0; cut1 <= c.in.size(); ++cut1)
      for (std::size_t cut2 = cut1; cut2 <= c.in.size(); ++cut2)
        ASSERT_EQ(StripInPieces(c.in, cut1, cut2), c.expected) << "cuts " << cut1 << ", " << cut2;
  }
}

TEST(RelevanceComments, OpenCommentAtTheEndRaises) {
  for (const std::string text : {"a/*", "a /* b", "a/*b*", "/**", "x /* y */ z /* w"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(StripRelevanceComments(R(text)), UnterminatedRelevanceComment);
    // Each cut is used for both cut points, giving a two-piece split with an empty middle piece.
    for (std::size_t cut = 0; cut <= text.size(); ++cut)
      EXPECT_THROW(StripInPieces(text, cut, cut), UnterminatedRelevanceComment) << "cut " << cut;
  }
  // What was passed on before the open comment stays with the target.
  std::string out;
  StdStringAppender collector(out);
  RelevanceCommentStripper stripper(collector);
  EXPECT_THROW(SendDataRange(stripper, LiteralRange("keep /* lost")), UnterminatedRelevanceComment);
  EXPECT_EQ(out, "keep ");
}

// Collects lines as text, a "\n" for every break.
class LineCollector : public LineReceiver {
 public:
  void Begin(std::uint64_t) override { ++begins; }
  void Receive(const char* begin, const char* end) override { text.append(begin, end); }
  void LineBreak(std::uint64_t, std::uint64_t) override { text += '\n'; }
  void End(std::uint64_t) override { ++ends; }

  std::string text;
  int begins = 0;
  int ends = 0;
};

// The action writer's assembly: script bytes into a LineMaker, the lines into the substitution
// maker, and the processor with the comment-stripping chain writing to the output.
std::string ProcessScript(const std::string& script, std::size_t cut) {
  LineCollector output;
  ActionRelevanceCommentStripper chain;
  ActionRelevanceProcessor processor;
  // The processor gets its stripping chain and output through Init, before the maker is pointed at
  // the processor.
  processor.Init(chain, output);
  ActionSubstitutionMaker maker;
  SetTarget(maker, processor);
  LineMaker lines(maker);
  lines.Begin();
  lines.Receive(script.data(), script.data() + cut);
  lines.Receive(script.data() + cut, script.data() + script.size());
  lines.End();
  // The chain of line sinks must pass on exactly one Begin and one End for the whole script.
  EXPECT_EQ(output.begins, 1);
  EXPECT_EQ(output.ends, 1);
  return output.text;
}

TEST(RelevanceComments, SubstitutionsLoseTheirCommentsAndKeepTheirBraces) {
  const struct {
    std::string in, expected;
  } kCases[] = {
      {"run {name of /*c*/ current user}", "run {name of   current user}"},
      {"echo {{x}}", "echo {{x}}"},
      {"a}b", "a}b"},
      {"a}}b", "a}}b"},
      {"trailing {", "trailing {"},
      {"open {x /* c */ y", "open {x   y"},
      {"{a}}b}", "{a}}b}"},
      {"{{{x}", "{{{x}"},
      {"{/*c*/}{}", "{ }{}"},
      {"{a \"/*s*/\"} /* not relevance */", "{a \"/*s*/\"} /* not relevance */"},
      {"one {a/*1*/}\r\ntwo {b}\nthree {{c", "one {a }\ntwo {b}\nthree {{c"},
      {"{x{y}", "{x{y}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    // The CR LF case comes out as a single "\n" because LineCollector writes one per break.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) ASSERT_EQ(ProcessScript(c.in, cut), c.expected) << "cut " << cut;
  }
}

TEST(RelevanceComments, UnclosedCommentInsideASubstitutionRaisesAtTheLineEnd) {
  EXPECT_THROW(ProcessScript("a{b /* open\nnext", 0), UnterminatedRelevanceComment);
  // A closing brace inside an open comment does not end the substitution, so the comment is still
  // open when the line ends.
  EXPECT_THROW(ProcessScript("a{b /* open} c", 0), UnterminatedRelevanceComment);
  EXPECT_THROW(ProcessScript("x {a/*", 3), UnterminatedRelevanceComment);
}

// Records the split as events, to check the maker on its own.
class SplitRecorder : public ActionSubstitutionReceiver {
 public:
  void Begin(std::uint64_t) override { events += "B"; }
  void Receive(const char* begin, const char* end) override { events += "[" + std::string(begin, end) + "]"; }
  void LineBreak(std::uint64_t, std::uint64_t) override { events += "|"; }
  void End(std::uint64_t) override { events += "E"; }
  void BeginSubstitution() override { events += "{"; }
  void EndSubstitution() override { events += "}"; }
  std::string events;
};

TEST(RelevanceComments, MakerSplitsLiteralTextAndSubstitutions) {
  const struct {
    std::string in, expected;
  } kCases[] = {
      {"a{b}c", "B[a]{[b]}[c]E"},
      {"{{x}}", "B[{x}}]E"},
      {"{a}}b}", "B{[a][}b]}E"},
      {"x{", "B[x]{E"},
      {"x{y", "B[x]{[y]E"},
      {"{a}\n{b", "B{[a]}|{[b]E"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    SplitRecorder recorder;
    ActionSubstitutionMaker maker;
    maker.SetTarget(recorder);
    LineMaker lines(maker);
    SendDataRange(lines, R(c.in));
    EXPECT_EQ(recorder.events, c.expected);
  }
}

}  // namespace
