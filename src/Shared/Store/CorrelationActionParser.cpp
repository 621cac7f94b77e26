#include "Shared/Store/CorrelationActionParser.h"

#include "content/ActionCommands.h"
#include "download/DownloadItem.h"

namespace {

constexpr std::uint32_t kNativeKind = 0;
constexpr TextRange kNativeKindName = LiteralRange("Native");

}  // namespace

CorrelationActionParser::CorrelationActionParser() : kinds_{kNativeKind} {}

const NativeActionCommand* CorrelationActionParser::FindCommand(TextRange line) {
  const NativeActionCommand* found = nullptr;
  const NativeActionCommand* const rows = NativeActionCommands();
  for (std::size_t i = 0; i < NativeActionCommandCount(); ++i) {
    const NativeActionCommand& row = rows[i];
    // The first row of a text wins over a later row with the same text.
    if (!row.inUse || (found && row.text.size() <= found->text.size())) continue;
    if (StartsWith(line, row.text)) found = &row;
  }
  // Every known command is native, so a found one leaves the kind set as it is.
  return found;
}

std::vector<AutoUString<UTF8>> CorrelationActionParser::KindNames() const {
  std::vector<AutoUString<UTF8>> names;
  names.reserve(kinds_.size());
  for (const std::uint32_t kind : kinds_) names.emplace_back(kind == kNativeKind ? kNativeKindName : TextRange());
  return names;
}

bool CollectDownloads(MirrorDownloadActionParser& parser, TextRange script, Version& version) {
  version = Version();
  DownloadSpecList downloads;
  return parser.ParseDownloads(script, downloads, version, nullptr, false);
}
