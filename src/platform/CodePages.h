#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "text/TextRange.h"

// The code-page conversions of the operating system, as the text layer calls them. The ANSI code
// page is the codeset of the process locale; UTF-8 is converted by the system's own code, every
// other code page through ICU.
namespace WindowsPlatform {

constexpr std::uint32_t CP_ACP = 0;
constexpr std::uint32_t CP_UTF8 = 65001;
constexpr std::uint32_t MB_ERR_INVALID_CHARS = 0x8;
constexpr std::uint32_t WC_ERR_INVALID_CHARS = 0x80;

// count: units written, or needed when no output was given. error: 0, or the Windows code
// (1113 invalid input under the strict flag, 122 output too small, 87 unknown code page).
struct CodePageCall {
  std::size_t count = 0;
  std::uint32_t error = 0;
};

// With out null (or room 0) only the size is computed.
CodePageCall MultiByteToWideChar(std::uint32_t codePage, std::uint32_t flags, TextRange in, char16_t* out,
                                 std::size_t room);
CodePageCall WideCharToMultiByte(std::uint32_t codePage, std::uint32_t flags, TextRange16 in, char* out,
                                 std::size_t room);

// The codeset of the process locale (nl_langinfo(CODESET)), as set by setlocale.
std::string ProcessLocaleCodeset();

}  // namespace WindowsPlatform

// The Windows code page of the process locale's codeset (65001 for UTF-8).
std::uint32_t GetACP();

// GetLocaleInfoW for the one item the tool asks: the default ANSI code page of a Windows locale
// ID, as decimal text ("1252"; "0" for a locale that has only Unicode). Linux keeps no such table:
// ICU names the locale of the ID and its script, and the code page follows from them as Windows
// assigns it. Gives the units written including the NUL, or with no output (room 0) the units
// needed; 0 for an unknown ID or another item, or when the output is too small.
constexpr std::uint32_t LOCALE_IDEFAULTANSICODEPAGE = 0x1004;
int GetLocaleInfoW(std::uint32_t lcid, std::uint32_t type, char16_t* out, int room);
