#pragma once

// Site names and the site name in a gather address. A site is named by the last segment of its
// gather address, and the name tells its kind: the action site, an operator's site, a computer's
// mailbox site, a custom site or the repository site; any other name is an external site's.

#include <cstdint>

#include "text/AutoUString.h"
#include "text/TextRange.h"

class URLInfo;

// Every comparison is byte for byte (letter case counts).
TextRange ActionSiteName();  // "actionsite"
bool IsActionSiteName(TextRange name);
bool IsRepositorySiteName(TextRange name);
// A prefix followed by at least one more byte: "opsite", "mailboxsite", "CustomSite_".
bool IsOperatorSiteName(TextRange name);
bool IsMailboxSiteName(TextRange name);
bool IsCustomSiteName(TextRange name);
AutoUString<UTF8> OperatorSiteName(std::uint32_t operatorNumber);
AutoUString<UTF8> MailboxSiteName(std::uint64_t computerID);

// A gather address with its site name located: the last segment of the address's path, the text
// after the path's last "/" (";" parameters included). An address without a path has an empty
// site name, and every kind test is false for it.
class SiteUrl {
 public:
  explicit SiteUrl(TextRange url);
  explicit SiteUrl(const URLInfo& url);

  TextRange Url() const { return url_.Range_(); }
  TextRange SiteName() const;

  bool IsActionSite() const;
  bool IsCustomSite() const;
  bool IsOperatorSite() const;
  // None of an operator, action, mailbox or custom site (the repository site is one).
  bool IsExternalSite() const;
  bool IsRepositorySite() const;

  // The address again from the same scheme and authority, with the last path segment replaced by
  // the name (path-encoded); a query or fragment is dropped.
  AutoUString<UTF8> ReplaceSiteName(TextRange name) const;

 private:
  AutoUString<UTF8> url_;
  std::size_t nameBegin_ = 0;
  std::size_t nameEnd_ = 0;
};
