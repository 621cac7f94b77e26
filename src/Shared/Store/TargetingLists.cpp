/*
 * Reads and writes the list texts that targeting keeps in an object's fields, and turns them into
 * relevance. ID lists are a quoted text of "|"-separated decimal numbers. Name lists hold one name
 * per line, and CheckComputerName vets every name, so a name that would break a relevance string
 * literal never enters a set or a membership list. BuildSetMembershipRelevance converts a
 * membership list to the ANSI code page to measure it. Above kRopePieceBytes it splits the list
 * into quoted pieces after a leading "rope ", cutting only at the character starts that ToAnsiList
 * records.
 */
#include "Shared/Store/TargetingLists.h"

#include <algorithm>
#include <string>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/RequirementFailure.h"
#include "text/AnsiText.h"
#include "text/Regex.h"
#include "text/TextOperations.h"

namespace {

constexpr char kTargetingFieldsSource[] = "QXL\\Shared\\Database\\Interface\\TargetingFields";
// The most ANSI bytes in one quoted piece of a rope. A list of exactly 500 bytes still stays
// whole.
constexpr std::size_t kRopePieceBytes = 500;

bool IsListWhitespace(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Bytes that would end or escape a relevance string literal.
bool BreaksRelevanceLiteral(unsigned char c) { return c == '"' || c == '%' || c < 0x20 || c == 0x7F; }

void CheckComputerName(TextRange name) {
  bool refused = false;
  // The first pass only decides whether the name is refused. A name with no refused byte returns
  // without building any text.
  for (const char c : name.View()) refused = refused || BreaksRelevanceLiteral(static_cast<unsigned char>(c));
  if (!refused) return;
  // The offending bytes are shown as %HH so the message itself stays one clean line.
  std::string shown;
  for (const char c : name.View()) {
    const auto byte = static_cast<unsigned char>(c);
    if (BreaksRelevanceLiteral(byte)) {
      shown += '%';
      // Writes the high nibble, then the low nibble, in upper-case hex. A double quote (0x22) is
      // shown as %22.
      shown += "0123456789ABCDEF"[byte >> 4];
      shown += "0123456789ABCDEF"[byte & 15];
    } else {
      shown += c;
    }
  }
  throw InvalidComputerName(Format1(
      "The computer name '{name}' cannot be targeted: it holds a double quote, a percent sign or a control "
      "character (shown as %HH).",
      StringRange(shown)));
}

// The bytes of a UTF-8 character starting with this lead byte; a stray continuation byte stands
// alone.
std::size_t Utf8SequenceLength(unsigned char lead) {
  // Below 0xC0 is ASCII or a continuation byte. 0xC0–0xDF starts two bytes, 0xE0–0xEF three, and
  // anything higher four.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// The list in the ANSI code page, and where each of its characters starts there.
struct AnsiList {
  std::string bytes;
  std::vector<bool> characterStarts;  // one entry per byte, plus one for the end
};

AnsiList ToAnsiList(TextRange utf8) {
  AnsiList list;
  list.bytes.reserve(utf8.size());
  list.characterStarts.reserve(utf8.size() + 1);
  const char* p = utf8.begin();
  while (p < utf8.end()) {
    const auto lead = static_cast<unsigned char>(*p);
    if (lead < 0x80) {
      // Every code page this runs on keeps ASCII as it is.
      list.bytes += *p++;
      list.characterStarts.push_back(true);
      continue;
    }
    // Clamped to the bytes left, so a character cut off at the end of the text never reads past
    // it.
    const std::size_t length = std::min<std::size_t>(Utf8SequenceLength(lead), static_cast<std::size_t>(utf8.end() - p));
    const std::string converted = AnsiFromUtf8(TextRange(p, p + length));
    // Only the first converted byte counts as a character start, so the rope splitter never cuts
    // inside one converted character. A character that converts to nothing adds no entries.
    for (std::size_t i = 0; i < converted.size(); ++i) list.characterStarts.push_back(i == 0);
    list.bytes += converted;
    p += length;
  }
  list.characterStarts.push_back(true);
  return list;
}

}  // namespace

void ParseComputerIDList(TextRange text, std::set<std::uint32_t>& ids) {
  ids.clear();
  // A text shorter than two bytes, or the empty list "||" in quotes, gives an empty set before the
  // quote check.
  if (text.size() < 2 || text == LiteralRange("\"||\"")) return;
  if (text[0] != '"') RaiseRequirementFailure(kTargetingFieldsSource, 62, "*list.begin() == '\"'");
  // Skips the opening quote and one more byte. For "\"|12|7|\"" the items end at each bar and give
  // {7, 12}. The closing quote has no bar after it and is dropped.
  const char* item = text.begin() + 2;
  const char* const end = text.end();
  while (item < end) {
    const char* bar = item;
    while (bar < end && *bar != '|') ++bar;
    if (bar == end) break;
    ids.insert(ParseUnsigned32OrDefault(TextRange(item, bar), 0));
    item = bar + 1;
  }
}

AutoUString<UTF8> ComputerIDListText(const std::vector<std::uint32_t>& ids) {
  AutoUString<UTF8> text;
  if (ids.empty()) return text;
  // Room for ten digits and a bar per ID, plus the framing bytes.
  text.Reserve(11 * ids.size() + 4);
  text.Append(LiteralRange("\"|"));
  for (const std::uint32_t id : ids) {
    text.Append(FormatUnsigned32(id, 1).Range());
    text.Append('|');
  }
  text.Append('"');
  return text;
}

void ParseComputerNameList(TextRange text, ComputerNameSet& names) {
  // Names are collected first and inserted only after every line passes CheckComputerName. A
  // refused name therefore leaves the set as it was.
  std::vector<TextRange> read;
  const char* p = text.begin();
  const char* const end = text.end();
  while (p < end) {
    // White space, line breaks included, is skipped only before a name. Once a name starts it runs
    // to CR or LF.
    if (IsListWhitespace(*p)) {
      ++p;
      continue;
    }
    const char* const start = p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    const TextRange name(start, p);
    CheckComputerName(name);
    read.push_back(name);
  }
  for (const TextRange name : read) names.emplace(name);
}

AutoUString<UTF8> ComputerNameListText(const ComputerNameSet& names) {
  // Set order is byte order, so the text comes out sorted case-sensitively.
  const std::vector<AutoUString<UTF8>> lines(names.begin(), names.end());
  return JoinLines(lines, LiteralRange("\r\n"));
}

AutoUString<UTF8> ComputerNameMembershipList(const ComputerNameSet& names) {
  AutoUString<UTF8> text(LiteralRange("\"|"));
  for (const AutoUString<UTF8>& name : names) {
    CheckComputerName(name);
    // Names are lower-cased only in this list. Two names that differ only in case each add their
    // own item.
    text.Append(LowerCaseUtf8(name));
    text.Append('|');
  }
  text.Append('"');
  return text;
}

AutoUString<UTF8> BuildSetMembershipRelevance(TextRange listText, TextRange expression) {
  const AnsiList list = ToAnsiList(listText);
  std::string head;
  // Example: a 1,200-byte list becomes "rope ", bytes 0–499, "\" & \"", bytes 500–999, "\" & \"",
  // then bytes 1000–1199. A cut moves back when it falls on a non-start byte.
  if (list.bytes.size() <= kRopePieceBytes) {
    head = list.bytes;
  } else {
    // Reserves five extra bytes for each join, plus the "rope " prefix.
    head.reserve(list.bytes.size() + list.bytes.size() / kRopePieceBytes * 5 + 5);
    head += "rope ";
    std::size_t position = 0;
    while (list.bytes.size() - position > kRopePieceBytes) {
      // A piece never ends inside a multi-byte character.
      std::size_t cut = position + kRopePieceBytes;
      while (cut > position + 1 && !list.characterStarts[cut]) --cut;
      head.append(list.bytes, position, cut - position);
      head += "\" & \"";
      position = cut;
    }
    head.append(list.bytes, position, std::string::npos);
  }
  // Converted back to UTF-8 only after cutting, because the cut positions were measured in ANSI
  // bytes.
  AutoUString<UTF8> relevance = Utf8FromAnsi(StringRange(head));
  // The expression's value is wrapped in bars, so only a whole item matches. "12" does not match
  // inside "|112|".
  relevance.Append(LiteralRange(" contains \"|\" & "));
  relevance.Append(expression);
  relevance.Append(LiteralRange(" & \"|\""));
  return relevance;
}
