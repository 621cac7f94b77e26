#pragma once

// A custom site's name as an operator gave it, with the site name under which the server's
// database stores the site ("CustomSite_" and the name encoded).

#include "text/AutoUString.h"
#include "text/TextRange.h"

// No double quote and no line feed, at most 32 characters, no blank at the end.
bool IsValidSiteName(TextRange name);

// "CustomSite_" followed by the name (blanks as "_") in the deployment text encoding, every byte
// but letters, digits and "_" written "-" and two lower-case hex digits; at most 64 characters,
// dropping characters from the name's end until it fits. A name over 32 characters is logged as a
// requirement failure and its first 32 characters are used. A character the deployment encoding
// cannot hold raises CharacterSetResult.
AutoUString<UTF8> MakeCustomSiteName(TextRange name);

class CustomSiteName {
 public:
  // Raises RequirementFailure for a name that is not IsValidSiteName.
  explicit CustomSiteName(TextRange name);

  TextRange Name() const { return m_siteName.Range_(); }
  TextRange SiteName() const { return siteName_.Range_(); }

  // By the name, byte for byte, then by the site name.
  friend bool operator<(const CustomSiteName& a, const CustomSiteName& b);
  friend bool operator==(const CustomSiteName& a, const CustomSiteName& b);

 private:
  AutoUString<UTF8> m_siteName;
  AutoUString<UTF8> siteName_;
};
