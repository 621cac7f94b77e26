#include "http/URL.h"

#include <cstring>
#include <string>
#include <string_view>

#include "foundation/Numerals.h"

namespace {

// Yields the canonical bytes of a URL part one at a time, so two parts compare (and a part hashes)
// without building anything. An escape of an unreserved character becomes the character; any other
// escape keeps its "%" and gets upper-case digits. In path form only the segment names (up to the
// first ";" or "?" of each "/"-separated segment) are normalised; the parameters stay as written.
class UrlCanonicalCursor {
 public:
  enum class Form { kExact, kEscaped, kPath };

  UrlCanonicalCursor(TextRange part, Form form) : p_(part.begin()), end_(part.end()), form_(form) {}

  // The next byte (0 to 255), or -1 at the end.
  int Next() {
    if (pendingCount_ > 0) {
      const unsigned char c = pending_[pendingAt_++];
      if (pendingAt_ == pendingCount_) pendingCount_ = pendingAt_ = 0;
      return c;
    }
    if (p_ == end_) return -1;
    const unsigned char c = static_cast<unsigned char>(*p_);
    if (form_ == Form::kExact) {
      ++p_;
      return c;
    }
    if (form_ == Form::kPath) {
      if (c == '/') {
        inName_ = true;
        ++p_;
        return c;
      }
      if (!inName_ || c == ';' || c == '?') {
        inName_ = false;
        ++p_;
        return c;
      }
    }
    if (c == '%' && end_ - p_ >= 3 && HexDigitSet(p_[1]) && HexDigitSet(p_[2])) {
      const unsigned char hi = static_cast<unsigned char>(p_[1]);
      const unsigned char lo = static_cast<unsigned char>(p_[2]);
      p_ += 3;
      const unsigned char value = static_cast<unsigned char>(HexDigitValue(hi) * 16 + HexDigitValue(lo));
      if (UrlUnreservedSet.Contains(value)) return value;
      pending_[0] = AsciiUpper(hi);
      pending_[1] = AsciiUpper(lo);
      pendingCount_ = 2;
      return '%';
    }
    ++p_;
    return c;
  }

 private:
  const char* p_;
  const char* end_;
  Form form_;
  bool inName_ = true;
  unsigned char pending_[2] = {0, 0};
  int pendingCount_ = 0;
  int pendingAt_ = 0;
};

// The bytes the scan reacts to.
constexpr AsciiCharSet MakeUrlScanMarks() {
  AsciiCharSet set;
  for (const char c : std::string_view("#/:?@[]")) set.Add(static_cast<unsigned char>(c));
  return set;
}
constinit const AsciiCharSet kUrlScanMarks = MakeUrlScanMarks();

int UrlCompareCanonical(TextRange a, TextRange b, UrlCanonicalCursor::Form form) {
  // Without an escape on either side the canonical bytes are the bytes themselves.
  if (form == UrlCanonicalCursor::Form::kExact || (!ContainsByte(a, '%') && !ContainsByte(b, '%'))) {
    const int c = a.View().compare(b.View());  // memcmp order: unsigned bytes
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  UrlCanonicalCursor ca(a, form);
  UrlCanonicalCursor cb(b, form);
  for (;;) {
    const int x = ca.Next();
    const int y = cb.Next();
    if (x != y) return x < y ? -1 : 1;
    if (x < 0) return 0;
  }
}

// The key is a list of fields; an absent field sorts before a present one, and present fields
// compare by their canonical bytes. The scheme stays exact: schemes compare with their case.
struct UrlKeyField {
  bool present = false;
  TextRange text;
  UrlCanonicalCursor::Form form = UrlCanonicalCursor::Form::kExact;
};
constexpr int kUrlKeyFieldMax = 6;

// An opaque URL ends its key with the scheme-specific part, so its fragment is not compared.
int UrlKeyFields(const URLInfo& u, UrlKeyField (&out)[kUrlKeyFieldMax]) {
  using Form = UrlCanonicalCursor::Form;
  int n = 0;
  auto add = [&](bool present, auto part, Form form) {
    out[n++] = UrlKeyField{present, present ? part() : TextRange(), form};
  };
  add(u.HasScheme(), [&] { return u.Scheme(); }, Form::kExact);
  const bool opaque = u.IsOpaque();
  add(opaque, [&] { return u.SchemeSpecificPart(); }, Form::kEscaped);
  if (opaque) return n;
  add(u.HasAuthority(), [&] { return u.Authority(); }, Form::kEscaped);
  add(u.HasPath(), [&] { return u.Path(); }, Form::kPath);
  add(u.HasQuery(), [&] { return u.Query(); }, Form::kEscaped);
  add(u.HasFragment(), [&] { return u.Fragment(); }, Form::kEscaped);
  return n;
}

}  // namespace

NoSchemeError::NoSchemeError() : InvalidURLInfoUse(LiteralRange("URLInfo: Attempt to use missing Scheme.")) {}
NoAuthorityError::NoAuthorityError()
    : InvalidURLInfoUse(LiteralRange("URLInfo: Attempt to use missing Authority.")) {}
NoUserInfoError::NoUserInfoError()
    : InvalidURLInfoUse(LiteralRange("URLInfo: Attempt to use missing UserInfo.")) {}
NoHostError::NoHostError() : InvalidURLInfoUse(LiteralRange("URLInfo: Attempt to use missing Host.")) {}
NoPortError::NoPortError() : InvalidURLInfoUse(LiteralRange("URLInfo: Attempt to use missing Port.")) {}
NoPathError::NoPathError() : InvalidURLInfoUse(LiteralRange("URLInfo: Attempt to use missing Path.")) {}
NoQueryError::NoQueryError() : InvalidURLInfoUse(LiteralRange("URLInfo: Attempt to use missing Query.")) {}
NoFragmentError::NoFragmentError()
    : InvalidURLInfoUse(LiteralRange("URLInfo: Attempt to use missing Fragment.")) {}
InvalidPortNumber::InvalidPortNumber() : InvalidURLInfoUse(LiteralRange("URLInfo: Invalid port number.")) {}

URLInfo::URLInfo(TextRange text) : begin_(text.begin()), end_(text.end()) { Scan(); }

URLInfo::URLInfo(const char* begin, const char* end) : begin_(begin), end_(end < begin ? begin : end) {
  for (const char* p = begin_; p != end_; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) throw URLInfoNonAscii();
  }
  Scan();
}

