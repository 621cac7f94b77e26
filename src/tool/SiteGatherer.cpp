#include "tool/SiteGatherer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "content/FileList.h"
#include "content/FileListReader.h"
#include "foundation/Cancellation.h"
#include "foundation/DateTime.h"
#include "foundation/DescribeCurrentException.h"
#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "foundation/Threads.h"
#include "http/CurlRequestSender.h"
#include "http/HTTPHeaderMap.h"
#include "http/URL.h"
#include "http/URLCompose.h"
#include "platform/BackgroundFiles.h"
#include "platform/FileSystem.h"
#include "platform/FreeSpaceReserve.h"
#include "platform/NamedSettings.h"
#include "platform/ProxyInfo.h"
#include "text/Archive.h"
#include "text/ChecksumName.h"
#include "text/CompressedFile.h"
#include "text/ShownText.h"
#include "text/TextFiles.h"
#include "tool/ConsoleOutput.h"
#include "tool/Options.h"
#include "tool/ToolLog.h"

namespace {

constexpr std::uint64_t kGatherDotBytes = 10485760;
constexpr std::uint32_t kGatherDotNonClientFiles = 50;
constexpr std::uint32_t kGatherDotDiffFiles = 20;
// Every file of a gather lives in the work folder until the response is written (and flushed) from
// it; a crash discards the folder, so no file of the gather waits for the disk on its own.
constexpr bool kGatherFilesDurable = false;

// A "sitedifflist" that names a difference below version 1: the list does not fit its version.
class SiteDiffListError : public FormatError {};

std::atomic<const GatherLimits*> gGatherLimits{nullptr};

std::uint64_t GatherLimitSetting(TextRange name, std::uint64_t defaultBytes) {
  const ConfigurationNumber setting(1, LiteralRange("OstrelTool"), LiteralRange("Limits"), name,
                                    static_cast<std::uint32_t>(defaultBytes >> 20));
  return static_cast<std::uint64_t>(setting.Value()) << 20;
}

ExpansionLimits GatherContentLimits(const GatherLimits& limits) {
  return ExpansionLimits{limits.siteArchiveBytes, limits.expansionRatio, limits.expansionRatioFloor};
}

void GatherSkipReserved(TextRange name) {
  WriteLogLine(Format1("The content server named an entry {name}, which the tool writes itself; it was skipped.",
                       ShownText(name).Range_()));
}

FileLocation GatherBaseFolder(const NullOr<FileLocation>& tempFolder) {
  return tempFolder ? tempFolder.Value() : GetTemporaryFolder();
}

// One dot per step of work keeps a long gather visibly alive without a line per file.
struct GatherProgress {
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;

