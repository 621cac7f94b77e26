/*
 * Checks that LineMaker reports the same events however its input is cut. CR, LF and CR LF each
 * count as one break, and LF followed by CR counts as two. LineLog writes line text as it arrives
 * and each break as the [start, end) byte offsets of its terminator, with Begin and End carrying
 * offsets too. Lines cuts the input once, and LinesByteByByte feeds single bytes to a maker whose
 * target was set after construction. The IntegerMaker cases check that a value is written only
 * when every byte was a digit or blank and the result fits 32 bits.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/IntegerMaker.h"
#include "text/LineMaker.h"

namespace {

// Writes the events as one text: line text as it arrives, breaks as [start,end), so pieces of one
// line read the same however the input was cut.
class LineLog : public LineReceiver {
 public:
  void Begin(std::uint64_t offset) override { log += "<" + std::to_string(offset) + ">"; }
  void Receive(const char* begin, const char* end) override { log.append(begin, end); }
  // For "a\r\nb" the break covers offsets 1 to 3, so two-byte terminators show as a width of two.
  void LineBreak(std::uint64_t s, std::uint64_t e) override {
    log += "[" + std::to_string(s) + "," + std::to_string(e) + ")";
  }
  void End(std::uint64_t offset) override { log += "<end " + std::to_string(offset) + ">"; }
  std::string log;
};

std::string Lines(const std::string& in, std::size_t cut) {
  LineLog log;
  LineMaker maker(log);
  maker.Begin();
  maker.Receive(in.data(), in.data() + cut);
  maker.Receive(in.data() + cut, in.data() + in.size());
  maker.End();
  return log.log;
}

std::string LinesByteByByte(const std::string& in) {
  LineLog log;
  // A maker built without a target works once SetTarget is called before Begin.
  LineMaker maker;
  maker.SetTarget(&log);
  maker.Begin();
  for (std::size_t i = 0; i < in.size(); ++i) maker.Receive(&in[i], &in[i] + 1);
  maker.End();
  return log.log;
}

TEST(LineMakerTest, SameEventsForEveryCut) {
  const struct {
    std::string in;
    std::string expected;
  } cases[] = {
      {"", "<0><end 0>"},
      {"last line", "<0>last line<end 9>"},
      {"a\r\nb", "<0>a[1,3)b<end 4>"},
      {"a\rb\nc", "<0>a[1,2)b[3,4)c<end 5>"},
      {"a\n\rb", "<0>a[1,2)[2,3)b<end 4>"},  // LF CR is two breaks
      {"\r\n\r\n", "<0>[0,2)[2,4)<end 4>"},
      {"x\r", "<0>x[1,2)<end 2>"},  // lone CR at the end
      {"\r\r\n\n", "<0>[0,1)[1,3)[3,4)<end 4>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // "\r\r\n\n" must read as three breaks at every cut: CR alone, CR LF, then LF. A CR at the end
    // of one piece therefore cannot be reported until the next byte shows whether LF follows.
    for (std::size_t cut = 0; cut <= c.in.size(); ++cut) EXPECT_EQ(Lines(c.in, cut), c.expected) << "cut " << cut;
    EXPECT_EQ(LinesByteByByte(c.in), c.expected);
  }
}

TEST(LineMakerTest, LongLineArrivesInPieces) {
  class PieceCounter : public IgnoreLineReceiver {
   public:
    void Receive(const char*, const char*) override { ++pieces; }
    int pieces = 0;
  } counter;
  LineMaker maker(counter);
  maker.Begin();
  // "abc" + 3 points just past the three letters, so the terminating zero is not sent.
  maker.Receive("abc", "abc" + 3);
  maker.Receive("def", "def" + 3);
  maker.End();
  // Each Receive of line text is passed on as its own piece rather than being gathered into a
  // whole line.
  EXPECT_EQ(counter.pieces, 2);
  // Begin without a target throws NoDataTarget.
  EXPECT_THROW(LineMaker().Begin(), NoDataTarget);
}

TEST(IntegerMakerTest, StopsOnBadBytesAndOverflow) {
  const struct {
    const char* in;
    bool stored;
    std::uint32_t value;
  } cases[] = {
      {"123", true, 123},
      {" 4 2\t", true, 42},  // blanks are skipped anywhere
      {"4294967295", true, 4294967295u},
      {"4294967296", false, 0},
      {"12a", false, 0},
      {"-1", false, 0},
      {"", false, 0},
      {" \t", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // In the table below, 4294967295 is the largest 32-bit value and 4294967296 is one past it, so
    // only the first is stored. A minus sign, a letter, or input with no digits leaves the target
    // untouched.
    const std::string in = c.in;
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      std::uint32_t target = 77;  // the caller's default survives a bad value
      IntegerMaker maker;
      maker.SetTarget(&target);
      maker.Begin();
      maker.Receive(in.data(), in.data() + cut);
      maker.Receive(in.data() + cut, in.data() + in.size());
      maker.End();
      EXPECT_EQ(target, c.stored ? c.value : 77u) << "cut " << cut;
    }
  }
  // A reused maker starts over; without a target nothing is written.
  IntegerMaker maker;
  SendDataRange(maker, LiteralRange("x"));
  SendDataRange(maker, LiteralRange("9"));
  // The "x" sent first had stopped the maker, so Stopped being false and SeenDigit being true show
  // that the second run started from a cleared state.
  EXPECT_FALSE(maker.Stopped());
  EXPECT_TRUE(maker.SeenDigit());
  EXPECT_EQ(maker.Value(), 9u);
}

}  // namespace
