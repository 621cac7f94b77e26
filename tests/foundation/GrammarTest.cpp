/*
 * Tests a production parser. A ProductionGrammar holds productions that map symbol sequences to a
 * result symbol, each with an optional action. A ProductionParser is fed symbols and runs those
 * actions on a ProductionSemantics that carries the values. RunGrammar drives the parser from a
 * character string and turns a ParsingFailure into "fail". Fixed-capacity stacks limit both the
 * values and the parser's nesting depth.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/Grammar.h"

namespace {

enum GrammarTestSymbol { kA, kB, kNumber, kPlus, kSum, kEnd, kSymbolCount };

class RecordingSemantics : public ProductionSemantics {
 public:
  // Each run must start from an empty log and value stack, because each test checks the log of one
  // run at a time.
  void Reset() override {
    log.clear();
    values.Clear();
  }
  std::string log;
  // Holds at most four ints; pushing a fifth throws StackFull.
  FixedValueStack<int, 4> values;
};

// Feeds a token string (a, b, digits, +) and reports "ok" or "fail".
std::string RunGrammar(const ProductionGrammar& g, RecordingSemantics& s, const std::string& tokens) {
  ProductionParser parser(g, s);
  parser.Reset();
  try {
    for (char c : tokens) {
      if (c == 'a') parser.ShiftAndPush(kA);
      if (c == 'b') parser.ShiftAndPush(kB);
      if (c == '+') parser.ShiftAndPush(kPlus);
      // A digit is shifted and pushed in two steps so that its value reaches the semantic stack
      // between them, where actions later pop it. Other tokens carry no value and use
      // ShiftAndPush.
      if (c >= '0' && c <= '9') {
        parser.Shift(kNumber);
        s.values.Push(c - '0');
        parser.Push();
      }
    }
    // Finish ends the input and throws ParsingFailure if no production has completed, as the "1+"
    // case shows.
    parser.Finish();
    return "ok";
  } catch (const ParsingFailure&) {
    return "fail";
  }
}

}  // namespace

TEST(GrammarTest, SingleProductionAcceptsExactlyOneToken) {
  ProductionGrammar g(kSymbolCount, kEnd);
  g.Add({kNumber}, kEnd);
  RecordingSemantics s;
  const struct {
    const char* tokens;
    const char* result;
  } kCases[] = {{"5", "ok"}, {"55", "fail"}, {"", "fail"}, {"a", "fail"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tokens);
    EXPECT_EQ(RunGrammar(g, s, c.tokens), c.result);
  }
}

TEST(GrammarTest, LongerProductionAddedFirstWinsButShorterStillCompletes) {
  ProductionGrammar g(kSymbolCount, kEnd);
  g.Add({kA, kB}, kEnd, [](ProductionSemantics& s) { static_cast<RecordingSemantics&>(s).log += "ab "; });
  g.Add({kA}, kEnd, [](ProductionSemantics& s) { static_cast<RecordingSemantics&>(s).log += "a "; });
  RecordingSemantics s;
  EXPECT_EQ(RunGrammar(g, s, "ab"), "ok");
  EXPECT_EQ(s.log, "ab ");
  EXPECT_EQ(RunGrammar(g, s, "a"), "ok");
  EXPECT_EQ(s.log, "a ");
  EXPECT_EQ(RunGrammar(g, s, "abb"), "fail");
  EXPECT_EQ(RunGrammar(g, s, "b"), "fail");
}

TEST(GrammarTest, NonterminalsReduceWithActionsInOrder) {
  // sum := number + number ; end := sum | sum + number (left to right evaluation)
  ProductionGrammar g(kSymbolCount, kEnd);
  auto add = [](ProductionSemantics& sem) {
    auto& s = static_cast<RecordingSemantics&>(sem);
    // b is popped before a because it was pushed last.
    const int b = s.values.Pop();
    const int a = s.values.Pop();
    s.values.Push(a + b);
    s.log += "+";
  };
  g.Add({kNumber, kPlus, kNumber}, kSum, add);
  g.Add({kSum, kPlus, kNumber}, kSum, add);
  g.Add({kSum}, kEnd);
  RecordingSemantics s;
  // 1 + 2 reduces to 3, then 3 + 3 gives 6 and 6 + 4 gives 10, with one "+" logged per reduction.
  EXPECT_EQ(RunGrammar(g, s, "1+2+3+4"), "ok");
  EXPECT_EQ(s.log, "+++");
  EXPECT_EQ(s.values.Pop(), 10);
  EXPECT_EQ(RunGrammar(g, s, "1+"), "fail");
  EXPECT_EQ(RunGrammar(g, s, "1+2+"), "fail");
  EXPECT_EQ(RunGrammar(g, s, "+1"), "fail");
}

TEST(GrammarTest, DeepNestingIsCappedNotUnbounded) {
  // A production that can start anew with every token keeps the position stack growing.
  ProductionGrammar g(kSymbolCount, kEnd);
  g.Add({kPlus, kSum}, kEnd);
  g.Add({kNumber}, kSum);
  RecordingSemantics s;
  EXPECT_EQ(RunGrammar(g, s, std::string(150, '+')), "fail");  // beyond the inline entries
  EXPECT_EQ(RunGrammar(g, s, std::string(10000, '+') + "1"), "fail");
  EXPECT_EQ(RunGrammar(g, s, "+1"), "ok");
}

TEST(GrammarTest, FixedStackBounds) {
  int storage[4];
  // FixedStack manages four int-sized slots in caller storage. Push returns the new slot, and
  // PopIfTop pops only when given the current top. Pop(10) with only three entries simply empties
  // the stack.
  FixedStack stack(storage, sizeof(int), 4);
  void* slots[4];
  for (auto& slot : slots) slot = stack.Push(sizeof(int));
  EXPECT_THROW(stack.Push(sizeof(int)), StackFull);
  EXPECT_EQ(stack.Count(), 4u);
  stack.PopIfTop(slots[0]);  // the first slot pushed is the bottom, not the top
  EXPECT_EQ(stack.Count(), 4u);
  stack.PopIfTop(slots[3]);
  EXPECT_EQ(stack.Count(), 3u);
  stack.Pop(10);
  EXPECT_TRUE(stack.IsEmpty());

  FixedValueStack<double, 2> values;
  values.Push(1);
  values.Push(2);
  EXPECT_THROW(values.Push(3), StackFull);
  EXPECT_EQ(values.Pop(), 2);
}