  void Reset() {
    files = 0;
    bytes = 0;
  }
  void Add(std::uint64_t size, std::uint32_t filesPerDot) {
    ++files;
    bytes += size;
    if (files >= filesPerDot || bytes > kGatherDotBytes) {
      WriteProgressDot();
      Reset();
    }
  }
};


void GatherSizeNotice(const STDFileList& list) {
  std::uint64_t size = 0;
  for (const FileListEntry& entry : list.Entries()) size += entry.size;
  const std::size_t count = list.Count();
  ToolDebugLog({LiteralRange("From filelist, size="), FormatUnsigned64(size, 1).Range(), LiteralRange(", cnt="),
                FormatUnsigned64(count, 1).Range()});
  if (size >= 367001600) {
    WriteConsoleLine(LiteralRange(" This site is larger than 350MB. Gathering this site may take long time. Please wait."));
  } else if (count > 1000) {
    WriteConsoleLine(
        LiteralRange(" This site contains more than 1,000 files. Gathering this site may take time. Please wait."));
  } else if (size >= 104857600) {
    WriteConsoleLine(LiteralRange(" This site is larger than 100MB. Gathering this site may take time. Please wait."));
  }
}

// Told of every file once it is in the archive (the site folder's files may then be deleted).
using PackedFileSink = std::function<void(const FileLocation&)>;

void GatherAddFolder(ArchiveWriter& writer, const FileLocation& folder, TextRange prefix, const PackedFileSink& packed);

// One item of a site folder with everything inside it.
void GatherAddItem(ArchiveWriter& writer, const FileItem& item, TextRange prefix, const PackedFileSink& packed) {
  AutoUString<UTF8> name(prefix);
  name.Append(item.FindData().name);
  if (item.FindData().attributes & kFileAttributeDirectory) {
    name.Append('\\');
    writer.AddFolder(name.Range_(), item.WriteTime());
    GatherAddFolder(writer, item.Location(), name.Range_(), packed);
  } else {
    writer.AddFile(item.Location(), name.Range_(), item.WriteTime());
    packed(item.Location());
  }
}

// The walk of AddFolderToArchive.
void GatherAddFolder(ArchiveWriter& writer, const FileLocation& folder, TextRange prefix, const PackedFileSink& packed) {
  for (FileLoop loop(folder, LiteralRange("*")); loop.HasItem(); loop.Next()) {
    GatherAddItem(writer, loop.Current(), prefix, packed);
  }
}

// The relative place a NONCLIENTFILEPATH entry names: its folder path and its name.
AutoUString<UTF8> GatherNonClientPath(const FileListEntry& entry) {
  AutoUString<UTF8> path(entry.path.Range_());
  const TextRange folder = entry.path.Range_();
  if (!folder.empty() && folder[folder.size() - 1] != '/' && folder[folder.size() - 1] != '\\') path.Append('/');
  path.Append(entry.fileName.Range_());
  return path;
}

void GatherNonClientFiles(HTTPRequester& requester, const HttpRequestOptions& options, const STDFileList& list,
                          const FileLocation& siteFolder, const HTTPHeaderMap& keepAlive, bool debug,
                          GatherProgress& progress) {
  ToolDebugLog({LiteralRange("gathering non client files...")});
  const bool debugLines = debug && ToolDebugEnabled();
  for (const FileListEntry& entry : list.Entries()) {
    FileLocation target;
    if (Equals(entry.type.Range_(), LiteralRange("NONCLIENTFILEPATH"))) {
      const AutoUString<UTF8> relative = GatherNonClientPath(entry);
      target = JoinValidated(siteFolder, relative.Range_());
      const std::vector<AutoUString<UTF8>> components = SplitArchiveName(relative.Range_());
      if (!components.empty() && IsReservedSiteEntryName(components.front().Range_())) {
        GatherSkipReserved(relative.Range_());
        continue;
      }
      if (debugLines) {
        ToolDebugLog({LiteralRange("non client filePath. URL: "), entry.url.Range_()});
        ToolDebugLog({LiteralRange("non client filePath. Path: "), relative.Range_()});
        ToolDebugLog({LiteralRange("non client filePath. Location: "), target.Range()});
      }
      const FileLocation parent = target.Parent();
      if (GetFileAttributesOf(parent) == kInvalidFileAttributes) {
        if (debugLines) ToolDebugLog({LiteralRange("Creating folder filePath: "), parent.Range()});
        CreateDirectoryTree(parent);
      }
    } else if (Equals(entry.type.Range_(), LiteralRange("NONCLIENTFILE"))) {
      target = JoinValidated(siteFolder, entry.fileName.Range_());
      if (IsReservedSiteEntryName(entry.fileName.Range_())) {
        GatherSkipReserved(entry.fileName.Range_());
        continue;
      }
      if (debugLines) ToolDebugLog({LiteralRange("non client file: "), entry.url.Range_()});
    } else {
      continue;
    }
    requester.Get(entry.url.Range_(), target, keepAlive, options);
    progress.Add(entry.size, kGatherDotNonClientFiles);
  }
}

void GatherDifferences(HTTPRequester& requester, const HttpRequestOptions& options, std::uint32_t version,
                       const FileListParseRecord& record, const FileLocation& siteFolder,
                       const NullOr<FileLocation>& tempFolder, const HTTPHeaderMap& keepAlive, bool debug,
                       const ExpansionLimits& limits, GatherProgress& progress) {
  ToolDebugLog({LiteralRange("gathering diff files...")});
  FileWritingPath allDiffsFile(FileLocation::Join(siteFolder, LiteralRange("__alldiffs")),
                               FileWritingPath::Way::OpenTruncate);
  ArchiveWriter allDiffs(allDiffsFile);
  allDiffs.SetDurable(kGatherFilesDurable);
  const TextRange diffList = record.SiteDiffList();
  const AutoUString<UTF8> base = MakeASCIIURL(record.SiteDiffBaseUrl());
  for (std::size_t i = 0; i < diffList.size(); ++i) {
    // Positions from here on would name versions below 1; requesting them (the unsigned arithmetic
    // wraps to "__diffsite4294967295") can only fetch something that is not this site's difference.
    if (i + 1 >= version) {
      if (ContainsByte(diffList.Sub(i), '1')) throw SiteDiffListError();
      break;
    }
    if (diffList[i] != '1') continue;
    const std::uint32_t diffVersion = version - 1 - static_cast<std::uint32_t>(i);
    AutoUString<UTF8> name(LiteralRange("__diffsite"));
    name.Append(FormatUnsigned32(diffVersion, 1).Range());
    const FileLocation target = FileLocation::Join(siteFolder, ValidateFileName(name.Range_()).Range_());
    const AutoUString<UTF8> url = ResolveURL(EncodePathSegment(name.Range_()).Range_(), base.Range_());
    if (debug) ToolDebugLog({LiteralRange("diff : "), url.Range_()});
    requester.Get(url.Range_(), target, keepAlive, options);
    const std::uint64_t received = FileReadingPath(target).Size();
    {
      const SharedTemporaryFile expanded = tempFolder ? SharedTemporaryFile(*tempFolder) : SharedTemporaryFile();
      ExpandCompressedFile(target, expanded.Location(), limits, kGatherFilesDurable);
      allDiffs.AddFile(expanded.Location(), name.Range_(), CurrentTimeMicroseconds());
    }
    progress.Add(received, kGatherDotDiffFiles);
  }
  allDiffs.End();
  allDiffsFile.Close();
}

std::string AsciiLowerName(std::string name) {
  for (char& c : name) c = static_cast<char>(AsciiLower(static_cast<unsigned char>(c)));
  return name;
}

// Packs a site folder into its site archive: the manifest, then every item of the folder. Items
// that are final before the non-client files and differences are fetched (the directory list, the
// full-site archive as received, then the full site as extracted: most of the bytes, as a rule) can
// be packed on a thread of its own while the rest is fetched: StartEarly packs the folder's items as
// they are then, AddEarly those that have come since, both except the top-level names a later step
// writes to, and Finish packs whatever the folder holds besides. Each item is packed once, after its
// last change. With a remover, the site folder's files go to it once they are packed (the folder is
// discarded afterwards anyway), but not before AddEarly: until then the full-site archive is still
// being extracted. A packer destroyed before Finish ends (a failed gather) stops its thread and
// deletes the half-written archive, which would otherwise be packed into the response as if it were
// whole.
class SiteArchivePacker {
 public:
  SiteArchivePacker(const FileLocation& target, std::uint32_t version, TextRange gatherUrl,
                    const FileLocation& siteFolder, const NullOr<FileLocation>& tempFolder,
                    BackgroundFileRemover* remover)
      : target_(target),
        version_(version),
        gatherUrl_(gatherUrl),
        siteFolder_(siteFolder),
        tempFolder_(tempFolder),
        remover_(remover) {}
  SiteArchivePacker(const SiteArchivePacker&) = delete;
  SiteArchivePacker& operator=(const SiteArchivePacker&) = delete;

