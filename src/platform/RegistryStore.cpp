/*
 * Keeps a Windows-style registry in two .reg text files, one per hive, and serves the Registry key
 * and value calls from them. Each Hive caches a parsed tree of RegNode keys and reads the file
 * again only when its stat stamp changes. Changes are made under a process mutex and an flock on a
 * side lock file, and every change rewrites the whole file through a temporary file and a rename.
 * The calls that read or change a key resolve its path afresh, so a key deleted under an open
 * handle gives kNotFound. Names compare ignoring ASCII case, lines the parser cannot read are
 * written back as they were, and warnings go to a sink that can be replaced.
 */
#include "platform/RegistryStore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "platform/SysCalls.h"

namespace Registry {

namespace {

// Written as the first line of every hive file and skipped on reading. HiveFileProblem checks that
// a file begins with it.
constexpr char kRegistryHeader[] = "Windows Registry Editor Version 5.00";

// An empty name is the key's default value, written as @. For kString the data holds UTF-16LE
// bytes that end in a NUL unit, and for kDword it holds 4 little-endian bytes.
struct RegValue {
  std::string name;
  std::uint32_t type = kNone;
  std::vector<unsigned char> data;
};

// Sub-keys are owned through unique_ptr, so a copy needs the deep copy constructor below.
struct RegNode {
  std::string name;
  std::vector<std::unique_ptr<RegNode>> subkeys;  // kept in name order, ASCII case ignored
  std::vector<RegValue> values;                    // in the order they were first set
  // Lines of this key's section that could not be read (and comments): written back as they were,
  // so that a rewrite never drops what someone put in the file.
  std::vector<std::string> keptLines;
  // Of the root only: lines outside the hive's own sections (other roots, lines before the first
  // section), written back ahead of the hive's sections.
  std::vector<std::string> foreignLines;

