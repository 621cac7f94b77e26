#include "http/MaskCredentials.h"

#include <string_view>

namespace {

inline bool MaskIsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Appends one word with the password of its user info masked.
void MaskAppendWord(AutoUString<UTF8>& out, std::string_view word) {
  std::size_t infoStart = 0;
  std::size_t at = std::string_view::npos;
  const std::size_t scheme = word.find("://");
  if (scheme != std::string_view::npos) {
    infoStart = scheme + 3;
    const std::size_t authorityEnd = word.find_first_of("/?#", infoStart);
    const std::string_view authority =
        word.substr(infoStart, authorityEnd == std::string_view::npos ? std::string_view::npos : authorityEnd - infoStart);
    at = authority.rfind('@');
    if (at != std::string_view::npos) at += infoStart;
  } else {
    at = word.rfind('@');
  }
  // A user info never holds "[" or "]" (they delimit IPv6 hosts), so a word such as the
  // "[user:password@]host[:port]" of a usage text carries no password.
  if (at == std::string_view::npos || word.substr(infoStart, at - infoStart).find_first_of("[]") != std::string_view::npos) {
    out.Append(word);
    return;
  }
  const std::size_t colon = word.find(':', infoStart);
  if (colon == std::string_view::npos || colon + 1 >= at) {
    out.Append(word);
    return;
  }
  out.Append(word.substr(0, colon + 1));
  out.Append("***");
  out.Append(word.substr(at));
}

}  // namespace

AutoUString<UTF8> MaskCredentials(TextRange text) {
  AutoUString<UTF8> out;
  out.Reserve(text.size());
  const std::string_view all = text.View();
  std::size_t i = 0;
  while (i < all.size()) {
    std::size_t j = i;
    if (MaskIsSpace(all[i])) {
      while (j < all.size() && MaskIsSpace(all[j])) ++j;
      out.Append(all.substr(i, j - i));
    } else {
      while (j < all.size() && !MaskIsSpace(all[j])) ++j;
      MaskAppendWord(out, all.substr(i, j - i));
    }
    i = j;
  }
  return out;
}

AutoUString<UTF8> ExtractURLPassword(TextRange url) {
  const std::string_view u = url.View();
  // The user info of a URL ends at the last "@" of its authority. Taking the last "@" of the whole
  // text instead would find one in the path, and for a path ending in "@" give no password at all,
  // so the real one would be logged.
  std::size_t lastAt = u.rfind('@');
  const std::size_t authorityStart = u.find("://");
  if (authorityStart != std::string_view::npos && authorityStart < u.find('@')) {
    const std::size_t authorityEnd = u.find_first_of("/?#", authorityStart + 3);
    lastAt = u.substr(0, authorityEnd).rfind('@');
  }
  if (lastAt == std::string_view::npos || lastAt == 0 || lastAt + 1 == u.size()) return {};
  const std::size_t firstColon = u.find(':');
  if (firstColon == std::string_view::npos) return {};
  const std::size_t firstAt = u.find('@');
  const std::size_t schemeMark = u.find("://");
  std::size_t from;
  if (schemeMark != std::string_view::npos && schemeMark < firstAt && firstColon == schemeMark) {
    const std::size_t next = u.find(':', schemeMark + 1);
    from = (next != std::string_view::npos && next < lastAt) ? next + 1 : schemeMark + 1;
  } else {
    from = firstColon + 1;
  }
  if (from >= lastAt) return {};
  return AutoUString<UTF8>(u.substr(from, lastAt - from));
}

AutoUString<UTF8> MaskURLCredentials(TextRange url, TextRange password) {
  if (password.empty()) return AutoUString<UTF8>(url);
  std::string pattern = ":";
  pattern.append(password.View());
  pattern.push_back('@');
  const std::string_view u = url.View();
  AutoUString<UTF8> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t hit = u.find(pattern, from);
    if (hit == std::string_view::npos) break;
    out.Append(u.substr(from, hit - from));
    out.Append(":********@");
    from = hit + pattern.size();
  }
  out.Append(u.substr(from));
  return out;
}
