/*
 * Validates operator-given custom site names and derives the name the database stores them under,
 * shortening over-long names by recursion.
 */
#include "Shared/Store/CustomSiteName.h"

#include <string>

#include "platform/RequirementFailure.h"
#include "text/CharacterSets.h"
#include "text/Codecs.h"
#include "text/TextOperations.h"

namespace {

constexpr char kCustomSiteNameSource[] = "QXL\\Shared\\CustomSites\\CustomSiteName";
constexpr std::size_t kMaximumNameCharacters = 32;
constexpr std::size_t kMaximumSiteNameCharacters = 64;

constexpr AsciiCharSet kCustomSiteNameSafeSet = AsciiCharSet().AddRange('a', 'z').AddRange('A', 'Z').AddRange('0', '9').Add('_');

}  // namespace

bool IsValidSiteName(TextRange name) {
  if (ContainsByte(name, '"') || ContainsByte(name, '\n')) return false;
  if (Utf8CharacterCount(name) > kMaximumNameCharacters) return false;
  // Checks the last byte, so an empty name is valid and a name ending in a blank is not.
  return name.empty() || name.end()[-1] != ' ';
}

AutoUString<UTF8> MakeCustomSiteName(TextRange name) {
  const std::size_t characters = Utf8CharacterCount(name);
  if (characters > kMaximumNameCharacters) {
    const std::string text = "Custom site name <" + name.Str() + "> size <" + std::to_string(name.size()) + "-" +
                             std::to_string(characters) + "> exceeds <" + std::to_string(kMaximumNameCharacters) +
                             ">.";
    LogRequirementFailure(kCustomSiteNameSource, 47, text.c_str());
    // Logs, then retries with the first 32 characters; Utf8PrefixLength keeps the cut on a
    // character boundary.
    return MakeCustomSiteName(TextRange(name.begin(), name.begin() + Utf8PrefixLength(name, kMaximumNameCharacters)));
  }
  std::string blanksReplaced = name.Str();
  for (char& c : blanksReplaced) {
    if (c == ' ') c = '_';
  }
  const AutoUString<UTF8> encoded = UrlEncodeWithSet(StringRange(blanksReplaced), DeploymentTextEncoding(),
                                                     kCustomSiteNameSafeSet, kInvalidCharacterStop);
  std::string result = "CustomSite_" + encoded.Str();
  // "My Site" gives "CustomSite_My_Site"; "a.b" encodes to "a%2Eb" and ends as "CustomSite_a-2Eb".
  for (char& c : result) {
    if (c == '%') c = '-';
  }
  // The result is all ASCII, so its byte size is its character count.
  if (result.size() > kMaximumSiteNameCharacters && characters > 0) {
    // Shorter by one whole character, never by a piece of one.
    return MakeCustomSiteName(TextRange(name.begin(), name.begin() + Utf8PrefixLength(name, characters - 1)));
  }
  return AutoUString<UTF8>(StringRange(result));
}

// Members initialise in declaration order, so siteName_ is made, and may raise, before the
// validity check runs.
CustomSiteName::CustomSiteName(TextRange name) : m_siteName(name), siteName_(MakeCustomSiteName(name)) {
  if (!IsValidSiteName(m_siteName)) {
    RaiseRequirementFailure(kCustomSiteNameSource, 125, "IsValidSiteName( m_siteName )");
  }
}
