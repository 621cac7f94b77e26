/*
 * Fast readers for the usual shapes of directory-list entry fields: a fixed-layout date, plain
 * URLs and names, decimal numbers, comma-separated version words and hex digests. Each reader
 * either takes its one shape whole or answers false, and the caller then falls back to a general
 * parser. A compile-time table gives every byte a class bit mask and a hex-digit value, so the URL
 * and hex readers cost one lookup per character.
 */
#include "content/FileListFields.h"

#include <algorithm>

#include "foundation/DateTime.h"

namespace {

constexpr char kListMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
constexpr char kListWeekdays[] = "SunMonTueWedThuFriSat";

// Reads exactly count decimal digits; any other byte gives false. value is overwritten even on
// false, so callers use it only after true.
bool ListDigits(const char* at, int count, int& value) {
  value = 0;
  for (int i = 0; i < count; ++i) {
    if (at[i] < '0' || at[i] > '9') return false;
    value = value * 10 + (at[i] - '0');
  }
  return true;
}

// Character classes of the direct readers, one table lookup per byte.
enum ListCharClass : std::uint8_t {
  kListScheme = 1,      // after the first letter: a-z 0-9 + . -
  kListHost = 2,        // a-z A-Z 0-9 . -
  kListUnreserved = 4,  // a-z A-Z 0-9 - . _ ~
};

struct ListCharTables {
  std::uint8_t classes[256] = {};
  signed char hex[256] = {};
};

constexpr ListCharTables MakeListCharTables() {
  ListCharTables t;
  for (int c = 0; c < 256; ++c) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z', digit = c >= '0' && c <= '9';
    std::uint8_t k = 0;
    if (lower || digit || c == '+' || c == '.' || c == '-') k |= kListScheme;
    if (lower || upper || digit || c == '.' || c == '-') k |= kListHost;
    if (lower || upper || digit || c == '-' || c == '.' || c == '_' || c == '~') k |= kListUnreserved;
    t.classes[c] = k;
    // Bytes that are not hex digits get -1, so one sign test in ReadListHexFast catches a bad
    // digit on either side of a pair.
    t.hex[c] = static_cast<signed char>(digit ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                                                       : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                                                : -1);
  }
  return t;
}

constexpr ListCharTables kListChars = MakeListCharTables();

bool ListCharIs(char c, ListCharClass k) { return (kListChars.classes[static_cast<unsigned char>(c)] & k) != 0; }

}  // namespace

bool ReadListDateFast(TextRange text, std::int64_t& microseconds) {
  // Www, DD Mon YYYY HH:MM:SS +ZZZZ
  constexpr std::size_t kLength = 31;
  // The layout is fixed: day at 5-6, month at 8-10, year at 12-15, time at 17-24, zone sign at 26
  // and zone digits at 27-30, 31 bytes in all.
  if (text.size() != kLength) return false;
  const char* t = text.begin();
  if (t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' || t[22] != ':' ||
      t[25] != ' ' || (t[26] != '+' && t[26] != '-'))
    return false;
  // All seven names are tried; weekday stays -1 when none matches, and month stays 0 the same way.
  int weekday = -1;
  for (int i = 0; i < 7; ++i)
    if (t[0] == kListWeekdays[3 * i] && t[1] == kListWeekdays[3 * i + 1] && t[2] == kListWeekdays[3 * i + 2]) weekday = i;
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (t[8] == kListMonths[3 * i] && t[9] == kListMonths[3 * i + 1] && t[10] == kListMonths[3 * i + 2]) month = i + 1;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zoneHours = 0, zoneMinutes = 0;
  if (weekday < 0 || month == 0 || !ListDigits(t + 5, 2, day) || !ListDigits(t + 12, 4, year) ||
      !ListDigits(t + 17, 2, hour) || !ListDigits(t + 20, 2, minute) || !ListDigits(t + 23, 2, second) ||
      !ListDigits(t + 27, 2, zoneHours) || !ListDigits(t + 29, 2, zoneMinutes))
    return false;
  // Only the zone is range-checked here; day, month and time ranges are left to IsValid. Example:
  // "+0530" gives 5*3600 + 30*60 = 19800 seconds.
  if (zoneHours > 23 || zoneMinutes > 59) return false;
  const DateTime value(Date(static_cast<std::uint32_t>(year), month, static_cast<std::uint8_t>(day)),
                       TimeOfDay(static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                                 static_cast<std::uint8_t>(second)),
                       TimeZoneOffset::FromSeconds((t[26] == '-' ? -1 : 1) * (zoneHours * 3600 + zoneMinutes * 60)));
  // A weekday that disagrees with the date makes this reader decline, so the general parser
  // decides that case.
  if (!value.IsValid() || value.date.DayOfWeek() != weekday) return false;
  microseconds = DateTimeToMicroseconds(value);
  return true;
}

