/*
 * Builds the name under which a custom site is stored from the name an operator gave it, and
 * checks the operator's name. MakeCustomSiteName turns blanks into "_", URL-encodes the result in
 * the deployment encoding with "%" turned into "-", and puts the prefix in front. When the result
 * is over 64 characters, it calls itself again on a shorter input until the result fits.
 * CustomSiteName keeps both names and orders and compares them by the pair.
 */
#include "http/CustomSiteName.h"

#include <string>

#include "platform/RequirementFailure.h"
#include "text/CharacterSets.h"
#include "text/Codecs.h"
#include "text/TextOperations.h"

namespace {

constexpr char kCustomSiteNameSource[] = "QXL\\Shared\\CustomSites\\CustomSiteName";
constexpr std::size_t kMaxNameCharacters = 32;
constexpr std::size_t kMaxSiteNameCharacters = 64;
constexpr TextRange kCustomSitePrefix = LiteralRange("CustomSite_");

// The name without its last UTF-8 character (lead byte and continuation bytes together).
TextRange WithoutLastCharacter(TextRange name) {
  // The loop steps back over continuation bytes (10xxxxxx), and then one more step drops the lead
  // byte. For example, "aé" (61 C3 A9) goes from end 3 to 2, then to 1, giving "a".
  std::size_t end = name.size();
  while (end > 0 && (static_cast<unsigned char>(name[end - 1]) & 0xC0) == 0x80) --end;
  // An empty name stays empty, so the shortening that calls this always ends.
  if (end > 0) --end;
  return name.Sub(0, end);
}

}  // namespace

// An empty name passes, because the trailing-blank test is only made on a non-empty text.
bool IsValidSiteName(TextRange name) {
  const std::string_view text = name.View();
  return text.find('"') == std::string_view::npos && text.find('\n') == std::string_view::npos &&
         Utf8CharacterCount(name) <= kMaxNameCharacters && (text.empty() || text.back() != ' ');
}

AutoUString<UTF8> MakeCustomSiteName(TextRange name) {
  const std::size_t characters = Utf8CharacterCount(name);
  // The name is logged, then cut to the byte length of its first 32 characters, and the shorter
  // name goes through the normal steps.
  if (characters > kMaxNameCharacters) {
    const std::string text = "Custom site name <" + name.Str() + "> size <" + std::to_string(name.size()) + "-" +
                             std::to_string(characters) + "> exceeds <" + std::to_string(kMaxNameCharacters) + ">.";
    LogRequirementFailure(kCustomSiteNameSource, 47, text.c_str());
    return MakeCustomSiteName(name.Sub(0, Utf8PrefixLength(name, kMaxNameCharacters)));
  }
  // For example, "a.b" becomes "CustomSite_a-2eb", and "my site" becomes "CustomSite_my_site".
  const AutoUString<UTF8> blanksReplaced = ReplaceAll(name, LiteralRange(" "), LiteralRange("_"));
  const AutoUString<UTF8> encoded =
      UrlEncodeWithSet(blanksReplaced.Range_(), DeploymentTextEncoding(), AsciiWordSet, kInvalidCharacterStop);
  AutoUString<UTF8> siteName(kCustomSitePrefix);
  siteName.Append(ReplaceAll(encoded.Range_(), LiteralRange("%"), LiteralRange("-")).Range_());
  // The prefix takes 11 of the 64 characters. Each dropped name character can free one or several
  // encoded characters, and an empty name gives just the prefix, which fits.
  if (Utf8CharacterCount(siteName.Range_()) > kMaxSiteNameCharacters)
    return MakeCustomSiteName(WithoutLastCharacter(name));
  return siteName;
}

// MakeCustomSiteName runs before the check, so a name over 32 characters is logged and then
// raises.
CustomSiteName::CustomSiteName(TextRange name) : m_siteName(name), siteName_(MakeCustomSiteName(name)) {
  if (!IsValidSiteName(m_siteName.Range_()))
    RaiseRequirementFailure(kCustomSiteNameSource, 125, "IsValidSiteName( m_siteName )");
}

// Names that differ decide the order; only equal names fall through to the site name, which keeps
// this consistent with operator==.
bool operator<(const CustomSiteName& a, const CustomSiteName& b) {
  if (a.m_siteName.View() != b.m_siteName.View()) return a.m_siteName.View() < b.m_siteName.View();
  return a.siteName_.View() < b.siteName_.View();
}

bool operator==(const CustomSiteName& a, const CustomSiteName& b) {
  return a.m_siteName.View() == b.m_siteName.View() && a.siteName_.View() == b.siteName_.View();
}