  ~SiteArchivePacker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_one();
    if (early_.joinable()) early_.join();
    if (finished_) return;
    archive_.reset();
    try {
      if (file_) file_->Close();
      file_.reset();
      DeleteFileIfExists(target_);
    } catch (...) {
    }
  }

  // `late`: the top-level names that later steps write, in ASCII lower case (ASCII case is ignored).
  void StartEarly(std::unordered_set<std::string> late) {
    late_ = std::move(late);
    Open();
    QueueNewItems();
    early_ = std::thread([this] { RunEarly(); });
  }

  void AddEarly() {
    QueueNewItems();
    AllowRemoval();
  }

  void Finish() {
    // Logged where the archive's packing is announced, however much of it is done by then.
    if (ToolDebugEnabled()) {
      ToolDebugLog({LiteralRange("Free space for intermediate archive="),
                    FormatUnsigned64(GetFreeDiskSpace(target_), 1).Range()});
    }
    if (early_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        noMore_ = true;
      }
      AllowRemoval();
      early_.join();
      earlyFailure_.RethrowIfSet();
    }
    if (!archive_) Open();
    const PackedFileSink packed = [this](const FileLocation& file) {
      if (remover_ != nullptr) remover_->Remove(file);
    };
    for (FileLoop loop(siteFolder_, LiteralRange("*")); loop.HasItem(); loop.Next()) {
      const FileItem item = loop.Current();
      if (earlyNames_.count(std::string(item.FindData().name.View())) == 0)
        GatherAddItem(*archive_, item, TextRange(), packed);
    }
    archive_->End();
    archive_.reset();
    file_->Close();
    file_.reset();
    finished_ = true;
  }

 private:
  void Open() {
    file_ = std::make_unique<FileWritingPath>(target_, FileWritingPath::Way::OpenTruncate);
    archive_ = std::make_unique<ArchiveWriter>(*file_);
    archive_->SetDurable(kGatherFilesDurable);
    const SharedTemporaryFile manifest = tempFolder_ ? SharedTemporaryFile(*tempFolder_) : SharedTemporaryFile();
    AutoUString<UTF8> text(LiteralRange("0\n"));
    text.Append(FormatUnsigned32(version_, 1).Range());
    text.Append('\n');
    text.Append(gatherUrl_);
    text.Append('\n');
    WriteFileBytes(text.Range_(), manifest.Location());
    archive_->AddFile(manifest.Location(), LiteralRange("Manifest"), CurrentTimeMicroseconds());
  }

  // The folder's items not queued before and not late, in the folder's order.
  void QueueNewItems() {
    std::vector<FileItem> items;
    for (FileLoop loop(siteFolder_, LiteralRange("*")); loop.HasItem(); loop.Next()) {
      const FileItem item = loop.Current();
      std::string name(item.FindData().name.View());
      if (late_.count(AsciiLowerName(name)) != 0 || !earlyNames_.insert(std::move(name)).second) continue;
      items.push_back(item);
    }
    {
      std::lock_guard lock(mutex_);
      for (FileItem& item : items) queue_.push_back(std::move(item));
    }
    changed_.notify_one();
  }

  void AllowRemoval() {
    std::vector<FileLocation> held;
    {
      std::lock_guard lock(mutex_);
      removalAllowed_ = true;
      held.swap(heldForRemoval_);
    }
    changed_.notify_one();
    if (remover_ != nullptr)
      for (const FileLocation& file : held) remover_->Remove(file);
  }

  void RunEarly() {
    const PackedFileSink packed = [this](const FileLocation& file) {
      if (remover_ == nullptr) return;
      {
        std::lock_guard lock(mutex_);
        if (!removalAllowed_) {
          heldForRemoval_.push_back(file);
          return;
        }
      }
      remover_->Remove(file);
    };
    try {
      for (;;) {
        FileItem item;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [&] { return stop_ || noMore_ || !queue_.empty(); });
          if (stop_ || queue_.empty()) return;
          item = std::move(queue_.front());
          queue_.pop_front();
        }
        GatherAddItem(*archive_, item, TextRange(), packed);
      }
    } catch (...) {
      earlyFailure_.Capture();
    }
  }

  FileLocation target_;
  std::uint32_t version_;
  TextRange gatherUrl_;
  FileLocation siteFolder_;
  NullOr<FileLocation> tempFolder_;
  BackgroundFileRemover* remover_;
  std::unique_ptr<FileWritingPath> file_;
  std::unique_ptr<ArchiveWriter> archive_;
  // The caller's thread only.
  std::unordered_set<std::string> late_;
  std::unordered_set<std::string> earlyNames_;
  // Shared with the packing thread.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<FileItem> queue_;
  std::vector<FileLocation> heldForRemoval_;
  bool removalAllowed_ = false;
  bool noMore_ = false;
  bool stop_ = false;
  RethrowHolder earlyFailure_;  // read once the thread has ended
  bool finished_ = false;
  std::thread early_;
};

