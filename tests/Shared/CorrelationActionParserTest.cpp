/*
 * Checks that a CorrelationActionParser, fed an action script through CollectDownloads, narrows
 * the kinds able to run the action. The command ledger comes from the fixture folder.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Shared/Store/CorrelationActionParser.h"
#include "content/CommandLedger.h"
#include "foundation/Version.h"
#include "platform/FileLocation.h"

namespace {

std::vector<std::string> Names(const CorrelationActionParser& parser) {
  std::vector<std::string> names;
  for (const AutoUString<UTF8>& name : parser.KindNames()) names.push_back(name.Str());
  return names;
}

TEST(CorrelationActionParserTest, EachCommandNarrowsTheKindsThatCanRunTheAction) {
  // One ledger is shared read-only by every parser; the second location is left empty.
  const auto ledger = std::make_shared<const CommandLedger>(BuildCommandLedger(
      FileLocation(StringRange(std::string(OSTREL_FIXTURES_DIR) + "/content/ledger")), FileLocation()));
  const struct {
    const char* script;
    std::vector<std::string> kinds;
  } cases[] = {
      {"", {"Native", "Proxy - Cache", "Proxy - Relay"}},
      {"download http://h.invalid/x\nrelay restart", {"Proxy - Relay"}},
      {"wait cmd.exe\nrun notepad.exe", {"Native"}},
      {"relay restart\nportal open", {"Proxy - Cache", "Proxy - Relay"}},
      {"unknown thing\nrelay restart", {"Proxy - Cache", "Proxy - Relay"}},
      {"download http://h.invalid/x\nrun notepad.exe", {"Native"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case gets a new parser because each command narrows what earlier ones left. An empty
    // script keeps all three kinds, an unknown command narrows nothing, and download followed by
    // run leaves "Native".
    CorrelationActionParser parser(ledger);
    Version version;
    CollectDownloads(parser, CStringRange(c.script), version);
    EXPECT_EQ(Names(parser), c.kinds);
  }
}

}  // namespace
