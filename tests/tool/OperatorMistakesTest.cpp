// The common mistakes of a new operator, made with the built tool: each is answered by one line that
// says what happened and what to do, on standard error after "ERROR: ", and by its exit code.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "ToolRunner.h"
#include "platform/PasswordProtection.h"
#include "support/ScopedEnvironment.h"
#include "support/TestPKI.h"
#include "tool/ProgramEntry.h"

namespace {

// Replaces every occurrence of key in text with value, left to right, and resumes the search just
// past the inserted value, so text that value brings in is not searched again. For example,
// Replaced("{folder}/a {folder}/b", "{folder}", "/t") gives "/t/a /t/b".
std::string Replaced(std::string text, const std::string& key, const std::string& value) {
  for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
    text.replace(at, key.size(), value);
  return text;
}

// The line (from 1) on which `needle` first stands in `text` at or after `from`.
std::size_t LineOf(const std::string& text, const std::string& needle, std::size_t from = 0) {
  const std::size_t at = text.find(needle, from);
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// This marker builds the damaged block and locates the second certificate in both trust files.
constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----";

// Registry-export settings text with CRLF line ends that names the data source nowhere; each test
// puts a sealed or a clear password in place of PASSWORD.
const char* const kDatabaseSettings =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\Dezovuvuve Revadu\\Database]\r\n"
    "\"DSN\"=\"nowhere\"\r\n"
    "\"User\"=\"ostrel\"\r\n"
    "\"Password\"=\"PASSWORD\"\r\n";

// A data source whose server is not there: the driver's connection fails.
void WriteUnreachableDataSource(const ToolFolder& tool) {
  // The server name is a path in the tool's folder that nothing creates, so no server answers
  // there; the last test looks for this path in the driver's message.
  WriteWholeFile(tool.Path("odbc.ini"), "[ODBC Data Sources]\nnowhere = PostgreSQL Unicode\n\n[nowhere]\n"
                                        "Driver = PostgreSQL Unicode\nServername = " +
                                            tool.Path("no-server") + "\nPort = 5432\nDatabase = none\n");
}

// All cases share one folder; each sets its own environment and compares standard error, standard
// output and the exit code exactly.
TEST(OperatorMistakes, EachIsOneLineSayingWhatHappenedAndWhatToDo) {
  ToolFolder tool;
  const std::string root = TestPKI::Instance().Read("root-sha256.pem");
  const std::string registrar = TestPKI::Instance().Read("registrar-sha256.pem");
  WriteWholeFile(tool.Path("afile"), "not a folder");
  // The second certificate's role, Registrar256, is not among the names the tool accepts, so the
  // error must point at certificate 2.
  const std::string roles = "ostrel-role: SHA256Root\n" + root + "ostrel-role: Registrar256\n" + registrar;
  WriteWholeFile(tool.Path("roles.pem"), roles);
  // The root stays readable, and the second block's body is no certificate, so the tool must name
  // block 2.
  const std::string damaged = root + "\n" + kBegin + "\nAAAA\n-----END CERTIFICATE-----\n";
  WriteWholeFile(tool.Path("damaged.pem"), damaged);
  const std::string rolesLine = std::to_string(LineOf(roles, kBegin, root.size()));
  const std::string damagedLine = std::to_string(LineOf(damaged, kBegin, root.size()));

  // A password sealed with the key of another machine.
  std::string sealed;
  {
    // While otherKey lives, sealing uses other-machine.key, so this machine's key cannot unseal
    // the result; the variable is restored when the block ends.
    const ScopedEnvironment otherKey("OSTREL_MACHINE_KEY", tool.Path("other-machine.key"));
    sealed = textobfuscator::Obfuscate(LiteralRange("secret")).Str();
  }
  {
    // The result is discarded: this call only makes machine.key, which short.key is cut from
    // below.
    const ScopedEnvironment thisKey("OSTREL_MACHINE_KEY", tool.Path("machine.key"));
    (void)textobfuscator::Obfuscate(LiteralRange("makes this machine's key"));
  }
  // Key files that hold no key: a folder, an empty file, and this machine's key cut short.
  std::filesystem::create_directory(tool.Path("folder.key"));
  WriteWholeFile(tool.Path("empty.key"), "");
  // 31 bytes is one short of the exactly 32 bytes the expected message requires.
  WriteWholeFile(tool.Path("short.key"), ReadWholeFile(tool.Path("machine.key")).substr(0, 31));
  // The environment of a run that opens the server's database with these settings and machine key.
  const auto databaseRun = [](const std::string& settings, const std::string& key) {
    // The values keep {folder}, which the run loop replaces with the tool's folder.
    return std::vector<std::pair<std::string, std::string>>{{"OSTREL_REGISTRY", "{folder}/" + settings},
                                                            {"OSTREL_USER_REGISTRY", "{folder}/user.reg"},
                                                            {"OSTREL_MACHINE_KEY", "{folder}/" + key},
                                                            {"ODBCINI", "{folder}/odbc.ini"}};
  };
  // {key} is replaced per case and {folder} later in the run loop. The same lines are expected for
  // a folder, an empty file and a 31-byte key, and with a clear password as well as a sealed one.
  const std::string notAKey =
      "ERROR: Execution Terminated.\n"
      "ERROR: The machine key {folder}/{key} cannot be read or made: it is not a key file (a regular file of exactly "
      "32 bytes). Name this machine's key file with OSTREL_MACHINE_KEY, or remove what is there so that the tool "
      "makes a new key (a password sealed with the old key must then be written again in clear text).\n";
  WriteWholeFile(tool.Path("sealed.reg"), Replaced(kDatabaseSettings, "PASSWORD", sealed));
  WriteWholeFile(tool.Path("plain.reg"), Replaced(kDatabaseSettings, "PASSWORD", "secret"));
  WriteUnreachableDataSource(tool);

  // The trust-file cases stop before the banner, so their standard output is empty; the other
  // exit-2 cases print the banner and then this hint.
  const std::string banner = BannerText().Str() + "\n";
  const std::string hint = "For usage and options, use OstrelTool -help\n";
  // In this table, exit code 2 marks mistakes caught before any operation starts, and 1 marks
  // those that end a started operation after "Execution Terminated.".
  const struct {
    const char* mistake;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> environment;  // "{folder}" is the tool's folder
    std::string out;
    std::string err;
    int exitCode;
  } kCases[] = {
      {"no request beside the tool", {"-cligather"}, {}, banner + hint,
       "ERROR: No request to exchange: {folder}/OstrelRequest.xml does not exist. Write one on the server with "
       "-remotedir FOLDER, then run the tool it copies into FOLDER/ostrel with -cligather.\n",
       2},
      {"-remotedir naming a file", {"-remotedir", "afile"}, {}, banner + hint,
       "ERROR: afile is a file, not a folder: the request cannot be written there. Give -remotedir a folder (a "
       "missing one is made).\n",
       2},
      {"-remotedir below a file", {"-remotedir", "afile/usb"}, {}, banner + hint,
       "ERROR: afile is a file, not a folder: the request cannot be written there. Give -remotedir a folder (a "
       "missing one is made).\n",
       2},
      {"a time-out out of range", {"-timeout", "5", "-cligather"}, {}, banner + hint,
       "ERROR: Timeout value 5 is out of range (30 to 3600).\n", 2},
      {"a trust file the environment names that is missing", {"-cligather"},
       {{"OSTREL_TRUST_FILE", "{folder}/missing.pem"}}, "",
       "ERROR: The trust file {folder}/missing.pem named by OSTREL_TRUST_FILE does not exist. Put the trust "
       "anchors there, or unset OSTREL_TRUST_FILE to read ostrel-trust.pem beside the tool.\n",
       2},
      {"an unknown role in the trust file", {"-cligather"}, {{"OSTREL_TRUST_FILE", "{folder}/roles.pem"}}, "",
       "ERROR: The trust file {folder}/roles.pem is not usable: certificate 2 (line " + rolesLine +
           ") has the unknown role \"Registrar256\". Give it one of the roles SHA1Registrar, SHA256Registrar, "
           "SHA384Registrar, SHA256Root and SHA384Root in its \"ostrel-role:\" line.\n",
       2},
      {"a damaged certificate in the trust file", {"-cligather"}, {{"OSTREL_TRUST_FILE", "{folder}/damaged.pem"}}, "",
       "ERROR: The trust file {folder}/damaged.pem is not usable: certificate 2 (line " + damagedLine +
           ") cannot be read. Replace that block with the PEM text of the certificate.\n",
       2},
      {"a password sealed with another machine's key", {"-remotedir", "usb"},
       {{"OSTREL_REGISTRY", "{folder}/sealed.reg"},
        {"OSTREL_USER_REGISTRY", "{folder}/user.reg"},
        {"OSTREL_MACHINE_KEY", "{folder}/machine.key"},
        {"ODBCINI", "{folder}/odbc.ini"}},
       banner,
       "ERROR: Execution Terminated.\n"
       "ERROR: The database password stored in \"Password\" under [HKEY_LOCAL_MACHINE\\Software\\Morvex\\"
       "Dezovuvuve Revadu\\Database] in {folder}/sealed.reg cannot be unsealed with this machine's key "
       "{folder}/machine.key: it was sealed with another key. Write the password there again in clear text "
       "(\"Password\"=\"...\"); the tool seals it with this machine's key when it next runs.\n",
       1},
      {"a machine key the tool cannot read or make", {"-remotedir", "usb"},
       {{"OSTREL_REGISTRY", "{folder}/plain.reg"},
        {"OSTREL_USER_REGISTRY", "{folder}/user.reg"},
        {"OSTREL_MACHINE_KEY", "{folder}/afile/machine.key"},
        {"ODBCINI", "{folder}/odbc.ini"}},
       banner,
       "ERROR: Execution Terminated.\n"
       "ERROR: The machine key {folder}/afile/machine.key cannot be read or made: Windows Error 0x3: The path "
       "cannot be found. Run the tool as the user who owns the key, or name another key file with "
       "OSTREL_MACHINE_KEY.\n",
       1},
      {"a sealed password and a folder as the machine key", {"-remotedir", "usb"},
       databaseRun("sealed.reg", "folder.key"), banner, Replaced(notAKey, "{key}", "folder.key"), 1},
      {"a sealed password and an empty machine key", {"-remotedir", "usb"}, databaseRun("sealed.reg", "empty.key"),
       banner, Replaced(notAKey, "{key}", "empty.key"), 1},
      {"a sealed password and a machine key cut short", {"-remotedir", "usb"}, databaseRun("sealed.reg", "short.key"),
       banner, Replaced(notAKey, "{key}", "short.key"), 1},
      {"a password in clear text and a folder as the machine key", {"-remotedir", "usb"},
       databaseRun("plain.reg", "folder.key"), banner, Replaced(notAKey, "{key}", "folder.key"), 1},
  };
  // The environment vector owns each case's variables and restores them when it is destroyed at
  // the end of the iteration, so no case sees the settings of the one before.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mistake);
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
    for (const auto& [name, value] : c.environment)
      environment.push_back(std::make_unique<ScopedEnvironment>(name, Replaced(value, "{folder}", tool.Folder())));
    const ToolRunResult run = tool.Run(c.args, "OstrelTool");
    // Only standard error names the folder; standard output is compared as written.
    EXPECT_EQ(run.err, Replaced(c.err, "{folder}", tool.Folder()));
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exitCode, c.exitCode);
  }
}