// The top-level names of the site folder that the non-client files will take, found as their fetch
// finds its targets; false when one of them cannot be told in advance (its fetch then fails).
bool GatherNonClientTopNames(const STDFileList& list, const FileLocation& siteFolder,
                             std::unordered_set<std::string>& names) {
  for (const FileListEntry& entry : list.Entries()) {
    AutoUString<UTF8> relative;
    if (Equals(entry.type.Range_(), LiteralRange("NONCLIENTFILEPATH"))) {
      relative = GatherNonClientPath(entry);
    } else if (Equals(entry.type.Range_(), LiteralRange("NONCLIENTFILE"))) {
      relative = AutoUString<UTF8>(entry.fileName.Range_());
    } else {
      continue;
    }
    try {
      FileLocation top = JoinValidated(siteFolder, relative.Range_());
      while (!(top.Parent() == siteFolder)) top = top.Parent();  // Parent raises at the root
      names.insert(AsciiLowerName(std::string(top.FileName().View())));
    } catch (...) {
      return false;
    }
  }
  return true;
}

// Extracts the full-site archive beside the tool's own entries: a top-level entry that would take
// the place of one of them is logged and left out, so each of them is written once, by the tool.
void GatherExtractFullSite(const FileLocation& fullSite, const FileLocation& siteFolder,
                           const ExpansionLimits& limits, bool durable) {
  const TemporaryDirectoryLocation staging(siteFolder);
  ExtractArchive(fullSite, staging.Location(), limits, durable);
  std::vector<AutoUString<UTF8>> names;
  for (FileLoop loop(staging.Location(), LiteralRange("*")); loop.HasItem(); loop.Next()) {
    names.push_back(loop.Current().FindData().name);
  }
  for (const AutoUString<UTF8>& name : names) {
    if (IsReservedSiteEntryName(name.Range_())) {
      GatherSkipReserved(name.Range_());
      continue;
    }
    MoveFileNoReplace(FileLocation::Join(staging.Location(), name.Range_()),
                      FileLocation::Join(siteFolder, name.Range_()));
  }
}

