/*
 * Exercises the byte-stream pieces. Receivers get Begin, any number of Receive calls and then End.
 * DataFilterer pushes received bytes through a DataFilter in fixed windows. Readers hand bytes out
 * through Read into an OutputRange or through ReadExactly, and PumpReaderToReceiver joins a reader
 * to a receiver. Local helpers serve as endpoints: RecordingReceiver logs each event,
 * DoublingFilter gives more than it takes and holds bytes back until Finish, and TricklingReader
 * gives few bytes per Read and can fail at a set position. Many tests cut the input at every point
 * and compare with one reference result, such as the bitwise CRC.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "text/ChecksumReceiver.h"
#include "text/DataReaders.h"
#include "text/ReadAheadReader.h"
#include "text/DataStreams.h"

namespace {

// Records the events it gets, one entry per event, so tests can check how a stream was cut.
class RecordingReceiver : public DataReceiver {
 public:
  void Begin() override { events.push_back("B"); }
  // Each event is "R" followed by its bytes, so an event carrying n bytes has size 1 + n in the
  // tests below.
  void Receive(const char* begin, const char* end) override {
    events.push_back("R" + std::string(begin, end));
    bytes.append(begin, end);
  }
  void End() override { events.push_back("E"); }

  std::vector<std::string> events;
  std::string bytes;
};

// Writes every byte twice, keeping the second copy pending when the window is full: its output
// is larger than its input and it needs Finish.
class DoublingFilter : public DataFilter {
 public:
  // A pending second copy is written before any new input byte is taken, which keeps bytes in
  // order across calls. With a three-byte window and input "ab", one call writes "aab" and leaves
  // the second 'b' pending.
  void Filter(TextRange& input, OutputRange& output) override {
    while (!output.IsFull()) {
      if (pending_) {
        output.Put(pendingByte_);
        pending_ = false;
        continue;
      }
      if (input.empty()) break;
      pendingByte_ = *input.begin_++;
      output.Put(pendingByte_);
      pending_ = true;
    }
  }
  // Stays false while a copy is pending, which tells the caller it must still call Finish with
  // room.
  bool IsFinished() const override { return !pending_; }
  void Finish(OutputRange& output) override {
    // Writes the pending byte only when the window has room; otherwise the byte stays pending for
    // a later Finish.
    if (pending_ && !output.IsFull()) {
      output.Put(pendingByte_);
      pending_ = false;
    }
  }

 private:
  bool pending_ = false;
  char pendingByte_ = 0;
};

// Hands out at most `step` bytes per Read and relies on the default ReadExactly.
class TricklingReader : public DataReader {
 public:
  // With `failAt`, the read that starts there raises instead.
  TricklingReader(std::string data, std::size_t step, std::size_t failAt = std::string::npos)
      : data_(std::move(data)), step_(step), failAt_(failAt) {}
  void Rewind() override { position_ = 0; }
  // When a failure position is set it never reports its end, so readers keep calling Read until it
  // raises.
  bool AtEnd() const override { return position_ >= data_.size() && failAt_ == std::string::npos; }
  void Read(OutputRange& output) override {
    if (position_ >= failAt_) throw std::runtime_error("source failed");
    // With step 777 and failAt 5000, reads stop exactly at byte 5000 and the next Read raises, so
    // every byte before the failure has been given out.
    const std::size_t n = std::min({step_, output.Room(), data_.size() - position_, failAt_ - position_});
    output.Append(data_.data() + position_, data_.data() + position_ + n);
    position_ += n;
  }
  std::size_t Position() const { return position_; }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t failAt_;
  std::size_t position_ = 0;
};

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // Because 131 is odd, each run of 256 bytes holds every byte value once.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

// The reference CRC starts at all ones and feeds each byte in at the top. It then makes eight
// shifts per byte with the CRC-32 polynomial 0x04C11DB7 and complements the result.
std::uint32_t Crc32Bitwise(const std::string& s) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    crc ^= std::uint32_t{b} << 24;
    for (int i = 0; i < 8; ++i) crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04C11DB7u : 0u);
  }
  return ~crc;
}

TEST(OutputRangeTest, WritingPastTheEndRaises) {
  char buffer[4];
  OutputRange out(buffer, sizeof buffer);
  // LiteralRange gives three bytes here, which leaves one byte of room, so the two-byte range is
  // refused whole.
  out.Append(LiteralRange("abc"));
  EXPECT_THROW(out.Append(LiteralRange("de")), DataOverflow);
  EXPECT_EQ(out.Written().Str(), "abc");  // nothing of the refused range was stored
  out.Put('d');
  EXPECT_THROW(out.Put('e'), DataOverflow);
  EXPECT_EQ(out.Written().Str(), "abcd");
}

TEST(NullObjectsTest, BehaveAsNothing) {
  // The null receiver is one shared instance.
  EXPECT_EQ(&NullDataReceiver(), &NullDataReceiver());
  EXPECT_TRUE(NullDataReader().AtEnd());
  EXPECT_FALSE(NullDataReader().HasMore());
  char buffer[1];
  // Reading an empty range needs no data, but reading one byte from a reader at its end raises.
  EXPECT_NO_THROW(NullDataReader().ReadExactly(buffer, buffer));
  EXPECT_THROW(NullDataReader().ReadExactly(buffer, buffer + 1), NoMoreData);

  RecordingReceiver r;
  PumpReaderToReceiver(NullDataReader(), r);
  EXPECT_EQ(r.events, (std::vector<std::string>{"B", "E"}));
}

TEST(PumpTest, PumpsInBlocksOf4096) {
  const std::string data = Pattern(10000);
  ConstDataReader reader(StringRange(data));
  RecordingReceiver r;
  PumpReaderToReceiver(reader, r);
  // The 10000 bytes go out as 4096, 4096 and 1808, between Begin and End.
  ASSERT_EQ(r.events.size(), 5u);
  EXPECT_EQ(r.events[1].size(), 1 + 4096u);
  EXPECT_EQ(r.events[3].size(), 1 + 10000u - 8192u);
  EXPECT_EQ(r.bytes, data);
}

TEST(SendDataRangesTest, EmptyRangesArePassedOn) {
  const std::vector<TextRange> ranges = {LiteralRange("a"), TextRange(), LiteralRange("bc")};
  RecordingReceiver r;
  SendDataRanges(r, ranges.begin(), ranges.end());
  EXPECT_EQ(r.events, (std::vector<std::string>{"B", "Ra", "R", "Rbc", "E"}));
}

TEST(DataFiltererTest, NullFilterCutsIntoWindows) {
  const std::string data = Pattern(3000);
  RecordingReceiver r;
  DataFilterer filterer(r, NullDataFilter::Instance());
  filterer.Begin();
  filterer.Receive(data.data(), data.data());  // neither filter nor target sees an empty range
  filterer.Receive(data.data(), data.data() + data.size());
  filterer.End();
  ASSERT_EQ(r.events.size(), 5u);
  // The 3000 bytes pass through the null filter in windows of 1024, 1024 and 952.
  EXPECT_EQ(r.events[1].size(), 1 + 1024u);
  EXPECT_EQ(r.events[2].size(), 1 + 1024u);
  EXPECT_EQ(r.events[3].size(), 1 + 952u);
  EXPECT_EQ(r.bytes, data);
}

TEST(DataFiltererTest, GrowingFilterGivesTheSameOutputAtEveryCut) {
  const std::string in = Pattern(2100);
  std::string expected;
  for (char c : in) expected.append(2, c);
  // Cuts run from 0 to the full length, so at each end of the loop one of the two Receive calls is
  // empty.
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    RecordingReceiver r;
    DoublingFilter filter;
    DataFilterer filterer(r, filter);
    filterer.Begin();
    filterer.Receive(in.data(), in.data() + cut);
    filterer.Receive(in.data() + cut, in.data() + in.size());
    filterer.End();
    ASSERT_EQ(r.bytes, expected) << "cut at " << cut;
    ASSERT_EQ(r.events.back(), "E");
  }
  DoublingFilter filter;
  EXPECT_EQ(FilterRangeToUString(LiteralRange("ab"), filter).Str(), "aabb");
  EXPECT_EQ(FilterRangeToStdString(in.data(), in.data() + in.size(), filter), expected);
}

TEST(DataFiltererTest, StalledFilterRaisesInsteadOfSpinning) {
  // It takes nothing and gives nothing, yet never finishes, so the filterer makes no progress and
  // must raise DataFilterStalled rather than loop.
  class StuckFilter : public DataFilter {
   public:
    void Filter(TextRange&, OutputRange&) override {}
    bool IsFinished() const override { return false; }
  } stuck;
  EXPECT_THROW(FilterRangeToStdString("x", "x" + 1, stuck), DataFilterStalled);
  EXPECT_THROW(FilterRangeToStdString("", "", stuck), DataFilterStalled);  // in End
}

TEST(BufferFillerTest, FillsOneStepAndDropsTheRest) {
  char buffer[4];
  OutputRange window(buffer, sizeof buffer);
  BufferFiller filler(&window, &NullDataFilter::Instance());
  filler.Begin();
  filler.Receive("abc", "abc" + 3);
  filler.Receive("def", "def" + 3);
  // The window holds four bytes, so "abc" and then "d" fit and "ef" is dropped without raising.
  EXPECT_EQ(window.Written().Str(), "abcd");
  filler.End();
  // After End the filler has no target, so further bytes raise.
  EXPECT_THROW(filler.Receive("x", "x" + 1), NullBufferFiller);
  filler.SetTarget(&window);
  filler.Begin();
  // Once a target is set again, Begin leaves the window with nothing written.
  EXPECT_EQ(window.WrittenSize(), 0u);
  EXPECT_THROW(filler.Receive("x", "x" + 1), NullBufferFiller);  // no filter
}

TEST(AppenderTest, VectorAppenderNeedsATargetPerStream) {
  ByteVector first, second;
  VectorAppender appender;
  appender.SetTarget(&first);
  SendDataRange(appender, LiteralRange("one"));
  // Ending a stream drops the target, so each stream needs SetTarget before it starts.
  EXPECT_THROW(appender.Receive("x", "x" + 1), NoDataTarget);
  appender.SetTarget(&second);
  SendDataRange(appender, LiteralRange("two"));
  EXPECT_EQ(std::string(first.begin(), first.end()), "one");
  EXPECT_EQ(std::string(second.begin(), second.end()), "two");

  std::vector<AutoUString<UTF8>> texts;
  StringVectorAppender plain(texts);
  plain(LiteralRange("a"));
  // This appender turns each range into a new string before storing it, whereas the first stores
  // the range as given.
  StringVectorAppender upper(texts, [](TextRange t) { return AutoUString<UTF8>(t.Str() + "!"); });
  upper.Append(LiteralRange("b"));
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].Str(), "b!");
}

TEST(ChecksumReceiverTest, KnownValues) {
  const struct {
    const char* text;
    std::uint32_t complemented;
  } cases[] = {{"123456789", 0xFC891918u}, {"abc", 0x648CBB73u}, {"", 0x00000000u}};
  // One receiver serves all cases and each SendDataRange starts a new stream, so an earlier case
  // must not carry into a later value.
  ChecksumReceiver crc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SendDataRange(crc, CStringRange(c.text));
    EXPECT_EQ(~crc.Value(), c.complemented);
  }
  // In a table built most-significant-bit first, the entry for byte 1 is the polynomial itself.
  EXPECT_EQ(ChecksumReceiver::Table()[1], 0x04C11DB7u);
}

TEST(ChecksumReceiverTest, EveryCutMatchesTheBitwiseDefinition) {
  const std::string in = Pattern(77);  // several 8-byte steps and a tail
  const std::uint32_t expected = Crc32Bitwise(in);
  for (std::size_t cut = 0; cut <= in.size(); ++cut) {
    ChecksumReceiver crc;
    crc.Begin();
    crc.Receive(in.data(), in.data() + cut);
    crc.Receive(in.data() + cut, in.data() + in.size());
    crc.End();
    ASSERT_EQ(~crc.Value(), expected) << "cut at " << cut;
  }
}

TEST(ChecksumReceiverTest, EveryLengthMatchesTheBitwiseDefinition) {
  // Long inputs take a wider path than short ones and tails; both must agree with the definition.
  const std::string data = Pattern(1203);
  // The loop takes every length below 300, then 300 and steps of 97 up to 1173. Starting at offset
  // 3 keeps each piece inside the 1203 bytes.
  for (std::size_t n = 0; n <= 1200; n += (n < 300 ? 1 : 97)) {
    const std::string piece = data.substr(3, n);  // off the alignment of the allocation
    // The running value starts at all ones and the result is complemented, as in the reference.
    ASSERT_EQ(~UpdateCrc32Msb(0xFFFFFFFFu, data.data() + 3, n), Crc32Bitwise(piece)) << "length " << n;
  }
}

TEST(ConstDataReaderTest, ShortReadExactlyLeavesTheCursor) {
  ConstDataReader reader(LiteralRange("abcdef"));
  char buffer[10] = {};
  // ConstDataReader refuses a short ReadExactly before moving anything, so the cursor and the
  // buffer stay untouched.
  EXPECT_THROW(reader.ReadExactly(buffer, buffer + 10), NoMoreData);
  EXPECT_EQ(reader.Remaining().Str(), "abcdef");
  EXPECT_EQ(buffer[0], 0);

  // The default algorithm places what it got before raising.
  TricklingReader trickle("abcdef", 4);
  EXPECT_THROW(trickle.ReadExactly(buffer, buffer + 10), NoMoreData);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

TEST(SectionReaderTest, Edges) {
  ConstDataReader source(LiteralRange("abcdefgh"));
  // A section of length zero is at its end at once.
  SectionReader empty(source, 0);
  EXPECT_TRUE(empty.AtEnd());

  SectionReader four(source, 4);
  RecordingReceiver r;
  PumpReaderToReceiver(four, r);
  EXPECT_EQ(r.bytes, "abcd");
  EXPECT_EQ(source.Remaining().Str(), "efgh");  // never read past the section

  SectionReader beyond(source, 10);  // the source ends early
  char buffer[10];
  // Only four bytes are left in the source, fewer than the ten the section promises, so
  // ReadExactly raises and the section counts as ended.
  EXPECT_THROW(beyond.ReadExactly(buffer, buffer + 10), NoMoreData);
  EXPECT_TRUE(beyond.AtEnd());
  beyond.Rewind();
  // Rewind restores the section's full length.
  EXPECT_EQ(beyond.Remaining(), 10u);
  EXPECT_FALSE(beyond.AtEnd());
}

TEST(PushBackDataReaderTest, PushedBytesComeFirst) {
  const std::string data = Pattern(20);
  ConstDataReader source(StringRange(data));
  PushBackDataReader reader(source);
  const std::string tooMuch(PushBackDataReader::kPendingSize + 1, 'x');
  // A push-back larger than kPendingSize is refused whole and leaves nothing pending.
  EXPECT_THROW(reader.PushBack(StringRange(tooMuch)), PushBackBufferOverflow);
  EXPECT_TRUE(reader.Pending().empty());

  reader.PushBack(LiteralRange("PUSHBACK"));
  char five[5], ten[10];
  reader.ReadExactly(five, five + 5);
  reader.ReadExactly(ten, ten + 10);
  // "PUSHBACK" has eight bytes. The five-byte read takes "PUSHB", and the ten-byte read takes
  // "ACK" followed by the first seven source bytes.
  EXPECT_EQ(std::string(five, 5) + std::string(ten, 10), "PUSHBACK" + data.substr(0, 7));

  // Read: pending bytes first, then the source fills the rest of the window.
  reader.PushBack(LiteralRange("xy"));
  char buffer[5];
  OutputRange window(buffer, 1);
  reader.Read(window);
  EXPECT_EQ(window.Written().Str(), "x");
  OutputRange rest(buffer, 5);
  reader.Read(rest);
  // The five-byte window gets the pending "y" and then source bytes 7 to 10.
  EXPECT_EQ(rest.Written().Str(), "y" + data.substr(7, 4));

  EXPECT_THROW(reader.ReadExactly(ten, ten + 10), NoMoreData);  // 9 left
  reader.PushBack(LiteralRange("z"));
  reader.Rewind();
  // Rewind drops the pending bytes as well.
  EXPECT_TRUE(reader.Pending().empty());
  EXPECT_TRUE(reader.HasMore());
}

// Bytes without a short period, so that pieces given out of order would show.
std::string Unrepeated(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    // Each byte is the top byte of a linear congruential step.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Each Read gets a fresh window of `window` bytes, and reading stops once AtEnd reports the end.
std::string ReadAll(DataReader& reader, std::size_t window) {
  std::string out;
  std::string buffer(window, '\0');
  while (!reader.AtEnd()) {
    OutputRange room(buffer.data(), window);
    reader.Read(room);
    out += room.Written().Str();
  }
  return out;
}

TEST(ReadAheadReaderTest, GivesTheSourcesBytesInOrderForEveryLengthAndWindow) {
  constexpr std::size_t kBuffer = ReadAheadReader::kBufferSize;
  // Longer than all the buffers together, so that each is filled and read more than once.
  const std::string data = Unrepeated(ReadAheadReader::kBuffers * kBuffer * 3 / 2 + 5);
  // The lengths cover empty, one byte, just below one buffer, exactly one buffer and the whole
  // data. TricklingReader gives 777 bytes per Read, so filling each buffer takes several source
  // reads.
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, kBuffer - 1, kBuffer, data.size()}) {
    for (std::size_t window : {std::size_t{1}, std::size_t{65536}, 3 * kBuffer}) {
      if (window == 1 && length > kBuffer) continue;  // a byte at a time says nothing more there
      SCOPED_TRACE(std::to_string(length) + " by " + std::to_string(window));
      TricklingReader source(data.substr(0, length), 777);
      ReadAheadReader reader(source);
      EXPECT_EQ(ReadAll(reader, window), data.substr(0, length));
      EXPECT_TRUE(reader.AtEnd());
      char byte;
      // Past the end, a one-byte ReadExactly still raises.
      EXPECT_THROW(reader.ReadExactly(&byte, &byte + 1), NoMoreData);
    }
  }
  // Views into its buffers, mixed with reads, give the same bytes; a view spans one buffer at most.
  for (std::size_t most : {std::size_t{1}, std::size_t{4096}, 3 * kBuffer}) {
    SCOPED_TRACE("views of at most " + std::to_string(most));
    TricklingReader source(data, 777);
    ReadAheadReader reader(source);
    std::string got;
    // Views into the buffers alternate with copying reads, and an empty view marks the end.
    for (bool view = true;; view = !view) {
      if (view) {
        const TextRange piece = reader.ReadView(most);
        if (piece.empty()) break;
        EXPECT_LE(piece.size(), std::min(most, kBuffer));
        got += piece.Str();
      } else {
        char buffer[1000];
        OutputRange room(buffer, sizeof buffer);
        reader.Read(room);
        got += room.Written().Str();
      }
    }
    EXPECT_EQ(got, data);
  }
  // Rewound, it reads the source again from its start.
  TricklingReader source(data, 777);
  ReadAheadReader reader(source);
  char head[100];
  reader.ReadExactly(head, head + sizeof head);
  // After a rewind midway, the reader starts over from the source's first byte.
  reader.Rewind();
  EXPECT_EQ(ReadAll(reader, 4096), data);
}

TEST(ReadAheadReaderTest, SourceFailureArrivesAfterTheBytesBeforeIt) {
  const std::string data = Unrepeated(3 * ReadAheadReader::kBufferSize);
  // The failure comes at the first byte, inside the first buffer, or just past the start of the
  // second buffer.
  for (std::size_t failAt : {std::size_t{0}, std::size_t{5000}, ReadAheadReader::kBufferSize + 17}) {
    SCOPED_TRACE(failAt);
    TricklingReader source(data, 777, failAt);
    ReadAheadReader reader(source);
    std::string got;
    EXPECT_THROW(
        {
          for (;;) {
            char buffer[4096];
            OutputRange room(buffer, sizeof buffer);
            reader.Read(room);
            got += room.Written().Str();
          }
        },
        std::runtime_error);
    // Exactly the bytes before the failure arrive, and then the source's exception comes out of
    // Read.
    EXPECT_EQ(got.size(), failAt);
    EXPECT_TRUE(got == data.substr(0, failAt));

    TricklingReader viewed(data, 777, failAt);
    ReadAheadReader viewer(viewed);
    std::string seen;
    EXPECT_THROW(
        {
          for (TextRange piece; !(piece = viewer.ReadView(4096)).empty();) seen += piece.Str();
        },
        std::runtime_error);
    EXPECT_TRUE(seen == data.substr(0, failAt));
  }
  // Left with most of an endless source unread: it ends without reading the rest.
  const std::size_t size = ReadAheadReader::kBufferSize * ReadAheadReader::kBuffers * 4;
  TricklingReader endless(std::string(size, 'e'), 777);
  {
    ReadAheadReader reader(endless);
    char byte;
    reader.ReadExactly(&byte, &byte + 1);
  }
  // Destroying the reader after one byte must stop the reading ahead and leave at least half of
  // the source unread.
  EXPECT_LE(endless.Position(), size / 2);
}

TEST(ReadAheadReaderTest, AFollowerReadsTheSameBytesBesideTheCaller) {
  constexpr std::size_t kBuffer = ReadAheadReader::kBufferSize;
  const std::string data = Unrepeated(ReadAheadReader::kBuffers * kBuffer * 2 + 5);
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, kBuffer, data.size()}) {
    for (const bool callerReadsAll : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + (callerReadsAll ? ", all read" : ", a few bytes read"));
      TricklingReader source(data.substr(0, length), 4093);
      std::string followed;
      // The follower gets its own DataReader over the same bytes the caller reads.
      ReadAheadReader reader(source, [&](DataReader& bytes) { followed = ReadAll(bytes, 65536); });
      std::string got;
      if (callerReadsAll) {
        got = ReadAll(reader, 4096);
      } else {
        char head[10];
        OutputRange room(head, sizeof head);
        reader.Read(room);
        got = room.Written().Str();
      }
      // Finish reads out whatever the caller left and waits for the follower.
      reader.Finish();
      EXPECT_EQ(got, data.substr(0, callerReadsAll ? length : std::min<std::size_t>(length, 10)));
      // Finish passes over what the caller left, so the follower sees every byte.
      EXPECT_EQ(followed, data.substr(0, length));
      // The source was read up to exactly its end.
      EXPECT_EQ(source.Position(), length);
    }
  }
  // A follower that stops early holds nothing up; one that fails has its failure raised by Finish,
  // after the caller got every byte.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the follower fails" : "the follower stops");
    TricklingReader source(data, 4093);
    // This follower reads only 100 bytes and then returns or raises.
    ReadAheadReader reader(source, [&](DataReader& bytes) {
      char some[100];
      bytes.ReadExactly(some, some + sizeof some);
      if (fails) throw std::runtime_error("follower failed");
    });
    // The caller still gets every byte, however the follower ends.
    EXPECT_EQ(ReadAll(reader, 65536), data);
    if (fails)
      EXPECT_THROW(reader.Finish(), std::runtime_error);
    else
      reader.Finish();
  }
  // A failure of the source is raised by Finish when the caller did not reach it; the follower
  // sees the bytes before it and then the end.
  {
    TricklingReader source(data, 4093, kBuffer + 3);
    std::string followed;
    {
      ReadAheadReader reader(source, [&](DataReader& bytes) { followed = ReadAll(bytes, 4096); });
      // The caller reads nothing, so Finish reads up to the failure at kBuffer + 3 and raises it.
      EXPECT_THROW(reader.Finish(), std::runtime_error);
    }
    // The follower sees only bytes from before the failure, in the source's order.
    EXPECT_TRUE(followed.size() <= kBuffer + 3 && followed == data.substr(0, followed.size()));
  }
  // Left early by the caller, it stops its follower wherever that waits, without reading the rest.
  const std::size_t size = ReadAheadReader::kBufferSize * ReadAheadReader::kBuffers * 4;
  TricklingReader endless(std::string(size, 'e'), 4093);
  {
    // This follower would read all it can, so leaving the reader after one byte must stop the
    // follower too.
    ReadAheadReader reader(endless, [](DataReader& bytes) { ReadAll(bytes, 4096); });
    char byte;
    reader.ReadExactly(&byte, &byte + 1);
  }
  EXPECT_LE(endless.Position(), size / 2);
}

TEST(ByteRangeUtilitiesTest, SharedEmptyAndOwnedCopies) {
  // A null empty range becomes the shared empty text, so begin() is not null.
  const TextRange empty = NonEmptyOrSharedEmpty(TextRange());
  EXPECT_NE(empty.begin(), nullptr);
  EXPECT_EQ(empty.begin(), SharedEmptyText());
  // The Optional variant keeps a null range null but maps a non-null empty range to the shared
  // empty text.
  EXPECT_EQ(NonEmptyOrSharedEmptyOptional(TextRange()).begin(), nullptr);
  const char* text = "abc";
  EXPECT_EQ(NonEmptyOrSharedEmptyOptional(TextRange(text, text)).begin(), SharedEmptyText());

  OwnedByteString s(LiteralRange("hello"));
  EXPECT_STREQ(s.CStr(), "hello");
  // The range points into s's own bytes, yet the assignment still yields "ell".
  s = s.Range().Sub(1, 3);  // from its own bytes
  EXPECT_STREQ(s.CStr(), "ell");
  OwnedByteString null;
  // Assigning a null string makes s null, while assigning an empty range below makes it non-null
  // and empty.
  s = null;
  EXPECT_TRUE(s.IsNull());
  s = TextRange();
  EXPECT_FALSE(s.IsNull());
  EXPECT_EQ(s.CStr(), SharedEmptyText());

  ByteBuffer<8> buffer;
  // Six bytes go in and two are consumed, which leaves four held in the eight-byte buffer.
  buffer.Append("abcdef", "abcdef" + 6);
  buffer.Consume(2);
  EXPECT_EQ(buffer.Held().Str(), "cdef");
  // Five more bytes would make nine, which is over the capacity of eight, so the append raises and
  // the held size stays 4.
  EXPECT_THROW(buffer.Append("12345", "12345" + 5), DataOverflow);
  EXPECT_EQ(buffer.Size(), 4u);
}

}  // namespace
