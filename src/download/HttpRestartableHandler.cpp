/*
 * Fetches one file over HTTP into a job folder so that an interrupted transfer can resume. Bytes
 * go to a work file, and a hash file holds a tag record plus one SHA-256 record per block. Setup
 * names the files, PrepareResume verifies the existing prefix block by block and sets received_,
 * and WriteRequestHeaders asks for the rest. ResponseHead checks the status and the range, then
 * BeginBody cuts both files back to the verified prefix. BodyData writes and hashes, enforcing the
 * size bound and disk limits through MakeRoom. EndOfBody checks the size and the full digest, then
 * renames the work file to the final name.
 */
#include "download/HttpRestartableHandler.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "download/DownloadItem.h"
#include "foundation/DateTime.h"
#include "foundation/FreeWith.h"
#include "foundation/Numerals.h"
#include "http/HttpErrors.h"
#include "platform/FileSystem.h"

namespace {

// The first record of every hash file starts with this tag, zero-filled to the record size. A hash
// file without it gets no block verification on resume.
constexpr char kHashTag[] = "hash2.0";
constexpr const char* kHexDigits = "0123456789abcdef";

using RestartDigestPtr = std::unique_ptr<EVP_MD_CTX, FreeWith<&EVP_MD_CTX_free>>;

// Writes two lower-case hex digits per byte, high nibble first, with no terminator; 0x3C becomes
// "3c". out must hold 2*size characters.
void RestartHex(const unsigned char* bytes, std::size_t size, char* out) {
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
}

char RestartLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool RestartEqualsIgnoringCase(TextRange a, TextRange b) { return EqualsIgnoreCaseAscii(a, b); }

// A directory with that name does not count as present.
bool RestartFileExists(const FileLocation& location) {
  FileItem item;
  return item.Refresh(location) && (item.FindData().attributes & kFileAttributeDirectory) == 0;
}

// The value of a header line "name:" at the start of a line of the (lower-case) head, without
// leading blanks; false when there is none.
bool RestartHeaderValue(TextRange head, const char* name, TextRange& value) {
  const std::string_view text = head.View();
  const std::size_t nameLength = std::strlen(name);
  std::size_t lineStart = 0;
  while (lineStart < text.size()) {
    std::size_t lineEnd = text.find_first_of("\r\n", lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    // The length check stops a name that only matches across a line break. CR and LF each end a
    // line, so CRLF leaves an empty line that matches nothing.
    if (text.compare(lineStart, nameLength, name) == 0 && lineStart + nameLength <= lineEnd) {
      std::size_t v = lineStart + nameLength;
      while (v < lineEnd && (text[v] == ' ' || text[v] == '\t')) ++v;
      value = TextRange(head.begin() + v, head.begin() + lineEnd);
      return true;
    }
    lineStart = lineEnd + 1;
  }
  return false;
}

// Reads a decimal number at `at`; false when there is no digit or it overflows.
bool RestartNumber(const char*& at, const char* end, std::uint64_t& value) {
  const char* start = at;
  while (at < end && *at >= '0' && *at <= '9') ++at;
  if (at == start) return false;
  // Only the digit run is parsed; overflow makes the parse code nonzero and the result false.
  return ParseUnsigned64Code(TextRange(start, at), value) == 0;
}

}  // namespace

struct HttpRestartableHandler::BlockDigest {
  RestartDigestPtr context{EVP_MD_CTX_new()};
  // Bytes added since the last Restart, used to cut the stream at block boundaries.
  std::uint64_t filled = 0;

  void Restart() {
    // A missing context or a failed initialisation is reported as bad content.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) throw HttpRestartableBadContent();
    filled = 0;
  }
  void Add(const char* data, std::size_t size) {
    EVP_DigestUpdate(context.get(), data, size);
    filled += size;
  }
  // The finished block's record: 64 lower-case hexadecimal characters.
  void Finish(char* record) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    // The record is always 64 characters, from the fixed 32-byte SHA-256 output.
    RestartHex(digest, 32, record);
  }
};

