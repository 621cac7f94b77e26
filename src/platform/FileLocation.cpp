/*
 * Builds and takes apart location texts that may use either "\" or "/" as separator, and may carry
 * a drive letter or a double-backslash prefix. AnalyseRoot classifies the start of a text, and
 * IsRoot, Parent and ToLongPathForm decide through it. Name checks go through FileNameProblem;
 * ValidateFileName turns its verdict into exceptions, and FileName and JoinValidated depend on
 * that. Other helpers derive stems, extensions, file kinds, system-form paths and the program's
 * own location, or compare location texts.
 */
#include "platform/FileLocation.h"

#include <climits>

#include "platform/FileErrors.h"
#include "platform/SysCalls.h"
#include "text/Transcoders.h"

namespace {

bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// Offset of the later of the last "\" and the last "/", or npos.
std::size_t LastSeparatorOf(TextRange text) {
  for (std::size_t i = text.size(); i > 0; --i) {
    if (IsPathSeparator(text[i - 1])) return i - 1;
  }
  return std::string_view::npos;
}

bool IsAsciiLetterByte(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Name components longer than this are refused by every file system of the platform.
constexpr std::size_t kMaxFileNameBytes = 255;

}  // namespace

// Only one trailing separator is removed, and only from texts of two or more bytes. So "/" stays
// the root, "C:\" becomes "C:" (a root for AnalyseRoot), and "a//" becomes "a/".
FileLocation::FileLocation(TextRange text) {
  if (text.size() >= 2 && IsPathSeparator(text[text.size() - 1])) text = text.Sub(0, text.size() - 1);
  path_.Assign(text);
}

// Separators are trimmed from both ends of `name`, so "/x/" joins as "x". A name that is empty or
// all separators returns a copy of the parent unchanged.
FileLocation FileLocation::Join(const FileLocation& parent, TextRange name) {
  if (parent.IsEmpty()) throw EmptyFileLocationError();
  const char* b = name.begin();
  const char* e = name.end();
  while (b < e && IsPathSeparator(*b)) ++b;
  while (e > b && IsPathSeparator(e[-1])) --e;
  FileLocation result(parent);
  if (b == e) return result;
  // "/", the system's separator: every path the tool makes is one the operator can copy and
  // another program can open.
  if (!IsPathSeparator(parent.path_[parent.path_.Length() - 1])) result.path_.Append('/');
  result.path_.Append(TextRange(b, e));
  return result;
}

// Examples: "/a" gives "/", "C:/a" gives the root "C:", and "\\srv\share" gives "\\srv", which
// AnalyseRoot treats as a root. A text without any separator, such as "a", raises
// InvalidFileLocation.
FileLocation FileLocation::Parent() const {
  if (IsRoot()) throw RootHasNoParent(*this, 0);
  const std::size_t sep = LastSeparatorOf(Range());
  if (sep == std::string_view::npos) throw InvalidFileLocation(*this, 0);
  // The root keeps the separator the text was given with: "/" for every path the tool makes.
  if (sep == 0) return FileLocation(Range().Sub(0, 1));
  return FileLocation(Range().Sub(0, sep));
}

// The last component is checked by ValidateFileName. For the root "/", the text after the
// separator is empty, so IllegalFileName is raised.
AutoUString<UTF8> FileLocation::FileName() const {
  if (IsEmpty()) return AutoUString<UTF8>();
  const std::size_t sep = LastSeparatorOf(Range());
  return ValidateFileName(sep == std::string_view::npos ? Range() : Range().Sub(sep + 1));
}

bool FileLocation::IsRoot() const {
  if (IsEmpty()) throw EmptyFileLocationError();
  return AnalyseRoot(Range()).isRoot;
}

// A single separator is the root. A letter followed by ":" is a drive, and a root only as exactly
// two bytes. "\\" starts a UNC text that is a root until a separator appears after the prefix, so
// "\\srv" is a root and "\\srv\share" is not. Any other leading separator is absolute but not a
// root, and that includes "//srv".
PathRootInfo AnalyseRoot(TextRange text) {
  PathRootInfo info;
  const std::size_t n = text.size();
  if (n == 1 && IsPathSeparator(text[0])) {
    info.isRoot = true;
    info.isAbsolute = true;
    return info;
  }
  if (n < 2) return info;
  if (IsAsciiLetterByte(text[0]) && text[1] == ':') {
    info.hasDrive = true;
    info.isAbsolute = true;
    info.isRoot = n == 2;
    info.driveText.Assign(text.Sub(0, 2));
  } else if (text[0] == '\\' && text[1] == '\\') {
    info.isAbsolute = true;
    info.isUNC = true;
    info.isRoot = true;
    for (std::size_t i = 2; i < n; ++i) {
      if (IsPathSeparator(text[i])) {
        info.isRoot = false;
        break;
      }
    }
  } else if (IsPathSeparator(text[0])) {
    info.isAbsolute = true;
  }
  return info;
}

bool IsAbsolutePath(TextRange text) { return AnalyseRoot(text).isAbsolute; }

// The stem is cut at the last dot: "a.tar.gz" gives "a.tar", ".cfg" gives "", and a name without a
// dot is returned whole.
AutoUString<UTF8> Stem(TextRange name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '.') return AutoUString<UTF8>(name.Sub(0, i - 1));
  }
  return AutoUString<UTF8>(name);
}