void URLInfo::Scan() {
  const char* literalStart = nullptr;
  const char* literalEnd = nullptr;
  for (const char* p = begin_; p != end_; ++p) {
    // Past an absolute path's second byte, or in the query, only "?" and "#" can still mark
    // anything: find them with memchr instead of visiting every byte of a long path.
    if (queryMark_ || (pathStart_ && p > pathStart_ + 1)) {
      const char* hash = static_cast<const char*>(std::memchr(p, '#', static_cast<std::size_t>(end_ - p)));
      if (!queryMark_) {
        const char* stop = hash ? hash : end_;
        queryMark_ = static_cast<const char*>(std::memchr(p, '?', static_cast<std::size_t>(stop - p)));
      }
      fragmentMark_ = hash;
      return;
    }
    if (!kUrlScanMarks(*p)) continue;
    switch (*p) {
      case '#':
        fragmentMark_ = p;
        return;
      case '/':
        if (queryMark_) break;
        if (p == begin_ || (schemeColon_ && p == schemeColon_ + 1)) {
          pathStart_ = p;
        } else if (!authorityStart_) {
          if (pathStart_ && p == pathStart_ + 1) {
            authorityStart_ = pathStart_;
            pathStart_ = nullptr;
          }
        } else if (!pathStart_) {
          pathStart_ = p;
        }
        break;
      case ':':
        if (pathStart_ || queryMark_) break;
        if (authorityStart_) {
          if (!(literalStart && !literalEnd)) portColon_ = p;
        } else if (!schemeColon_) {
          schemeColon_ = p;
        }
        break;
      case '?':
        if (!queryMark_ && (!schemeColon_ || authorityStart_ || pathStart_)) queryMark_ = p;
        break;
      case '@':
        if (authorityStart_ && !pathStart_ && !queryMark_) {
          userInfoEnd_ = p;
          portColon_ = nullptr;
        }
        break;
      case '[':
        if (authorityStart_ && !pathStart_ && !literalStart) literalStart = p;
        break;
      case ']':
        if (literalStart) literalEnd = p;
        break;
      default:
        break;
    }
  }
}

const char* URLInfo::AuthorityEnd() const {
  if (pathStart_) return pathStart_;
  if (queryMark_) return queryMark_;
  if (fragmentMark_) return fragmentMark_;
  return end_;
}

const char* URLInfo::HierarchicalEnd() const {
  if (queryMark_) return queryMark_;
  if (fragmentMark_) return fragmentMark_;
  return end_;
}

TextRange URLInfo::Scheme() const {
  if (!schemeColon_) throw NoSchemeError();
  return TextRange(begin_, schemeColon_);
}

TextRange URLInfo::SchemeSpecificPart() const {
  if (!schemeColon_) throw NoSchemeError();
  return TextRange(schemeColon_ + 1, fragmentMark_ ? fragmentMark_ : end_);
}

TextRange URLInfo::Authority() const {
  if (!authorityStart_) throw NoAuthorityError();
  return TextRange(authorityStart_ + 2, AuthorityEnd());
}

TextRange URLInfo::UserInfo() const {
  if (!userInfoEnd_) throw NoUserInfoError();
  if (!authorityStart_) throw NoAuthorityError();
  return TextRange(authorityStart_ + 2, userInfoEnd_);
}

TextRange URLInfo::Host() const {
  if (!authorityStart_) throw NoHostError();
  const char* start = userInfoEnd_ ? userInfoEnd_ + 1 : authorityStart_ + 2;
  return TextRange(start, portColon_ ? portColon_ : AuthorityEnd());
}

TextRange URLInfo::HostName() const {
  const TextRange host = Host();
  if (host.size() >= 2 && host[0] == '[' && host[host.size() - 1] == ']') {
    return TextRange(host.begin() + 1, host.end() - 1);
  }
  return host;
}

