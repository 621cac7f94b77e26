#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/FileLocation.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

struct stat;

// Attribute bits of a location, as the file calls report them.
constexpr std::uint32_t kFileAttributeReadOnly = 0x1;
constexpr std::uint32_t kFileAttributeDirectory = 0x10;
constexpr std::uint32_t kFileAttributeArchive = 0x20;
constexpr std::uint32_t kFileAttributeNormal = 0x80;
constexpr std::uint32_t kFileAttributeReparsePoint = 0x400;
// The attributes of a location that cannot be read.
constexpr std::uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;

// Attributes of a location; a symbolic link is a reparse point (and a folder when it points at
// one). All ones when the location is empty or cannot be read.
std::uint32_t GetFileAttributesOf(const FileLocation& location);
bool IsDirectory(const FileLocation& location);
// Whether users other than the file's owner may read it (group or others have read permission; a
// symbolic link is judged by its target). A file that cannot be reached raises its typed file error.
bool IsReadableByOthers(const FileLocation& location);
bool IsNotDirectory(const FileLocation& location);
// Whether the location holds a symbolic link or a special file (a pipe, socket or device): an entry
// that is neither a regular file nor a folder. False when nothing is there or it cannot be asked.
bool IsLinkOrSpecialFile(const FileLocation& location);

// What the entry of that name is when it is there but no regular file: "a symbolic link" (whatever
// it points at), "a folder", or "a pipe, socket or device"; null for a regular file or when nothing
// is there. Asked of the entry itself.
const char* NonRegularEntryKind(const FileLocation& location);

// How a new folder is protected; none gives the default (0777 less the process umask).
struct FolderSecurity {
  unsigned mode = 0777;
};

void CreateDirectoryAt(const FileLocation& location, const FolderSecurity* security = nullptr);
void CreateDirectoryTree(const FileLocation& location);
// Removes a folder with everything in it. Symbolic links inside are removed as entries and never
// followed.
void DeleteDirectoryTree(const FileLocation& location);
void DeleteDirectoryTreeIfExists(const FileLocation& location);

void DeleteFileAt(const FileLocation& location);
void DeleteFileIfExists(const FileLocation& location);
// A move checks that the target holds what the source named when the move began: a name another
// user or program changed on the way raises FileSwappedError (and is never retried). A file keeps
// its mode: a rename moves the file itself, a copy to another volume is given the source's mode
// through its own descriptor.
void MoveFileLocation(const FileLocation& source, const FileLocation& target);
void MoveFileNoReplace(const FileLocation& source, const FileLocation& target);
// The same; a move to another volume writes its copy beside the target under a name of
// `temporaryPrefix`, six random letters or digits and ".tmp" (removed when the copy fails), so the
// caller can tell its own leftovers after a crash from anything else in the folder.
void MoveFileNoReplace(const FileLocation& source, const FileLocation& target, TextRange temporaryPrefix);
// Whether a name is one the system's temporary names take: `prefix`, six letters or digits, `suffix`
// (the copies above, and folders made the same way).
bool IsTemporaryName(TextRange name, TextRange prefix, TextRange suffix);
// Copies into a temporary file beside the target that then replaces it, so a failed copy never
// loses an existing target.
void CopyFileLocation(const FileLocation& source, const FileLocation& target);
// Gives the target the bytes of the source: as a second name of the same file where the file system
// allows one (nothing is copied), else as a copy. An existing target is replaced in one step by the
// complete new one, so a failure leaves it as it was.
void LinkOrCopyFile(const FileLocation& source, const FileLocation& target);
// The same under a name that must be free: the target is made, never replaced (a name that is taken,
// also by another process at the same moment, raises FileFoundError), and a copy gets the name only
// when it is complete.
void LinkOrCopyFileNoReplace(const FileLocation& source, const FileLocation& target);
// Gives the target, a name that must be free, a second name of the source file: false when the file
// system makes no link here (nothing changed then); a name that is taken raises FileFoundError.
bool LinkFileNoReplace(const FileLocation& source, const FileLocation& target);
// Why OpenRegularForReading gave no descriptor.
enum class RegularOpenFault {
  None,
  Link,        // the name is a symbolic link, which is not followed
  NotRegular,  // a folder, pipe, socket or device (opened without blocking, then closed)
  Failed,      // the system refused the open or its look at the file; errno says why
};