int UnknownFileKind() { return 13; }

// The extension runs from the last dot anywhere in the location text and is compared ignoring
// ASCII case. So "x/Page.HTML" gives 4. A text without a dot is compared whole and, like any
// unmatched extension, gives UnknownFileKind().
int FileKindOf(const FileLocation& location) {
  static const struct {
    const char* extension;
    int kind;
  } kKinds[] = {{".tvm", 1}, {".tvg", 2}, {".tvf", 3}, {".htm", 4}, {".html", 4}, {".txt", 5},
                {".log", 6}, {".bkg", 7}, {".dll", 8}, {".dat", 9}};
  const TextRange text = location.Range();
  TextRange extension = text;
  for (std::size_t i = text.size(); i > 0; --i) {
    if (text[i - 1] == '.') {
      extension = text.Sub(i - 1);
      break;
    }
  }
  for (const auto& k : kKinds) {
    if (EqualsIgnoreCaseAscii(extension, CStringRange(k.extension))) return k.kind;
  }
  return UnknownFileKind();
}

// An extension given with its dot only needs to match the tail. Without the dot, a dot must come
// right before the tail: ("a.txt", "txt") is true, while ("atxt", "txt") and ("txt", "txt") are
// false.
bool HasExtension(TextRange text, TextRange extension, bool ignoreCase) {
  if (extension.empty() || text.size() < extension.size()) return false;
  const TextRange tail = text.Sub(text.size() - extension.size());
  if (ignoreCase ? !EqualsIgnoreCaseAscii(tail, extension) : !Equals(tail, extension)) return false;
  if (extension[0] == '.') return true;
  return text.size() > extension.size() && text[text.size() - extension.size() - 1] == '.';
}

std::string FileNameProblem(TextRange text) {
  // An empty or overlong name would turn an operation on a file into one on its folder (or fail
  // later at the system), so both are refused here, as is NUL, which the system cannot carry.
  if (text.empty()) return "cannot be empty";
  if (text.size() > kMaxFileNameBytes) return "cannot be longer than 255 bytes";
  if (Equals(text, LiteralRange(".")) || Equals(text, LiteralRange(".."))) return "cannot be \".\" or \"..\"";
  // Bytes of 128 and above pass, so UTF-8 names other than ASCII are accepted. Only bytes below 32
  // and the listed characters are refused.
  for (const char c : text.View()) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32) return "cannot hold a control character";
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return std::string("cannot hold the character \"") + c + "\"";
      default:
        break;
    }
  }
  return std::string();
}

// "." and ".." are tested first so they raise IllegalFileNameReserved rather than the
// IllegalFileName that FileNameProblem would also lead to.
AutoUString<UTF8> ValidateFileName(TextRange text) {
  if (Equals(text, LiteralRange(".")) || Equals(text, LiteralRange(".."))) throw IllegalFileNameReserved();
  if (!FileNameProblem(text).empty()) throw IllegalFileName();
  return AutoUString<UTF8>(text);
}

