#pragma once

#include <cstdint>
#include <vector>

#include "content/DownloadCommands.h"
#include "foundation/Version.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

// The action-script parser that the action model analyses scripts with: a command is the longest
// known command text that begins the line, compared byte for byte (no word boundary needed). The
// known commands are the native ones, all of the kind "Native"; commands that proxy plug-ins and
// the portal declare on the server are not read yet, so their lines count as unknown and are passed
// over.
class CorrelationActionParser : public MirrorDownloadActionParser {
 public:
  CorrelationActionParser();

  const NativeActionCommand* FindCommand(TextRange line) override;

  // The names of the command kinds that can run every command seen so far.
  std::vector<AutoUString<UTF8>> KindNames() const;

 private:
  std::vector<std::uint32_t> kinds_;
};

// Walks a script for its downloads without keeping them: unknown command lines are passed over and
// SHA-1 hashes preferred. True when the script downloads or prefetches a file; `version` is 0.0.0.0
// until the walk completes, then the highest minimum client version of the commands it identified.
// Syntax errors leave as ActionSyntaxError family members.
bool CollectDownloads(MirrorDownloadActionParser& parser, TextRange script, Version& version);