  RegNode() = default;
  // Modify changes a deep copy of the cached tree, so a failed write leaves the cache as it was.
  RegNode(const RegNode& other)
      : name(other.name), values(other.values), keptLines(other.keptLines), foreignLines(other.foreignLines) {
    subkeys.reserve(other.subkeys.size());
    for (const auto& s : other.subkeys) subkeys.push_back(std::make_unique<RegNode>(*s));
  }
  RegNode(RegNode&&) noexcept = default;
  RegNode& operator=(RegNode&&) noexcept = default;
  // Builds the full copy before moving it in, so a copy that throws leaves *this unchanged.
  RegNode& operator=(const RegNode& other) {
    RegNode copy(other);
    return *this = std::move(copy);
  }
};

bool RegNameLess(const std::string& a, const std::string& b) {
  return CompareIgnoreCaseAscii(ViewRange(a), ViewRange(b)) < 0;
}
bool RegNameEquals(const std::string& a, TextRange b) { return EqualsIgnoreCaseAscii(ViewRange(a), b); }

// Binary search, valid only while subkeys stay sorted by the same case-insensitive compare. For
// example, "software" finds a sub-key named "SOFTWARE".
RegNode* FindSubkey(RegNode& node, TextRange name) {
  const auto at = std::lower_bound(node.subkeys.begin(), node.subkeys.end(), name,
                                   [](const std::unique_ptr<RegNode>& s, TextRange n) {
                                     return CompareIgnoreCaseAscii(ViewRange(s->name), n) < 0;
                                   });
  return at != node.subkeys.end() && RegNameEquals((*at)->name, name) ? at->get() : nullptr;
}

// Inserts at the sorted position so that FindSubkey keeps working. It does not look for an
// existing name, so callers look first with FindSubkey.
RegNode& AddSubkey(RegNode& node, const std::string& name) {
  auto fresh = std::make_unique<RegNode>();
  fresh->name = name;
  const auto at = std::lower_bound(node.subkeys.begin(), node.subkeys.end(), name,
                                   [](const std::unique_ptr<RegNode>& s, const std::string& n) {
                                     return RegNameLess(s->name, n);
                                   });
  return **node.subkeys.insert(at, std::move(fresh));
}

// A linear search, because values stay in first-set order for writing back rather than sorted.
RegValue* FindValue(RegNode& node, TextRange name) {
  for (auto& v : node.values)
    if (RegNameEquals(v.name, name)) return &v;
  return nullptr;
}

std::vector<std::string> SplitKeyPath(TextRange path) {
  std::vector<std::string> parts;
  std::string current;
  for (char c : path.View()) {
    if (c == '\\') {
      if (!current.empty()) parts.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(std::move(current));
  return parts;
}

// --- UTF-16LE <-> UTF-8 for the text form of REG_SZ values -------------------------------------

bool RegUtf16ToUtf8(const unsigned char* p, std::size_t units, std::string& out) {
  // Reads little-endian units and joins a high surrogate with the low one that must follow. D83D
  // DE00 gives 0x1F600, written as F0 9F 98 80. A lone surrogate of either kind fails. Output is
  // appended to out, which is not cleared.
  for (std::size_t i = 0; i < units; ++i) {
    char32_t u = static_cast<char32_t>(p[2 * i] | (p[2 * i + 1] << 8));
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units) return false;
      const char32_t low = static_cast<char32_t>(p[2 * i + 2] | (p[2 * i + 3] << 8));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (u >> 18)));
      out.push_back(static_cast<char>(0x80 | ((u >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return true;
}

// Strict decoding. It fails on a bad lead byte, a cut-off sequence, a bad continuation byte, an
// overlong form, a code point above 0x10FFFF or a surrogate code point. For example, C3 A9 gives
// 0xE9, put as bytes E9 00.
bool RegUtf8ToUtf16(std::string_view in, std::vector<unsigned char>& out) {
  auto put = [&out](char32_t unit) {
    out.push_back(static_cast<unsigned char>(unit & 0xFF));
    out.push_back(static_cast<unsigned char>(unit >> 8));
  };
  for (std::size_t i = 0; i < in.size();) {
    const auto b = static_cast<unsigned char>(in[i]);
    int extra;
    char32_t cp;
    if (b < 0x80) { cp = b; extra = 0; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; extra = 1; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; extra = 2; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; extra = 3; }
    else return false;
    if (i + static_cast<std::size_t>(extra) >= in.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // The smallest code point for each length, so an overlong C0 80, which decodes to 0, is
    // refused.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    // Code points above the basic plane become a surrogate pair. 0x1F600 gives D83D then DE00.
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// --- the text form of a hive -------------------------------------------------------------------

void AppendQuoted(std::string& out, const std::string& text) {
  // Only backslash and double quote are escaped. ReadQuoted undoes this by taking the character
  // after any backslash as it is.
  out.push_back('"');
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
}

// The REG_SZ bytes as printable text, when they are exactly one NUL-terminated UTF-16 text without
// control characters; otherwise the value is written in hex form.
bool StringValueAsText(const std::vector<unsigned char>& data, std::string& text) {
  if (data.size() < 2 || data.size() % 2 != 0) return false;
  // The last unit must be the NUL. With 6 bytes, units is 2 and bytes 4 and 5 must be zero.
  const std::size_t units = data.size() / 2 - 1;
  if (data[2 * units] != 0 || data[2 * units + 1] != 0) return false;
  if (!RegUtf16ToUtf8(data.data(), units, text)) return false;
  return std::none_of(text.begin(), text.end(), [](char c) { return AsciiControlSet(c); });
}

// The four forms written are "text", dword: with eight hex digits, hex: for kBinary, and hex(type
// in hex): for every other type. The hex forms also catch a kString that fails the text test and a
// kDword that is not 4 bytes.
void AppendValueLine(std::string& out, const RegValue& v) {
  if (v.name.empty()) out.push_back('@');
  else AppendQuoted(out, v.name);
  out.push_back('=');
  std::string text;
  if (v.type == kString && StringValueAsText(v.data, text)) {
    AppendQuoted(out, text);
  } else if (v.type == kDword && v.data.size() == 4) {
    char buf[16];
    const std::uint32_t d = v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (static_cast<std::uint32_t>(v.data[3]) << 24);
    // Always eight digits: 0x1f is written as dword:0000001f.
    std::snprintf(buf, sizeof buf, "dword:%08x", d);
    out += buf;
  } else {
    if (v.type == kBinary) {
      out += "hex:";
    } else {
      char buf[24];
      std::snprintf(buf, sizeof buf, "hex(%x):", v.type);
      out += buf;
    }
    for (std::size_t i = 0; i < v.data.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back(HexDigitChar(v.data[i] >> 4));
      out.push_back(HexDigitChar(v.data[i] & 15));
    }
  }
  // CRLF endings, like the header line.
  out += "\r\n";
}

// A kept line as it was read; one that ends in a backslash gets a blank after it, so that it never
// joins the line written after it.
void AppendKeptLine(std::string& out, const std::string& line) {
  out += line;
  if (!line.empty() && line.back() == '\\') out.push_back(' ');
  out += "\r\n";
}

void AppendKey(std::string& out, const RegNode& node, const std::string& path, bool isRoot) {
  // The root's own section is written only when it has values or kept lines, so an empty root
  // writes no bare section for the hive name. Every other key gets a section even when empty, so
  // empty keys survive a rewrite.
  if (!isRoot || !node.values.empty() || !node.keptLines.empty()) {
    out += "[" + path + "]\r\n";
    for (const auto& v : node.values) AppendValueLine(out, v);
    for (const auto& line : node.keptLines) AppendKeptLine(out, line);
    out += "\r\n";
  }
  // Sub-keys follow their parent in sorted order, each path joined with a backslash.
  for (const auto& s : node.subkeys) AppendKey(out, *s, path + "\\" + s->name, false);
}

std::string SerializeHive(const RegNode& root, const std::string& rootName) {
  // Foreign lines come before the hive's sections, so other roots and lines ahead of the first
  // section keep their place at the top.
  std::string out = std::string(kRegistryHeader) + "\r\n\r\n";
  if (!root.foreignLines.empty()) {
    for (const auto& line : root.foreignLines) AppendKeptLine(out, line);
    out += "\r\n";
  }
  AppendKey(out, root, rootName, true);
  return out;
}

// Reads a quoted text at p (after its opening quote); gives the position after the closing quote.
std::size_t ReadQuoted(const std::string& line, std::size_t p, std::string& out) {
  // Gives npos when no closing quote is found. A backslash as the last character is kept as
  // itself.
  while (p < line.size()) {
    char c = line[p++];
    if (c == '"') return p;
    if (c == '\\' && p < line.size()) c = line[p++];
    out.push_back(c);
  }
  return std::string::npos;
}

bool ParseHexBytes(std::string_view text, std::vector<unsigned char>& out) {
  // Accepts pairs of hex digits split by commas, with blanks or tabs around them. " 0a, FF" gives
  // 0A FF. An empty list gives no bytes, a trailing comma is allowed, and a single digit fails.
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i == text.size()) break;
    if (i + 1 >= text.size() || !HexDigitSet(text[i]) || !HexDigitSet(text[i + 1])) return false;
    out.push_back(static_cast<unsigned char>(HexDigitValue(text[i]) * 16 + HexDigitValue(text[i + 1])));
    i += 2;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size()) {
      if (text[i] != ',') return false;
      ++i;
    }
  }
  return true;
}

bool ParseValueLine(const std::string& line, RegValue& v) {
  std::size_t p;
  // The caller has checked that the line is not empty and starts with '@' or '"'.
  if (line[0] == '@') {
    p = 1;
  } else {
    p = ReadQuoted(line, 1, v.name);
    if (p == std::string::npos) return false;
  }
  // The '=' must follow the name directly, so "name" = 1 is not read and the line is kept.
  if (p >= line.size() || line[p] != '=') return false;
  const std::string_view data = std::string_view(line).substr(p + 1);
  // Quoted text is stored as UTF-16LE plus a NUL unit. Text that is not valid UTF-8 fails, so the
  // line is kept as it was.
  if (!data.empty() && data[0] == '"') {
    std::string text;
    if (ReadQuoted(line, p + 2, text) == std::string::npos) return false;
    v.type = kString;
    if (!RegUtf8ToUtf16(text, v.data)) return false;
    v.data.push_back(0);
    v.data.push_back(0);
    return true;
  }
  // Exports write eight digits; a hand-written "dword:0" or "DWORD:1f" means the same number.
  if (data.size() >= 6 && EqualsIgnoreCaseAscii(ViewRange(data.substr(0, 6)), LiteralRange("dword:"))) {
    // One to eight hex digits, so strtoul cannot go beyond 32 bits. For example, "dword:1f" gives
    // 31, stored as 1F 00 00 00.
    const std::string digits(data.substr(6));
    if (digits.empty() || digits.size() > 8 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return HexDigitSet(c); }))
      return false;
    const auto d = static_cast<std::uint32_t>(std::strtoul(digits.c_str(), nullptr, 16));
    v.type = kDword;
    v.data = {static_cast<unsigned char>(d), static_cast<unsigned char>(d >> 8), static_cast<unsigned char>(d >> 16),
              static_cast<unsigned char>(d >> 24)};
    return true;
  }
  // Lower-case "hex" only: a line with HEX: is kept, not read.
  if (data.substr(0, 4) == "hex:") {
    v.type = kBinary;
    return ParseHexBytes(data.substr(4), v.data);
  }
  // The type is one to eight hex digits between the parentheses. "hex(7):41,00,00,00" gives type 7
  // and four bytes, while "hex():" fails.
  if (data.substr(0, 4) == "hex(") {
    const std::size_t close = data.find("):");
    if (close == std::string_view::npos || close == 4) return false;
    const std::string type(data.substr(4, close - 4));
    if (!std::all_of(type.begin(), type.end(), [](char c) { return HexDigitSet(c); }) || type.size() > 8) return false;
    v.type = static_cast<std::uint32_t>(std::strtoul(type.c_str(), nullptr, 16));
    return ParseHexBytes(data.substr(close + 2), v.data);
  }
  return false;
}

// Whether a line kept as unreadable is meant to set the value of that name ("name"=..., @=...).
bool KeptLineNamesValue(const std::string& line, TextRange name) {
  // An '@' line names the default value, whose name is empty.
  if (line.empty()) return false;
  if (line[0] == '@') return name.empty();
  if (line[0] != '"') return false;
  std::string lineName;
  return ReadQuoted(line, 1, lineName) != std::string::npos && RegNameEquals(lineName, name);
}

void WriteWarningToStandardError(TextRange line) {
  // stdout is flushed first, so a warning appears after any output already written.
  std::fflush(stdout);
  std::fwrite(line.begin(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Atomic, so SetWarningSink may swap the sink while another thread is warning. Each warning loads
// it once.
std::atomic<WarningSink> warningSink{&WriteWarningToStandardError};

// Hash keys are lowered the same way the compares ignore case, so "Software" and "SOFTWARE" meet
// in one entry.
std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Builds a hive in one pass over the text: keys and values are found through hash indexes, and each
// key's sub-keys are put in name order once at the end, so reading is linear in the file's size.
class HiveBuilder {
 public:
  explicit HiveBuilder(RegNode& root) : root_(root) {}

  // The hash key is the lowered path built one part at a time, "\software" then
  // "\software\ostrel". Sections that differ only in case reach the same node, which keeps the
  // first spelling as its name.
  RegNode& Key(const std::vector<std::string>& parts) {
    RegNode* node = &root_;
    std::string path;
    for (const auto& part : parts) {
      path += '\\';
      path += LowerAscii(part);
      RegNode*& known = keys_[path];
      if (!known) {
        node->subkeys.push_back(std::make_unique<RegNode>());
        node->subkeys.back()->name = part;
        known = node->subkeys.back().get();
      }
      node = known;
    }
    return *node;
  }

  // A name set twice in the file keeps its first position and takes the later line's type and
  // data.
  void Value(RegNode& node, RegValue value) {
    auto& index = values_[&node];
    const auto [at, fresh] = index.emplace(LowerAscii(value.name), node.values.size());
    if (fresh) node.values.push_back(std::move(value));
    else node.values[at->second] = std::move(value);
  }

  // Must run once after the last Key call, so that the binary searches in FindSubkey and AddSubkey
  // hold. Sorting moves only the unique_ptrs, so the node pointers in keys_ stay valid throughout.
  void Finish() { SortSubkeys(root_); }

 private:
  static void SortSubkeys(RegNode& node) {
    std::sort(node.subkeys.begin(), node.subkeys.end(),
              [](const std::unique_ptr<RegNode>& a, const std::unique_ptr<RegNode>& b) { return RegNameLess(a->name, b->name); });
    for (auto& s : node.subkeys) SortSubkeys(*s);
  }

  RegNode& root_;
  std::unordered_map<std::string, RegNode*> keys_;
  std::unordered_map<const RegNode*, std::unordered_map<std::string, std::size_t>> values_;
};

// Never fails on a damaged file: a line that cannot be read is kept with its key (or with the lines
// outside the hive) and written back unchanged by the next rewrite.
RegNode ParseHive(std::string_view text, const std::string& rootName) {
  RegNode root;
  HiveBuilder builder(root);
  // Null while the lines belong to no section of this hive. Such lines go to foreignLines.
  RegNode* current = nullptr;
  std::string line;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // A continuation line loses its leading blanks, so "41,\" followed by "  42" joins as "41,42".
    if (!line.empty()) {
      const std::size_t first = piece.find_first_not_of(" \t");
      piece = first == std::string_view::npos ? std::string_view() : piece.substr(first);
    }
    line += piece;
    // Only lines that contain "hex" continue, so a quoted text that ends in a backslash is never
    // joined with the next line. At the end of the text the backslash is dropped and the line
    // handled as it is.
    if (!line.empty() && line.back() == '\\' && line.find("hex") != std::string::npos) {
      line.pop_back();  // a hex list continues on the next line
      if (pos < text.size()) continue;
    }
    if (line.empty() || line == kRegistryHeader) {
      line.clear();
      continue;
    }
    // A section of another root, or one with no path at all, clears current. The lines under it
    // therefore go to foreignLines as well.
    if (line[0] == '[' && line.back() == ']') {
      current = nullptr;
      const std::vector<std::string> parts = SplitKeyPath(ViewRange(line).Sub(1, line.size() - 2));
      if (!parts.empty() && RegNameEquals(parts[0], ViewRange(rootName)))
        current = &builder.Key(std::vector<std::string>(parts.begin() + 1, parts.end()));
      else
        root.foreignLines.push_back(std::move(line));
    } else if (!current) {
      root.foreignLines.push_back(std::move(line));
    } else {
      RegValue v;
      // Only lines starting with '"' or '@' can be values. Any other line under a section, such as
      // a comment, is kept with its key.
      if ((line[0] == '"' || line[0] == '@') && ParseValueLine(line, v)) builder.Value(*current, std::move(v));
      else current->keptLines.push_back(std::move(line));
    }
    line.clear();
  }
  builder.Finish();
  return root;
}

// Disk full and quota errors are reported as 112. Every other write error is reported as
// kAccessDenied.
long RegErrnoResult(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT:
      return 112;
    default:
      return kAccessDenied;
  }
}

// Codes of a hive file that cannot be read: it must never be taken for an empty hive, or the next
// change would write the empty hive over it.
constexpr long kInvalidData = 13;    // not a regular file
constexpr long kReadFault = 30;      // a read error
constexpr long kFileTooLarge = 223;  // larger than any hive this store writes

// Only permission errors count as access denied. Any other read failure is a read fault, so the
// file is never taken for an empty hive.
long RegReadErrnoResult(int err) { return err == EACCES || err == EPERM ? kAccessDenied : kReadFault; }

// Creates parent folders first, each with mode 0700. An existing path that is not a directory
// fails. EEXIST from a creator racing with this one counts as success.
bool RegMakeFolders(const std::string& folder) {
  if (folder.empty()) return true;
  struct stat st;
  if (SysCalls().stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  const std::size_t slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !RegMakeFolders(folder.substr(0, slash))) return false;
  return SysCalls().mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

class Hive {
 public:
  Hive(const char* rootName, bool user) : rootName_(rootName), user_(user) {}

  // Runs f over the current tree, read again when the file changed.
  template <class F>
  long Read(F&& f) {
    // The mutex is held while f runs, so f sees a tree that no other thread is replacing. f's
    // result is handed back as it is.
    std::lock_guard guard(lock_);
    const long rc = Refresh();
    if (rc != kSuccess) return rc;
    return f(tree_);
  }

  // Applies f to the latest tree and writes the result back. The cached tree changes only when the
  // file was written; nothing is written when the file could not be read.
  template <class F>
  long Modify(F&& f) {
    std::lock_guard guard(lock_);
    // The path is worked out on every call, because the environment variables that choose it can
    // change.
    const std::string path = Path();
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (!RegMakeFolders(folder)) return RegErrnoResult(errno);
    // The lock is taken on a separate ".lock" file, which stays in place across writes. The hive
    // file itself is replaced by a rename on each write.
    const ScopedDescriptor lockFd(
        RetryOnEintr([&] { return SysCalls().open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600); }));
    if (!lockFd.Valid()) return RegErrnoResult(errno);
    // A blocking lock fails only where the file system cannot lock (NFS without its lock service,
    // say): that is no matter of access, and is named as what it is.
    if (RetryOnEintr([&] { return SysCalls().flock(lockFd.Get(), LOCK_EX); }) != 0) return kLockFailed;
    stamp_ = {};  // another process may have written since the last read
    long result = Refresh();
    if (result != kSuccess) return result;
    // Changes are made to a copy, so if f or the write fails, the cache is left as it was.
    RegNode fresh = tree_;
    bool changed = false;
    result = f(fresh, changed);
    // f reports through changed whether anything differs. CreateKey on a path that already exists
    // sets nothing and writes nothing.
    if (result == kSuccess && changed) {
      result = WriteFile(path, folder, SerializeHive(fresh, rootName_));
      if (result == kSuccess) {
        tree_ = std::move(fresh);
        // Cleared because the stamp was not taken from the new file, so the next Read re-stats and
        // reads the file just written.
        stamp_ = {};
      }
    }
    return result;  // closing the lock file releases the lock
  }

  // Syncs the hive file to disk. A file that does not exist counts as success.
  long Flush() {
    std::lock_guard guard(lock_);
    const std::string path = Path();
    const ScopedDescriptor fd(RetryOnEintr([&] { return SysCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0); }));
    if (!fd.Valid()) return errno == ENOENT ? kSuccess : RegErrnoResult(errno);
    return SysCalls().fsync(fd.Get()) == 0 ? kSuccess : RegErrnoResult(errno);
  }

  // Forgets the cache and the set of warnings already given, so the next call reads the file
  // again.
  void Reset() {
    std::lock_guard guard(lock_);
    tree_ = RegNode();
    stamp_ = {};
    loaded_ = false;
    warned_.clear();
  }

  // Under the lock of a Read: the warning for a value whose line could not be read (or, with
  // notNumber, that holds another type where a number was asked for), the first time it is asked
  // for; empty after that.
  std::string UnreadableValueWarning(const std::vector<std::string>& path, TextRange name, bool notNumber = false) {
    // Each warning is keyed by the lowered file, key path and value name together, so a given
    // value is warned about once until Reset. The message names the key in the form
    // [HKEY_CURRENT_USER\...].
    std::string key = rootName_;
    for (const auto& part : path) key.append("\\").append(part);
    const std::string file = Path();
    if (!warned_.insert(LowerAscii(file + '\n' + key + '\n' + name.Str())).second) return std::string();
    return "Warning: The value \"" + name.Str() + "\" under [" + key + "] in " + file +
           (notNumber ? " is not a number; the default is used. A number is written as dword: followed by one to "
                        "eight hex digits, without quotes."
                      : " cannot be read; the default is used. A number is written as dword: followed by one to "
                        "eight hex digits, a text in double quotes.");
  }

  // The largest hive file read; far above any real settings file.
  static constexpr off_t kMaxFileSize = 64 << 20;

  std::string Path() const {
    // A non-empty environment variable overrides the default path. The user hive falls back to "."
    // when HOME is unset or empty.
    const char* env = std::getenv(user_ ? "OSTREL_USER_REGISTRY" : "OSTREL_REGISTRY");
    if (env && *env) return env;
    if (!user_) return "/etc/ostrel/registry.reg";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.config/ostrel/registry.reg";
  }

 private:
  // Any change of device, inode, size or modification time makes Refresh read the file again. A
  // rewrite through rename gives a new inode. exists is false for a missing file.
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    long long mtimeNs = -1;
    bool operator==(const Stamp&) const = default;
  };

  static Stamp StampOf(const struct stat& st) {
    Stamp s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    // Seconds and nanoseconds folded into one number: 2 s and 5 ns give 2000000005.
    s.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return s;
  }

  // Reads the file again when it changed. A missing file is an empty hive; a file that exists and
  // cannot be read whole (no access, a read error, not a regular file, absurdly large) is an error
  // and leaves the cached tree unchanged.
  long Refresh() {
    const std::string path = Path();
    struct stat st;
    Stamp now;
    if (SysCalls().stat(path.c_str(), &st) == 0) now = StampOf(st);
    else if (errno != ENOENT) return RegReadErrnoResult(errno);
    // The path must match too, because the environment can point to another file with the same
    // stamp.
    if (loaded_ && now == stamp_ && path == loadedPath_) return kSuccess;
    std::string text;
    if (now.exists) {
      // Non-blocking, so that a FIFO put in the file's place cannot hang the open.
      const ScopedDescriptor fd(
          RetryOnEintr([&] { return SysCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0); }));
      if (!fd.Valid()) {
        if (errno != ENOENT) return RegReadErrnoResult(errno);
        // The file vanished between the stat and the open, so it counts as an empty hive.
        now = Stamp();
      } else {
        if (SysCalls().fstat(fd.Get(), &st) != 0) return RegReadErrnoResult(errno);
        if (!S_ISREG(st.st_mode)) return kInvalidData;
        if (st.st_size > kMaxFileSize) return kFileTooLarge;
        // The stamp is taken from the open descriptor, so it describes the file actually read
        // rather than whatever the path named at the earlier stat.
        now = StampOf(st);
        const long rc = ReadWhole(fd.Get(), text);
        if (rc != kSuccess) return rc;
      }
    }
    // An empty text, from a missing file, gives an empty root.
    tree_ = ParseHive(text, rootName_);
    stamp_ = now;
    loaded_ = true;
    loadedPath_ = path;
    return kSuccess;
  }

  static long ReadWhole(int fd, std::string& text) {
    char buffer[65536];
    for (;;) {
      // Reads at the current text length until end of file. The size is checked again because the
      // file may grow after the fstat.
      const ssize_t n = RetryOnEintr([&] { return SysCalls().pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size())); });
      if (n < 0) return RegReadErrnoResult(errno);
      if (n == 0) return kSuccess;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > static_cast<std::size_t>(kMaxFileSize)) return kFileTooLarge;
    }
  }

  static long WriteFile(const std::string& path, const std::string& folder, const std::string& text) {
    // The temporary file sits in the hive's folder, so the rename stays within one file system and
    // replaces the old file in one step.
    std::string temp = folder + "/.registry.XXXXXX";
    ScopedDescriptor fd(SysCalls().mkstemps(temp.data(), 0));
    if (!fd.Valid()) return RegErrnoResult(errno);
    std::size_t done = 0;
    int err = 0;
    while (done < text.size()) {
      const ssize_t n = RetryOnEintr(
          [&] { return SysCalls().pwrite(fd.Get(), text.data() + done, text.size() - done, static_cast<off_t>(done)); });
      // A write of zero bytes would never finish the loop, so it is reported as EIO.
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, so the new name never points at a file whose data is not yet on
    // disk.
    if (!err && SysCalls().fsync(fd.Get()) != 0) err = errno;
    if (fd.Close() != 0 && !err) err = errno;
    if (!err && SysCalls().rename(temp.c_str(), path.c_str()) != 0) err = errno;
    // On any failure the temporary file is removed and the old hive file is left as it was.
    if (err) {
      SysCalls().unlink(temp.c_str());
      return RegErrnoResult(err);
    }
    // Syncing the folder makes the rename durable. A failure here is ignored, because the file
    // itself is already complete.
    const ScopedDescriptor dirFd(SysCalls().open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (dirFd.Valid()) SysCalls().fsync(dirFd.Get());
    return kSuccess;
  }

  // Guards every member below, including warned_ through UnreadableValueWarning.
  std::mutex lock_;
  std::set<std::string> warned_;
  std::string rootName_;
  bool user_;
  RegNode tree_;
  Stamp stamp_;
  bool loaded_ = false;
  std::string loadedPath_;
};

Hive& LocalMachineHive() {
  // Created on first use and never destroyed.
  static Hive* hive = new Hive("HKEY_LOCAL_MACHINE", false);
  return *hive;
}
Hive& CurrentUserHive() {
  static Hive* hive = new Hive("HKEY_CURRENT_USER", true);
  return *hive;
}

}  // namespace

