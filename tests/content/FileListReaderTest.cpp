/*
 * Tests reading file lists from MIME documents. A list is a multipart/x-directory2 document whose
 * top headers describe the list, followed by one text part per entry. The helpers build such
 * documents and a compressed form: a 12-byte header followed by a zlib stream. Read parses the
 * bytes into an STDFileList, given a known version and an optional record of extra headers. The
 * tests cover headers and entry fields, name order over large lists, merging nested
 * multipart/mixed and signed parts, and the errors raised.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "content/FileListReader.h"
#include "foundation/Grammar.h"
#include "platform/FileErrors.h"
#include "signing/Digests.h"
#include "signing/MimeHeaders.h"
#include "text/Transcoders.h"

namespace {

// Each entry is a part opened by boundary "B", with its own header and a blank line before the
// fields.
std::string EntryPart(const std::string& fields) {
  return "--B\r\nContent-Type: text/plain\r\n\r\n" + fields;
}

// The top header names boundary "B". The list headers follow, and the preamble after the blank
// line comes before the first boundary and so belongs to no entry.
std::string List(const std::string& headers, const std::vector<std::string>& entries) {
  std::string doc = "Content-Type: multipart/x-directory2; boundary=\"B\"\r\n" + headers + "\r\npreamble\r\n";
  for (const auto& e : entries) doc += EntryPart(e) + "\r\n";
  return doc + "--B--\r\n";
}

const std::string kFileEntry =
    "URL: http://h/a%20b.bin\r\nName: a%20b.bin\r\nType: FILE\r\nModified: Tue, 05 Mar 2024 14:03:22 +0000\r\n"
    "Size: 42\r\nSHA1: 00112233445566778899aabbccddeeff00112233\r\nCreation-Versions: 1\r\n";

// compressBound gives room for the worst case, compress2 at level 6 sets size to the bytes used,
// and the string is cut to that. The 8-byte marker includes its NUL and is followed by four zero
// bytes, 12 bytes in all before the zlib data.
std::string Compressed(const std::string& plain) {
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(), 6);
  out.resize(size);
  return std::string("##SC001\0", 8) + std::string(4, '\0') + out;
}

// By default no version is known and no record is kept.
STDFileList Read(const std::string& doc, std::uint32_t known = 0, FileListParseRecord* record = nullptr) {
  STDFileList list;
  ParseFileListBytes(ViewRange(doc), known, list, record);
  return list;
}

TEST(FileListReaderTest, PlainAndCompressedGiveTheSameList) {
  const std::string doc = List(
      "Version: 12\r\nFullSiteUrl: http://h/__fullsite\r\nSiteDiffBaseUrl: http://h/__diffsite\r\n"
      "SiteDiffList: 001\r\nX-Relevant-When: true\r\nSiteDisplayName: =?latin1?Q?Caf=E9?=\r\n"
      "KeepFileSet-Extra: yes\r\nother-thing: no\r\nSource-Versions: 1\r\n",
      {kFileEntry,
       "URL: http://h/x\r\nUTF8Name: d%C3%A9j%C3%A0.txt\r\nName: ignored\r\nType: FILE\r\nModified: 5 Mar 2024 "
       "14:03:22 GMT\r\nhashinfo: sha256, " + std::string(64, 'a') + "\r\nCreation-Versions: 1\r\n",
       "URL: http://h/nomod\r\nName: nomod\r\nType: FILE\r\nCreation-Versions: 1\r\n",
       "URL: http://h/n\r\nName: n.bin\r\nType: NONCLIENTFILE\r\nModified: 5 Mar 2024 14:03:22 GMT\r\n"
       "Creation-Versions: 1\r\n"});
  for (const std::string& bytes : {doc, Compressed(doc)}) {
    FileListParseRecord record;
    STDFileList list = Read(bytes, 9, &record);
    // Four entries are written, but the one without Modified ("nomod") is not in the list.
    ASSERT_EQ(list.Count(), 3u);
    EXPECT_EQ(list.Version(), 12u);
    EXPECT_EQ(list.FullSiteUrl().Str(), "http://h/__fullsite");
    EXPECT_EQ(list.DiffUrl().Str(), "http://h/__diffsite9");
    EXPECT_EQ(list.RelevantWhen().Str(), "true");
    EXPECT_EQ(list.SiteDisplayName().Str(), "Caf\xC3\xA9");
    // Only "KeepFileSet-Extra" is kept, under the lowercased rest of its name, "extra";
    // "other-thing" is not recorded.
    EXPECT_EQ(record.extraHeaders.at("extra"), "yes");
    EXPECT_EQ(record.extraHeaders.size(), 1u);
    const FileListEntry& a = list.EntryAt(0);
    // The name is percent-decoded while the URL keeps its escapes.
    EXPECT_EQ(a.fileName.Str(), "a b.bin");
    EXPECT_EQ(a.url.Str(), "http://h/a%20b.bin");
    EXPECT_EQ(a.size, 42u);
    ASSERT_EQ(a.hashes.size(), 1u);
    EXPECT_EQ(a.hashes[0].ToHex(), "00112233445566778899aabbccddeeff00112233");
    // UTF8Name is used and the plain Name is ignored.
    EXPECT_EQ(list.EntryAt(1).fileName.Str(), "d\xC3\xA9j\xC3\xA0.txt");
    EXPECT_EQ(list.EntryAt(1).hashes.at(0).Algorithm(), kNidSHA256);
    EXPECT_EQ(list.EntryAt(2).type.Str(), "NONCLIENTFILE");
  }
  EXPECT_THROW(Read("short"), NotAFileList);  // fewer than 12 bytes pass on unchanged and are read as they are
}

// The fields lists seldom carry reach their values too, whatever the case of their names.
TEST(FileListReaderTest, EveryEntryFieldReachesItsValue) {
  const std::string date = "Modified: Tue, 05 Mar 2024 14:03:22 +0000\r\n";
  const std::string doc = List(
      "Version: 3\r\nSource-Versions: 5,5\r\n",
      {"UTF8URL: http://h/u1\r\nName: one\r\nType: FILE\r\n" + date +
           "Hash: 00112233445566778899aabbccddeeff00112233\r\nHAURLName: ha1\r\nCreation-Versions: 1\r\n"
           "Modification-Versions: 1,3\r\nAgent-Transform: AAE=\r\nAgent-Size: 7\r\n"
           "Agent-SHA1: ffeeddccbbaa99887766554433221100ffeeddcc\r\nAgent-HashInfo: sha256, " +
           std::string(64, 'b') + "\r\n",
       "URL: http://h/u2\r\nUTF8Name: tw%C3%B6\r\nName: ignored\r\nTYPE: FILE\r\n" + date +
           "encrypted-data: AAECAw==\r\nCreation-Versions: 1\r\n"});
  const STDFileList list = Read(doc);
  ASSERT_EQ(list.Count(), 2u);
  const FileListEntry& one = list.EntryAt(0);
  EXPECT_EQ(one.url.Str(), "http://h/u1");
  EXPECT_EQ(one.haUrlName.Str(), "ha1");
  ASSERT_EQ(one.hashes.size(), 1u);
  // A bare Hash of 40 hex digits is read as SHA-1.
  EXPECT_EQ(one.hashes[0].Algorithm(), kNidSHA1);
  // "1,3" puts 3 in component 1.
  EXPECT_EQ(one.modificationVersions.Component(1), 3u);
  ASSERT_NE(one.FindExtras(), nullptr);
  EXPECT_EQ(one.FindExtras()->agentTransform.kind, 1u);
  EXPECT_EQ(one.FindExtras()->agentSize, 7u);
  // The Agent-HashInfo hash comes first and the Agent-SHA1 one second.
  ASSERT_EQ(one.FindExtras()->agentHashes.size(), 2u);
  EXPECT_EQ(one.FindExtras()->agentHashes[0].Algorithm(), kNidSHA256);
  EXPECT_EQ(one.FindExtras()->agentHashes[1].ToHex(), "ffeeddccbbaa99887766554433221100ffeeddcc");
  const FileListEntry& two = list.EntryAt(1);
  EXPECT_EQ(two.fileName.Str(), "tw\xC3\xB6");
  // "TYPE" in capitals still reaches the type field.
  EXPECT_EQ(two.type.Str(), "FILE");
  ASSERT_NE(two.FindExtras(), nullptr);
  EXPECT_EQ(two.FindExtras()->encryptedData, (std::vector<unsigned char>{0, 1, 2, 3}));
}

// Lists large enough that the entry store grows from its read-position estimate, in and out of
// name order, plain and compressed, one list or two merged: every entry arrives once, in name order,
// with its own fields.
TEST(FileListReaderTest, LargeListsArriveWholeAndInNameOrder) {
  constexpr int kEntries = 5000;  // past the 4,096 entries from which the store grows by its estimate
  std::vector<int> shuffled(kEntries);
  // Every third name starts with a capital "F", so the order can only hold if case is ignored.
  // Byte-wise, "f10.bin" sorts before "f2.bin".
  for (int i = 0; i < kEntries; ++i) shuffled[i] = (i * 7919) % kEntries;  // 7919 is prime: a permutation
  const auto entryFor = [](int i) {
    const std::string n = std::to_string(i);
    // Size carries the entry's number, which identifies each entry after sorting.
    return "URL: http://h/f" + n + ".bin\r\nName: " + (i % 3 == 0 ? "F" : "f") + n +
           ".bin\r\nType: FILE\r\nModified: Tue, 05 Mar 2024 14:03:22 +0000\r\nSize: " + n +
           "\r\nCreation-Versions: 1\r\n";
  };
  const auto listOf = [&](const std::vector<int>& order) {
    std::vector<std::string> parts;
    for (const int i : order) parts.push_back(entryFor(i));
    return List("Version: 3\r\nSource-Versions: 1\r\n", parts);
  };
  std::vector<int> sorted(kEntries);
  for (int i = 0; i < kEntries; ++i) sorted[i] = i;
  const std::vector<int> firstHalf(shuffled.begin(), shuffled.begin() + kEntries / 2);
  const std::vector<int> secondHalf(shuffled.begin() + kEntries / 2, shuffled.end());
  // Each half of the shuffled numbers becomes its own list, and the two lists are wrapped in a
  // multipart/mixed document with boundary "M". Merged, they must give all 5000 entries.
  const std::string twoLists = "Content-Type: multipart/mixed; boundary=\"M\"\r\n\r\n--M\r\n" + listOf(firstHalf) +
                               "\r\n--M\r\n" + listOf(secondHalf) + "\r\n--M--\r\n";
  const struct {
    const char* name;
    std::string doc;
  } kCases[] = {{"sorted", listOf(sorted)},
                {"shuffled", listOf(shuffled)},
                {"shuffled, compressed", Compressed(listOf(shuffled))},
                {"two lists", twoLists}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const STDFileList list = Read(c.doc);
    ASSERT_EQ(list.Count(), static_cast<std::size_t>(kEntries));
    std::vector<bool> seen(kEntries, false);
    for (std::size_t k = 0; k < list.Count(); ++k) {
      const FileListEntry& e = list.EntryAt(k);
      if (k > 0) {
        // Strictly less: no two neighbours may be equal ignoring case, so no entry arrives twice.
        ASSERT_LT(CompareIgnoreCaseAscii(list.EntryAt(k - 1).fileName.Range_(), e.fileName.Range_()), 0);
      }
      const int i = static_cast<int>(e.size);
      ASSERT_LT(i, kEntries);
      ASSERT_FALSE(seen[i]) << i;
      seen[i] = true;
      EXPECT_EQ(e.url.Str(), "http://h/f" + std::to_string(i) + ".bin");
      EXPECT_EQ(e.fileName.Str(), (i % 3 == 0 ? "F" : "f") + std::to_string(i) + ".bin");
      EXPECT_EQ(e.type.Str(), "FILE");
      EXPECT_EQ(e.creationVersions.Component(0), 1u);
    }
  }
}

// A signed wrapper around a version-3 list is followed by a version-4 list in a multipart/mixed
// document.
TEST(FileListReaderTest, MixedSignedAndErrors) {
  const std::string one = List("Version: 3\r\nSource-Versions: 3\r\n", {kFileEntry});
  const std::string signedList = "Content-Type: multipart/signed; boundary=\"S\"; protocol=\"application/pkcs7-signature\"\r\n\r\n"
                                 "--S\r\n" + one + "\r\n--S\r\nContent-Type: application/pkcs7-signature\r\n\r\nAAAA\r\n--S--\r\n";
  const std::string mixed = "Content-Type: multipart/mixed; boundary=\"M\"\r\n\r\n--M\r\n" + signedList + "\r\n--M\r\n" +
                            List("Version: 4\r\nSource-Versions: 4\r\n",
                                 {"URL: http://h/z\r\nName: z\r\nType: FILE\r\nModified: 5 Mar 2024 14:03:22 GMT\r\n"
                                  "Creation-Versions: 4\r\n"}) +
                            "\r\n--M--\r\n";
  // The second list went past the first one's version without "a b.bin": only "z" is left.
  STDFileList merged = Read(mixed);
  ASSERT_EQ(merged.Count(), 1u);
  EXPECT_EQ(merged.Version(), 4u);
  EXPECT_EQ(merged.EntryAt(0).fileName.Str(), "z");
  EXPECT_EQ(Read(signedList).EntryAt(0).fileName.Str(), "a b.bin");  // signature not checked here

  // A text/html document is not a file list.
  EXPECT_THROW(Read("Content-Type: text/html\r\n\r\n<html>\r\n"), NotAFileList);
  // hashinfo naming an algorithm but no digest raises BadHashInfo.
  EXPECT_THROW(Read(List("", {"URL: http://h/x\r\nName: x\r\nType: FILE\r\nModified: 5 Mar 2024 14:03:22 GMT\r\n"
                               "hashinfo: sha256\r\n"})),
               BadHashInfo);
  // Eleven multipart/mixed layers around a list are too deep and raise StackFull.
  std::string deep = one;
  for (int i = 0; i < 11; ++i)
    deep = "Content-Type: multipart/mixed; boundary=\"L" + std::to_string(i) + "\"\r\n\r\n--L" + std::to_string(i) +
           "\r\n" + deep + "\r\n--L" + std::to_string(i) + "--\r\n";
  EXPECT_THROW(Read(deep), StackFull);
  // The name "../x" on a NONCLIENTFILEPATH entry raises IllegalFileNameReserved.
  EXPECT_THROW(Read(List("", {"URL: http://h/x\r\nName: ../x\r\nType: NONCLIENTFILEPATH\r\nModified: 5 Mar 2024 "
                               "14:03:22 GMT\r\n"})),
               IllegalFileNameReserved);
}

TEST(FileListReaderTest, HeaderTextDecoding) {
  // Both "iso-8859-1" and "latin1" name the same charset, and the Q form gives UTF-8 output.
  EXPECT_EQ(DecodeFileListHeaderText(LiteralRange("=?iso-8859-1?Q?a=E9?=")).Str(), "a\xC3\xA9");
  EXPECT_EQ(DecodeFileListHeaderText(LiteralRange("=?latin1?Q?a=E9?=")).Str(), "a\xC3\xA9");
  EXPECT_EQ(DecodeFileListHeaderText(LiteralRange("=?UTF-8?B?w6k=?=")).Str(), "\xC3\xA9");
  // Plain bytes outside encoded words are read as Latin-1 and turned into UTF-8.
  EXPECT_EQ(DecodeFileListHeaderText(LiteralRange("plain \xE9")).Str(), "plain \xC3\xA9");
  // "utf8" without the hyphen is an unknown charset name and raises
  // EncodingUnknownToSimpleIANATranscoder.
  EXPECT_THROW(DecodeFileListHeaderText(LiteralRange("=?utf8?Q?x?=")), EncodingUnknownToSimpleIANATranscoder);
}

}  // namespace
