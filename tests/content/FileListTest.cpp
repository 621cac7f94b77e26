#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "content/FileList.h"
#include "content/FileListMerger.h"
#include "platform/FileErrors.h"

namespace {

FileListEntry Entry(const char* name, std::uint32_t modVersion = 0, const char* type = "FILE") {
  FileListEntry e;
  e.type.Assign(CStringRange(type));
  SetEntryName(e, CStringRange(name));
  e.url.Assign(CStringRange("http://h/x"));
  e.modificationVersions.SetComponent(0, modVersion);
  return e;
}

FileListParseRecord Record(std::uint32_t version, std::uint32_t sourceVersion) {
  FileListParseRecord r;
  r.version = version;
  r.sourceVersions.component[0] = sourceVersion;
  return r;
}

std::vector<std::string> Names(const STDFileList& list) {
  std::vector<std::string> out;
  for (const auto& e : list.Entries()) out.push_back(e.fileName.Str());
  return out;
}

TEST(FileTransformTest, Descriptors) {
  const struct {
    std::string bytes;
    const char* error;  // null: valid
    std::uint32_t kind;
  } kCases[] = {
      {std::string("\0\1", 2), nullptr, 1},
      {std::string("\0\2", 2) + std::string(47, 'k'), "Invalid agent-transform (encryption key size is too short)", 0},
      {std::string("\0\2", 2) + std::string(48, 'k'), nullptr, 2},
      {std::string("\0\2", 2) + std::string(60, 'k'), nullptr, 2},
      {std::string("\1\0", 2), "Invalid agent-transform (incompatible version)", 0},
      {std::string(), "Invalid agent-transform (incompatible version)", 0},
      {std::string(1, '\0'), "Invalid agent-transform (type is missing)", 0},
      {std::string("\0\3", 2), "Invalid agent-transform (unknown type)", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error ? c.error : "valid");
    try {
      const FileTransform t = ReadFileTransform(ViewRange(c.bytes));
      ASSERT_EQ(c.error, nullptr);
      EXPECT_EQ(t.kind, c.kind);
      EXPECT_EQ(t.key.size(), c.kind == 2 ? 32u : 0u);
      EXPECT_EQ(t.iv.size(), c.kind == 2 ? 16u : 0u);
    } catch (const InvalidSTDFileTransform& e) {
      ASSERT_NE(c.error, nullptr);
      EXPECT_EQ(e.Text().Str(), c.error);
    }
  }
}

// Texts up to 12 bytes live inside the object, longer ones on the heap: every way of filling,
// copying and moving one keeps its bytes, across that boundary and when it is given its own text.
TEST(FileListTest, EntryTextsKeepTheirBytesAcrossTheInlineLimit) {
  const std::string kTexts[] = {"", "F", "FILE", std::string(12, 'a'), std::string(13, 'b'),
                                "http://h/" + std::string(200, 'c'), std::string("a\0b", 3)};
  for (const std::string& first : kTexts) {
    for (const std::string& second : kTexts) {
      SCOPED_TRACE(std::to_string(first.size()) + " then " + std::to_string(second.size()));
      EntryText text;
      text.Assign(ViewRange(first));
      EXPECT_EQ(text.Str(), first);
      EXPECT_EQ(text.IsEmpty(), first.empty());
      text.Assign(ViewRange(second));
      EXPECT_EQ(text.Str(), second);
      text.Assign(text.Range_());  // its own bytes
      EXPECT_EQ(text.Str(), second);
      EntryText copy(text);
      EntryText assigned;
      assigned.Assign(ViewRange(first));
      assigned = copy;
      EXPECT_EQ(assigned.Str(), second);
      EntryText moved(std::move(copy));
      EXPECT_EQ(moved.Str(), second);
      EXPECT_TRUE(copy.IsEmpty());  // NOLINT(bugprone-use-after-move): a moved-from text is empty
      EntryText target;
      target.Assign(ViewRange(first));
      target = std::move(moved);
      EXPECT_EQ(target.Str(), second);
      const EntryText& self = target;
      target = self;
      EXPECT_EQ(target.Str(), second);
    }
  }
}

// An entry's digests read back as the values they were given (algorithm, length, bytes; a value
// too long to keep stays empty of its algorithm), through copies, moves and appends.
TEST(FileListTest, EntryDigestsKeepTheirValues) {
  const std::string sha1(20, '\x11'), sha256(32, '\xA5'), sha512(64, '\x7F');
  const std::vector<OpenSSLHashValue> kValues = {OpenSSLHashValue(ViewRange(sha1), kNidSHA1),
                                                 OpenSSLHashValue(ViewRange(sha256), kNidSHA256),
                                                 OpenSSLHashValue(ViewRange(sha512), kNidSHA512),
                                                 OpenSSLHashValue(ViewRange(std::string(65, 'x')), kNidSHA384),
                                                 OpenSSLHashValue()};
  const auto same = [](const EntryDigests& digests, const std::vector<OpenSSLHashValue>& want) {
    ASSERT_EQ(digests.size(), want.size());
    EXPECT_EQ(digests.empty(), want.empty());
    std::size_t i = 0;
    for (const OpenSSLHashValue& value : digests) {
      SCOPED_TRACE(i);
      ASSERT_LT(i, want.size());
      EXPECT_EQ(value.HasAlgorithm(), want[i].HasAlgorithm());
      if (value.HasAlgorithm()) {
        EXPECT_EQ(value.Algorithm(), want[i].Algorithm());
      }
      EXPECT_EQ(value.Bytes().Str(), want[i].Bytes().Str());
      EXPECT_EQ(digests[i].ToHex(), want[i].ToHex());
      ++i;
    }
    EXPECT_EQ(i, want.size());
    EXPECT_THROW(digests.at(want.size()), std::out_of_range);
  };
  for (std::size_t count = 0; count <= kValues.size(); ++count) {
    SCOPED_TRACE(count);
    const std::vector<OpenSSLHashValue> want(kValues.begin(), kValues.begin() + static_cast<std::ptrdiff_t>(count));
    EntryDigests digests;
    digests.Assign(want.data(), want.size());
    same(digests, want);
    EntryDigests copy(digests);
    same(copy, want);
    EntryDigests moved(std::move(copy));
    same(moved, want);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): a moved-from list is empty
    EntryDigests assigned;
    assigned = kValues;
    assigned = moved;
    same(assigned, want);
    const EntryDigests& self = assigned;
    assigned = self;
    same(assigned, want);
    assigned.push_back(kValues[1]);
    assigned.emplace_back(ViewRange(sha1), kNidSHA1);
    std::vector<OpenSSLHashValue> longer = want;
    longer.push_back(kValues[1]);
    longer.push_back(kValues[0]);
    same(assigned, longer);
    assigned.clear();
    same(assigned, {});
  }
}