// A handle: the hive plus the path of names below its root. predefined marks the two static root
// keys, which CloseKey must not delete.
struct KeyObject {
  Hive* hive;
  std::vector<std::string> path;
  bool predefined = false;
};

namespace {

RegNode* Resolve(RegNode& root, const std::vector<std::string>& path) {
  // An empty path resolves to the root.
  RegNode* node = &root;
  for (const auto& part : path) {
    node = FindSubkey(*node, ViewRange(part));
    if (!node) return nullptr;
  }
  return node;
}

bool ValidKey(Key key) { return key != nullptr && key->hive != nullptr; }

std::vector<std::string> Joined(Key parent, TextRange subKey) {
  // The sub-key is split on backslashes, so "A\B" adds two parts. An empty sub-key gives the
  // parent's own path, a second handle to the same key.
  std::vector<std::string> path = parent->path;
  for (auto& part : SplitKeyPath(subKey)) path.push_back(std::move(part));
  return path;
}

}  // namespace

Key LocalMachine() {
  static KeyObject key{&LocalMachineHive(), {}, true};
  return &key;
}

Key CurrentUser() {
  static KeyObject key{&CurrentUserHive(), {}, true};
  return &key;
}

long OpenKey(Key parent, TextRange subKey, Key* out) {
  if (!ValidKey(parent) || !out) return kInvalidParameter;
  std::vector<std::string> path = Joined(parent, subKey);
  const long rc = parent->hive->Read([&](RegNode& root) { return Resolve(root, path) ? kSuccess : kNotFound; });
  // The caller owns the new handle and gives it back through CloseKey. Existence is checked only
  // here, and later calls report kNotFound once the key is gone.
  if (rc == kSuccess) *out = new KeyObject{parent->hive, std::move(path)};
  return rc;
}