bool URLInfo::HasPort() const {
  if (!portColon_) return false;
  if (!authorityStart_) throw NoAuthorityError();
  return portColon_ + 1 < AuthorityEnd();
}

std::uint32_t URLInfo::Port() const {
  if (!HasPort()) throw NoPortError();
  std::uint32_t value = 0;
  if (TryParseUnsigned32(TextRange(portColon_ + 1, AuthorityEnd()), value) != kNumeralOk) throw InvalidPortNumber();
  return value;
}

TextRange URLInfo::HierarchicalPart() const {
  return TextRange(schemeColon_ ? schemeColon_ + 1 : begin_, HierarchicalEnd());
}

bool URLInfo::HasPath() const {
  if (pathStart_) return true;
  if (authorityStart_) return false;
  return !HierarchicalPart().empty();
}

TextRange URLInfo::Path() const {
  if (pathStart_) return TextRange(pathStart_, HierarchicalEnd());
  if (!HasPath()) throw NoPathError();
  return HierarchicalPart();
}

TextRange URLInfo::Query() const {
  if (!queryMark_) throw NoQueryError();
  return TextRange(queryMark_ + 1, fragmentMark_ ? fragmentMark_ : end_);
}

TextRange URLInfo::Fragment() const {
  if (!fragmentMark_) throw NoFragmentError();
  return TextRange(fragmentMark_ + 1, end_);
}

bool CompareUrlEscaped(TextRange x, TextRange y) {
  return UrlCompareCanonical(x, y, UrlCanonicalCursor::Form::kEscaped) == 0;
}

bool URLPathsEquivalent(TextRange a, TextRange b) {
  // The canonical form keeps every "/" and the first byte of each path, so equal forms also mean
  // both rooted or both not, with the same number of segments.
  return UrlCompareCanonical(a, b, UrlCanonicalCursor::Form::kPath) == 0;
}

int CompareURLKeys(const URLInfo& a, const URLInfo& b) {
  UrlKeyField fa[kUrlKeyFieldMax];
  UrlKeyField fb[kUrlKeyFieldMax];
  const int na = UrlKeyFields(a, fa);
  const int nb = UrlKeyFields(b, fb);
  // Both lists have the same shape up to the opaque field, where they differ in presence.
  for (int i = 0; i < na && i < nb; ++i) {
    if (fa[i].present != fb[i].present) return fa[i].present ? 1 : -1;
    if (!fa[i].present) continue;
    if (const int c = UrlCompareCanonical(fa[i].text, fb[i].text, fa[i].form)) return c;
  }
  return na == nb ? 0 : (na < nb ? -1 : 1);
}

bool URLInfoEquivalent(const URLInfo& a, const URLInfo& b) { return CompareURLKeys(a, b) == 0; }

bool URLsEquivalent(TextRange x, TextRange y) {
  if (Equals(x, y)) return true;
  return URLInfoEquivalent(URLInfo(x), URLInfo(y));
}

bool URLLess(TextRange x, TextRange y) {
  if (Equals(x, y)) return false;
  return CompareURLKeys(URLInfo(x), URLInfo(y)) < 0;
}

std::string URLKey(TextRange url) {
  // Absent field: 0x00. Present field: 0x01, the canonical bytes with 0x00 and 0x01 escaped as
  // 0x01 0x01 and 0x01 0x02, then 0x00. The escaping keeps the byte order of the fields, so the
  // keys sort as URLLess does.
  UrlKeyField fields[kUrlKeyFieldMax];
  const int n = UrlKeyFields(URLInfo(url), fields);
  std::string key;
  key.reserve(url.size() + 2 * kUrlKeyFieldMax);
  for (int i = 0; i < n; ++i) {
    if (!fields[i].present) {
      key.push_back('\0');
      continue;
    }
    key.push_back('\x01');
    UrlCanonicalCursor cursor(fields[i].text, fields[i].form);
    for (int c = cursor.Next(); c >= 0; c = cursor.Next()) {
      if (c <= 1) key.push_back('\x01');
      key.push_back(static_cast<char>(c <= 1 ? c + 1 : c));
    }
    key.push_back('\0');
  }
  return key;
}

std::size_t URLHash(TextRange url) {
  // FNV-1a over the field stream that URLKey writes, built from the same cursor.
  UrlKeyField fields[kUrlKeyFieldMax];
  const int n = UrlKeyFields(URLInfo(url), fields);
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&h](unsigned v) {
    h ^= v;
    h *= 0x100000001b3ull;
  };
  for (int i = 0; i < n; ++i) {
    mix(fields[i].present ? 0x101 : 0x100);
    if (!fields[i].present) continue;
    UrlCanonicalCursor cursor(fields[i].text, fields[i].form);
    for (int c = cursor.Next(); c >= 0; c = cursor.Next()) mix(static_cast<unsigned>(c));
    mix(0x102);
  }
  return static_cast<std::size_t>(h ^ (h >> 29));
}

AutoUString<UTF8> MakeASCIIURL(TextRange text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) throw URLNonAscii();
  }
  return AutoUString<UTF8>(text);
}
