#pragma once

#include "text/AutoUString.h"
#include "text/TextRange.h"

// A custom site's name may hold no double quote and no line feed, has at most 32 characters and
// does not end with a blank.
bool IsValidSiteName(TextRange name);

// The site name under which the database stores a custom site: "CustomSite_" and the name with
// blanks as "_", in the deployment encoding, every byte but letters, digits and "_" written as "-"
// and two hex digits; at most 64 characters, a longer name losing characters from its end. A name
// the deployment encoding cannot hold raises CharacterSetResult.
AutoUString<UTF8> MakeCustomSiteName(TextRange name);

// The name an operator gave a custom site, with the site name it is stored under.
class CustomSiteName {
 public:
  CustomSiteName() = default;
  // A name that breaks IsValidSiteName is a requirement failure.
  explicit CustomSiteName(TextRange name);

  TextRange Name() const { return m_siteName; }
  TextRange SiteName() const { return siteName_; }

 private:
  AutoUString<UTF8> m_siteName;
  AutoUString<UTF8> siteName_;
};