// The one open of a name for reading in the file layer: the entry is opened only when it is a
// regular file, without blocking on a pipe or device, and through a symbolic link only when
// `followLink` is set (for names the operator gives). Gives the descriptor (close-on-exec) and, when
// `status` is given, the file's status; -1 and the fault otherwise.
int OpenRegularForReading(const std::string& path, bool followLink, RegularOpenFault& fault,
                          struct stat* status = nullptr);

// Whether two regular files hold the same bytes; false when either cannot be read or either name is
// anything but a regular file itself (a symbolic link is not followed, a pipe never blocks).
bool FilesHoldSameBytes(const FileLocation& first, const FileLocation& second);

// The reporter of the retrying move and delete; this class reports nothing.
class FileRetryLog {
 public:
  virtual ~FileRetryLog() = default;
  virtual void RetrySucceeded(TextRange label, const FileLocation& first, const FileLocation* second,
                              int attempt);
  virtual void RetryFailed(TextRange label, const FileLocation& first, const FileLocation* second,
                           int attempt);
};

// Move and delete that another process may block for a while: up to 9 attempts, waiting 40 ms
// after the first failure and twice as long after each further one.
void ForceMoveFile(const FileLocation& source, const FileLocation& target, FileRetryLog& log);
void ForceNonexistence(const FileLocation& location, FileRetryLog& log);

// Moves a file this process wrote and still holds open as `descriptor` from its temporary name
// `source` to `target`, replacing what the target names, and never takes another entry for it: the
// source is checked to hold the open file before the move and the target to hold it (or, across
// volumes, the copy, written from the open file and held the same way) after it. A name another
// user or program changed on the way raises FileSwappedError. Across volumes the source name goes
// once the copy is in place, only while it still holds the file.
void MoveOpenFile(int descriptor, const FileLocation& source, const FileLocation& target);
// The same, retried as ForceMoveFile retries; a name taken over is not retried.
void ForceMoveOpenFile(int descriptor, const FileLocation& source, const FileLocation& target, FileRetryLog& log);
// Removes the name of a file this process holds open as `descriptor`, only while the name still
// holds that file: a name another user or program took over is left to them. Never raises.
void RemoveNameOfOpenFile(int descriptor, const FileLocation& location) noexcept;

// Suspends the calling thread.
void Sleep(std::uint32_t milliseconds);

// Free bytes available to the caller on the volume that holds the location (asked of its nearest
// existing ancestor, so a location still to be made works); 0 for the empty location; all ones
// when the query fails.
std::uint64_t GetFreeDiskSpace(const FileLocation& location);
// The size in bytes of the whole volume that holds the location (asked as above); all ones when it
// cannot be told (the query fails, or the volume reports no size, as some virtual ones do).
std::uint64_t GetDiskCapacity(const FileLocation& location);
// Whether two existing locations lie on one volume, so a move between them is a rename; false when
// either cannot be asked.
bool OnSameVolume(const FileLocation& first, const FileLocation& second);
// Whether two locations are names of one file (as a link makes); false when either cannot be asked.
bool IsSameFile(const FileLocation& first, const FileLocation& second);
// Writes everything written on the file system that holds the folder to disk, in one call, in place
// of a flush of every file (syncfs). A failure raises as a failed flush of the folder would.
void FlushFileSystemOf(const FileLocation& folder);
// Writes the folder's own entries (the names of what was created in it or moved into it) to disk.
// A failure raises as a failed flush of the folder.
void FlushFolder(const FileLocation& folder);

