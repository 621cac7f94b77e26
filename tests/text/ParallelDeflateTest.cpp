#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>

#include "text/DataStreams.h"
#include "text/ParallelDeflate.h"

namespace {

class StringReceiver : public DataReceiver {
 public:
  void Begin() override {}
  void Receive(const char* begin, const char* end) override {
    if (failAfter != 0 && bytes.size() + static_cast<std::size_t>(end - begin) > failAfter)
      throw std::runtime_error("output full");
    bytes.append(begin, end);
  }
  void End() override {}
  std::string bytes;
  std::size_t failAfter = 0;
};

// Text lines, random bytes and long repeats, in runs that straddle the block boundaries.
std::string MixedData(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size + 70000);
  while (data.size() < size) {
    switch (random() % 3) {
      case 0:
        for (int i = 0; i < 900; ++i) data += "line " + std::to_string(random() % 5000) + " of the site list\n";
        break;
      case 1:
        for (std::size_t i = random() % 70000; i > 0; --i) data += static_cast<char>(random());
        break;
      default:
        data.append(random() % 50000, static_cast<char>('a' + random() % 3));
    }
  }
  data.resize(size);
  return data;
}

std::string Deflate(const std::string& data, unsigned threads, std::size_t step) {
  StringReceiver out;
  ParallelDeflater deflater(out, threads);
  for (std::size_t at = 0; at < data.size(); at += step)
    deflater.Receive(data.data() + at, data.data() + std::min(data.size(), at + step));
  deflater.Finish();
  return out.bytes;
}

// zlib's own reader, which checks the header and the Adler-32 trailer.
std::string Inflate(const std::string& stream, std::size_t expectedSize) {
  std::string out(expectedSize + 1, '\0');
  uLongf size = static_cast<uLongf>(out.size());
  const int result = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                                reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()));
  EXPECT_EQ(result, Z_OK);
  out.resize(size);
  return out;
}

std::size_t SingleThreadedSize(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  return size;
}

constexpr std::size_t kBlock = ParallelDeflater::kBlockSize;

TEST(ParallelDeflateTest, ZlibReadsEveryBlockLayoutBack) {
  const std::string data = MixedData(5 * kBlock + 4321, 3);
  const std::size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 5 * kBlock + 4321};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string input = data.substr(0, size);
    const std::string stream = Deflate(input, 3, 1 << 20);
    ASSERT_GE(stream.size(), 6u);
    EXPECT_EQ(stream.substr(0, 2), std::string("\x78\x9C", 2));
    EXPECT_EQ(Inflate(stream, size), input);
  }
}

TEST(ParallelDeflateTest, StreamDependsNeitherOnThreadsNorOnPieces) {
  const std::string data = MixedData(3 * kBlock + 999, 8);
  const std::string reference = Deflate(data, 1, data.size());
  for (unsigned threads : {2u, 8u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(Deflate(data, threads, data.size()), reference);
  }
  // Cuts around the block and dictionary boundaries, and a piece size that never lines up with them.
  for (std::size_t step : {std::size_t{1000}, kBlock - 1, kBlock + 1, ParallelDeflater::kDictionarySize + 7}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(Deflate(data, 4, step), reference);
  }
}

TEST(ParallelDeflateTest, SizeStaysWithinOnePercentOfOneThread) {
  struct Case {
    const char* name;
    std::string data;
  };
  std::string text;
  std::mt19937 random(11);
  while (text.size() < 4u << 20) text += "<entry url=\"/site/" + std::to_string(random() % 100000) + ".cab\"/>\n";
  const Case cases[] = {{"mixed", MixedData(4u << 20, 2)}, {"text", text}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stream = Deflate(c.data, 0, 65536);
    EXPECT_EQ(Inflate(stream, c.data.size()), c.data);
    const double single = static_cast<double>(SingleThreadedSize(c.data));
    EXPECT_LE(static_cast<double>(stream.size()), single * 1.01) << "single-threaded: " << single;
  }
}

TEST(ParallelDeflateTest, OutputFailureReachesTheCallerAndStopsTheWorkers) {
  const std::string data = MixedData(40 * kBlock, 5);
  StringReceiver out;
  out.failAfter = 3 * kBlock;
  {
    ParallelDeflater deflater(out, 4);
    EXPECT_THROW(
        {
          for (std::size_t at = 0; at < data.size(); at += kBlock) deflater.Receive(&data[at], &data[at] + kBlock);
          deflater.Finish();
        },
        std::runtime_error);
  }  // the destructor joins workers that may still hold queued blocks
  EXPECT_LE(out.bytes.size(), 3 * kBlock);
}

TEST(ParallelDeflateTest, AbandonedStreamEndsCleanly) {
  const std::string data = MixedData(20 * kBlock, 6);
  StringReceiver out;
  ParallelDeflater deflater(out, 8);
  deflater.Receive(data.data(), data.data() + data.size());
  EXPECT_EQ(deflater.ThreadCount(), 8u);
}

}  // namespace