// The text is split at either separator, and empty pieces from doubled or trailing separators are
// skipped. Example: base "/b" with "a//c/" gives "/b/a/c". Every piece passes ValidateFileName, so
// ".." or "." anywhere raises IllegalFileNameReserved and the result stays below `base`. A leading
// separator is refused.
FileLocation JoinValidated(const FileLocation& base, TextRange relativeOutsideName) {
  if (base.IsEmpty()) throw EmptyFileLocationError();
  if (relativeOutsideName.empty() || IsPathSeparator(relativeOutsideName[0])) throw IllegalFileName();
  FileLocation result(base);
  bool any = false;
  const char* p = relativeOutsideName.begin();
  const char* const end = relativeOutsideName.end();
  while (p < end) {
    const char* q = p;
    while (q < end && !IsPathSeparator(*q)) ++q;
    if (q > p) {
      result = FileLocation::Join(result, ValidateFileName(TextRange(p, q)).Range_());
      any = true;
    }
    p = q + (q < end ? 1 : 0);
  }
  if (!any) throw IllegalFileName();
  return result;
}

// Texts shorter than `limit` bytes, and texts with neither drive nor UNC start, are only
// transcoded. The UTF-16 length is checked again because a UTF-8 byte count can exceed the count
// of UTF-16 units.
AutoUString<UTF16> ToLongPathForm(TextRange text, std::size_t limit) {
  if (text.size() < limit) return TranscodeU8ToU16(text);
  const PathRootInfo root = AnalyseRoot(text);
  if (!root.hasDrive && !root.isUNC) return TranscodeU8ToU16(text);
  AutoUString<UTF16> wide = TranscodeU8ToU16(text);
  if (wide.Length() < limit) return wide;
  // The "\\?\" form is passed to the system without normalisation, so "/" must become "\".
  for (std::size_t i = 0; i < wide.Length(); ++i) {
    if (wide[i] == u'/') wide[i] = u'\\';
  }
  const std::u16string_view view = wide.View();
  const auto endsWith = [&](std::u16string_view tail) {
    return view.size() >= tail.size() && view.substr(view.size() - tail.size()) == tail;
  };
  // For the same reason "." and ".." would not be resolved under the prefix, so texts that hold
  // them are returned unprefixed.
  if (view.find(u"\\..\\") != std::u16string_view::npos || view.find(u"\\.\\") != std::u16string_view::npos ||
      endsWith(u"\\.") || endsWith(u"\\..")) {
    return wide;
  }
  // The prefix starts the string rather than being appended to an empty one: GCC 12 at -O3 warns
  // (-Warray-bounds) about the growing copy of Append reading past the literal, a copy that cannot
  // run for a text this short; a false positive.
  AutoUString<UTF16> prefixed(std::u16string_view(root.isUNC ? u"\\\\?\\UNC" : u"\\\\?\\"));
  // A UNC text drops its first backslash: "\\srv\a" becomes "\\?\UNC" + "\srv\a" =
  // "\\?\UNC\srv\a".
  prefixed.Append(root.isUNC ? TextRange16(wide.Start() + 1, wide.End()) : wide.Range_());
  return prefixed;
}

// Every "\" is turned into "/"; the other bytes are kept as they are.
std::string SystemPathOf(const FileLocation& location) {
  std::string path(location.View());
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

FileLocation ProgramFile() {
  char buffer[PATH_MAX];
  // readlink does not add a terminating NUL, so only the `n` bytes it reports form the text. A
  // result of 0 or less raises the system error from errno.
  const ssize_t n = SysCalls().readlink("/proc/self/exe", buffer, sizeof buffer);
  if (n <= 0) ThrowSystemError(errno);
  return FileLocation(TextRange(buffer, static_cast<std::size_t>(n)));
}

FileLocation ProgramFolder() { return ProgramFile().Parent(); }

// Bytes are compared one by one, with "\" and "/" treated alike and ASCII case ignored, so "C:\A"
// equals "c:/a". Texts of different lengths are never equal.
bool SameLocationText(const FileLocation& a, const FileLocation& b) {
  const TextRange x = a.Range();
  const TextRange y = b.Range();
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const unsigned char l = static_cast<unsigned char>(x[i] == '\\' ? '/' : x[i]);
    const unsigned char r = static_cast<unsigned char>(y[i] == '\\' ? '/' : y[i]);
    if (AsciiLower(l) != AsciiLower(r)) return false;
  }
  return true;
}
