/*
 * Holds the built-in table of native action-script commands and looks lines up in it.
 * FindNativeCommand scans the rows in order and returns the first row in use whose text is a
 * case-insensitive prefix of the line, so a longer command must sit above any shorter command that
 * begins it. NativeCommandNumber instead needs the whole text to match. The table is a constant
 * array whose address and row count are handed out directly, so callers can walk it themselves.
 */
#include "content/ActionCommands.h"

#include <iterator>

namespace {

// Order matters: lookups take the first row that begins the line.
constexpr NativeActionCommand kNativeActionCommands[] = {
    {LiteralRange("delete"), 1, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("copy"), 2, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("move"), 3, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("folder create"), 76, 1, 0, 0, {{7, 2, 1, 410}, 4}},
    {LiteralRange("folder delete"), 77, 1, 0, 0, {{7, 2, 1, 410}, 4}},
    {LiteralRange("regset64"), 63, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("regdelete64"), 64, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("regkeydelete64"), 93, 1, 0, 0, {{9, 5, 12, 0}, 4}},
    {LiteralRange("regkeydelete"), 92, 1, 0, 0, {{9, 5, 12, 0}, 4}},
    {LiteralRange("script64"), 65, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("regset"), 4, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("regdelete"), 5, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("tovrel delete"), 6, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("pause while"), 8, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("enable gathering"), 7, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("tovrel close"), 9, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("tovrel restore"), 10, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("browse to"), 11, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("dos"), 12, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("runhidden"), 60, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("waithidden"), 61, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("rundetached"), 43, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("waitdetached"), 44, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("run"), 13, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("wait"), 14, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("override"), 78, 1, 0, 0, {{8, 2, 531, 0}, 4}},
    {LiteralRange("script"), 15, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("open"), 16, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("download now as"), 50, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("download as"), 49, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("download"), 17, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("appendfile"), 18, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("unsubscribe"), 19, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("//"), 26, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("site force evaluation"), 20, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("site gather schedule publisher"), 21, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("site gather schedule manual"), 22, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("site gather schedule disable"), 23, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("site gather schedule seconds"), 24, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("continue if"), 25, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("set clock"), 27, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("restart"), 28, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("shutdown"), 29, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("action lock until"), 32, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("action lock indefinite"), 30, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("action log command"), 79, 1, 1, 1, {{8, 2, 474, 0}, 4}},
    {LiteralRange("action log all"), 80, 1, 1, 1, {{8, 2, 474, 0}, 4}},
    {LiteralRange("action unlock"), 31, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("action requires restart"), 33, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("action may require restart"), 34, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("action requires login"), 35, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("action parameter query"), 36, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("setting delete"), 38, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("setting"), 37, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("administrator add"), 39, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("administrator delete"), 40, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("administrative rights enable"), 41, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("administrative rights disable"), 42, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("subscribe"), 96, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("relay select"), 45, 1, 1, 1, {{0, 0, 0, 0}, 4}},
    {LiteralRange("archive now"), 46, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("extract"), 47, 1, 0, 0, {{0, 0, 0, 0}, 4}},
    {LiteralRange("utility"), 48, 1, 1, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("if"), 51, 1, 1, 1, {{6, 0, 0, 0}, 4}},
    {LiteralRange("elseif"), 52, 1, 1, 1, {{6, 0, 0, 0}, 4}},
    {LiteralRange("else"), 53, 1, 1, 1, {{6, 0, 0, 0}, 4}},
    {LiteralRange("endif"), 54, 1, 1, 1, {{6, 0, 0, 0}, 4}},
    {LiteralRange("parameter"), 55, 1, 1, 1, {{6, 0, 0, 0}, 4}},
    {LiteralRange("createfile until"), 56, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("prefetch"), 57, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("custom site subscribe"), 58, 1, 1, 1, {{6, 0, 0, 0}, 4}},
    {LiteralRange("custom site unsubscribe"), 59, 1, 1, 1, {{6, 0, 0, 0}, 4}},
    {LiteralRange("action uses wow64 redirection"), 62, 1, 1, 1, {{6, 0, 0, 0}, 4}},
    {LiteralRange("action launch preference low-priority"), 66, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("action launch preference normal-priority"), 67, 1, 0, 0, {{6, 0, 0, 0}, 4}},
    {LiteralRange("action uses file encoding"), 83, 1, 1, 1, {{9, 5, 5, 0}, 4}},
    {LiteralRange("notify client"), 68, 1, 1, 1, {{6, 0, 14, 0}, 4}},
    {LiteralRange("client certificate refresh"), 95, 1, 1, 1, {{10, 0, 7, 0}, 4}},
    {LiteralRange("client restart"), 82, 1, 1, 0, {{8, 2, 30000, 0}, 4}},
    {LiteralRange("begin prefetch block"), 69, 1, 1, 0, {{7, 2, 1, 72}, 4}},
    {LiteralRange("add nohash prefetch item"), 70, 1, 0, 0, {{7, 2, 1, 72}, 4}},
    {LiteralRange("add prefetch item"), 71, 1, 0, 0, {{7, 2, 1, 72}, 4}},
    {LiteralRange("collect prefetch items"), 73, 1, 0, 0, {{7, 2, 1, 72}, 4}},
    {LiteralRange("execute prefetch plug-in"), 74, 1, 0, 0, {{7, 2, 1, 72}, 4}},
    {LiteralRange("end prefetch block"), 72, 1, 1, 0, {{7, 2, 1, 72}, 4}},
    {LiteralRange("exit"), 75, 1, 1, 1, {{8, 0, 0, 0}, 4}},
    {LiteralRange("quarantine"), 84, 1, 1, 0, {{9, 5, 5, 0}, 4}},
    {LiteralRange("reset a2a agent"), 86, 1, 1, 0, {{9, 5, 5, 0}, 4}},
    {LiteralRange("agent interface"), 85, 1, 1, 0, {{9, 5, 5, 0}, 4}},
    {LiteralRange("binary name delete"), 87, 1, 0, 0, {{9, 5, 5, 0}, 4}},
    {LiteralRange("binary name copy"), 88, 1, 0, 0, {{9, 5, 5, 0}, 4}},
    {LiteralRange("binary name move"), 89, 1, 0, 0, {{9, 5, 5, 0}, 4}},
    {LiteralRange("binary name folder create"), 90, 1, 0, 0, {{9, 5, 5, 0}, 4}},
    {LiteralRange("binary name folder delete"), 91, 1, 0, 0, {{9, 5, 5, 0}, 4}},
    {LiteralRange("plugin store"), 94, 1, 1, 1, {{10, 0, 0, 0}, 4}},
};

// True when the line's first command.size() characters equal the command, ignoring ASCII case. A
// line shorter than the command fails before any comparison, so Sub never reads past the line.
// Nothing is required after the match, so "runx" begins with "run".
bool NativeCommandBegins(TextRange line, TextRange command) {
  return line.size() >= command.size() && EqualsIgnoreCaseAscii(line.Sub(0, command.size()), command);
}

}  // namespace

