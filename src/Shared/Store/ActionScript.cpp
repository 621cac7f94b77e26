/*
 * Holds an action script with its content type and answers whether it is a shell script or exactly
 * the delete script. It analyses the script once for the downloads and client version it needs.
 * Analyze stores an ActionScriptAnalysis on the object at the first call, so later calls return
 * the same reference without parsing. ReadActionScriptElement sets the type and text from an XML
 * element and leaves the stored analysis alone.
 */
#include "Shared/Store/ActionScript.h"

#include "Shared/Store/ContentKinds.h"
#include "Shared/Store/CorrelationActionParser.h"
#include "content/ActionScriptParser.h"
#include "platform/Logging.h"
#include "text/XMLReader.h"

// A default script has the shell type and empty text.
ActionScript::ActionScript() : contentType(kShellScriptType) {}

ActionScript::ActionScript(TextRange type, TextRange scriptText) : contentType(type), script(scriptText) {}

bool ActionScript::IsShell() const { return EqualsIgnoreCaseAscii(contentType, kShellScriptType); }

// Compares the whole script text with kTovrelDeleteScript, ignoring ASCII case only; any other
// difference makes it false.
bool ActionScript::IsTovrelDelete() const { return EqualsIgnoreCaseAscii(script, kTovrelDeleteScript); }

const ActionScriptAnalysis& ActionScript::Analyze() const {
  if (analysis_) return *analysis_;
  // Cached before the parse, so a failing parse is not repeated either.
  ActionScriptAnalysis& result = analysis_.emplace();
  CorrelationActionParser parser;
  // The version and the downloads flag are copied into the result only after CollectDownloads
  // returns, so a syntax error leaves the result at its defaults rather than half filled.
  Version version;
  try {
    const bool downloads = CollectDownloads(parser, script, version);
    result.requiresDownloads = downloads;
    result.minimumClientVersion = version;
  } catch (const ActionSyntaxError& e) {
    result.syntaxError.Assign(e.Text());
    // The level is checked first so the message is built only when debug logging is on.
    if (IsLogLevelEnabled(LiteralRange("debug"))) {
      LogStatement(LiteralRange("debug")) << LiteralRange("Action script not analysed, syntax error in command ")
                                          << e.CommandCount() << LiteralRange(": ") << e.Text();
    }
  }
  return result;
}

void ReadActionScriptElement(const XMLElement& element, ActionScript& actionScript) {
  if (element.HasAttribute("MIMEType")) {
    actionScript.contentType.Assign(element.Attribute("MIMEType"));
  } else {
    // An element without the attribute resets the type to shell rather than keeping the earlier
    // value.
    actionScript.contentType.Assign(kShellScriptType);
  }
  element.TextCopy(actionScript.script);
}