HttpRestartableHandler::HttpRestartableHandler(std::vector<std::uint64_t> cleanupList)
    : cleanupList_(std::move(cleanupList)), block_(std::make_unique<BlockDigest>()) {}

HttpRestartableHandler::~HttpRestartableHandler() {
  try {
    files_.Close();
  } catch (...) {
  }
}

void HttpRestartableHandler::DownloadFiles::Close() {
  std::exception_ptr first;
  // Both files get a close attempt even if the first fails. Only the first failure is rethrown,
  // after both attempts.
  for (FileWritingPath* path : {&hash, &work}) {
    try {
      path->Close();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void HttpRestartableHandler::Setup(const DownloadSpec& item, TextRange url, const FileLocation& downloadFolder,
                                   TextRange name, std::uint32_t sizeSlot, std::uint32_t bytesPerSecond,
                                   TextRange throttleGroup, bool dynamicOn, std::uint32_t dynamicMaximum,
                                   std::uint32_t dynamicMinimum, std::uint32_t dynamicPercentage, bool diskLimitsOn,
                                   std::uint64_t maxBytes, std::uint64_t minFreeBytes) {
  userAgent_ = AutoUString<UTF8>(LiteralRange("Morvex QXLGather 11.0.7.61"));
  url_ = AutoUString<UTF8>(url);
  // The size text is parsed only when ExpectedSize is called; an empty text means the size is
  // unknown.
  expectedSize_ = item.sizeText;
  hashValue_ = item.hashValue;
  hashAlgorithm_ = item.hashAlgorithm;
  status_ = 0;
  contentLength_ = 0;
  contentLengthKnown_ = false;
  headComplete_ = false;
  received_ = 0;
  startSize_ = 0;
  complete_ = false;
  sizeRecorded_ = false;
  sizeSlot_ = sizeSlot;
  bytesPerSecond_ = bytesPerSecond;
  throttleGroup_ = AutoUString<UTF8>(throttleGroup);
  dynamicOn_ = dynamicOn;
  dynamicMaximum_ = dynamicMaximum;
  dynamicMinimum_ = dynamicMinimum;
  dynamicPercentage_ = dynamicPercentage;
  diskLimitsOn_ = diskLimitsOn;
  maxBytes_ = maxBytes;
  minFreeBytes_ = minFreeBytes;
  downloadFolder_ = downloadFolder;
  const std::string base(name.View());
  finalFile_ = FileLocation::Join(downloadFolder, name);
  // Name f.bin gives f.bin, f.bin_hash and f.bin_tmp in the same folder.
  hashFile_ = FileLocation::Join(downloadFolder, ViewRange(base + "_hash"));
  workFile_ = FileLocation::Join(downloadFolder, ViewRange(base + "_tmp"));
  // Closes files left open from the previous file, so one handler can serve several.
  files_.Close();
}

bool HttpRestartableHandler::ExpectedSize(std::uint64_t& size) const {
  if (expectedSize_.IsEmpty()) return false;
  // A nonempty size text that is not a decimal number throws instead of counting as unknown.
  if (ParseUnsigned64Code(expectedSize_.Range_(), size) != 0) throw HttpRestartableBadContent();
  return true;
}

bool HttpRestartableHandler::PrepareResume() {
  received_ = 0;
  // A final file that already exists means nothing is fetched: false is returned after recording
  // its size.
  if (RestartFileExists(finalFile_)) {
    DeleteFileIfExists(hashFile_);
    DeleteFileIfExists(workFile_);
    RecordSize(FileItem(finalFile_).FindData().size);
    return false;
  }
  if (RestartFileExists(workFile_) && RestartFileExists(hashFile_)) {
    FileItem(workFile_).SetWriteTime(CurrentTimeMicroseconds());
    FileReadingPath hashPath(hashFile_);
    FileReadingPath workPath(workFile_);
    FileReader hashReader(hashPath);
    FileReader workReader(workPath);
    std::uint64_t verified = 0;
    char record[kHashRecordSize];
    // The read is inside the condition through the comma operator, so a short or untagged hash
    // file skips verification.
    if (hashReader.Size() >= kHashRecordSize && (hashReader.ReadExactly(record, record + kHashRecordSize), true) &&
        std::memcmp(record, kHashTag, sizeof kHashTag - 1) == 0) {
      // Blocks with a record and whole in the work file, read a hundred at a time: one read per
      // 10,000-byte block (and per 64-byte record) made a large resume crawl.
      constexpr std::uint64_t kBlocksPerRead = 100;
      // Records minus the tag record, capped by whole blocks in the work file. A 320-byte hash
      // file and a 25,000-byte work file give min(4, 2) = 2 blocks to check.
      const std::uint64_t available =
          std::min(hashReader.Size() / kHashRecordSize - 1, workReader.Size() / kBlockSize);
      std::unique_ptr<char[]> blocks(new char[kBlockSize * kBlocksPerRead]);
      std::unique_ptr<char[]> records(new char[kHashRecordSize * kBlocksPerRead]);
      for (std::uint64_t k = 0; k < available && verified == k;) {
        const std::uint64_t n = std::min(kBlocksPerRead, available - k);
        hashReader.ReadExactly(records.get(), records.get() + kHashRecordSize * n);
        workReader.ReadExactly(blocks.get(), blocks.get() + kBlockSize * n);
        for (std::uint64_t i = 0; i < n; ++i) {
          block_->Restart();
          block_->Add(blocks.get() + kBlockSize * i, kBlockSize);
          char computed[kHashRecordSize];
          block_->Finish(computed);
          // A mismatch stops the scan; verified stays at the count of blocks that matched before
          // it. The outer loop then ends because verified lags k.
          if (std::memcmp(computed, records.get() + kHashRecordSize * i, kHashRecordSize) != 0) break;
          verified = k + i + 1;
        }
        k += n;
      }
    }
    hashPath.Close();
    workPath.Close();
    if (verified > 0) {
      // Two verified blocks resume at 20,000; a partial trailing block is fetched again.
      received_ = kBlockSize * verified;
      return true;
    }
  }
  // Nothing verified: the hash file goes, and the work file is kept or created empty, so the
  // transfer starts at 0.
  DeleteFileIfExists(hashFile_);
  if (RestartFileExists(workFile_)) {
    FileItem(workFile_).SetWriteTime(CurrentTimeMicroseconds());
  } else {
    FileWritingPath create(workFile_, FileWritingPath::Way::OpenAlways);
    create.Close();
  }
  return true;
}

void HttpRestartableHandler::WriteRequestHeaders(HttpHeaderWriter& writer) {
  if (!userAgent_.IsEmpty()) writer.Add(LiteralRange("User-Agent"), userAgent_.Range_());
  // Always sent: "bytes=0-" on a fresh start, "bytes=20000-" after two verified blocks.
  writer.Add(LiteralRange("Range"), ViewRange("bytes=" + std::to_string(received_) + "-"));
  // The throttle headers are sent only for a nonzero rate, and the group only together with a
  // rate.
  if (bytesPerSecond_ != 0) {
    writer.Add(LiteralRange("x-qxl-download-bytespersecond"), ViewRange(std::to_string(bytesPerSecond_)));
    if (!throttleGroup_.IsEmpty()) writer.Add(LiteralRange("x-qxl-download-throttlegroup"), throttleGroup_.Range_());
  }
  if (dynamicOn_) {
    writer.Add(LiteralRange("x-qxl-dynamic-enabled"), LiteralRange("1"));
    writer.Add(LiteralRange("x-qxl-dynamic-maxbytespersecond"), ViewRange(std::to_string(dynamicMaximum_)));
    writer.Add(LiteralRange("x-qxl-dynamic-minbytespersecond"), ViewRange(std::to_string(dynamicMinimum_)));
    writer.Add(LiteralRange("x-qxl-dynamic-percentage"), ViewRange(std::to_string(dynamicPercentage_)));
  }
}

void HttpRestartableHandler::ResponseHead(TextRange head) {
  // 503 raises its own exception, distinct from the one for other statuses outside 200–299.
  if (status_ == 503) throw HttpRestartableServerBusy();
  if (status_ < 200 || status_ > 299) throw HttpRestartableBadHttpStatus();
  std::uint64_t size = 0;
  TextRange range;
  // Resuming at 20,000 of a 50,000-byte file, "bytes 20000-49999/50000" passes every check below.
  if (RestartHeaderValue(head, "content-range:", range)) {
    const char* at = range.begin();
    const char* end = range.end();
    std::uint64_t first = 0, last = 0, total = 0;
    if (static_cast<std::size_t>(end - at) < 5 || std::memcmp(at, "bytes", 5) != 0) throw HttpRestartableBadRangeSpecifier();
    at += 5;
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
    if (!RestartNumber(at, end, first) || at >= end || *at++ != '-' || !RestartNumber(at, end, last) || at >= end ||
        *at++ != '/' || !RestartNumber(at, end, total)) {
      throw HttpRestartableBadRangeSpecifier();
    }
    while (at < end && (*at == ' ' || *at == '\t')) ++at;
    // The range must run to the end of the file. Testing last == UINT64_MAX first keeps last + 1
    // from wrapping.
    if (at != end || last == UINT64_MAX || total != last + 1 || first > last) throw HttpRestartableBadRangeSpecifier();
    std::uint64_t expected = 0;
    const bool sizeKnown = ExpectedSize(expected);
    if (sizeKnown && expected != total) throw HttpRestartableSizeMismatch();
    // The server must start exactly where the verified prefix ends.
    if (first != received_) throw HttpRestartableBadRangeSpecifier();
    // The range fits the file; a body announced longer than the rest of it does not.
    if (sizeKnown && contentLengthKnown_ && contentLength_ > expected - first) throw HttpRestartableSizeMismatch();
    size = total;
  } else {
    // The whole file comes again.
    received_ = 0;
    std::uint64_t expected = 0;
    if (contentLengthKnown_ && ExpectedSize(expected) && expected != contentLength_) throw HttpRestartableSizeMismatch();
    // Size 0 is recorded when neither header gives one.
    size = contentLengthKnown_ ? contentLength_ : 0;
  }
  RecordSize(size);
  TextRange ignored;
  // Only the header's presence matters; its value is ignored.
  if (RestartHeaderValue(head, "x-qxl-sendbackchannel:", ignored)) SetSendBack(true);
}

void HttpRestartableHandler::BeginBody() {
  // Closing first lets the files reopen after a failed attempt.
  files_.Close();
  startSize_ = received_;
  // Sets the bound that BodyData checks every chunk against.
  sizeBounded_ = ExpectedSize(sizeBound_);
  if (received_ > 0) {
    files_.hash.OpenAlways(hashFile_);
    // received_ 20,000 gives hashEnd = 64 + 64 × 2 = 192: the tag record plus two block records.
    const std::uint64_t hashEnd = kHashRecordSize + kHashRecordSize * (received_ / kBlockSize);
    // Records and bytes past the verified prefix are stale: a shorter answer must not leave them.
    files_.hash.SetSize(hashEnd);
    hashWriter_.Reopen(files_.hash, hashEnd);
    files_.work.OpenAlways(workFile_);
    // Cuts the work file back to the verified prefix. That prefix is whole blocks, so the new
    // block digest lines up with block boundaries.
    files_.work.SetSize(received_);
    workWriter_.Reopen(files_.work, received_);
  } else {
    files_.hash.OpenTruncate(hashFile_);
    char first[kHashRecordSize] = {};
    std::memcpy(first, kHashTag, sizeof kHashTag - 1);
    hashWriter_.Reopen(files_.hash, 0);
    // A fresh hash file starts with the tag record: the tag, then zero bytes up to 64.
    hashWriter_.Write(first, first + kHashRecordSize);
    files_.work.OpenTruncate(workFile_);
    workWriter_.Reopen(files_.work, 0);
  }
  block_->Restart();
}

void HttpRestartableHandler::AppendBlockHash() {
  char record[kHashRecordSize];
  block_->Finish(record);
  // Records are appended in block order, so record i + 1 describes work-file block i.
  hashWriter_.Write(record, record + kHashRecordSize);
  block_->Restart();
}

void HttpRestartableHandler::BodyData(TextRange bytes) {
  const std::uint64_t n = bytes.size();
  if (n == 0) return;
  // Written so that no subtraction can wrap. With bound 50,000, received 45,000 and n 6,000, 6,000
  // > 5,000 is refused.
  if (sizeBounded_ && (received_ > sizeBound_ || n > sizeBound_ - received_)) {
    // More than the whole file: what came is not the file asked for, and the rest of it is not
    // taken to the disk. The files go whether or not they close cleanly.
    try {
      files_.Close();
    } catch (...) {
    }
    DeleteFileIfExists(workFile_);
    DeleteFileIfExists(hashFile_);
    throw HttpRestartableSizeMismatch();
  }
  if (diskLimitsOn_) {
    // MakeRoom returns the bytes it could not free, and any shortfall aborts. With limit
    // 1,000,000, received 990,000 and n 20,000 it is asked for 10,000.
    if (received_ + n > maxBytes_ && MakeRoom(received_ + n - maxBytes_) > 0) throw HttpRestartableDiskLimitExceeded();
    const std::uint64_t free = GetFreeDiskSpace(downloadFolder_);
    // free < n is tested first so that free - n cannot wrap; the amount asked for is minFreeBytes_
    // + n - free.
    if (free < n || free - n < minFreeBytes_) {
      if (MakeRoom(minFreeBytes_ + n - free) > 0) throw HttpRestartableDiskFreeExceeded();
    }
  }
  workWriter_.Write(bytes.begin(), bytes.end());
  received_ += n;
  const char* at = bytes.begin();
  const char* end = bytes.end();
  // Chunks are split at block boundaries. With 9,000 already in a block, 3,000 new bytes finish it
  // with 1,000 and start the next with 2,000.
  while (at < end) {
    const std::uint64_t room = kBlockSize - block_->filled;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(end - at)));
    block_->Add(at, take);
    at += take;
    if (block_->filled == kBlockSize) AppendBlockHash();
  }
}

// No digest means no full-file check. The algorithm name is lowered for lookup, and the hex
// comparison ignores case.
void HttpRestartableHandler::VerifyDigest() {
  if (hashValue_.IsEmpty()) return;
  std::string algorithm(hashAlgorithm_.View());
  for (char& c : algorithm) c = RestartLower(c);
  const EVP_MD* digest = EVP_get_digestbyname(algorithm.c_str());
  if (digest == nullptr) throw HttpRestartableBadContent();
  RestartDigestPtr context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1) throw HttpRestartableBadContent();
  FileReadingPath path(workFile_);
  FileReader reader(path);
  std::unique_ptr<char[]> buffer(new char[1 << 20]);
  while (!reader.AtEnd()) {
    // Reads in chunks of at most 1 MiB up to the reader's size.
    const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(1 << 20, reader.Size() - reader.Position()));
    reader.ReadExactly(buffer.get(), buffer.get() + got);
    EVP_DigestUpdate(context.get(), buffer.get(), got);
  }
  path.Close();
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context.get(), value, &length);
  // Hex length follows the algorithm's digest length: 64 characters for SHA-256.
  std::string hex(length * 2, '0');
  RestartHex(value, length, hex.data());
  if (!RestartEqualsIgnoringCase(ViewRange(hex), hashValue_.Range_())) {
    // Every block of this content is wrong for the file asked for: the next attempt starts over.
    DeleteFileIfExists(workFile_);
    DeleteFileIfExists(hashFile_);
    throw HttpRestartableHashMismatch();
  }
}