// Only a strict numeral names a site's version: "3x" or "-1" must never pass for 0 or 3, and 0 and
// 4294967295 are what readers take for no version at all.
void GatherCheckVersion(std::uint32_t version) {
  if (version == 0 || version == 0xFFFFFFFFu) throw FileListVersionError();
}

}  // namespace

GatherLimits CurrentGatherLimits() {
  if (const GatherLimits* installed = gGatherLimits.load(std::memory_order_acquire)) return *installed;
  GatherLimits limits;
  limits.directoryListBytes = GatherLimitSetting(LiteralRange("DirectoryListMaxMB"), limits.directoryListBytes);
  limits.siteArchiveBytes = GatherLimitSetting(LiteralRange("SiteArchiveMaxMB"), limits.siteArchiveBytes);
  limits.freeSpaceReserve = GatherLimitSetting(LiteralRange("FreeSpaceReserveMB"), limits.freeSpaceReserve);
  limits.expansionRatio = ConfigurationNumber(1, LiteralRange("OstrelTool"), LiteralRange("Limits"),
                                              LiteralRange("ExpansionRatioMax"), limits.expansionRatio)
                              .Value();
  return limits;
}

void SetGatherLimits(const GatherLimits* limits) { gGatherLimits.store(limits, std::memory_order_release); }

