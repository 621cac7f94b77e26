#pragma once

// Runs the URL and HTTP-head parsers over outside input and checks what must hold for any input:
// parts lie inside the text, only the typed errors of the units are raised, the URL ordering is
// consistent with equivalence and hashing. Shared by the robustness test and the fuzz targets;
// an unexpected exception leaves these functions.

#include <string>

#include "foundation/Exception.h"
#include "http/HTTPHead.h"
#include "http/MaskCredentials.h"
#include "http/URL.h"
#include "http/URLCompose.h"

inline bool ExerciseInside(TextRange part, const std::string& text) {
  return part.empty() || (part.begin() >= text.data() && part.end() <= text.data() + text.size());
}

// False when an invariant fails.
inline bool ExerciseUrlTexts(const std::string& text, const std::string& other) {
  const URLInfo info(StringRange(text));
  for (auto part : {&URLInfo::Scheme, &URLInfo::Authority, &URLInfo::UserInfo, &URLInfo::Host, &URLInfo::HostName,
                    &URLInfo::Path, &URLInfo::Query, &URLInfo::Fragment, &URLInfo::SchemeSpecificPart}) {
    try {
      if (!ExerciseInside((info.*part)(), text)) return false;
    } catch (const InvalidURLInfoUse&) {
    }
  }
  try {
    info.Port();
  } catch (const InvalidURLInfoUse&) {
  }
  try {
    URL(StringRange(text)).Compose();
    UrlEncodeUrl(StringRange(text));
  } catch (const InvalidPortNumber&) {
  }
  try {
    ResolveURL(StringRange(text), StringRange(other));
  } catch (const URLEncodedDataNonAscii&) {  // user info of 0x80 or above in an authority
  }
  RemoveDotSegments(StringRange(text));
  URLPathEquals(StringRange(text), StringRange(other));
  MaskCredentials(StringRange(text));
  MaskURLCredentials(StringRange(text), ExtractURLPassword(StringRange(text)));
  URL authority;
  try {
    authority.SetAuthority(StringRange(text));
  } catch (const URLEncodedDataNonAscii&) {
  }
  if (URLLess(StringRange(text), StringRange(text))) return false;
  const bool less = URLLess(StringRange(text), StringRange(other));
  const bool greater = URLLess(StringRange(other), StringRange(text));
  const bool equivalent = URLsEquivalent(StringRange(text), StringRange(other));
  if ((less && greater) || equivalent != (!less && !greater)) return false;
  return !equivalent || URLHash(StringRange(text)) == URLHash(StringRange(other));
}

// False when an invariant fails.
inline bool ExerciseHeadText(const std::string& text) {
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  while (!(end - cursor >= 2 && cursor[0] == '\r' && cursor[1] == '\n')) {
    TextRange name, value;
    const char* before = cursor;
    if (ParseHeaderLine(cursor, end, name, value)) break;
    if (cursor <= before || !ExerciseInside(name, text) || !ExerciseInside(value, text)) return false;
  }
  if (!ExerciseInside(ReasonPhraseOf(StringRange(text)), text)) return false;
  try {
    StatusCodeOf(StringRange(text));
  } catch (const DebuggableException&) {  // NoHTTPStatusCode, NotANumeral, NumeralTooLarge
  }
  return true;
}
