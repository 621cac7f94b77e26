#include "platform/DeploymentEncoding.h"

#include <atomic>

#include "platform/NamedSettings.h"
#include "text/CharacterSets.h"

namespace {

std::atomic<MastheadEncodingReader> installedMastheadEncodingReader{nullptr};

}  // namespace

void InstallMastheadEncodingReader(MastheadEncodingReader reader) { installedMastheadEncodingReader.store(reader); }

bool IsUsableEncodingName(TextRange name) {
  // ICU opens its default converter for an empty name, which would hide a missing setting.
  if (name.empty()) return false;
  try {
    const ICUConverter converter(name, kInvalidCharacterStop, true);
    return true;
  } catch (...) {
    return false;
  }
}

AutoUString<UTF8> GetDeploymentEncoding(const NullOr<FileLocation>& mastheadLocation) {
  AutoUString<UTF8> name;
  try {
    if (const MastheadEncodingReader reader = installedMastheadEncodingReader.load()) name = reader(mastheadLocation);
  } catch (...) {
    // A missing client, masthead or signature leaves the choice to the settings.
  }
  if (!IsUsableEncodingName(name.Range_())) name.Clear();

  if (name.IsEmpty()) {
    // "TvfEncoding" wins; "DeploymentEncoding" is only its default, so a TvfEncoding that is present
    // but empty hides it.
    const ConfigurationString deployment(2, LiteralRange("QXLClient"), LiteralRange("DeploymentEncoding"),
                                         LiteralRange("IANAName"), TextRange());
    const ConfigurationString tvf(2, LiteralRange("QXLClient"), LiteralRange("TvfEncoding"), LiteralRange("IANAName"),
                                  deployment.Value());
    if (IsUsableEncodingName(tvf.Value())) name.Assign(tvf.Value());
  }

  if (name.IsEmpty()) name.Assign(StringRange(SystemDefaultEncodingName()));
  return name;
}