bool IsReservedSiteEntryName(TextRange name) {
  // Windows drops trailing dots and blanks from a name, so "Manifest." would land on "Manifest".
  const char* end = name.end();
  while (end != name.begin() && (end[-1] == '.' || end[-1] == ' ')) --end;
  const TextRange stem(name.begin(), end);
  for (const char* reserved : {"Manifest", "__sdirlist", "__sdirlistc", "__fullsite", "__alldiffs"}) {
    if (EqualsIgnoreCaseAscii(stem, CStringRange(reserved))) return true;
  }
  const TextRange diff = LiteralRange("__diffsite");
  if (stem.size() <= diff.size() || !EqualsIgnoreCaseAscii(stem.Sub(0, diff.size()), diff)) return false;
  const TextRange digits = stem.Sub(diff.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

HttpRequestOptions GatherOptions(const HTTPSConfig& https, Interruptor& interruptor, const ProxyInfo& proxy,
                                 std::uint32_t timeoutSeconds, bool verbose, bool debug) {
  HttpRequestOptions options;
  options.userAgent.Assign(LiteralRange("VeraVerozoZarazid 11.0.7.61"));
  options.interruptor = &interruptor;
  options.SetProxy(proxy);
  options.httpsMode = https.httpsMode;
  options.durableTarget = kGatherFilesDurable;
  // Without a CA bundle the peer is still verified, against the system's store. The bundle also
  // holds without HTTPS first: a server may redirect a plain address to https.
  if (!https.caBundle.IsEmpty()) options.caFile = https.caBundle;
  if (https.httpsMode != 0) options.allowUnsafeLegacyRenegotiation = https.allowUnsafeLegacyRenegotiation;
  if (timeoutSeconds != 0) {
    const std::uint32_t connectSeconds = std::min<std::uint32_t>(timeoutSeconds, 300);
    options.stallTimeout = static_cast<std::int64_t>(timeoutSeconds) * 1000000;
    options.connectTimeout = static_cast<std::int64_t>(connectSeconds) * 1000000;
    if (verbose || debug) {
      ToolDebugLog({LiteralRange("Timeout for gather: "), FormatUnsigned32(timeoutSeconds, 1).Range()});
      ToolDebugLog({LiteralRange("Connection Timeout: "), FormatUnsigned32(connectSeconds, 1).Range()});
    }
  }
  return options;
}

OstrelHTTPRequester::OstrelHTTPRequester(const HttpRequestOptions& options)
    : options_(options), sender_(std::make_unique<CurlRequestSender>(options_)) {}

OstrelHTTPRequester::~OstrelHTTPRequester() = default;

void OstrelHTTPRequester::Request(HTTPRequest request) {
  SendHTTPRequest(*sender_, request.method, request.url.Range_(), request.body, request.bodyLength, request.response,
                  options_, request.headers);
}

AutoUString<UTF8> SiteArchiveName(TextRange gatherUrl) { return ChecksumName(LiteralRange("archive_"), gatherUrl); }

void AddFolderToArchive(ArchiveWriter& writer, const FileLocation& folder, TextRange prefix) {
  GatherAddFolder(writer, folder, prefix, nullptr);
}

void VeraVerozoZarazid(std::uint32_t& versionResult, TextRange siteName, const AutoUString<UTF8>& gatherUrl,
                       const NullOr<FileLocation>& tempFolder, const NullOr<FileLocation>& siteFilesFolder,
                       const HTTPSConfig& https, const FileLocation& workFolder, Interruptor& interruptor,
                       const ProxyInfo& proxy, std::uint32_t timeoutSeconds, bool verbose, bool debug,
                       std::uint32_t versionToSend, TextRange siteFolderName) {
  const TemporaryDirectoryLocation temporary(GatherBaseFolder(tempFolder));
  const FileLocation& tempDir = temporary.Location();
  const GatherLimits limits = CurrentGatherLimits();
  SetFreeSpaceReserve(limits.freeSpaceReserve);
  const HttpRequestOptions options = GatherOptions(https, interruptor, proxy, timeoutSeconds, verbose, debug);
  OstrelHTTPRequester requester(options);

  HTTPHeaderMap listHeaders;
  listHeaders.Insert(LiteralRange("x_morvex_directory"), LiteralRange("signed"));
  listHeaders.Insert(LiteralRange("Pragma"), LiteralRange("no-cache"));
  listHeaders.Insert(LiteralRange("Cache-Control"), LiteralRange("no-cache"));
  listHeaders.Insert(LiteralRange("x_morvex_client_site_version"), FormatUnsigned32(versionToSend, 1).Range());
  listHeaders.Insert(LiteralRange("x_morvex_last_server_date"), LiteralRange("<enterprisemirror>"));
  listHeaders.Insert(LiteralRange("x_morvex_client_valid"), LiteralRange("true"));
  const FileLocation listCompressed = FileLocation::Join(tempDir, LiteralRange("__sdirlistc"));
  const FileLocation listPlain = FileLocation::Join(tempDir, LiteralRange("__sdirlist"));
  requester.Get(gatherUrl.Range_(), listCompressed, listHeaders, options);

  if (FileReadingPath(listCompressed).Size() == 0) {
    if (verbose && versionToSend == 0)
      WriteLine(Format1("No contents returned for site [{sitename}].", ShownText(siteName).Range_()));
    return;
  }
  try {
    ExpandCompressedFile(listCompressed, listPlain, ExpansionLimits{limits.directoryListBytes, 0, 0},
                         kGatherFilesDurable);
  } catch (const FileStartingBytesNotRecognized&) {
    WriteLine(Format1("The site does not appears to be ready yet. Detail: {msg}", DescribeCurrentException().Range_()));
    return;
  }
  STDFileList list;
  FileListParseRecord record;
  ParseFileListFile(listPlain, versionToSend, list, &record);
  GatherCheckVersion(list.Version());
  GatherSizeNotice(list);

  FileLocation siteFolder = tempDir;
  if (siteFilesFolder) {
    // The name is checked before anything is deleted: an empty or bad name must never turn the
    // deletion of the site's folder into that of the site-files folder itself.
    siteFolder = FileLocation::Join(*siteFilesFolder,
                                    ValidateFileName(siteFolderName.empty() ? siteName : siteFolderName).Range_());
    if (GetFileAttributesOf(siteFolder) != kInvalidFileAttributes) DeleteDirectoryTree(siteFolder);
    CreateDirectoryTree(siteFolder);
    ToolDebugLog({LiteralRange("site location = "), siteFolder.Range()});
    FileRetryLog silent;
    ForceMoveFile(listPlain, FileLocation::Join(siteFolder, LiteralRange("__sdirlist")), silent);
    ForceMoveFile(listCompressed, FileLocation::Join(siteFolder, LiteralRange("__sdirlistc")), silent);
  }

  GatherProgress progress;
  WriteProgressDot();
  const FileLocation fullSite = FileLocation::Join(siteFolder, LiteralRange("__fullsite"));
  requester.GetToFile(list.FullSiteUrl(), fullSite, options);
  const std::uint64_t fullSiteSize = FileReadingPath(fullSite).Size();
  if (fullSiteSize > kGatherDotBytes) {
    WriteProgressDot();
  } else {
    progress.files = 1;
    progress.bytes = fullSiteSize;
  }
  // Without a site-files folder the site folder is the temporary folder, which goes when this
  // ends: its files are deleted while the archive is still being compressed. The remover ends after
  // the packer and before the folder's own removal.
  std::optional<BackgroundFileRemover> remover;
  if (!siteFilesFolder) remover.emplace();
  const AutoUString<UTF8> archiveName = SiteArchiveName(gatherUrl.Range_());
  SiteArchivePacker packer(FileLocation::Join(workFolder, archiveName.Range_()), list.Version(), gatherUrl.Range_(),
                           siteFolder, tempFolder, remover ? &*remover : nullptr);
  // What is here now is final, and so is the full site once extracted: both are packed and
  // compressed while the rest is extracted and fetched.
  std::unordered_set<std::string> late;
  const bool early = GatherNonClientTopNames(list, siteFolder, late);
  if (early) packer.StartEarly(std::move(late));
  GatherExtractFullSite(fullSite, siteFolder, GatherContentLimits(limits), kGatherFilesDurable);
  if (early) packer.AddEarly();

  HTTPHeaderMap keepAlive;
  keepAlive.Insert(LiteralRange("Connection"), LiteralRange("Keep-Alive"));
  GatherNonClientFiles(requester, options, list, siteFolder, keepAlive, debug, progress);
  GatherDifferences(requester, options, list.Version(), record, siteFolder, tempFolder, keepAlive, debug,
                    GatherContentLimits(limits), progress);

  ToolDebugLog({LiteralRange("Creating intermediate archive for site...")});
  WriteLogLine(LiteralRange("Creating intermediate archive for site..."));
  packer.Finish();
  ToolDebugLog({LiteralRange("Intermediate archive created.")});
  WriteLogLine(LiteralRange("Intermediate archive for site created."));
  versionResult = list.Version();
}