void HttpRestartableHandler::EndOfBody() {
  complete_ = true;
  // Both files are open only after BeginBody; without them no body was taken, which is reported as
  // bad content.
  if (files_.work.IsOpen() && files_.hash.IsOpen()) {
    files_.work.Close();
    std::uint64_t expected = 0;
    if (ExpectedSize(expected)) {
      FileItem work;
      // The size is checked before the costlier full digest. A mismatch here deletes neither file.
      if (work.Refresh(workFile_) && work.FindData().size != expected) throw HttpRestartableSizeMismatch();
    }
    VerifyDigest();
    // Once the final file exists, a later PrepareResume returns false without fetching.
    MoveFileLocation(workFile_, finalFile_);
    files_.hash.Close();
    DeleteFileIfExists(hashFile_);
    return;
  }
  files_.Close();
  throw HttpRestartableBadContent();
}

void HttpRestartableHandler::CheckInterruption() {
  // Cancellation is polled here: a set flag becomes HttpHandlerCANCEL.
  if (cancel_.load(std::memory_order_acquire)) throw HttpHandlerCANCEL();
}

void HttpRestartableHandler::RecordSize(std::uint64_t size) {
  // Written at most once per Setup. Slot 0 or an empty size file turns it off.
  if (sizeRecorded_ || sizeSlot_ == 0 || sizeFile_.IsEmpty()) return;
  sizeRecorded_ = true;
  try {
    // Four little-endian bytes at offset 4 × (slot − 1), and sizes of 4 GiB or more become
    // 0xFFFFFFFF. Slot 3 with size 300 writes 2C 01 00 00 at offset 8.
    const std::uint32_t value = (size >> 32) != 0 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
    char bytes[4];
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    FileWritingPath path(sizeFile_, FileWritingPath::Way::OpenAlways);
    FileWriter writer(path, 4ull * (sizeSlot_ - 1));
    writer.Write(bytes, bytes + 4);
    path.Close();
  } catch (...) {
  }
}

