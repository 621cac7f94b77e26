#include "history/UrlMap.h"

#include <vector>

#include "download/DownloadCache.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/Logging.h"
#include "signing/Digests.h"
#include "text/CharacterSets.h"
#include "text/Codecs.h"
#include "text/TextFiles.h"
#include "text/TextOperations.h"

namespace {

void UrlMapLog(const char* level, std::initializer_list<TextRange> pieces) {
  const TextRange levelRange = CStringRange(level);
  if (!IsLogLevelEnabled(levelRange)) return;
  LogStatement statement(levelRange);
  for (TextRange piece : pieces) statement << piece;
}

// The rest of the field after its prefix; empty when the field lacks it.
TextRange UrlMapValue(TextRange field, TextRange prefix) {
  if (field.size() < prefix.size() || TextRange(field.begin(), field.begin() + prefix.size()) != prefix)
    return TextRange();
  return TextRange(field.begin() + prefix.size(), field.end());
}

std::string UrlMapKey(TextRange size, TextRange hash) {
  std::string key(size.begin(), size.end());
  key.push_back(':');
  key.append(hash.begin(), hash.end());
  return key;
}

}  // namespace

UrlRecord::UrlRecord(TextRange url, TextRange size, TextRange hash, TextRange hashAlg, bool modified,
                     const NullOr<std::int64_t>& downloadTime, bool downloaded)
    : URL(url), Size(size), Hash(hash), HashAlg(hashAlg), DownloadTime(downloadTime), Downloaded(downloaded),
      Modified(modified) {}

OTUrlMapManager& GetUrlMapManager() {
  static OTUrlMapManager manager;
  return manager;
}

UrlRecord* OTUrlMapManager::FindUrl(TextRange size, TextRange hash) {
  const auto found = Urls.find(UrlMapKey(size, hash));
  return found == Urls.end() ? nullptr : &found->second;
}

void OTUrlMapManager::CheckDownloadSizes(std::uint32_t& files, std::uint64_t& totalBytes) {
  files = 0;
  totalBytes = 0;
  for (const auto& [key, record] : Urls) {
    if (record.DownloadFlag.Range_() != LiteralRange("Y")) continue;
    ++files;
    std::uint64_t size = 0;
    // "null" is an unknown size, not a wrong one: nothing is added for it.
    if (record.Size.Range_() == LiteralRange("null")) continue;
    if (ParseUnsigned64Code(record.Size.Range_(), size) == kNumeralOk) {
      totalBytes += size;
    } else {
      UrlMapLog("critical", {LiteralRange("OtUrlManager Url: "), record.URL.Range_(), LiteralRange(" has invalid size "),
                             record.Size.Range_()});
      if (console != nullptr)
        console->Message(Format2("Url: {url} has invalid size {size}", record.URL.Range_(), record.Size.Range_()).Range_());
    }
  }
}

bool OTUrlMapManager::IsFileCached(const DownloadCache& cache, TextRange hashAlg, TextRange hash) {
  if (hashAlg.empty() || hash.empty()) return false;
  const std::string bytes = HexDecodeRange(hash.begin(), hash.end());
  return cache.LookupByHash(OpenSSLHashValue::FromAlgorithmName(ViewRange(bytes), hashAlg));
}

std::uint32_t OTUrlMapManager::ReadFileList(const DownloadCache& cache, const FileLocation& file, bool verbose,
                                            std::uint32_t& validLines, std::vector<AutoUString<UTF8>>& messages) {
  validLines = 0;
  std::uint32_t selected = 0;
  FileReadingPath path(file);
  char buffer[4096];
  FileLineLoop loop(buffer, buffer + sizeof buffer, path, 0, SystemTextEncoding(), true);
  AutoUString<UTF8> line;
  bool pending = false;
  auto handle = [&] {
    bool valid = false;
    if (ReadFileListLine(cache, line.Range_(), verbose, valid, messages)) ++selected;
    if (valid) ++validLines;
    line.Clear();
    pending = false;
  };
  while (!loop.AtEnd()) {
    line.Append(loop.TranscodeHelper(UTF8Encoding::Make(), loop.Piece()).Range_());
    pending = true;
    if (loop.Terminator().begin != loop.Terminator().end) handle();
    loop.Next();
  }
  if (pending && !line.IsEmpty()) handle();
  path.Close();
  UsingFileList = true;
  return selected;
}

bool OTUrlMapManager::ReadFileListLine(const DownloadCache& cache, TextRange line, bool verbose, bool& validLine,
                                       std::vector<AutoUString<UTF8>>& messages) {
  validLine = false;
  if (!line.empty() && line[0] == '#') return false;
  const std::vector<TextRange> fields = Split(line, LiteralRange("::"), true, true);
  if (fields.size() != 7) {
    messages.push_back(Format1("Line of invalid format: {line}", line));
    UrlMapLog("critical", {LiteralRange("File List file contains line of invalid format: "), line});
    return false;
  }
  const TextRange flag = fields[0];
  if (flag == LiteralRange("N")) return false;
  if (flag != LiteralRange("Y")) {
    messages.push_back(Format3("Invalid flag {flag} treated as {def} on line: {line}", flag, LiteralRange("N"), line));
    UrlMapLog("critical", {LiteralRange("File list file contains invalid flag: "), flag, LiteralRange(" on line: "), line});
    return false;
  }
  validLine = true;
  const TextRange url = UrlMapValue(fields[3], LiteralRange("url="));
  const TextRange size = UrlMapValue(fields[4], LiteralRange("size="));
  const TextRange hash = UrlMapValue(fields[5], LiteralRange("hash="));
  const TextRange hashAlg = UrlMapValue(fields[6], LiteralRange("hashtype="));
  if (url.empty() || size.empty() || hash.empty() || hashAlg.empty()) {
    messages.push_back(Format1("Line of invalid format ignored: {line}", line));
    UrlMapLog("critical", {LiteralRange("File List file contains line of invalid format: "), line});
    return false;
  }
  if (verbose)
    UrlMapLog("debug", {LiteralRange("file line URL: "), url, LiteralRange(" Hash: "), hash, LiteralRange(" Size: "), size});
  UrlRecord* record = FindUrl(size, hash);
  if (record == nullptr) {
    if (verbose) UrlMapLog("debug", {LiteralRange(" not found. Adding...")});
    UrlRecord added(url, size, hash, hashAlg, false, NullOr<std::int64_t>(), false);
    added.FromFileList = true;
    // Without a history every line names a new record; a file already in the cache is still not
    // fetched again.
    if (IsFileCached(cache, hashAlg, hash)) {
      if (console != nullptr) console->Line(Format1("File {url} already in cache. No need to download.", url).Range_());
      added.Downloaded = true;
      Urls[UrlMapKey(size, hash)] = std::move(added);
      return false;
    }
    added.DownloadFlag.Assign(flag);
    Urls[UrlMapKey(size, hash)] = std::move(added);
    return true;
  }
  if (verbose) UrlMapLog("debug", {LiteralRange(" found.")});
  if (IsFileCached(cache, hashAlg, hash)) {
    if (console != nullptr) console->Line(Format1("File {url} already in cache. No need to download.", url).Range_());
    record->Downloaded = true;
    record->Modified = true;
    Dirty = true;
    return false;
  }
  if (verbose) UrlMapLog("debug", {LiteralRange("URL: "), url, LiteralRange(" found, not cached.")});
  if (record->DownloadFlag.Range_() != flag) {
    if (verbose) UrlMapLog("debug", {LiteralRange("changing download flag.")});
    record->DownloadFlag.Assign(LiteralRange("Y"));
    return !record->Downloaded;
  }
  return false;
}