// A trust file at the default place that cannot serve stops the tool like one the environment names.
TEST(OperatorMistakes, ATrustFileBesideTheToolThatHoldsNoCertificateEndsTheStartWithExitCode2) {
  // The file has text but no certificate block; the trust file is checked before -help is acted
  // on, so nothing reaches standard output and the exit code is 2 instead of the 0 that help
  // gives.
  ToolFolder tool;
  WriteWholeFile(tool.Path("ostrel-trust.pem"), "certificates go here\n");
  const ToolRunResult run = tool.Run({"-help"}, "OstrelTool");
  EXPECT_EQ(run.err, "ERROR: The trust file " + tool.Path("ostrel-trust.pem") +
                         " is not usable: it holds no certificate. Put the trust anchors in it as PEM certificates "
                         "(\"" + kBegin + "\" blocks).\n");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.exitCode, 2);
}

// On the server roads a settings file that is there but cannot serve stops the run at its start with
// one line naming the file and why (exit code 2); without a settings file the line that says the
// database cannot be opened names the data source tried and that there was no file. Either way
// nothing is made on the medium, the response stays and the settings file is not touched.
TEST(OperatorMistakes, ServerSettingsThatCannotServeAreNamed) {
  const std::string header = "Windows Registry Editor Version 5.00";
  // The shared end of the four exit-2 messages.
  const std::string tail = ". The server's settings are read from it: mend it, or name another file with "
                           "OSTREL_REGISTRY.\n";
  // make builds the fault at the settings path; "missing" makes nothing, so the tool falls back to
  // a default data source. err is the whole expected line for exit code 2, but only the start of
  // it for exit code 1, where the driver's text follows.
  const struct {
    const char* fault;
    void (*make)(const std::string& file);
    std::string err;  // "{file}" is the settings file
    int exitCode;
  } kFaults[] = {
      {"missing", [](const std::string&) {},
       "ERROR: Execution Terminated.\nERROR: The server's database cannot be opened through the data source "
       "\"QXL_qxenterprise\" (the default: there is no settings file {file}): Database Error: ",
       1},
      {"a link that leads to itself", [](const std::string& file) { std::filesystem::create_symlink(file, file); },
       "ERROR: The settings file {file} cannot be read (Too many levels of symbolic links)" + tail, 2},
      {"a folder", [](const std::string& file) { std::filesystem::create_directory(file); },
       "ERROR: The settings file {file} is not a regular file" + tail, 2},
      {"no header line",
       [](const std::string& file) {
         // The settings text is well formed but lacks the header as its first line, so only the
         // header check refuses it.
         WriteWholeFile(file, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvex\\Dezovuvuve Revadu\\Database]\r\n"
                              "\"Password\"=\"in the clear\"\r\n");
       },
       "ERROR: The settings file {file} does not begin with the line \"" + header + "\"" + tail, 2},
      {"larger than the tool reads",
       [](const std::string& file) {
         WriteWholeFile(file, "Windows Registry Editor Version 5.00\r\n");
         // 64 MiB plus one is 67,108,865 bytes, one byte over the limit; the file is padded with
         // zero bytes, so the header stays its first line.
         std::filesystem::resize_file(file, (64u << 20) + 1);
       },
       "ERROR: The settings file {file} is larger than the 64 MiB the tool reads" + tail, 2},
  };
  // The compatibility mode (no option) takes the import road beside a response.
  const std::vector<std::vector<std::string>> kRoads = {{"-remotedir", "usb"}, {"-run"}, {}};
  // Every fault runs on each of the three roads, in a fresh tool folder each time.
  for (const auto& c : kFaults) {
    for (const std::vector<std::string>& road : kRoads) {
      const bool compatibility = road.empty();
      SCOPED_TRACE(std::string(c.fault) + " " + (compatibility ? "compatibility mode" : road[0]));
      ToolFolder tool;
      // The response makes -run and the compatibility mode take the import road, and it must still
      // read "response" at the end.
      WriteWholeFile(tool.Path("OstrelResponse"), "response");
      // An empty odbc.ini, with ODBCSYSINI below naming the same folder, leaves no data source
      // defined elsewhere on the machine.
      WriteWholeFile(tool.Path("odbc.ini"), "");
      const std::string file = tool.Path("settings.reg");
      c.make(file);
      std::string before;
      std::error_code ignored;
      // The error_code overload keeps the self-link from throwing; for the missing file, the
      // folder and the link, before stays empty and the last check is skipped.
      if (std::filesystem::is_regular_file(file, ignored)) before = ReadWholeFile(file);
      const ScopedEnvironment settings("OSTREL_REGISTRY", file);
      const ScopedEnvironment user("OSTREL_USER_REGISTRY", tool.Path("user.reg"));
      const ScopedEnvironment key("OSTREL_MACHINE_KEY", tool.Path("machine.key"));
      const ScopedEnvironment dataSources("ODBCINI", tool.Path("odbc.ini"));
      const ScopedEnvironment systemDataSources("ODBCSYSINI", tool.Folder());
      const ToolRunResult run = tool.Run(road, "OstrelTool");
      EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
      const std::string expected = Replaced(c.err, "{file}", file);
      // In the compatibility mode only the start of standard error is checked, and only for exit
      // code 2; the missing case there is checked by its exit code alone.
      if (compatibility) {
        // Its message box repeats the line after the mode's own lines.
        if (c.exitCode == 2) {
          EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
        }
      } else if (c.exitCode == 2) {
        // On the other roads, a refused settings file is all of standard error.
        EXPECT_EQ(run.err, expected);
      } else {
        // The missing file's line ends in the driver's text, so only its start is fixed.
        EXPECT_EQ(run.err.rfind(expected, 0), 0u) << run.err;
      }
      if (!compatibility) {
        EXPECT_EQ(run.out, BannerText().Str() + "\n");
      }
      // Nothing may be made: no usb folder for -remotedir, no machine key, and no change to the
      // response.
      EXPECT_FALSE(std::filesystem::exists(tool.Path("usb")));
      EXPECT_FALSE(std::filesystem::exists(tool.Path("machine.key")));
      EXPECT_EQ(ReadWholeFile(tool.Path("OstrelResponse")), "response");
      if (!before.empty()) {
        EXPECT_EQ(ReadWholeFile(file), before);
      }
    }
  }
}