long CreateKey(Key parent, TextRange subKey, Key* out, bool* created) {
  if (!ValidKey(parent) || !out) return kInvalidParameter;
  std::vector<std::string> path = Joined(parent, subKey);
  bool exists = false;
  // A read without the file lock comes first, so opening an existing key never locks or rewrites
  // the file.
  long rc = parent->hive->Read([&](RegNode& root) {
    exists = Resolve(root, path) != nullptr;
    return kSuccess;
  });
  if (rc != kSuccess) return rc;
  if (!exists) {
    // The walk is done again under the file lock, because another process may have added some of
    // the parts since the read. changed is set only when a part was really added.
    rc = parent->hive->Modify([&](RegNode& root, bool& changed) {
      RegNode* node = &root;
      for (const auto& part : path) {
        RegNode* next = FindSubkey(*node, ViewRange(part));
        if (!next) {
          next = &AddSubkey(*node, part);
          changed = true;
        }
        node = next;
      }
      return kSuccess;
    });
  }
  if (rc != kSuccess) return rc;
  // Reports what the first read saw.
  if (created) *created = !exists;
  *out = new KeyObject{parent->hive, std::move(path)};
  return kSuccess;
}

long CloseKey(Key key) {
  if (!ValidKey(key)) return kInvalidParameter;
  // Returns kSuccess for a root key without freeing it.
  if (!key->predefined) delete key;
  return kSuccess;
}