TEST(FileListTest, EntryNamesAndPaths) {
  FileListEntry e = Entry("dir/sub\\file.txt", 0, "NONCLIENTFILEPATH");
  EXPECT_EQ(e.fileName.Str(), "file.txt");
  EXPECT_EQ(e.path.Str(), "dir/sub\\");
  EXPECT_TRUE(Entry("dir/").fileName.IsEmpty());
  EXPECT_TRUE(Entry(std::string(257, 'n').c_str()).fileName.IsEmpty());
  EXPECT_EQ(Entry("plain/only.bin").path.Str(), "");  // a client file keeps no path
  EXPECT_THROW(Entry(".."), IllegalFileNameReserved);
  EXPECT_THROW(Entry("a:b"), IllegalFileName);
  for (const char* hostile : {"../x/f", "/etc/f", "a//f", "a/./f", "C:/f", "\\\\server\\share\\f", "a/../f"}) {
    SCOPED_TRACE(hostile);
    EXPECT_ANY_THROW(Entry(hostile, 0, "NONCLIENTFILEPATH"));
  }
}

TEST(FileListTest, KindsAndHeaders) {
  STDFileList clientOnly(true), all(false);
  STDFileListMaker maker(9, all);
  FileListParseRecord r = Record(12, 0);
  r.siteDiffBaseUrl = "http://h/__diffsite";
  r.siteDiffList = "001";
  r.fullSiteUrl = std::string(256, 'u');
  maker.BeginFileList(r);
  EXPECT_EQ(all.DiffUrl().Str(), "http://h/__diffsite9");
  EXPECT_TRUE(all.FullSiteUrl().empty());
  r.fullSiteUrl = std::string(255, 'u');
  r.siteDiffList = "010";
  maker.BeginFileList(r);
  EXPECT_EQ(all.FullSiteUrl().size(), 255u);
  EXPECT_TRUE(all.DiffUrl().empty());
  r.siteDiffList = "01";
  EXPECT_TRUE(r.DiffUrl(9).IsEmpty());
  EXPECT_TRUE(r.DiffUrl(0).IsEmpty());

  for (STDFileList* list : {&clientOnly, &all}) {
    list->AddEntry(Entry("a", 0, "file"));
    list->AddEntry(Entry("b", 0, "NONCLIENTFILE"));
    list->AddEntry(Entry("c"));
    list->AddEntry(Entry("d/"));  // no file name: dropped
  }
  EXPECT_EQ(Names(clientOnly), (std::vector<std::string>{"c"}));
  EXPECT_EQ(Names(all), (std::vector<std::string>{"b", "c"}));
  maker.BeginFileList(r);
  EXPECT_EQ(all.Count(), 0u);  // a new list discards the entries of the earlier one
  EXPECT_THROW(all.EntryAt(0), std::out_of_range);
}

