/*
 * Tests how ReadToolOptions turns argument lists into ToolOptions. ReadArgs clears the
 * process-wide verbose flag and the log's debug mirror, captures both output streams around one
 * call, and returns the result, the printed text and the filled options. One table checks
 * defaults, clamped values, letter case in option names, conflicting options, filters and list
 * files, each through its own check function. Other tests check that reading stops at the first
 * error, that the temporary folder must be a folder that exists, and how BuildHTTPSConfig picks
 * the CA bundle. The settings that options change for the whole process are reset after the table.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/DateTime.h"
#include "signing/OpenSSLStartup.h"
#include "support/TempDir.h"
#include "tool/ConsoleOutput.h"
#include "tool/Options.h"

namespace {

// The result of one read: whether ReadToolOptions succeeded, what it printed on each stream, and
// the options it filled in.
struct ReadOutcome {
  bool ok = false;
  std::string out;
  std::string err;
  ToolOptions options;
};

// -v and -DEBUG set verboseFlag and the log's debug mirror, which outlive a call, so both are
// cleared first; otherwise one case's flags would carry into the next.
ReadOutcome ReadArgs(const std::vector<std::string>& args, const FileLocation& toolFolder) {
  verboseFlag = false;
  GetMessageLog().debugMirror = false;
  std::vector<AutoUString<UTF8>> arguments;
  for (const std::string& a : args) arguments.emplace_back(StringRange(a));
  ReadOutcome outcome;
  // Both streams are captured around the single call and collected before returning, so each
  // outcome holds only that call's output.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  outcome.ok = ReadToolOptions(arguments, toolFolder, outcome.options);
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  return outcome;
}

std::vector<std::string> Texts(const FilterValueList& list) {
  std::vector<std::string> texts;
  for (const AutoUString<UTF8>& value : list) texts.push_back(value.Str());
  return texts;
}

TEST(Options, ReadingFillsTheChosenFields) {
  TempDir dir;
  const FileLocation toolFolder(dir.Path().string());
  using Check = std::function<void(const ReadOutcome&)>;
  const struct {
    std::vector<std::string> args;
    bool ok;
    Check check;
  } kCases[] = {
      {{}, true,
       [](const ReadOutcome& r) {
         // With no arguments, httpsMode is 2 because neither -usehttps (1) nor -no-usehttps (0)
         // was given; there are two jobs and no time-out, and logs are kept for 30 and 10 days.
         EXPECT_TRUE(r.options.optionSet.IsEmpty());
         EXPECT_EQ(r.options.httpsMode, 2);
         EXPECT_EQ(r.options.jobCount, 2);
         EXPECT_EQ(r.options.timeoutSeconds, 0u);
         EXPECT_EQ(r.options.logRetentionDays, 30);
         EXPECT_EQ(r.options.debugLogRetentionDays, 10);
         EXPECT_FALSE(r.options.contentFilter.Active);
       }},
      {{"-download", "-file", "list.txt"}, true,
       [](const ReadOutcome& r) {
         // -download alone keeps two jobs. The short cases below clamp a count to the range 1 to
         // 8: 0 and an empty value give 1, and 12 gives 8. A word fails and leaves the default of
         // 2.
         EXPECT_EQ(r.options.jobCount, 2);
         EXPECT_EQ(r.options.fileList.Str(), "list.txt");
         EXPECT_TRUE(r.options.Has(OptionFlag::Download) && r.options.Has(OptionFlag::File));
       }},
      {{"-download", "0"}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.jobCount, 1); }},
      {{"-download", ""}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.jobCount, 1); }},
      {{"-download", "5"}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.jobCount, 5); }},
      {{"-download", "12"}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.jobCount, 8); }},
      {{"-download", "two"}, false, [](const ReadOutcome& r) { EXPECT_EQ(r.options.jobCount, 2); }},
      {{"-timeout", "0"}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.timeoutSeconds, 0u); }},
      {{"-timeout", "3600"}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.timeoutSeconds, 3600u); }},
      {{"-timeout", "29", "-v"}, false, [](const ReadOutcome&) { EXPECT_FALSE(verboseFlag); }},
      {{"-logretention", "2"}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.logRetentionDays, 30); }},
      {{"-logretention", "0"}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.logRetentionDays, 0); }},
      {{"-LogRetention", "3"}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.logRetentionDays, 3); }},
      {{"-dlr", "1", "-v"}, true,
       [](const ReadOutcome& r) {
         // -dlr 1 is too small and keeps 10, yet reading goes on, as verboseFlag shows; after the
         // failing -timeout 29, the -v that follows is never read.
         EXPECT_EQ(r.options.debugLogRetentionDays, 10);
         EXPECT_TRUE(verboseFlag);
       }},
      {{"-debuglogretention", "0"}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.debugLogRetentionDays, 0); }},
      {{"-usehttps", "-usehttps"}, true, [](const ReadOutcome& r) { EXPECT_EQ(r.options.httpsMode, 1); }},
      {{"-no-usehttps"}, true,
       [](const ReadOutcome& r) {
         // -no-usehttps counts as a network option. -usehttps given twice is accepted, but
         // together with -no-usehttps the read fails and the mode stays 1.
         EXPECT_EQ(r.options.httpsMode, 0);
         EXPECT_TRUE(r.options.Has(OptionFlag::Network));
       }},
      {{"-usehttps", "-no-usehttps"}, false, [](const ReadOutcome& r) { EXPECT_EQ(r.options.httpsMode, 1); }},
      {{"-SITE", "list.txt"}, true,
       [](const ReadOutcome& r) {
         // -SITE is read in any letter case, as -LogRetention is, while -PROXY is unknown.
         EXPECT_TRUE(r.options.Has(OptionFlag::Site));
         // Of two list options that fill the same field, the last one wins, which gives b.txt in
         // both cases below.
         EXPECT_EQ(r.options.siteListFile.Str(), "list.txt");
       }},
      {{"-PROXY", "host"}, false, [](const ReadOutcome& r) { EXPECT_TRUE(r.options.proxyText.IsEmpty()); }},
      {{"-proxy", "-v"}, false, [](const ReadOutcome&) { EXPECT_FALSE(verboseFlag); }},
      {{"-proxy", ""}, true,
       [](const ReadOutcome& r) {
         // An empty proxy value is accepted and still marks the network option; after -proxy, a
         // following -v is not taken as its value and the read fails.
         EXPECT_TRUE(r.options.Has(OptionFlag::Network));
         EXPECT_TRUE(r.options.proxyText.IsEmpty());
       }},
      {{"-site", "a.txt", "-createsitelist", "b.txt"}, true,
       [](const ReadOutcome& r) { EXPECT_EQ(r.options.siteListFile.Str(), "b.txt"); }},
      {{"-createfilelist", "a.txt", "-file", "b.txt"}, true,
       [](const ReadOutcome& r) { EXPECT_EQ(r.options.fileList.Str(), "b.txt"); }},
      {{"-cacert", "c.pem", "-noverify", "-skipcachecheck", "-allowUnsafeLegacyRenegotiation"}, true,
       [](const ReadOutcome& r) {
         ASSERT_TRUE(r.options.caBundleFile);
         EXPECT_EQ(r.options.caBundleFile->Text().Str(), "c.pem");
         EXPECT_TRUE(r.options.noVerify && r.options.skipCacheCheck && r.options.allowUnsafeLegacyRenegotiation);
         EXPECT_TRUE(r.options.Has(OptionFlag::Network));
       }},
      {{"-DEBUG"}, true,
       [](const ReadOutcome& r) {
         // -DEBUG sets its own flag and also turns on verbose output and the log's debug mirror.
         EXPECT_TRUE(r.options.debugFlag);
         EXPECT_TRUE(verboseFlag);
         EXPECT_TRUE(GetMessageLog().debugMirror);
       }},
      {{"-tlscipherlist", "HIGH:!aNULL:+RSA"}, true,
       [](const ReadOutcome& r) {
         EXPECT_TRUE(r.options.Has(OptionFlag::TlsCipherList));
         EXPECT_EQ(r.options.tlsCipherList.Str(), "HIGH:!aNULL:+RSA");
       }},
      {{"-tlscipherlist", "HIGH;LOW"}, false,
       [](const ReadOutcome& r) {
         // A list containing ';' is refused and leaves both the flag and the field empty.
         EXPECT_FALSE(r.options.Has(OptionFlag::TlsCipherList));
         EXPECT_TRUE(r.options.tlsCipherList.IsEmpty());
       }},
      {{"-fSource", "Micro, Apple", "-fsource", "B", "-fSeverity", ",,"}, true,
       [](const ReadOutcome& r) {
         // Values are split at commas with their spaces trimmed, and a repeated option adds to the
         // same list; ",," yields no value but still turns the filter on.
         EXPECT_EQ(Texts(r.options.contentFilter.Values.Sources), (std::vector<std::string>{"Micro", "Apple", "B"}));
         EXPECT_TRUE(r.options.contentFilter.Values.Severities.empty());
         EXPECT_TRUE(r.options.contentFilter.Active);
         EXPECT_TRUE(r.options.Has(OptionFlag::Filter));
       }},
      {{"-includecorrupt"}, true,
       [](const ReadOutcome& r) {
         // -includecorrupt alone turns the filter on and leaves IncludeSuperseded off.
         EXPECT_TRUE(r.options.contentFilter.IncludeCorrupt && r.options.contentFilter.Active);
         EXPECT_FALSE(r.options.contentFilter.IncludeSuperseded);
       }},
      {{"-fdays", "30000"}, true,
       [](const ReadOutcome& r) {
         ASSERT_TRUE(r.options.contentFilter.CutOff);
         // 30000 days is 2,592,000,000 seconds back from now; the 5-second margin covers the time
         // between reading the options and this check.
         const std::int64_t back = DateTime::NowUtc().SecondsBetween(*r.options.contentFilter.CutOff);
         EXPECT_NEAR(static_cast<double>(back), 30000.0 * 86400, 5);
       }},
      {{"-fdays", "x"}, false, [](const ReadOutcome& r) { EXPECT_FALSE(r.options.contentFilter.CutOff); }},
      {{"-temp", "."}, false, [](const ReadOutcome& r) { EXPECT_TRUE(r.options.Has(OptionFlag::Temp)); }},
  };
  for (const auto& c : kCases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const ReadOutcome outcome = ReadArgs(c.args, toolFolder);
    // The captured output is printed on a mismatch to show why the read came out the other way.
    EXPECT_EQ(outcome.ok, c.ok) << outcome.out << outcome.err;
    c.check(outcome);
  }
  // The cipher list set by -tlscipherlist, the verbose flag and the debug mirror outlive the
  // table, so they are reset for the tests that follow.
  SetTLSCipherList(TextRange());
  verboseFlag = false;
  GetMessageLog().debugMirror = false;
}

TEST(Options, AnOptionErrorStopsTheReadingAtOnce) {
  TempDir dir;
  // -cligather is taken, -unknown fails, and the -site after it is never read.
  const ReadOutcome r = ReadArgs({"-cligather", "-unknown", "-site", "s.txt"}, FileLocation(dir.Path().string()));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.options.Has(OptionFlag::CliGather));
  EXPECT_FALSE(r.options.Has(OptionFlag::Site));
  EXPECT_EQ(r.err, "ERROR: Unknown option: -unknown ignored.\n");
}

TEST(Options, TheTemporaryFolderIsResolvedAndMustExist) {
  TempDir dir;
  const FileLocation toolFolder(dir.Path().string());
  const std::string absolute = dir.Path().string();
  // An existing absolute folder is taken as given and echoed on standard output; the relative
  // "x/y" is refused.
  const ReadOutcome taken = ReadArgs({"-temp", absolute}, toolFolder);
  EXPECT_TRUE(taken.ok);
  ASSERT_TRUE(taken.options.tempFolder);
  EXPECT_EQ(taken.options.tempFolder->Text().Str(), absolute);
  EXPECT_EQ(taken.out, "Use: " + absolute + " as temporary folder.\n");

  const ReadOutcome file = ReadArgs({"-temp", "x/y"}, toolFolder);
  EXPECT_FALSE(file.ok);
  EXPECT_EQ(file.err, "ERROR: -temp must be used with a folder name used as temporary folder.\n");
}

TEST(Options, HttpsConfigTakesTheCaBundleOfCacertOrTheDefault) {
  const FileLocation defaultBundle(LiteralRange("/opt/tool/ca-bundle.crt"));
  ToolOptions options;
  options.httpsMode = 0;
  options.allowUnsafeLegacyRenegotiation = true;
  // Without -cacert the default bundle is used, while httpsMode and the renegotiation flag are
  // copied unchanged; a set caBundleFile replaces the default.
  const HTTPSConfig byDefault = BuildHTTPSConfig(options, defaultBundle);
  EXPECT_EQ(byDefault.httpsMode, 0);
  EXPECT_EQ(byDefault.caBundle.Text().Str(), "/opt/tool/ca-bundle.crt");
  EXPECT_TRUE(byDefault.allowUnsafeLegacyRenegotiation);
  options.caBundleFile = FileLocation(LiteralRange("mine.pem"));
  EXPECT_EQ(BuildHTTPSConfig(options, defaultBundle).caBundle.Text().Str(), "mine.pem");
}

}  // namespace
