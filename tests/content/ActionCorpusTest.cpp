/*
 * Checks every ".action" fixture against a reviewed text description stored beside it. For each
 * script it builds one description from four readings: MirrorDownloadActionParser run with the
 * strongest-hash preference, the same parser run with the sha1 preference, SplitPrefetchLines, and
 * CountActionCommands. It then compares that description byte for byte with the matching
 * ".expected" file. When no such file exists, the description is written to an ".actual" file for
 * review and the case fails.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content/ActionScriptParser.h"
#include "content/DownloadCommands.h"
#include "content/PrefetchLines.h"
#include "download/DownloadItem.h"

namespace {

// Reads in binary mode so that "\r", "\r\n" and "\n\r" line ends reach the parsers unchanged and
// the comparison with the reviewed file stays exact.
std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void DescribeList(std::ostringstream& out, const DownloadSpecList& list) {
  for (std::uint32_t i = 0; i < list.Count(); ++i) {
    const DownloadSpec& s = list.At(i);
    // Writes one line per item in list order, so any change in ordering, the active flag or a
    // single field shows up as a text difference.
    out << "  item " << s.ordinal << (s.pending ? " active" : " inactive") << " name=" << s.name.Str()
        << " url=" << s.url.Str() << " size=" << s.sizeText.Str() << " hash=" << s.hashAlgorithm.Str() << ":"
        << s.hashValue.Str() << "\n";
  }
}

void DescribeParse(std::ostringstream& out, const std::string& script, bool preferStrongest) {
  // The heading names the hash preference, so the two parses written into one description can be
  // told apart.
  out << (preferStrongest ? "strongest:\n" : "sha1:\n");
  MirrorDownloadActionParser parser;
  DownloadSpecList list;
  Version version;
  try {
    const bool any = parser.ParseDownloads(StringRange(script), list, version, nullptr, preferStrongest);
    // complete is cast to int so it prints as a number rather than a character.
    out << "  result " << any << " complete " << int(list.complete) << " version " << version.Format().Str()
        << " restart " << parser.restartSeen << " shutdown " << parser.shutdownSeen << "\n";
  } catch (const ActionSyntaxError& e) {
    out << "  error " << e.TypeNameText() << " at " << e.CommandCount() << ": " << e.what() << "\n";
  }
  // The list is described even after a syntax error, so items collected before the failure are
  // also held to the reviewed text.
  DescribeList(out, list);
}

// Each action of the corpus, read by both parsers, against its reviewed description.
TEST(ActionCorpus, EveryActionReadsAsDescribed) {
  const std::filesystem::path folder = std::filesystem::path(OSTREL_FIXTURES_DIR) / "actions";
  std::vector<std::filesystem::path> actions;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".action") actions.push_back(entry.path());
  }
  ASSERT_FALSE(actions.empty());
  for (const std::filesystem::path& path : actions) {
    SCOPED_TRACE(path.filename().string());
    const std::string script = ReadWhole(path);
    std::ostringstream out;
    DescribeParse(out, script, true);
    DescribeParse(out, script, false);
    std::vector<DownloadSpec> lines;
    SplitPrefetchLines(StringRange(script), lines, false);
    out << "prefetch lines:\n";
    for (const DownloadSpec& s : lines) {
      out << "  url=" << s.url.Str() << " size=" << s.sizeText.Str() << " hash=" << s.hashAlgorithm.Str() << ":"
          << s.hashValue.Str() << "\n";
    }
    try {
      // A counting error is recorded in the description instead of failing the test, so scripts
      // that are meant to be invalid can still have a reviewed description.
      out << "commands " << CountActionCommands(StringRange(script)) << "\n";
    } catch (const ActionSyntaxError& e) {
      out << "commands error " << e.TypeNameText() << " at " << e.CommandCount() << "\n";
    }
    std::filesystem::path expectedPath = path;
    expectedPath.replace_extension(".expected");
    if (!std::filesystem::exists(expectedPath)) {
      // The ".actual" file is written beside the fixture and the comparison is skipped; renaming
      // that file to ".expected" accepts it as the reviewed description.
      std::ofstream(std::filesystem::path(path).replace_extension(".actual"), std::ios::binary) << out.str();
      ADD_FAILURE() << "no reviewed description; wrote " << path.stem().string() << ".actual";
      continue;
    }
    EXPECT_EQ(out.str(), ReadWhole(expectedPath));
  }
}

}  // namespace
