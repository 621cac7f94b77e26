/*
 * Tests the stage that turns a stream of lines into message events: header fields with their
 * values and byte offsets, then one body of lines. Each test builds the same chain, a LineMaker
 * feeding a MessageMaker feeding a receiver, so bytes pass through line splitting before the
 * message maker sees them. The logging receivers write into one shared MimeEventLog whose text is
 * compared with the expected log. Table tests feed each input in pieces cut at many positions
 * through ExpectSplitInvariant and expect the same log. Further tests cover reuse of one maker,
 * huge body lines, header limits, interruption and reading a stored message from a file offset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MimeTestSupport.h"
#include "foundation/Cancellation.h"
#include "platform/FileLocation.h"
#include "signing/MimeEvents.h"
#include "support/TempDir.h"

namespace {

// A plain MessageReceiver that logs (no splitting), for the message maker alone.
class PlainMessageLog : public MessageReceiver {
 public:
  // lines_ and value_ write into the same log as the message events, so body lines and header
  // values appear in order between them in one text.
  explicit PlainMessageLog(MimeEventLog& log) : log_(&log), lines_(log), value_(log) {}
  void BeginMessage(std::uint64_t o) override { log_->Event("BeginMessage(" + N(o) + ")"); }
  DataReceiver& Header(std::uint64_t o, TextRange name) override {
    log_->Event("Header(" + N(o) + "," + name.Str() + ")");
    return value_;
  }
  void EndHeader(std::uint64_t o) override { log_->Event("EndHeader(" + N(o) + ")"); }
  LineReceiver& Body(std::uint64_t o) override {
    log_->Event("Body(" + N(o) + ")");
    return lines_;
  }
  void EndMessage(std::uint64_t o) override { log_->Event("EndMessage(" + N(o) + ")"); }

 private:
  MimeEventLog* log_;
  LineLog lines_;
  ValueLog value_;
};

// A fresh log, receiver and chain on each call, so no chunking inherits state from an earlier one;
// cuts are the positions where FeedPieces splits the input.
std::string ReadMessageLog(const std::string& input, const std::vector<std::size_t>& cuts) {
  MimeEventLog log;
  PlainMessageLog receiver(log);
  MessageMaker messages(receiver);
  LineMaker lines(messages);
  FeedPieces(lines, input, cuts);
  return log.Log();
}

// k47 and k48 sit on either side of the longest field name the maker reports, as the fifth case
// below shows.
const std::string k47(47, 'n');
const std::string k48(48, 'n');

// In the first case "Subject: x\r\n" is 12 bytes and the folded "  y" ends at 15, so EndHeader(15)
// marks the end of the field's last line before its break and the two breaks after it put the body
// at 19. In the 47/48 case the first field line is 47+5 = 52 bytes with EndHeader at 50, and the
// dropped field, its continuation and the empty line add 53+4+2, giving 111.
TEST(MessageMakerTest, EventsAndOffsetsForEveryChunking) {
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } kCases[] = {
      {"folded field, empty line, body",
       "Subject: x\r\n  y\r\n\r\nbody\r\n",
       "BeginMessage(0)\nHeader(0,subject)\nVBegin\n  \"x y\"\nVEnd\nEndHeader(15)\nBody(19)\nBegin(19)\n"
       "  \"body\"\nBreak(23,25)\nEnd(25)\nEndMessage(25)\n"},
      {"empty input", "", "BeginMessage(0)\nBody(0)\nBegin(0)\nEnd(0)\nEndMessage(0)\n"},
      {"no empty line: the last field ends at the end",
       "A: 1\nB: 2",
       "BeginMessage(0)\nHeader(0,a)\nVBegin\n  \"1\"\nVEnd\nEndHeader(4)\nHeader(5,b)\nVBegin\n  \"2\"\nVEnd\n"
       "EndHeader(9)\nBody(9)\nBegin(9)\nEnd(9)\nEndMessage(9)\n"},
      {"blank before the colon stays in the name; upper case is lowered",
       "Content-Type : Text\r\n\r\n",
       "BeginMessage(0)\nHeader(0,content-type )\nVBegin\n  \"Text\"\nVEnd\nEndHeader(19)\nBody(23)\nBegin(23)\n"
       "End(23)\nEndMessage(23)\n"},
      {"name of 47 bytes is reported, 48 bytes drops the field and its continuation",
       k47 + ": a\r\n" + k48 + ": b\r\n c\r\n\r\n",
       "BeginMessage(0)\nHeader(0," + k47 + ")\nVBegin\n  \"a\"\nVEnd\nEndHeader(50)\nBody(" +
           std::to_string(52 + 48 + 5 + 4 + 2) + ")\nBegin(111)\nEnd(111)\nEndMessage(111)\n"},
      {"line without a colon and continuation before any field are dropped; empty name kept",
       " lead\r\nnocolon\r\n:v\r\n\r\n",
       "BeginMessage(0)\nHeader(16,)\nVBegin\n  \"v\"\nVEnd\nEndHeader(18)\nBody(22)\nBegin(22)\nEnd(22)\n"
       "EndMessage(22)\n"},
      {"a line of blanks is a continuation, not the end of the headers",
       "A: 1\n \nB",
       "BeginMessage(0)\nHeader(0,a)\nVBegin\n  \"1 \"\nVEnd\nEndHeader(6)\nBody(8)\nBegin(8)\nEnd(8)\nEndMessage(8)\n"},
      {"LF CR is two breaks: the empty line between ends the headers",
       "A: 1\n\rx",
       "BeginMessage(0)\nHeader(0,a)\nVBegin\n  \"1\"\nVEnd\nEndHeader(4)\nBody(6)\nBegin(6)\n  \"x\"\nEnd(7)\n"
       "EndMessage(7)\n"},
      {"empty value, value with trailing blanks",
       "A:\r\nB:\t v \r\n\r\n",
       "BeginMessage(0)\nHeader(0,a)\nVBegin\nVEnd\nEndHeader(2)\nHeader(4,b)\nVBegin\n  \"v \"\nVEnd\nEndHeader(10)\n"
       "Body(14)\nBegin(14)\nEnd(14)\nEndMessage(14)\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> failures;
    // whole is the log of the uncut input; failures collects a message for each chunking whose log
    // differs from it.
    const std::string whole = ExpectSplitInvariant(
        c.input, [&](const std::vector<std::size_t>& cuts) { return ReadMessageLog(c.input, cuts); }, &failures);
    EXPECT_EQ(whole, c.expected);
    // gtest evaluates the streamed message only when the expectation fails, so front() is reached
    // only when failures is non-empty.
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
}

// The first send stops inside the header; the second starts with Begin, so the maker restarts at
// offset 0, the leading "\r\n" is an empty line that ends the new header at once, and no field
// from "A: 1" appears.
TEST(MessageMakerTest, AMakerIsReusedAfterBegin) {
  MimeEventLog log;
  PlainMessageLog receiver(log);
  MessageMaker messages(receiver);
  LineMaker lines(messages);
  SendDataRange(lines, LiteralRange("A: 1"));  // ends inside the headers
  log.Clear();
  SendDataRange(lines, LiteralRange("\r\nx"));
  EXPECT_EQ(log.Log(), "BeginMessage(0)\nBody(2)\nBegin(2)\n  \"x\"\nEnd(3)\nEndMessage(3)\n");
}

// Counts body pieces without keeping them, so a huge line is seen in the pieces it came in.
class PieceCounter : public IgnoreLineReceiver {
 public:
  void Receive(const char* b, const char* e) override {
    ++pieces;
    bytes += static_cast<std::size_t>(e - b);
  }
  std::size_t pieces = 0, bytes = 0;
};

class BodyOnly : public IgnoreMessageReceiver {
 public:
  LineReceiver& Body(std::uint64_t) override { return counter; }
  PieceCounter counter;
};

TEST(MessageMakerTest, AHugeBodyLineIsPassedOnInPieces) {
  BodyOnly receiver;
  MessageMaker messages(receiver);
  LineMaker lines(messages);
  const std::string chunk(64 * 1024, 'x');
  lines.Begin();
  // The empty line ends the header at once, so every later byte is body. The 64 chunks of 64 KiB
  // carry no break and form one line, and the counts show that line arriving as 64 pieces, not
  // buffered into one.
  lines.Receive("\r\n", "\r\n" + 2);
  for (int i = 0; i < 64; ++i) lines.Receive(chunk.data(), chunk.data() + chunk.size());
  lines.End();
  EXPECT_EQ(receiver.counter.bytes, 64 * chunk.size());
  EXPECT_EQ(receiver.counter.pieces, 64u);
}

// The header of one message is bounded in fields (dropped ones included) and in bytes (line breaks
// included, and a line that never ends); what lies just within passes, and each message of a
// maker starts its count afresh.
TEST(MessageMakerTest, TheHeaderOfAMessageIsBounded) {
  // Even indexes give a colonless line, which the maker drops but still counts against the field
  // limit.
  const auto fields = [](std::uint32_t count) {
    std::string text;
    for (std::uint32_t i = 0; i < count; ++i) text += i % 2 ? "a: 1\r\n" : "nocolon\r\n";
    return text;
  };
  // room makes "a: ", room value bytes and "\r\n" add up to exactly kMaxBytes.
  const std::size_t room = HeaderMaker::kMaxBytes - std::string("a: \r\n").size();
  const struct {
    const char* name;
    std::string input;
    bool refused;
  } kCases[] = {
      {"as many fields as taken", fields(HeaderMaker::kMaxFields) + "\r\nbody", false},
      {"one field more", fields(HeaderMaker::kMaxFields + 1) + "\r\nbody", true},
      {"as many bytes as taken", "a: " + std::string(room, 'v') + "\r\n\r\nbody", false},
      {"one byte more", "a: " + std::string(room + 1, 'v') + "\r\n\r\nbody", true},
      {"folded lines", "a: v\r\n" + std::string(HeaderMaker::kMaxBytes, ' ') + "\r\n\r\nbody", true},
      {"a line that never ends", "a: " + std::string(HeaderMaker::kMaxBytes, 'v'), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    IgnoreMessageReceiver receiver;
    MessageMaker messages(receiver);
    LineMaker lines(messages);
    if (c.refused) {
      EXPECT_THROW(SendDataRange(lines, StringRange(c.input)), MessageHeaderTooLarge);
      continue;
    }
    EXPECT_NO_THROW(SendDataRange(lines, StringRange(c.input)));
    // A second full message through the same maker must pass too, which shows the counts start
    // afresh per message.
    EXPECT_NO_THROW(SendDataRange(lines, StringRange(c.input)));
  }
  // Catching by InvalidMIMEData shows MessageHeaderTooLarge derives from it, so callers that
  // handle bad MIME data also catch it.
  try {
    throw MessageHeaderTooLarge();
  } catch (const InvalidMIMEData& e) {
    EXPECT_STREQ(e.what(), "The header of a message holds more than 65536 fields or 64 MiB, far beyond any real "
                           "message; it is taken as damaged.");
  }
}

TEST(InterruptibleReceiverTest, StopsOnceTheEventIsSet) {
  std::string got;
  StringReceiver target(got);
  EventInterruptor interruptor;
  InterruptibleReceiver receiver;
  receiver.SetTarget(&target);
  receiver.SetInterruptor(&interruptor);
  receiver.Begin();
  receiver.Receive("ab", "ab" + 2);
  interruptor.Event().Set();
  // Once the event is set, the next Receive throws StopRequest before forwarding anything, so got
  // keeps only "ab".
  EXPECT_THROW(receiver.Receive("c", "c" + 1), StopRequest);
  EXPECT_EQ(got, "ab");
}

TEST(ReadMessageFileTest, ReadsTheStoredMessageFromTheStartOffset) {
  const TempDir dir;
  WriteWholeFile(dir / "message", "junk\r\nSubject: hello\r\nX-Two: 2\r\n\r\nbody line\r\n");
  // One object receives both the message events and each header value, appending value bytes
  // straight after "name=", so the log shows every field as name=value.
  struct Events : MessageReceiver, DataReceiver {
    void BeginMessage(std::uint64_t) override { log += "begin;"; }
    DataReceiver& Header(std::uint64_t, TextRange name) override {
      log += name.Str() + "=";
      return *this;
    }
    void EndHeader(std::uint64_t) override { log += ";"; }
    LineReceiver& Body(std::uint64_t) override {
      log += "body;";
      return IgnoreReceiverInstance();
    }
    void EndMessage(std::uint64_t) override { log += "end"; }
    void Begin() override {}
    void Receive(const char* b, const char* e) override { log.append(b, e); }
    void End() override {}
    std::string log;
  } events;
  // 6 is the length of "junk\r\n", so reading starts at "Subject" and the junk line never reaches
  // the receiver.
  ReadMessageFile(FileLocation(dir / "message"), events, 6);  // starts after the first line
  EXPECT_EQ(events.log, "begin;subject=hello;x-two=2;body;end");
}

}  // namespace
