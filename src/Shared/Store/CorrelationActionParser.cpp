/*
 * Narrows the set of command kinds as action lines are matched against the command ledger, and
 * walks scripts for downloads through the inherited parser.
 */
#include "Shared/Store/CorrelationActionParser.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "content/ActionCommands.h"
#include "download/DownloadItem.h"

CorrelationActionParser::CorrelationActionParser() : CorrelationActionParser(GetCommandLedger()) {}

CorrelationActionParser::CorrelationActionParser(std::shared_ptr<const CommandLedger> ledger)
    : ledger_(std::move(ledger)) {
  // Starts with every kind, 0 through n-1 in ascending order, which keeps the ascending order
  // set_intersection needs.
  kinds_.resize(ledger_->Kinds().size());
  for (std::uint32_t kind = 0; kind < kinds_.size(); ++kind) kinds_[kind] = kind;
}

const NativeActionCommand* CorrelationActionParser::FindCommand(TextRange line) {
  const CommandLedger::Value* found = ledger_->Tree().LongestPrefix(line);
  if (!found) return nullptr;
  // Both ascending: keep the kinds the command also has (each once).
  std::vector<std::uint32_t> kept;
  // Example: kinds_ {0,1,2} and a command with {1,2,3} leave {1,2}; an unmatched line returns
  // earlier, leaving kinds_ unchanged.
  std::set_intersection(kinds_.begin(), kinds_.end(), found->kinds.begin(), found->kinds.end(), std::back_inserter(kept));
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  kinds_ = std::move(kept);
  return found->row;
}

std::vector<AutoUString<UTF8>> CorrelationActionParser::KindNames() const {
  std::vector<AutoUString<UTF8>> names;
  names.reserve(kinds_.size());
  for (const std::uint32_t kind : kinds_) names.emplace_back(ledger_->KindName(kind));
  return names;
}

bool CollectDownloads(MirrorDownloadActionParser& parser, TextRange script, Version& version) {
  // The download list is local and dropped; only the return value and version reach the caller.
  version = Version();
  DownloadSpecList downloads;
  return parser.ParseDownloads(script, downloads, version, nullptr, false);
}