TEST(FileListMergerTest, MergesByNameAndVersions) {
  FileListMerger m;
  m.Reset();
  m.BeginFileList(Record(5, 5));
  for (const char* n : {"b", "A", "c"}) m.AddEntry(Entry(n, 5));
  FileListEntry tooNew = Entry("z", 6);
  m.AddEntry(tooNew);  // beyond the list's source versions
  FileListEntry older = Entry("y", 5);
  older.creationVersions.SetComponent(0, 6);  // modified before created
  m.AddEntry(older);
  m.EndFileList();
  STDFileList single;
  STDFileListMaker singleMaker(0, single);
  m.Deliver(singleMaker);
  EXPECT_EQ(Names(single), (std::vector<std::string>{"A", "b", "c"}));

  // A second list that went past version 5 without "c" drops it; "B" replaces "b".
  m.BeginFileList(Record(7, 7));
  m.AddEntry(Entry("B", 7));
  m.AddEntry(Entry("A", 5));
  m.EndFileList();
  STDFileList merged;
  STDFileListMaker mergedMaker(0, merged);
  m.Deliver(mergedMaker);
  EXPECT_EQ(Names(merged), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(merged.Version(), 7u);
  EXPECT_EQ(merged.SourceVersions().component[0], 7u);

  // With equal source versions a file missing from the second list stays.
  FileListMerger equal;
  equal.Reset();
  equal.BeginFileList(Record(3, 4));
  equal.AddEntry(Entry("keep", 4));
  equal.EndFileList();
  equal.BeginFileList(Record(2, 4));
  equal.EndFileList();
  STDFileList kept;
  STDFileListMaker keptMaker(0, kept);
  equal.Deliver(keptMaker);
  EXPECT_EQ(Names(kept), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(kept.Version(), 2u);  // equal is at least as new: the later version is taken

  // A first list without source versions gives way to the next list's headers.
  FileListMerger zero;
  zero.Reset();
  zero.BeginFileList(Record(1, 0));
  zero.EndFileList();
  FileListParseRecord second = Record(9, 2);
  second.siteDisplayName.Assign(LiteralRange("Second"));
  zero.BeginFileList(second);
  zero.EndFileList();
  EXPECT_EQ(zero.MergedHeaders().version, 9u);
  EXPECT_EQ(zero.MergedHeaders().siteDisplayName.Str(), "Second");
}

// Collects what a merger hands over, names as they stand (none is checked on this road).
class CollectedEntries : public FileListReceiver {
 public:
  void BeginFileList(const FileListParseRecord&) override {}
  void EndFileList() override {}
  void AddEntry(const FileListEntry& entry) override { inputPositions.push_back(entry.size); }
  std::vector<std::uint64_t> inputPositions;
};

// An unsorted list comes out in the order of CompareIgnoreCaseAscii (empty names first, ASCII case
// ignored, a name before the longer names it starts), equal names in their input order: names that
// share 16-byte prefixes, are shorter or longer than 16 bytes, or hold zero bytes.
TEST(FileListMergerTest, SortsAnUnsortedListStablyByName) {
  using namespace std::string_literals;  // "a\0"s keeps its zero byte
  const std::string p16 = "0123456789abcdef";
  std::vector<std::string> names = {""s,       ""s,         "a"s,       "A"s,        "a\0"s,     "a\0b"s,
                                    "b"s,      "ab"s,       "Ab"s,      "aB"s,       p16,        "0123456789ABCDEF"s,
                                    p16 + "g", p16 + "G",   p16 + "g0", p16 + "\0"s, p16 + "\0\0"s, p16.substr(0, 15),
                                    "Z"s,      "["s,        "_"s,       "zz"s,       "\xff"s,    "\x7f\x80"s};
  std::mt19937 random(4016);
  const std::string alphabet = "aAbB_0\0"s;
  for (int i = 0; i < 400; ++i) {
    std::string name = random() % 2 ? p16.substr(0, random() % 17) : std::string();
    for (std::uint32_t n = random() % 6; n > 0; --n) name += alphabet[random() % alphabet.size()];
    names.push_back(name);
  }
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::shuffle(names.begin(), names.end(), random);
    FileListMerger merger;
    merger.Reset();
    merger.BeginFileList(Record(1, 1));
    for (std::size_t i = 0; i < names.size(); ++i) {
      FileListEntry e;
      e.fileName.Assign(ViewRange(names[i]));
      e.size = i;
      merger.TakeEntry(std::move(e));
    }
    merger.EndFileList();
    CollectedEntries out;
    merger.Deliver(out);
    std::vector<std::uint64_t> want(names.size());
    std::iota(want.begin(), want.end(), 0);
    std::stable_sort(want.begin(), want.end(), [&names](std::uint64_t a, std::uint64_t b) {
      return CompareIgnoreCaseAscii(ViewRange(names[a]), ViewRange(names[b])) < 0;
    });
    EXPECT_EQ(out.inputPositions, want);
  }
}

}  // namespace