long QueryValue(Key key, TextRange name, std::uint32_t* type, void* data, std::uint32_t* size) {
  if (!ValidKey(key)) return kInvalidParameter;
  // With no data buffer only the type and size are given. With a buffer that is too small, *size
  // becomes the needed count and kMoreData is returned: a 6-byte value asked for with *size 4 sets
  // *size to 6.
  if (data && !size) return kInvalidParameter;
  std::string warning;
  const long result = key->hive->Read([&](RegNode& root) -> long {
    RegNode* node = Resolve(root, key->path);
    if (!node) return kNotFound;  // deleted under an open handle
    const RegValue* v = FindValue(*node, name);
    if (!v) {
      // A value written in a form the store cannot read is not silently taken for a missing one.
      if (std::any_of(node->keptLines.begin(), node->keptLines.end(),
                      [&](const std::string& line) { return KeptLineNamesValue(line, name); }))
        warning = key->hive->UnreadableValueWarning(key->path, name);
      return kNotFound;
    }
    if (type) *type = v->type;
    const auto needed = static_cast<std::uint32_t>(v->data.size());
    if (data) {
      if (*size < needed) {
        *size = needed;
        return kMoreData;
      }
      if (needed) std::memcpy(data, v->data.data(), needed);
    }
    if (size) *size = needed;
    return kSuccess;
  });
  // Sent after Read has released the hive mutex. The mutex is not recursive, so a sink that calls
  // back into the store would otherwise hang.
  if (!warning.empty()) warningSink.load()(ViewRange(warning));
  return result;
}

