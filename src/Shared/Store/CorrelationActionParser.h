#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "content/CommandLedger.h"
#include "content/DownloadCommands.h"
#include "foundation/Version.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// The action-script parser that the action model analyses scripts with: a command is the longest
// command text of the command ledger that begins the line, compared byte for byte (no word boundary
// needed), and each command narrows the set of command kinds that can run the whole action. A
// command known only from the server's command files has no native row, so its line counts as
// unknown and is passed over.
class CorrelationActionParser : public MirrorDownloadActionParser {
 public:
  // Over the process-wide ledger.
  CorrelationActionParser();
  explicit CorrelationActionParser(std::shared_ptr<const CommandLedger> ledger);

  const NativeActionCommand* FindCommand(TextRange line) override;

  // The names of the command kinds that can run every command seen so far.
  std::vector<AutoUString<UTF8>> KindNames() const;
  const std::vector<std::uint32_t>& Kinds() const { return kinds_; }

 private:
  std::shared_ptr<const CommandLedger> ledger_;
  std::vector<std::uint32_t> kinds_;  // ascending
};

// Walks a script for its downloads without keeping them: unknown command lines are passed over and
// SHA-1 hashes preferred. True when the script downloads or prefetches a file; `version` is 0.0.0.0
// until the walk completes, then the highest minimum client version of the commands it identified.
// Syntax errors leave as ActionSyntaxError family members.
bool CollectDownloads(MirrorDownloadActionParser& parser, TextRange script, Version& version);
