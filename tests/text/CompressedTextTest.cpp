/*
 * Checks CompressedUTF8String, which keeps a text either as given or zlib-compressed, whichever is
 * smaller, at four bytes over the kept bytes, and gives it back through Text(). Copies and
 * assignments share one record that outlives the object it came from. Stored bytes that do not
 * decompress raise only when they are read. The same file checks ObjectLockTable, whose locks
 * exclude each other per key, and CriticalSectionLock, whose copies keep a section held until the
 * last one ends.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "text/CompressedText.h"

namespace {

TEST(CompressedText, StoresTheShorterForm) {
  const std::string repeated(10000, 'x');
  const struct {
    const char* name;
    std::string text;
    bool compressed;
    bool empty;
  } kCases[] = {
      {"empty", "", false, true},
      {"ten bytes stay plain", "0123456789", false, false},
      {"repetitive text is compressed", repeated, true, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const CompressedUTF8String text{StringRange(c.text)};
    EXPECT_EQ(text.IsCompressed(), c.compressed);
    EXPECT_EQ(text.IsEmpty(), c.empty);
    EXPECT_EQ(text.Text().Str(), c.text);
    EXPECT_EQ(text.Text().Str(), c.text);  // reading leaves the record compressed and readable
    if (c.compressed) {
      EXPECT_LT(text.StoredSize(), 200u);
    } else {
      // Plain records cost four bytes over the text: the ten-byte case stores 14, and the empty
      // one stores 4.
      EXPECT_EQ(text.StoredSize(), c.text.size() + 4);
    }
  }
  EXPECT_TRUE(CompressedUTF8String().IsEmpty());
  EXPECT_EQ(CompressedUTF8String().StoredSize(), 4u);
}

// Texts compressed one after another on a thread share its compressor: each must come out as a
// fresh stream of its own, whatever was compressed before it (an incompressible text, a text larger
// than one compression piece), and the size must be what zlib alone makes of it.
TEST(CompressedText, EachTextOfASequenceIsAStreamOfItsOwn) {
  std::string varied;
  // Multiplying by 7919 modulo 100003 scatters the numbers, so the lines vary while the text grows
  // to 300000 bytes.
  for (int i = 0; varied.size() < 300000; ++i) varied += "line " + std::to_string(i * 7919 % 100003) + " of text\n";
  std::string noise;
  std::uint32_t state = 12345;
  for (int i = 0; i < 5000; ++i) {
    // The top byte of each linear congruential step gives 5000 bytes that zlib cannot shrink.
    state = state * 1103515245u + 12345u;
    noise.push_back(static_cast<char>(state >> 24));
  }
  const std::string kTexts[] = {std::string(3000, 'a'), noise, varied, std::string(3000, 'a'), "short",
                                varied.substr(0, 70000)};
  // The second round compresses every text again after the whole first sequence, so state left in
  // the compressor by any earlier text would show.
  for (int round = 0; round < 2; ++round) {
    for (const std::string& plain : kTexts) {
      SCOPED_TRACE(plain.size());
      const CompressedUTF8String text{StringRange(plain)};
      EXPECT_EQ(text.Text().Str(), plain);
      uLongf size = compressBound(plain.size());
      std::vector<Bytef> alone(size);
      ASSERT_EQ(compress2(alone.data(), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(),
                          Z_DEFAULT_COMPRESSION),
                Z_OK);
      // The record must be compressed only when zlib alone shrinks the text, and then it must be
      // exactly zlib's size plus four, as for the 3000 'a' bytes.
      if (size < plain.size()) {
        EXPECT_TRUE(text.IsCompressed());
        EXPECT_EQ(text.StoredSize(), size + 4);
      } else {
        EXPECT_FALSE(text.IsCompressed());
      }
    }
  }
}

TEST(CompressedText, CopiesShareTheRecord) {
  // The source object is destroyed before the copies are read, so the record must not belong to it
  // alone.
  auto first = std::make_unique<CompressedUTF8String>(StringRange(std::string(5000, 'q')));
  CompressedUTF8String copy(*first);
  CompressedUTF8String assigned;
  assigned = copy;
  first.reset();
  EXPECT_EQ(copy.Text().Str(), std::string(5000, 'q'));
  EXPECT_EQ(assigned.Text().Str(), std::string(5000, 'q'));
  // Self-assignment must keep the shared record alive.
  assigned = assigned;
  EXPECT_EQ(assigned.Text().Str(), std::string(5000, 'q'));
}

TEST(CompressedText, DamagedStoredBytesRaise) {
  const CompressedUTF8String good{StringRange(std::string(3000, 'z'))};
  ASSERT_TRUE(good.IsCompressed());
  const std::string garbage = "\x78\x9c not a deflate stream";
  const struct {
    const char* name;
    std::uint32_t plainLength;
    std::string stored;
  } kCases[] = {
      {"garbage", 3000, garbage},
      {"no bytes", 10, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Building from stored bytes succeeds; the damage shows only when Text() decompresses.
    const CompressedUTF8String damaged = CompressedUTF8String::FromStoredBytes(c.plainLength, StringRange(c.stored));
    EXPECT_THROW(damaged.Text(), CompressedUTF8StringDecompressionFailure);
  }
}

TEST(CompressedText, ObjectLocksExcludeEachOtherPerKey) {
  ObjectLockTable table;
  int keyA = 0;
  int keyB = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto work = [&](const void* key) {
    for (int i = 0; i < 2000; ++i) {
      const ObjectLock lock = table.Lock(key);
      const ObjectLock copy = lock;  // a copy holds the key as long as the original
      // inside counts the holders of keyA, so a nonzero value before the increment means two
      // threads held the key at once.
      if (inside.fetch_add(1) != 0) overlap = true;
      inside.fetch_sub(1);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(work, &keyA);
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  // Different keys do not wait for each other.
  const ObjectLock a = table.Lock(&keyA);
  // One thread holds both locks at once, so locking keyB must not wait on the lock held for keyA.
  const ObjectLock b = table.Lock(&keyB);
}

TEST(CompressedText, CriticalSectionLockHoldsUntilItsLastCopyEnds) {
  CriticalSection section;
  // Tries the section from a separate thread and joins it, so the answer tells whether a thread
  // other than the holder can enter.
  auto othersCanEnter = [&] {
    bool entered = false;
    std::thread([&] {
      entered = section.try_lock();
      if (entered) section.unlock();
    }).join();
    return entered;
  };
  {
    auto first = std::make_unique<CriticalSectionLock>(section);
    const CriticalSectionLock copy(*first);
    // The original lock is gone, so only its copy still holds the section.
    first.reset();
    EXPECT_FALSE(othersCanEnter());
  }
  EXPECT_TRUE(othersCanEnter());
}

TEST(CompressedText, SharedTextReadFromManyThreads) {
  const CompressedUTF8String shared{StringRange(std::string(20000, 'm'))};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread captures its own copy, so four copies of one record decompress at the same time.
    threads.emplace_back([&, copy = shared] {
      for (int i = 0; i < 50; ++i)
        if (copy.Text().Length() != 20000) ++wrong;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