// The driver's message breaks its lines; the error stays one line, with the state and code at its end.
TEST(OperatorMistakes, ADatabaseThatCannotBeReachedIsOneLine) {
  ToolFolder tool;
  WriteUnreachableDataSource(tool);
  WriteWholeFile(tool.Path("plain.reg"), Replaced(kDatabaseSettings, "PASSWORD", "secret"));
  const ScopedEnvironment settings("OSTREL_REGISTRY", tool.Path("plain.reg"));
  const ScopedEnvironment user("OSTREL_USER_REGISTRY", tool.Path("user.reg"));
  const ScopedEnvironment key("OSTREL_MACHINE_KEY", tool.Path("machine.key"));
  const ScopedEnvironment dataSources("ODBCINI", tool.Path("odbc.ini"));
  const ToolRunResult run = tool.Run({"-remotedir", "usb"}, "OstrelTool");
  EXPECT_EQ(run.exitCode, 1);
  // The fixed start names the data source and where it was named; the driver's text follows.
  const std::string first = "ERROR: Execution Terminated.\nERROR: The server's database cannot be opened through "
                            "the data source \"nowhere\" (named by \"DSN\" under [HKEY_LOCAL_MACHINE\\Software\\"
                            "Morvex\\Dezovuvuve Revadu\\Database] in " + tool.Path("plain.reg") +
                            "): Database Error: ";
  // This is an ASSERT because the substr below relies on the prefix being there.
  ASSERT_EQ(run.err.rfind(first, 0), 0u) << run.err;
  const std::string driver = run.err.substr(first.size());
  // The driver's part has exactly one newline, the one that ends it, so any line breaks inside the
  // driver's message must have been joined.
  EXPECT_EQ(std::count(driver.begin(), driver.end(), '\n'), 1) << run.err;
  EXPECT_NE(driver.find(tool.Path("no-server")), std::string::npos) << run.err;
  // The line ends with the SQLSTATE 08001 and a native code that may be negative.
  EXPECT_TRUE(std::regex_search(driver, std::regex(" \\(08001: -?[0-9]+\\)\n$"))) << run.err;
}

}  // namespace