void WarnValueNotNumber(Key key, TextRange name) {
  if (!ValidKey(key)) return;
  std::string warning;
  // Runs inside Read only to hold the mutex that guards warned_. When the file cannot be read, no
  // warning is given.
  key->hive->Read([&](RegNode&) -> long {
    warning = key->hive->UnreadableValueWarning(key->path, name, true);
    return kSuccess;
  });
  if (!warning.empty()) warningSink.load()(ViewRange(warning));
}

std::string HiveFileProblem(Key key) {
  // An empty result means no problem was found, also for a missing file. Any other result is a
  // phrase that follows the file's name.
  if (!ValidKey(key)) return std::string();
  const std::string path = key->hive->Path();
  const auto unreadable = [](int err) {
    return "cannot be read (" + std::error_code(err, std::generic_category()).message() + ")";
  };
  // Non-blocking, so that a FIFO put in the file's place cannot hang the open.
  const ScopedDescriptor fd(
      RetryOnEintr([&] { return SysCalls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0); }));
  if (!fd.Valid()) return errno == ENOENT ? std::string() : unreadable(errno);
  struct stat st;
  if (SysCalls().fstat(fd.Get(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_size > Hive::kMaxFileSize)
    return "is larger than the " + std::to_string(Hive::kMaxFileSize >> 20) + " MiB the tool reads";
  // The header and the line end after it.
  char start[sizeof kRegistryHeader + 1];
  std::size_t got = 0;
  // Reads the header and the two bytes after it, looping because pread may return fewer bytes than
  // asked.
  while (got < sizeof start) {
    const ssize_t n =
        RetryOnEintr([&] { return SysCalls().pread(fd.Get(), start + got, sizeof start - got, static_cast<off_t>(got)); });
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view header(kRegistryHeader);
  const std::string_view text(start, got);
  // The header must be followed by the end of the file, a CR or an LF, so a first line that only
  // begins with the header does not count.
  const bool headed = text.substr(0, header.size()) == header &&
                      (text.size() == header.size() || text[header.size()] == '\r' || text[header.size()] == '\n');
  return headed ? std::string() : "does not begin with the line \"" + std::string(header) + "\"";
}

WarningSink SetWarningSink(WarningSink sink) {
  // A null sink restores writing to standard error. The previous sink is handed back so a caller
  // can restore it.
  return warningSink.exchange(sink != nullptr ? sink : &WriteWarningToStandardError);
}

long SetValue(Key key, TextRange name, std::uint32_t type, const void* data, std::uint32_t size) {
  // A size of zero with null data is allowed and stores an empty value.
  if (!ValidKey(key) || (size && !data)) return kInvalidParameter;
  return key->hive->Modify([&](RegNode& root, bool& changed) -> long {
    RegNode* node = Resolve(root, key->path);
    if (!node) return kNotFound;
    RegValue fresh;
    fresh.name = name.Str();
    fresh.type = type;
    const auto* bytes = static_cast<const unsigned char*>(data);
    fresh.data.assign(bytes, bytes + size);
    // An existing value keeps the spelling of its name and its position, and only its type and
    // data change.
    if (RegValue* old = FindValue(*node, name)) {
      old->type = fresh.type;
      old->data = std::move(fresh.data);
    } else {
      node->values.push_back(std::move(fresh));
    }
    changed = true;
    return kSuccess;
  });
}

long DeleteValue(Key key, TextRange name) {
  if (!ValidKey(key)) return kInvalidParameter;
  // Removes a stored value only. A kept line that names the same value remains in the file.
  return key->hive->Modify([&](RegNode& root, bool& changed) -> long {
    RegNode* node = Resolve(root, key->path);
    if (!node) return kNotFound;
    const auto it = std::find_if(node->values.begin(), node->values.end(),
                                 [&](const RegValue& v) { return RegNameEquals(v.name, name); });
    if (it == node->values.end()) return kNotFound;
    node->values.erase(it);
    changed = true;
    return kSuccess;
  });
}

long DeleteKey(Key parent, TextRange subKey) {
  if (!ValidKey(parent)) return kInvalidParameter;
  const std::vector<std::string> path = Joined(parent, subKey);
  // The hive root cannot be deleted.
  if (path.empty()) return kAccessDenied;
  return parent->hive->Modify([&](RegNode& root, bool& changed) -> long {
    std::vector<std::string> up(path.begin(), path.end() - 1);
    RegNode* owner = Resolve(root, up);
    if (!owner) return kNotFound;
    const auto it = std::find_if(owner->subkeys.begin(), owner->subkeys.end(),
                                 [&](const std::unique_ptr<RegNode>& s) { return RegNameEquals(s->name, ViewRange(path.back())); });
    if (it == owner->subkeys.end()) return kNotFound;
    // A key that still has sub-keys is refused, so a delete never removes a whole branch.
    if (!(*it)->subkeys.empty()) return kAccessDenied;
    owner->subkeys.erase(it);
    changed = true;
    return kSuccess;
  });
}

long EnumSubkey(Key key, std::uint32_t index, std::string* name) {
  if (!ValidKey(key) || !name) return kInvalidParameter;
  // Index order is the sorted order of names. The tree is read afresh each call, so the indexes
  // hold only while the hive does not change.
  return key->hive->Read([&](RegNode& root) -> long {
    RegNode* node = Resolve(root, key->path);
    if (!node) return kNotFound;
    if (index >= node->subkeys.size()) return kNoMoreItems;
    *name = node->subkeys[index]->name;
    return kSuccess;
  });
}

long EnumValue(Key key, std::uint32_t index, std::string* name, std::uint32_t* type,
               std::vector<unsigned char>* data) {
  if (!ValidKey(key)) return kInvalidParameter;
  // Values come back in the order in which they were first set.
  return key->hive->Read([&](RegNode& root) -> long {
    RegNode* node = Resolve(root, key->path);
    if (!node) return kNotFound;
    if (index >= node->values.size()) return kNoMoreItems;
    const RegValue& v = node->values[index];
    if (name) *name = v.name;
    if (type) *type = v.type;
    if (data) *data = v.data;
    return kSuccess;
  });
}

long QueryInfo(Key key, KeyInfo* info) {
  if (!ValidKey(key) || !info) return kInvalidParameter;
  // Name lengths are UTF-8 byte counts, and the largest value size is counted in bytes of data.
  return key->hive->Read([&](RegNode& root) -> long {
    RegNode* node = Resolve(root, key->path);
    if (!node) return kNotFound;
    *info = KeyInfo();
    info->subkeys = static_cast<std::uint32_t>(node->subkeys.size());
    info->values = static_cast<std::uint32_t>(node->values.size());
    for (const auto& s : node->subkeys)
      info->maxSubkeyNameLength = std::max(info->maxSubkeyNameLength, static_cast<std::uint32_t>(s->name.size()));
    for (const auto& v : node->values) {
      info->maxValueNameLength = std::max(info->maxValueNameLength, static_cast<std::uint32_t>(v.name.size()));
      info->maxValueSize = std::max(info->maxValueSize, static_cast<std::uint32_t>(v.data.size()));
    }
    return kSuccess;
  });
}

long FlushKey(Key key) {
  if (!ValidKey(key)) return kInvalidParameter;
  return key->hive->Flush();
}

std::string HiveFile(Key key) { return ValidKey(key) ? key->hive->Path() : std::string(); }

std::string ReformatHiveText(TextRange text, TextRange rootName) {
  // Reads and writes the text through the same parser and writer as a hive, without touching any
  // file.
  const std::string root = rootName.Str();
  return SerializeHive(ParseHive(text.View(), root), root);
}

void ResetForTests() {
  // Clears both hives, so the next call reads their files again.
  LocalMachineHive().Reset();
  CurrentUserHive().Reset();
}

}  // namespace Registry