// Deletes files in sibling job folders named by the ids in cleanupList_, their "named" subfolder
// first, then their top level. Returns the bytes still missing, 0 when enough was freed.
std::uint64_t HttpRestartableHandler::MakeRoom(std::uint64_t needed) {
  std::uint64_t missing = needed;
  const FileLocation parent = downloadFolder_.Parent();
  for (const std::uint64_t id : cleanupList_) {
    if (missing == 0) break;
    const FileLocation folder = FileLocation::Join(parent, ViewRange(std::to_string(id)));
    // The handler's own folder is skipped, compared ignoring case, as are ids with no folder.
    if (RestartEqualsIgnoringCase(folder.Range(), downloadFolder_.Range()) || !IsDirectory(folder)) continue;
    std::vector<std::string> removed;
    bool folderDone = false;
    for (const bool named : {true, false}) {
      if (folderDone) break;
      const FileLocation where = named ? FileLocation::Join(folder, LiteralRange("named")) : folder;
      std::vector<FileItem> items;
      // Items are collected before any deletion, so the listing never sees its own deletions.
      for (FileLoop loop(where, LiteralRange("*")); loop.HasItem(); loop.Next()) items.push_back(loop.Current());
      for (const FileItem& item : items) {
        const FileFindData& data = item.FindData();
        if ((data.attributes & kFileAttributeDirectory) != 0) continue;
        // A top-level file called "removed" is never deleted by this scan.
        if (!named && RestartEqualsIgnoringCase(data.name.Range_(), LiteralRange("removed"))) continue;
        try {
          // A file that cannot be deleted is skipped and not counted.
          DeleteFileIfExists(FileLocation::Join(where, data.name.Range_()));
        } catch (...) {
          continue;
        }
        removed.emplace_back(data.name.View());
        // With 10,000 missing, deleting 4,000 then 7,000 reaches 0 and stops this folder and the
        // whole scan.
        if (data.size >= missing) {
          missing = 0;
          folderDone = true;
          break;
        }
        missing -= data.size;
      }
    }
    if (!removed.empty()) {
      try {
        // The names deleted from both levels go one per line into the folder's "removed" file; a
        // failure to write it is ignored.
        FileWritingPath path(FileLocation::Join(folder, LiteralRange("removed")), FileWritingPath::Way::OpenAlways);
        FileWriter writer(path);
        for (const std::string& name : removed) writer.Write(ViewRange(name + "\n"));
        path.Close();
      } catch (...) {
      }
    }
  }
  return missing;
}