bool IsPlainListUrl(TextRange url) {
  const char* at = url.begin();
  const char* end = url.end();
  // scheme
  if (at == end || *at < 'a' || *at > 'z') return false;
  while (at < end && ListCharIs(*at, kListScheme)) ++at;
  // The scheme must be followed by "://"; a ':' is not a scheme character, so the scan always
  // stops there.
  if (end - at < 3 || at[0] != ':' || at[1] != '/' || at[2] != '/') return false;
  at += 3;
  // host
  const char* host = at;
  while (at < end && *at != '/') {
    if (!ListCharIs(*at, kListHost)) return false;
    ++at;
  }
  if (at == host || at == end) return false;
  // path: "/" then non-empty segments of unreserved characters, none "." or ".."
  while (at < end) {
    // The loop is entered only at a '/', where the host scan or the last segment scan stopped.
    ++at;  // the "/"
    const char* segment = at;
    while (at < end && *at != '/') {
      if (!ListCharIs(*at, kListUnreserved)) return false;
      ++at;
    }
    const std::size_t length = static_cast<std::size_t>(at - segment);
    if (length == 0) return false;
    if (segment[0] == '.' && (length == 1 || (length == 2 && segment[1] == '.'))) return false;
  }
  return true;
}

bool IsPlainListName(TextRange name) {
  for (const char c : name) {
    // On a signed char, bytes from 0x80 up are negative and fail the first test; on an unsigned
    // char they fail the second.
    if (c < 0x20 || c > 0x7E || c == '%' || c == '+') return false;
  }
  return true;
}

bool ReadListNumberFast(TextRange text, std::uint64_t& value) {
  // Nineteen digits are at most 9,999,999,999,999,999,999, below 2^64, so v cannot overflow.
  // Leading zeros are accepted.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  value = v;
  return true;
}

namespace {

// The words of a plain version text; false for anything else.
bool ReadListVersionWords(TextRange text, std::uint32_t (&words)[ManyVersion::kComponents], std::size_t& count) {
  count = 0;
  const char* p = text.begin();
  const char* const end = text.end();
  if (p == end) return false;
  for (;;) {
    // More numbers than a ManyVersion has components gives false rather than dropping the rest.
    if (count == ManyVersion::kComponents) return false;
    std::uint32_t value = 0;
    int digits = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      // Nine digits are at most 999,999,999, which fits 32 bits.
      if (++digits > 9) return false;
      value = value * 10 + static_cast<std::uint32_t>(*p - '0');
    }
    if (digits == 0) return false;
    words[count++] = value;
    if (p == end) return true;
    // The separator must be a single comma followed by a number: "1,,2" and "1," fail on digits ==
    // 0, while "1,0,3" gives 1, 0, 3 with count 3.
    if (*p++ != ',') return false;
  }
}

}  // namespace

bool ReadListVersionsFast(TextRange text, ManyVersion& versions) {
  std::uint32_t words[ManyVersion::kComponents];
  std::size_t count = 0;
  if (!ReadListVersionWords(text, words, count)) return false;
  // Zeroing first leaves every component past count at zero.
  versions = ManyVersion();
  std::copy(words, words + count, versions.component);
  return true;
}

bool ReadListVersionsFast(TextRange text, PackedManyVersion& versions) {
  std::uint32_t words[ManyVersion::kComponents];
  std::size_t count = 0;
  if (!ReadListVersionWords(text, words, count)) return false;
  versions.Assign(words, count);
  return true;
}

bool ReadListHexFast(TextRange text, std::string& bytes) {
  // bytes is resized before the digits are checked, so on false it holds a partly filled result
  // that callers must not use.
  if (text.size() % 2 != 0) return false;
  bytes.resize(text.size() / 2);
  const auto* digits = reinterpret_cast<const unsigned char*>(text.begin());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = kListChars.hex[digits[2 * i]];
    const int low = kListChars.hex[digits[2 * i + 1]];
    if ((high | low) < 0) return false;
    bytes[i] = static_cast<char>(high * 16 + low);
  }
  return true;
}
