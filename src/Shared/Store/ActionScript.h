#pragma once

#include <optional>

#include "foundation/Version.h"
#include "text/AutoUString.h"
#include "text/TextRange.h"

class XMLElement;

// What an action script needs of a client. A script that does not parse needs no downloads and no
// particular version; `syntaxError` then holds the parser's message.
struct ActionScriptAnalysis {
  bool requiresDownloads = false;
  Version minimumClientVersion;  // 0.0.0.0 when no command asks for more
  AutoUString<UTF8> syntaxError;
};

// An action script with its MIME type and a cached analysis. Not safe for concurrent use.
class ActionScript {
 public:
  ActionScript();
  ActionScript(TextRange type, TextRange scriptText);

  bool IsShell() const;
  bool IsTovrelDelete() const;

  // Parses the script on the first call only; later calls, and copies made after it, give the
  // cached result. A syntax error is logged and reported in the result, never raised.
  const ActionScriptAnalysis& Analyze() const;

  AutoUString<UTF8> contentType;
  AutoUString<UTF8> script;

 private:
  mutable std::optional<ActionScriptAnalysis> analysis_;
};

// Type from the attribute "MIMEType" (the shell type without it), script from the element's text.
// The cached analysis is left as it is.
void ReadActionScriptElement(const XMLElement& element, ActionScript& actionScript);