FileLocation GetTemporaryFolder();
// A new empty file (mode 0600) in the folder: the first three bytes of the prefix, six random
// characters and ".tmp".
FileLocation MakeTempFileName(const FileLocation& folder, TextRange prefix);
FileLocation MakeTempFileInTempFolder(TextRange prefix);
FileLocation MakeTempFileNear(const FileLocation& location, TextRange prefix);
// The same, leaving the new file open: `descriptor` receives it (close-on-exec). For the file layer,
// which takes it over at once, so a file just made is never opened a second time.
FileLocation MakeOpenTempFileNear(const FileLocation& location, TextRange prefix, int& descriptor);
// A new empty folder (mode 0700) in the folder, named like a temporary file.
FileLocation MakeTempFolder(const FileLocation& folder, TextRange prefix);

// A temporary file shared by its copies; the last holder deletes it. Holders of one file stay on
// one thread.
class SharedTemporaryFile {
 public:
  SharedTemporaryFile();
  explicit SharedTemporaryFile(const FileLocation& folder);
  SharedTemporaryFile(const SharedTemporaryFile& other);
  SharedTemporaryFile& operator=(const SharedTemporaryFile& other);
  ~SharedTemporaryFile();

  const FileLocation& Location() const { return location_; }

 private:
  void Release() noexcept;
  void ShareFrom(const SharedTemporaryFile& other);
  // Made on the first copy, by the holder copied from, so every holder counts 1.
  mutable int* count_ = nullptr;
  FileLocation location_;
};

// Whether the location lies in the folder or is the folder. Both are compared lexically
// normalised ("." and ".." resolved, "\" and "/" alike), component by component and exactly, so
// "cache/../etc" is not inside "cache".
bool IsLocationUnder(const FileLocation& folder, const FileLocation& location);

// One directory entry: what a look-up or a folder listing found.
struct FileFindData {
  std::uint32_t attributes = 0;
  std::uint64_t size = 0;
  std::uint64_t lastWriteTime = 0;  // 100-nanosecond ticks since 1601-01-01 00:00:00 UTC
  AutoUString<UTF8> name;
};

// Sets the last-write time (microseconds since 1970 UTC, in the volume's resolution) of the file
// open as `descriptor` at `location`; gives the time as stored. Raises FileItemError.
std::uint64_t SetWriteTimeThrough(int descriptor, const FileLocation& location, std::int64_t microseconds);

class FileItem {
 public:
  FileItem() = default;
  explicit FileItem(const FileLocation& location);

  bool Refresh(const FileLocation& location);
  void CheckValid() const;
  bool Found() const { return found_; }
  const FileFindData& FindData() const { return data_; }
  const FileLocation& Location() const { return location_; }
  std::int64_t WriteTime() const;
  void SetWriteTime(std::int64_t microseconds);

 private:
  friend class FileLoop;
  bool found_ = false;
  FileFindData data_;
  FileLocation location_;
};

// Lists a folder's entries whose names match a wildcard pattern ("*" any run, "?" one byte, ASCII
// case ignored; "*" and "*.*" match every name). A missing folder or a file gives no entries.
class FileLoop {
 public:
  FileLoop(const FileLocation& folder, TextRange pattern);
  FileLoop(const FileLoop&) = delete;
  FileLoop& operator=(const FileLoop&) = delete;
  ~FileLoop();

  bool HasItem() const { return !done_; }
  FileItem Current() const;
  void Next();
  void Close();

 private:
  void SkipToMatch();
  bool started_ = false;
  bool done_ = true;
  FileLocation folder_;
  AutoUString<UTF8> pattern_;
  void* search_ = nullptr;
  FileItem current_;
};

// Whether a name matches a wildcard pattern as folder listings match it.
bool MatchesFilePattern(TextRange name, TextRange pattern);

// Linux has no file-system redirection for 32-bit processes; the guard keeps its place and does
// nothing.
class Wow64RedirectionGuard {
 public:
  explicit Wow64RedirectionGuard(bool active) : active_(active) {}
  ~Wow64RedirectionGuard() = default;

 private:
  [[maybe_unused]] bool active_;
};
