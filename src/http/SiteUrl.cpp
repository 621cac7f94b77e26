/*
 * Classifies gather addresses by their site name, which is the last segment of the path. Matching
 * is case-sensitive, by exact name or by prefix. The constructor locates the name once, as offsets
 * into its own copy of the URL, and every query tests that slice. A text without "://" is read
 * entirely as a path.
 */
#include "http/SiteUrl.h"

#include <string_view>

bool IsActionSiteName(TextRange name) { return name == LiteralRange("actionsite"); }

bool IsRepositorySiteName(TextRange name) { return name == LiteralRange("repositorysite"); }

// The length check demands at least one character after the prefix, so a bare "opsite" is not an
// operator site. The 11 in the next two checks is the length of their prefixes in the same way.
bool IsOperatorSiteName(TextRange name) { return name.size() > 6 && StartsWith(name, LiteralRange("opsite")); }

bool IsMailboxSiteName(TextRange name) { return name.size() > 11 && StartsWith(name, LiteralRange("mailboxsite")); }

bool IsCustomSiteName(TextRange name) { return name.size() > 11 && StartsWith(name, LiteralRange("CustomSite_")); }

SiteUrl::SiteUrl(TextRange url) : url_(url) {
  const std::string_view text = url_.View();
  std::size_t pathBegin = 0;
  if (const std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    pathBegin = text.find_first_of("/?#", scheme + 3);
    // When the authority runs to "?", "#" or the end of the text, both offsets stay 0 and the name
    // is empty.
    if (pathBegin == std::string_view::npos || text[pathBegin] != '/') return;  // no path
  }
  std::size_t pathEnd = text.find_first_of("?#", pathBegin);
  if (pathEnd == std::string_view::npos) pathEnd = text.size();
  const std::string_view path = text.substr(pathBegin, pathEnd - pathBegin);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return;
  nameBegin_ = pathBegin + slash + 1;
  nameEnd_ = pathEnd;
}

TextRange SiteUrl::SiteName() const { return TextRange(url_.begin() + nameBegin_, url_.begin() + nameEnd_); }

bool SiteUrl::IsActionSite() const { return IsActionSiteName(SiteName()); }

bool SiteUrl::IsCustomSite() const { return IsCustomSiteName(SiteName()); }

bool SiteUrl::IsOperatorSite() const { return IsOperatorSiteName(SiteName()); }

// An empty name is not external, so an address without a path is of no kind at all.
bool SiteUrl::IsExternalSite() const {
  const TextRange name = SiteName();
  return !name.empty() && !IsOperatorSiteName(name) && !IsActionSiteName(name) && !IsMailboxSiteName(name) &&
         !IsCustomSiteName(name);
}

bool SiteUrl::IsRepositorySite() const { return IsExternalSite() && IsRepositorySiteName(SiteName()); }
