/*
 * Tests how the command ledger is built. Native action commands always form kind 0, proxy plug-in
 * and portal command files in a folder add further kinds, and the process-wide ledger is built
 * once from the storage path set in the registry. The fixture points the registry at a file in a
 * temporary folder and resets both the registry and the cached ledger around each test, so no test
 * sees another's state. Lookups go through a prefix tree: Find needs the whole text, while
 * LongestPrefix matches the start of the input. When read through BuildCommandLedger, damaged
 * files add nothing and are logged; the single-file readers throw instead.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "content/ActionCommands.h"
#include "content/CommandLedger.h"
#include "platform/FileLocation.h"
#include "platform/NamedSettings.h"
#include "platform/RegistryStore.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "text/JSONValue.h"

namespace {

const std::string kFixtures = std::string(OSTREL_FIXTURES_DIR) + "/content/ledger";

FileLocation Folder(const std::string& path) { return FileLocation(StringRange(path)); }

// Returns the kinds of the entry for text, or {99} when the text is absent, so a missing command
// fails the comparison with a visible value rather than dereferencing null.
std::vector<std::uint32_t> KindsOf(CommandLedger& ledger, const char* text) {
  const CommandLedger::Value* value = ledger.Tree().Find(CStringRange(text));
  return value ? value->kinds : std::vector<std::uint32_t>{99};
}

class CommandLedgerTest : public ::testing::Test {
 protected:
  // The registry location is set before the reset, so the fresh registry works on a file in this
  // test's temporary folder. The ledger is reset so GetCommandLedger builds anew.
  void SetUp() override {
    ::setenv("OSTREL_REGISTRY", (dir_ / "machine.reg").c_str(), 1);
    Registry::ResetForTests();
    ResetCommandLedgerForTests();
  }
  // Resetting again keeps this test's registry and cached ledger out of later tests.
  void TearDown() override {
    Registry::ResetForTests();
    ResetCommandLedgerForTests();
  }
  // The folder is created first, since a folder such as "bad" or "storage" does not exist yet in a
  // new temporary folder.
  void Write(const std::string& folder, const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_.Path() / folder);
    WriteWholeFile(dir_ / (folder + "/" + name), text);
  }
  // The folder need not exist; "missing" relies on that.
  FileLocation Sub(const std::string& folder) { return Folder(dir_ / folder); }

  TempDir dir_;
};

// With no plug-in folder and a storage folder that does not exist, only the Native kind is made,
// and nothing is logged at critical level.
TEST_F(CommandLedgerTest, NativeCommandsAlone) {
  LogCapture log({"critical"});
  CommandLedger ledger = BuildCommandLedger(FileLocation(), Sub("missing"));
  ASSERT_EQ(ledger.Kinds().size(), 1u);
  EXPECT_EQ(ledger.KindName(0).Str(), "Native");
  // An index past the last kind gives an empty name rather than failing.
  EXPECT_EQ(ledger.KindName(1).Str(), "");
  std::size_t inUse = 0;
  // Every in-use native row must be found under kind 0 alone. inUse counts only rows whose tree
  // value points back at that same row, because Insert keeps the first value stored for a text.
  for (std::size_t i = 0; i < NativeActionCommandCount(); ++i) {
    const NativeActionCommand& row = NativeActionCommands()[i];
    if (!row.inUse) continue;
    const CommandLedger::Value* value = ledger.Tree().Find(row.text);
    ASSERT_NE(value, nullptr) << row.text.Str();
    EXPECT_EQ(value->kinds, std::vector<std::uint32_t>{0});
    if (value->row == &row) ++inUse;
  }
  EXPECT_EQ(inUse, 95u);
  // The longest command text that begins the line, with no word boundary after it.
  const CommandLedger::Value* found = ledger.Tree().LongestPrefix(LiteralRange("downloadx http://h/f"));
  ASSERT_NE(found, nullptr);
  ASSERT_NE(found->row, nullptr);
  EXPECT_EQ(found->row->text.Str(), "download");
  EXPECT_EQ(ledger.Tree().LongestPrefix(LiteralRange("Download x")), nullptr);  // bytes compare exactly
  EXPECT_TRUE(log.Lines().empty());
}

// The fixture folder holds both file kinds. Each member name of the plug-in file becomes a kind
// named "Proxy - " plus that name, numbered after Native in byte order of the names.
TEST_F(CommandLedgerTest, PlugInAndPortalKinds) {
  CommandLedger ledger = BuildCommandLedger(Folder(kFixtures), FileLocation());
  ASSERT_EQ(ledger.Kinds().size(), 3u);
  EXPECT_EQ(ledger.KindName(1).Str(), "Proxy - Cache");  // member names in byte order
  EXPECT_EQ(ledger.KindName(2).Str(), "Proxy - Relay");
  // "download" is native and also listed under Relay, so both kinds are merged on one entry.
  // "relay restart" comes only from the plug-in file and is listed under both members.
  EXPECT_EQ(KindsOf(ledger, "download"), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ(KindsOf(ledger, "relay restart"), (std::vector<std::uint32_t>{1, 2}));
  // The portal file is read last: its commands get every kind known by then, a native one too.
  EXPECT_EQ(KindsOf(ledger, "portal open"), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(KindsOf(ledger, "wait"), (std::vector<std::uint32_t>{0, 1, 2}));
  // Only native commands carry a row; a command known only from a file has a null row.
  EXPECT_NE(ledger.Tree().Find(LiteralRange("wait"))->row, nullptr);
  EXPECT_EQ(ledger.Tree().Find(LiteralRange("relay restart"))->row, nullptr);
  EXPECT_NE(ledger.Tree().Find(LiteralRange("download"))->row, nullptr);
}

// The StoragePath setting is written before the first GetCommandLedger call, because that call
// builds the process ledger from the folder the setting names.
TEST_F(CommandLedgerTest, TheProcessLedgerReadsTheStorageFolder) {
  Write("storage", kProxyPluginCommandsFile, R"({"Relay": ["relay restart"]})");
  ConfigurationString(1, LiteralRange("Dezovuvuve Revadu"), LiteralRange("GlobalOptions"), LiteralRange("StoragePath"),
                      TextRange())
      .Write(StringRange(dir_ / "storage"));
  const std::shared_ptr<const CommandLedger> ledger = GetCommandLedger();
  ASSERT_EQ(ledger->Kinds().size(), 2u);
  EXPECT_EQ(ledger->KindName(1).Str(), "Proxy - Relay");
  // Built once: a file written later is not read.
  Write("storage", kPortalCommandsFile, R"({"commands": [{"name": "portal open"}]})");
  // The same object comes back, so the cached ledger is shared and never rebuilt within a test.
  EXPECT_EQ(GetCommandLedger().get(), ledger.get());
}

// Each case writes one damaged file into a fresh "bad" folder. Building still succeeds with only
// the Native kind, and one log line names both the file and the error text.
TEST_F(CommandLedgerTest, DamagedFilesAddNothingAndAreLogged) {
  const struct {
    const char* what;
    const char* file;
    const char* text;
    const char* error;  // in the log line
  } cases[] = {
      {"malformed JSON", kProxyPluginCommandsFile, R"({"Relay": ["a",)", "InvalidJSON"},
      {"a type's value is a string", kProxyPluginCommandsFile, R"({"A": ["a"], "Relay": "download"})",
       "expected type: \"array\""},
      {"an element is no string", kProxyPluginCommandsFile, R"({"Relay": ["a", 5]})", "expected type: \"string\""},
      {"no commands member", kPortalCommandsFile, R"({"names": []})", "missing required key \"commands\""},
      {"an element without a name", kPortalCommandsFile, R"({"commands": [{"name": "a"}, {"title": "b"}]})",
       "missing required key \"name\""},
      {"a name that is no string", kPortalCommandsFile, R"({"commands": [{"name": 7}]})", "\"name\" key."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the folder matters because the cases use two different file names, and a file from
    // an earlier case would otherwise be read again.
    std::filesystem::remove_all(dir_.Path() / "bad");
    Write("bad", c.file, c.text);
    LogCapture log({"critical"});
    CommandLedger ledger = BuildCommandLedger(Sub("bad"), FileLocation());
    EXPECT_EQ(ledger.Kinds().size(), 1u);
    // The second case has a valid "A" member holding "a" before the bad "Relay" member, yet "a" is
    // absent: a damaged file adds nothing at all.
    EXPECT_EQ(ledger.Tree().Find(LiteralRange("a")), nullptr);
    // The first log line, if any, is printed to help when the expected text is not found.
    EXPECT_TRUE(log.Contains(c.file)) << (log.Lines().empty() ? "" : log.Lines()[0]);
    EXPECT_TRUE(log.Contains(c.error)) << (log.Lines().empty() ? "" : log.Lines()[0]);
  }
}

// Called directly, the single-file readers throw the JSON error rather than logging it. The ledger
// here is built by hand.
TEST_F(CommandLedgerTest, TheFileReadersRaise) {
  Write("bad", kProxyPluginCommandsFile, R"({"Relay": "download"})");
  Write("bad", kPortalCommandsFile, R"({"other": 1})");
  Write("array", kProxyPluginCommandsFile, R"(["download"])");
  // A default ledger has no kinds, so Native is added to give kind 0, as a built ledger has.
  CommandLedger ledger;
  ledger.AddKind(LiteralRange("Native"));
  EXPECT_THROW(AddProxyPluginCommands(ledger, Sub("bad").Append(CStringRange(kProxyPluginCommandsFile))),
               JSONTypeMismatch);
  EXPECT_THROW(AddPortalCommands(ledger, Sub("bad").Append(CStringRange(kPortalCommandsFile))), NoSuchJSONValue);
  // A top-level array, a folder and a missing file add nothing.
  AddProxyPluginCommands(ledger, Sub("array").Append(CStringRange(kProxyPluginCommandsFile)));
  // A folder passed where a file is expected adds nothing and does not throw.
  AddProxyPluginCommands(ledger, Sub("array"));
  AddPortalCommands(ledger, Sub("array").Append(LiteralRange("missing.json")));
  EXPECT_EQ(ledger.Kinds().size(), 1u);
  EXPECT_EQ(ledger.Tree().Find(LiteralRange("download")), nullptr);

  // CommandFileLocation gives an empty location when the folder is missing or the base is a file.
  // Otherwise it appends the name, whether or not that file exists ("x.json" does not).
  EXPECT_TRUE(CommandFileLocation(Sub("missing"), CStringRange(kPortalCommandsFile)).IsEmpty());
  EXPECT_TRUE(CommandFileLocation(Sub("array").Append(CStringRange(kProxyPluginCommandsFile)), LiteralRange("x")).IsEmpty());
  EXPECT_EQ(CommandFileLocation(Sub("array"), LiteralRange("x.json")).Text().Str(),
            Sub("array").Append(LiteralRange("x.json")).Text().Str());
}

// Insert returns false on a duplicate and keeps the first value. Find needs an exact key, so "abc"
// is absent. LongestPrefix takes the longest key that begins the input: "abc" gives 1, "abcdef"
// gives 3, and "a", shorter than every key, gives null.
TEST(PrefixTreeTest, InsertKeepsTheFirstValue) {
  PrefixTree<int> tree;
  EXPECT_TRUE(tree.Insert(LiteralRange("ab"), 1));
  EXPECT_FALSE(tree.Insert(LiteralRange("ab"), 2));
  EXPECT_TRUE(tree.Insert(LiteralRange("abcd"), 3));
  EXPECT_EQ(*tree.Find(LiteralRange("ab")), 1);
  EXPECT_EQ(tree.Find(LiteralRange("abc")), nullptr);
  EXPECT_EQ(*tree.LongestPrefix(LiteralRange("abc")), 1);
  EXPECT_EQ(*tree.LongestPrefix(LiteralRange("abcdef")), 3);
  EXPECT_EQ(tree.LongestPrefix(LiteralRange("a")), nullptr);
}

}  // namespace
