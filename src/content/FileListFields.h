#pragma once

// The common shapes of directory-list entry fields, read without the general parsers: a date in
// the one form lists are written with, a URL of plain characters, a plain number. Each reader
// answers false for anything else, and the caller then takes the general parser, so the result is
// always the general parser's.

#include <cstdint>
#include <string>

#include "foundation/Version.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// "Tue, 05 Mar 2024 14:03:22 +0000": microseconds since 1970 UTC. False for any other form, an
// impossible date or time, or a weekday that does not match the date.
bool ReadListDateFast(TextRange text, std::int64_t& microseconds);

// A URL that decoding and re-encoding leave as it is: "scheme://host/path" with a lower-case
// scheme, a host of letters, digits, "." and "-", no port, no user, query or fragment, and a path
// of unreserved characters in non-empty segments other than "." and "..".
bool IsPlainListUrl(TextRange url);

// A name that URL decoding leaves as it is: printable ASCII without "%" and "+".
bool IsPlainListName(TextRange name);

// Decimal digits only (at most 19, so the value fits): the value.
bool ReadListNumberFast(TextRange text, std::uint64_t& value);

// Numbers of at most nine digits separated by single commas ("5", "1,0,3"), nothing else, at most
// as many as a ManyVersion holds: the version, every other component zero.
bool ReadListVersionsFast(TextRange text, ManyVersion& versions);
// The same into the packed form, without the 128-word vector: untouched when false.
bool ReadListVersionsFast(TextRange text, PackedManyVersion& versions);

// An even number of hexadecimal digits and nothing else: the bytes they stand for.
bool ReadListHexFast(TextRange text, std::string& bytes);
