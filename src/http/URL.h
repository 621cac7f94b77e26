#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// Accessor errors of URLInfo: the asked-for part is not in the text.
OSTREL_EXCEPTION(InvalidURLInfoUse, ExceptionPL);
class NoSchemeError : public InvalidURLInfoUse {
 public:
  NoSchemeError();
};
class NoAuthorityError : public InvalidURLInfoUse {
 public:
  NoAuthorityError();
};
class NoUserInfoError : public InvalidURLInfoUse {
 public:
  NoUserInfoError();
};
class NoHostError : public InvalidURLInfoUse {
 public:
  NoHostError();
};
class NoPortError : public InvalidURLInfoUse {
 public:
  NoPortError();
};
class NoPathError : public InvalidURLInfoUse {
 public:
  NoPathError();
};
class NoQueryError : public InvalidURLInfoUse {
 public:
  NoQueryError();
};
class NoFragmentError : public InvalidURLInfoUse {
 public:
  NoFragmentError();
};
class InvalidPortNumber : public InvalidURLInfoUse {
 public:
  InvalidPortNumber();
};
OSTREL_EXCEPTION(URLInfoNonAscii, DebuggableException);
OSTREL_EXCEPTION(URLNonAscii, DebuggableException);
OSTREL_EXCEPTION(URLPathNonAscii, DebuggableException);

// A read-only view of a URL text. One scan records where the parts begin; the text is borrowed
// and must outlive the view. The scan never fails: the accessors raise when a part is missing.
class URLInfo {
 public:
  explicit URLInfo(TextRange text);
  // Refuses a text with a byte of 0x80 or above (URLInfoNonAscii) before scanning.
  URLInfo(const char* begin, const char* end);

  TextRange Text() const { return TextRange(begin_, end_); }

  bool HasScheme() const { return schemeColon_ != nullptr; }
  TextRange Scheme() const;
  TextRange SchemeSpecificPart() const;

  bool HasAuthority() const { return authorityStart_ != nullptr; }
  TextRange Authority() const;
  bool HasUserInfo() const { return userInfoEnd_ != nullptr; }
  TextRange UserInfo() const;
  TextRange Host() const;
  // The host without the brackets of an IP literal.
  TextRange HostName() const;
  bool HasPort() const;
  std::uint32_t Port() const;

  // True when the text has the "/" that starts an absolute path.
  bool HasPathStart() const { return pathStart_ != nullptr; }
  TextRange HierarchicalPart() const;
  bool HasPath() const;
  TextRange Path() const;

  bool HasQuery() const { return queryMark_ != nullptr; }
  TextRange Query() const;
  bool HasFragment() const { return fragmentMark_ != nullptr; }
  TextRange Fragment() const;

  // A scheme with neither authority nor absolute path: the mailto:x form.
  bool IsOpaque() const { return schemeColon_ && !authorityStart_ && !pathStart_; }

 private:
  void Scan();
  const char* AuthorityEnd() const;
  const char* HierarchicalEnd() const;

  const char* begin_;
  const char* end_;
  const char* schemeColon_ = nullptr;
  const char* authorityStart_ = nullptr;
  const char* userInfoEnd_ = nullptr;
  const char* portColon_ = nullptr;
  const char* pathStart_ = nullptr;
  const char* queryMark_ = nullptr;
  const char* fragmentMark_ = nullptr;
};

// Equality of two URL texts (or parts) after escape normalisation: an escape of an unreserved
// character ("%7E") is that character, any other escape matches itself with either digit case,
// and every other byte compares exactly.
bool CompareUrlEscaped(TextRange x, TextRange y);

// Path equivalence: equal bytes, or both rooted or both not with segment names equal under
// CompareUrlEscaped and segment parameters (from the first ";" or "?") equal byte for byte.
bool URLPathsEquivalent(TextRange a, TextRange b);

// URL comparison. Two URLs are equivalent when their canonical keys are equal: the scheme as it is
// written, then authority, path segment names, query and fragment after escape normalisation
// (segment parameters after ";" compare exactly; the fragment of an opaque URL is ignored).
// URLLess orders by the same keys, so it is a strict weak ordering whose classes are exactly the
// equivalent forms of one URL.
bool URLInfoEquivalent(const URLInfo& a, const URLInfo& b);
bool URLsEquivalent(TextRange x, TextRange y);
bool URLLess(TextRange x, TextRange y);
// Negative, zero or positive as a's key is before, equal to or after b's.
int CompareURLKeys(const URLInfo& a, const URLInfo& b);

// The canonical key as bytes, for containers that want to store it, and a hash consistent with
// URLsEquivalent (equivalent URLs hash alike) that builds nothing.
std::string URLKey(TextRange url);
std::size_t URLHash(TextRange url);

struct URLLessOp {
  // Any text type converts to TextRange, so lookups take a URL of any type without a temporary key.
  using is_transparent = void;
  bool operator()(TextRange a, TextRange b) const { return URLLess(a, b); }
};
struct URLHashOp {
  std::size_t operator()(TextRange a) const { return URLHash(a); }
};
struct URLEquivalentOp {
  bool operator()(TextRange a, TextRange b) const { return URLsEquivalent(a, b); }
};

// A copy of the text; URLNonAscii when a byte is 0x80 or above.
AutoUString<UTF8> MakeASCIIURL(TextRange text);
