/*
 * Tests ParallelDeflater, which takes data in pieces through Receive, compresses it block by block
 * on worker threads, and writes one zlib stream to a DataReceiver when Finish is called. Each
 * stream is inflated with zlib's uncompress, which checks the header and trailer. The tests
 * require the same bytes for every thread count and piece size, and a size within 1% of zlib's own
 * single-threaded compress2. They also require stored blocks for content LooksIncompressible
 * rejects, and a default thread count equal to the processors the constructing thread may run on.
 * Errors thrown by the output must reach the caller.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <zlib.h>

#include <random>
#include <thread>
#include <stdexcept>
#include <string>

#include "text/DataStreams.h"
#include "text/ParallelDeflate.h"

namespace {

class StringReceiver : public DataReceiver {
 public:
  void Begin() override {}
  void Receive(const char* begin, const char* end) override {
    // failAfter of 0 means never fail; otherwise a piece that would push the total past failAfter
    // is refused whole, so the stored bytes never exceed the limit.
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
  // One pass of the loop can overshoot size by at most 69,999 random bytes, 49,999 repeated ones,
  // or 900 lines of at most 27 bytes. The extra 70,000 therefore covers the last append before
  // resize trims it.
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
  // One spare byte lets an over-long result show up: exactly expectedSize + 1 bytes fits and then
  // fails the comparison, and anything longer makes uncompress report an error.
  std::string out(expectedSize + 1, '\0');
  uLongf size = static_cast<uLongf>(out.size());
  const int result = uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                                reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()));
  EXPECT_EQ(result, Z_OK);
  out.resize(size);
  return out;
}

std::size_t SingleThreadedSize(const std::string& data) {
  // compressBound gives the largest size compress2 can produce for this input, so the call cannot
  // run out of room.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  return size;
}

constexpr std::size_t kBlock = ParallelDeflater::kBlockSize;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

// What content that is compressed already looks like: a deflated text.
std::string DeflatedText(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  while (text.size() < size * 8) text += "file " + std::to_string(random()) + " of the full site\n";
  uLongf length = compressBound(static_cast<uLong>(text.size()));
  std::string out(length, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(text.data()),
                      static_cast<uLong>(text.size()), Z_DEFAULT_COMPRESSION),
            Z_OK);
  // If compression came out shorter than size, the whole compressed text is returned.
  out.resize(std::min<std::size_t>(length, size));
  return out;
}

// The deflate block types of a stream made of stored blocks and byte-aligned deflated ones: 0 for
// a stored block, 'd' for anything else (the rest of the stream is then not followed).
std::string LeadingStoredBlocks(const std::string& stream) {
  std::string kinds;
  // Starts at 2 to skip the two-byte zlib header.
  std::size_t at = 2;
  // Each stored block needs 5 bytes ahead of its data: the header byte, a 2-byte length and its
  // 2-byte complement.
  while (at + 5 <= stream.size()) {
    const auto byte = static_cast<unsigned char>(stream[at]);
    // Bit 0 is the final-block flag and bits 1 and 2 are the block type; a non-zero type means the
    // block is not stored.
    if ((byte & 6) != 0) return kinds + 'd';
    const std::size_t length = static_cast<unsigned char>(stream[at + 1]) | static_cast<unsigned char>(stream[at + 2]) << 8;
    kinds += (byte & 1) ? 'F' : 's';
    at += 5 + length;
    // After the final block only the Adler-32 trailer follows, so the walk ends.
    if (byte & 1) break;
  }
  return kinds;
}

TEST(ParallelDeflateTest, ZlibReadsEveryBlockLayoutBack) {
  const std::string data = MixedData(5 * kBlock + 4321, 3);
  // The sizes sit on and around block boundaries, including an empty input.
  const std::size_t sizes[] = {0, 1, kBlock - 1, kBlock, kBlock + 1, 2 * kBlock, 5 * kBlock + 4321};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string input = data.substr(0, size);
    const std::string stream = Deflate(input, 3, 1 << 20);
    // Even empty input gives 2 header bytes and the 4-byte Adler-32 trailer, hence at least 6.
    ASSERT_GE(stream.size(), 6u);
    EXPECT_EQ(stream.substr(0, 2), std::string("\x78\x9C", 2));
    EXPECT_EQ(Inflate(stream, size), input);
  }
}

TEST(ParallelDeflateTest, StreamDependsNeitherOnThreadsNorOnPieces) {
  const std::string data = MixedData(3 * kBlock + 999, 8);
  // The reference uses one thread and one piece; every other thread count and cut must reproduce
  // it byte for byte.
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
  // Site archives: compressed content as received, with text files between.
  std::string archive;
  for (unsigned i = 0; archive.size() < 4u << 20; ++i)
    archive += DeflatedText(200000 + i * 7777, 40 + i) + text.substr(i * 1000, 90000 + i * 3333);
  const Case cases[] = {{"mixed", MixedData(4u << 20, 2)}, {"text", text}, {"archive", archive}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 65536 bytes are fed; the result must inflate back and stay within 1% of compress2
    // at the default level.
    const std::string stream = Deflate(c.data, 0, 65536);
    EXPECT_EQ(Inflate(stream, c.data.size()), c.data);
    const double single = static_cast<double>(SingleThreadedSize(c.data));
    EXPECT_LE(static_cast<double>(stream.size()), single * 1.01) << "single-threaded: " << single;
  }
}

TEST(ParallelDeflateTest, IncompressibleLooksAreDecidedFromTheBytes) {
  const std::string random = RandomBytes(kBlock, 21);
  const std::string pattern = RandomBytes(1024, 22);
  std::string repeatedPattern;
  while (repeatedPattern.size() < kBlock) repeatedPattern += pattern;
  std::string halfZero = RandomBytes(kBlock / 2, 23);
  halfZero.append(kBlock / 2, '\0');
  // Random bytes whose every 64 bytes start with 16 copied from 40 KiB back: the counts of byte
  // values stay even, only the repeats show.
  std::string sparseRepeats = RandomBytes(kBlock, 24);
  // Starting at 40960 leaves room to copy from 40960 bytes back, and each 64-byte step copies 16
  // bytes.
  for (std::size_t at = 40960; at + 16 <= sparseRepeats.size(); at += 64)
    sparseRepeats.replace(at, 16, sparseRepeats, at - 40960, 16);
  struct Case {
    const char* name;
    std::string history;
    std::string data;
    bool incompressible;
  };
  const Case cases[] = {
      {"random bytes", "", random, true},
      {"random bytes after random history", RandomBytes(ParallelDeflater::kDictionarySize, 25), random, true},
      {"deflated text", "", DeflatedText(kBlock, 26), true},
      {"deflated text after a run of one byte", "", std::string(kBlock / 16, 'x') + DeflatedText(kBlock, 28), false},
      {"site-list lines", "", [] {
         std::string t;
         while (t.size() < kBlock) t += "<entry url=\"/site/" + std::to_string(t.size() * 7919 % 100003) + "\"/>\n";
         return t;
       }(),
       false},
      {"a random KiB repeated", "", repeatedPattern, false},
      {"half random, half zeros", "", halfZero, false},
      {"random with a quarter of it repeated", "", sparseRepeats, false},
      {"random block repeating its history", random.substr(0, ParallelDeflater::kDictionarySize),
       random.substr(0, ParallelDeflater::kDictionarySize) + RandomBytes(kBlock - ParallelDeflater::kDictionarySize, 29),
       false},
      {"a short random tail", "", RandomBytes(1000, 30), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string window = c.history + c.data;
    // The window holds history then data, and the offset tells LooksIncompressible where the block
    // starts.
    EXPECT_EQ(LooksIncompressible(window.data(), c.history.size(), c.data.size()), c.incompressible);
  }
}

TEST(ParallelDeflateTest, IncompressibleBlocksAreStoredAndTheRestDeflated) {
  // Compressed content, then text, then compressed content again: stored blocks around deflated ones.
  const std::string compressed = DeflatedText(3 * kBlock, 31);
  std::string text;
  while (text.size() < 2 * kBlock) text += "line " + std::to_string(text.size() % 4999) + " of the site list\n";
  text.resize(2 * kBlock);
  const std::string data = compressed + text + compressed.substr(0, kBlock + 777);
  // The pieces of 70000 bytes do not line up with block boundaries.
  const std::string stream = Deflate(data, 4, 70000);
  EXPECT_EQ(Inflate(stream, data.size()), data);
  // Three full blocks of 131,072 bytes: three stored blocks each (65,535 + 65,535 + 2).
  EXPECT_EQ(LeadingStoredBlocks(stream), "sssssssssd");
  EXPECT_LE(static_cast<double>(stream.size()), static_cast<double>(SingleThreadedSize(data)) * 1.01);

  const std::string random = RandomBytes(2 * kBlock + 70000, 32);
  // Two full random blocks and a 70,000-byte tail, fed in one piece to two threads.
  const std::string stored = Deflate(random, 2, random.size());
  EXPECT_EQ(Inflate(stored, random.size()), random);
  // The last block ends the stream with the final bit on its last stored block.
  EXPECT_EQ(LeadingStoredBlocks(stored), "sssssssF");
  // The test expects eight stored blocks, each with 5 bytes of header and lengths, plus the 2-byte
  // zlib header and the 4-byte Adler-32 trailer.
  EXPECT_EQ(stored.size(), 2 + random.size() + 5 * 8 + 4);
}

TEST(ParallelDeflateTest, DefaultThreadsFollowTheProcessorsTheThreadMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two processors to narrow the mask to";
  // A thread narrowed to two processors, as taskset or a container narrows the whole tool.
  cpu_set_t two;
  CPU_ZERO(&two);
  // Picks the first two processors in the allowed mask.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  unsigned narrowed = 0;
  unsigned wide = 0;
  std::thread([&] {
    // sched_setaffinity with 0 changes only the calling thread, so only the deflater built inside
    // this thread sees the narrowed mask.
    ASSERT_EQ(sched_setaffinity(0, sizeof two, &two), 0);
    StringReceiver out;
    ParallelDeflater deflater(out);
    narrowed = deflater.ThreadCount();
  }).join();
  {
    StringReceiver out;
    ParallelDeflater deflater(out);
    wide = deflater.ThreadCount();
  }
  EXPECT_EQ(narrowed, 2u);
  // Built on the test thread, the deflater must use the full mask count.
  EXPECT_EQ(wide, static_cast<unsigned>(CPU_COUNT(&allowed)));
}

TEST(ParallelDeflateTest, OutputFailureReachesTheCallerAndStopsTheWorkers) {
  const std::string data = MixedData(40 * kBlock, 5);
  StringReceiver out;
  // The output refuses anything beyond three blocks' worth of bytes, far less than the 40 blocks
  // fed.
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
  // The refused append never happened, so at most three blocks of output were kept.
  EXPECT_LE(out.bytes.size(), 3 * kBlock);
}

TEST(ParallelDeflateTest, AbandonedStreamEndsCleanly) {
  const std::string data = MixedData(20 * kBlock, 6);
  StringReceiver out;
  // The deflater is destroyed without Finish while blocks may still be queued; the test needs the
  // destructor to return with eight threads reported.
  ParallelDeflater deflater(out, 8);
  deflater.Receive(data.data(), data.data() + data.size());
  EXPECT_EQ(deflater.ThreadCount(), 8u);
}

}  // namespace
