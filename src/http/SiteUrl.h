#pragma once

#include "text/AutoUString.h"
#include "text/TextRange.h"

// The kinds of site names, all case-sensitive: "actionsite", "repositorysite", "opsite" and an
// operator number, "mailboxsite" and a computer ID, "CustomSite_" and an encoded custom site name.
// Any other name is an external (content) site.
bool IsActionSiteName(TextRange name);
bool IsRepositorySiteName(TextRange name);
bool IsOperatorSiteName(TextRange name);
bool IsMailboxSiteName(TextRange name);
bool IsCustomSiteName(TextRange name);

// A gather address with its site name located: the last segment of the address's path, the text
// after the path's last "/". An address without a path has an empty site name.
class SiteUrl {
 public:
  explicit SiteUrl(TextRange url);

  TextRange Url() const { return url_.Range_(); }
  TextRange SiteName() const;

  // The site name is not empty and of that kind.
  bool IsActionSite() const;
  bool IsCustomSite() const;
  bool IsOperatorSite() const;
  // Neither an operator, action, mailbox nor custom site.
  bool IsExternalSite() const;
  bool IsRepositorySite() const;

 private:
  AutoUString<UTF8> url_;
  std::size_t nameBegin_ = 0;
  std::size_t nameEnd_ = 0;
};
