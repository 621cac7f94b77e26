#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

#include "text/ZlibFilters.h"

namespace {

class StringCollector : public DataReceiver {
 public:
  void Begin() override { ++begins; }
  void Receive(const char* begin, const char* end) override { bytes.append(begin, end); }
  void End() override { ++ends; }

  std::string bytes;
  int begins = 0;
  int ends = 0;
};

const std::string kEmptyZlibStream("\x78\x9C\x03\x00\x00\x00\x00\x01", 8);

std::string Compress(const std::string& data) {
  ZlibCompressingDataMaker maker;
  StringCollector out;
  maker.SetTarget(&out);
  SendDataRange(maker, StringRange(data));
  return out.bytes;
}

std::string Decompress(const std::string& data) {
  ZlibDecompressingDataMaker maker;
  StringCollector out;
  maker.SetTarget(&out);
  SendDataRange(maker, StringRange(data));
  return out.bytes;
}

std::string MixedData(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size);
  while (data.size() < size) {
    if (random() % 2) {
      for (int i = 0; i < 300 && data.size() < size; ++i) data.push_back(static_cast<char>(random()));
    } else {
      data.append("the quick brown fox jumps over the lazy dog ");
    }
  }
  data.resize(size);
  return data;
}

TEST(ZlibFilters, EmptyStreamIsTheEightBytesOfTheDefaultLevel) {
  EXPECT_EQ(Compress(""), kEmptyZlibStream);
}

TEST(ZlibFilters, DecompressorOfEmptyStreamFinishesAtFirstFilter) {
  ZlibDecompressor filter;
  TextRange input = StringRange(kEmptyZlibStream);
  char window[16];
  OutputRange output(window, sizeof window);
  filter.Filter(input, output);
  EXPECT_TRUE(filter.IsFinished());
  EXPECT_EQ(output.WrittenSize(), 0u);
  EXPECT_TRUE(input.empty());
}

TEST(ZlibFilters, RoundTripKeepsEveryByteForEveryCut) {
  const std::string data = MixedData(5000, 7);
  const std::string packed = Compress(data);
  ASSERT_LT(packed.size(), data.size());
  for (std::size_t cut = 0; cut <= packed.size(); cut += 97) {
    SCOPED_TRACE(cut);
    ZlibDecompressingDataMaker maker;
    StringCollector out;
    maker.SetTarget(&out);
    maker.Begin();
    maker.Receive(packed.data(), packed.data() + cut);
    maker.Receive(packed.data() + cut, packed.data() + packed.size());
    maker.End();
    EXPECT_EQ(out.bytes, data);
    EXPECT_EQ(out.ends, 1);
  }
}

TEST(ZlibFilters, CompressionIsTheSameForEveryChunking) {
  const std::string data = MixedData(20000, 3);
  const std::string whole = Compress(data);
  for (std::size_t step : {1u, 13u, 1024u, 4097u}) {
    SCOPED_TRACE(step);
    ZlibCompressingDataMaker maker;
    StringCollector out;
    maker.SetTarget(&out);
    maker.Begin();
    for (std::size_t at = 0; at < data.size(); at += step) {
      const std::size_t n = std::min(step, data.size() - at);
      maker.Receive(data.data() + at, data.data() + at + n);
    }
    maker.End();
    EXPECT_EQ(out.bytes, whole);
  }
}

TEST(ZlibFilters, BytesAfterTheStreamEndAreIgnored) {
  const std::string packed = Compress("hello hello hello");
  EXPECT_EQ(Decompress(packed + "trailing garbage"), "hello hello hello");
}

TEST(ZlibFilters, StreamsOfEveryWindowSizeAndLevelAreRead) {
  const std::string data = MixedData(200000, 5);
  for (int windowBits : {9, 12, 15}) {
    for (int level : {0, 1, 9}) {
      SCOPED_TRACE(std::to_string(windowBits) + " " + std::to_string(level));
      z_stream z{};
      ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
      std::string packed(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      packed.resize(z.total_out);
      deflateEnd(&z);
      EXPECT_EQ(Decompress(packed), data);
    }
  }
}

TEST(ZlibFilters, BadInputRaisesWithZlibsMessage) {
  const std::string data = MixedData(3000, 11);
  const std::string packed = Compress(data);
  std::string badChecksum = packed;
  badChecksum.back() = static_cast<char>(badChecksum.back() ^ 1);
  const struct {
    const char* name;
    std::string input;
    const char* message;  // null: zlib words it as it likes, only the class matters
  } kCases[] = {
      {"truncated", packed.substr(0, packed.size() / 2), nullptr},
      {"bad header", "xx" + packed, "incorrect header check"},
      {"bad checksum", badChecksum, "incorrect data check"},
      {"header only", packed.substr(0, 2), nullptr},
      {"trailer cut short", packed.substr(0, packed.size() - 2), nullptr},
      {"unknown method", "\x77\x09" + packed.substr(2), "unknown compression method"},
      {"window too large", "\x88\x1C" + packed.substr(2), "invalid window size"},
      {"preset dictionary", std::string("\x78\xBB\x01\x02\x03\x04", 6) + packed.substr(2), "need dictionary"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      Decompress(c.input);
      ADD_FAILURE() << "no exception";
    } catch (const ZlibException& e) {
      const std::string text = e.what();
      if (c.message) {
        EXPECT_EQ(text, std::string(c.message) + " (class ZlibException)");
      }
      EXPECT_NE(text.find("(class ZlibException)"), std::string::npos) << text;
      EXPECT_EQ(std::string(e.what()), text);  // asking twice gives the same text
      EXPECT_EQ(std::string(e.Text().begin(), e.Text().end()), text);
    }
  }
}

TEST(ZlibFilters, ExceptionTextWithoutMessageIsTheTypeName) {
  ZlibException e;
  EXPECT_STREQ(e.what(), "class ZlibException");
  ZlibException copy(ZlibException("oops"));
  EXPECT_STREQ(copy.what(), "oops (class ZlibException)");
  EXPECT_STREQ(copy.what(), "oops (class ZlibException)");
}

TEST(ZlibFilters, FinishInTinyWindowsStillCompletes) {
  // A decompressor that took all input but still holds output must not report a truncation.
  const std::string data(100000, 'a');
  const std::string packed = Compress(data);
  ZlibDecompressor filter;
  TextRange input = StringRange(packed);
  std::string out;
  char window[7];
  while (!input.empty() && !filter.IsFinished()) {
    OutputRange output(window, sizeof window);
    filter.Filter(input, output);
    out.append(window, output.cursor);
  }
  while (!filter.IsFinished()) {
    OutputRange output(window, sizeof window);
    filter.Finish(output);
    out.append(window, output.cursor);
  }
  EXPECT_EQ(out, data);
}

TEST(ZlibFilters, FilterThroughGenericFiltererDropsBytesAfterTheEnd) {
  const std::string packed = Compress("abc");
  ZlibDecompressor filter;
  EXPECT_EQ(FilterRangeToStdString(packed.data(), packed.data() + packed.size(), filter), "abc");
  ZlibDecompressor second;
  const std::string withTail = packed + "more";
  EXPECT_EQ(FilterRangeToStdString(withTail.data(), withTail.data() + withTail.size(), second), "abc");
}

TEST(ZlibFilters, MakerWithoutTargetRaises) {
  ZlibCompressingDataMaker maker;
  EXPECT_THROW(maker.Begin(), NoDataTarget);
}

}  // namespace
