#include "platform/ErrnoMap.h"

#include <cerrno>

#include "platform/WindowsError.h"

std::uint32_t WindowsCodeFromErrno(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: return 2;  // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;  // ERROR_PATH_NOT_FOUND
    case EMFILE:
    case ENFILE: return 4;  // ERROR_TOO_MANY_OPEN_FILES
    case EACCES:
    case EPERM:
    case EISDIR: return 5;  // ERROR_ACCESS_DENIED (also a folder opened as a file, as on Windows)
    case EBADF: return 6;  // ERROR_INVALID_HANDLE
    case ENOMEM: return 8;  // ERROR_NOT_ENOUGH_MEMORY
    case EXDEV: return 17;  // ERROR_NOT_SAME_DEVICE
    case EROFS: return 19;  // ERROR_WRITE_PROTECT
    case EIO: return 30;  // ERROR_READ_FAULT; the file layer gives 29 (ERROR_WRITE_FAULT) for writes
    case EBUSY:
    case ETXTBSY: return 32;  // ERROR_SHARING_VIOLATION
    case EEXIST: return 80;  // ERROR_FILE_EXISTS
    case EINVAL: return 87;  // ERROR_INVALID_PARAMETER
    case ENOSPC:
    case EDQUOT: return 112;  // ERROR_DISK_FULL
    case ENOTEMPTY: return 145;  // ERROR_DIR_NOT_EMPTY
    case ENAMETOOLONG: return 206;  // ERROR_FILENAME_EXCED_RANGE
    case ELOOP: return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    case EFBIG: return 223;  // ERROR_FILE_TOO_LARGE
    case ECANCELED: return 1223;  // ERROR_CANCELLED
    case ETIMEDOUT: return 1460;  // ERROR_TIMEOUT
    default: break;
  }
  return err > 0 ? kUnmappedErrnoBase | static_cast<std::uint32_t>(err) : kUnmappedErrnoBase;
}

void SetLastWindowsErrorFromErrno(int err) { SetLastWindowsError(WindowsCodeFromErrno(err)); }