// Returns the array itself, whose rows live for the whole program, so the pointer may be kept;
// NativeActionCommandCount gives its bound.
const NativeActionCommand* NativeActionCommands() { return kNativeActionCommands; }

// std::size on the array yields its row count at compile time, so adding a row needs no other
// change here.
std::size_t NativeActionCommandCount() { return std::size(kNativeActionCommands); }

// Because matching is by prefix and the first hit wins, table order decides the result. Example:
// for "runhidden setup.exe" the scan reaches the "runhidden" row (number 60) before "run" (number
// 13), so 60 is returned; in the same way "regset64" precedes "regset", "download now as" precedes
// "download", and "elseif" precedes "else". A new command that begins with an existing one must be
// placed above it.
const NativeActionCommand* FindNativeCommand(TextRange line) {
  for (const NativeActionCommand& row : kNativeActionCommands) {
    // Every row in the table has inUse set, so this test passes over none of them; a row with
    // inUse zero would be skipped.
    if (row.inUse && NativeCommandBegins(line, row.text)) return &row;
  }
  // Null when no row prefixes the line, including an empty line and one that starts with white
  // space, since nothing here trims the line.
  return nullptr;
}

// Unlike FindNativeCommand, this needs equal lengths and does not look at inUse. The parser uses
// it to check the command named after "override": "WAIT" gives 14, "waithidden" gives 61, and
// "wai" gives no value.
std::optional<std::uint32_t> NativeCommandNumber(TextRange text) {
  for (const NativeActionCommand& row : kNativeActionCommands) {
    if (EqualsIgnoreCaseAscii(text, row.text)) return row.number;
  }
  // No row's text equals the input, for example an empty range or a command followed by arguments.
  return std::nullopt;
}
