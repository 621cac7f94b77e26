#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "text/TextRange.h"

// A file-backed registry with the semantics the settings code expects of the Windows registry:
// keys with sub-keys and typed values, names compared without regard to ASCII case, enumeration by
// index, result codes of the Windows registry calls. HKEY_LOCAL_MACHINE lives in the file named by
// OSTREL_REGISTRY (default /etc/ostrel/registry.reg), HKEY_CURRENT_USER in OSTREL_USER_REGISTRY
// (default ~/.config/ostrel/registry.reg). The files are in the text form of registry exports. A
// missing file is an empty hive; a file that cannot be read (no access, a read error, not a regular
// file, over 64 MiB) makes every call fail, and nothing is written over it. Lines the reader does not
// understand are kept by rewrites. Every change rewrites the file through a temporary file renamed into
// place under an exclusive lock, so a crash never leaves half a file. Names here are UTF-8.

namespace Registry {

enum ValueType : std::uint32_t {
  kNone = 0,
  kString = 1,          // REG_SZ: UTF-16LE with its terminating NUL
  kExpandString = 2,    // REG_EXPAND_SZ
  kBinary = 3,          // REG_BINARY
  kDword = 4,           // REG_DWORD, 4 bytes little-endian
  kMultiString = 7,     // REG_MULTI_SZ
  kQword = 11,          // REG_QWORD
};

// Result codes, as the Windows registry calls give them.
enum Result : long {
  kSuccess = 0,
  kNotFound = 2,
  kAccessDenied = 5,
  kLockFailed = 167,  // the hive file's lock cannot be taken on its file system
  kInvalidParameter = 87,
  kMoreData = 234,
  kNoMoreItems = 259,
};

struct KeyObject;
using Key = KeyObject*;

// The two predefined roots; never closed.
Key LocalMachine();
Key CurrentUser();

long OpenKey(Key parent, TextRange subKey, Key* out);
long CreateKey(Key parent, TextRange subKey, Key* out, bool* created = nullptr);
long CloseKey(Key key);

// With data null only the type and size are given. A buffer too small gives kMoreData and the size.
long QueryValue(Key key, TextRange name, std::uint32_t* type, void* data, std::uint32_t* size);
long SetValue(Key key, TextRange name, std::uint32_t type, const void* data, std::uint32_t size);
long DeleteValue(Key key, TextRange name);
// Fails with kAccessDenied while the key still has sub-keys, as the Windows call does.
long DeleteKey(Key parent, TextRange subKey);

// Sub-keys enumerate in name order, values in the order they were first set.
long EnumSubkey(Key key, std::uint32_t index, std::string* name);
long EnumValue(Key key, std::uint32_t index, std::string* name, std::uint32_t* type,
               std::vector<unsigned char>* data);

struct KeyInfo {
  std::uint32_t subkeys = 0;
  std::uint32_t maxSubkeyNameLength = 0;
  std::uint32_t values = 0;
  std::uint32_t maxValueNameLength = 0;
  std::uint32_t maxValueSize = 0;
};
long QueryInfo(Key key, KeyInfo* info);

// Makes sure the key's hive is durably on disk.
long FlushKey(Key key);

// The settings file that holds the key's hive, as the environment names it now.
std::string HiveFile(Key key);

// A value asked for whose line the store cannot read (a DWORD of nine digits, a text without its
// closing quote) counts as missing, so its reader takes the default; the first time it is asked for,
// a warning line names the value, its key and the file. The line goes to standard error unless a
// sink is set; SetWarningSink gives the sink it replaces (null sets the standard one again).
using WarningSink = void (*)(TextRange line);
WarningSink SetWarningSink(WarningSink sink);

// A value asked for as a number (REG_DWORD) that holds another type ("name"="16777215") counts as
// missing too, with a warning of the same kind, once per value.
void WarnValueNotNumber(Key key, TextRange name);

// Why the settings file of the key's hive cannot serve: it cannot be opened or read ("cannot be
// read (Permission denied)"), it is not a regular file, it is larger than any hive read, or its first
// line is not the export header.
// Empty when it serves, and when it is missing (an empty hive).
std::string HiveFileProblem(Key key);

// The text a hive file is rewritten as after reading `text` (root key name such as
// "HKEY_LOCAL_MACHINE"): keys and values in their written form, lines that could not be read kept.
std::string ReformatHiveText(TextRange text, TextRange rootName);

// Forgets the cached hives, so the next call reads the files named by the environment again.
void ResetForTests();

}  // namespace Registry
