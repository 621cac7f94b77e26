#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ContentServerProcess.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "support/FolderHolderProcess.h"
#include "support/ServerDatabase.h"
#include "support/TempDir.h"
#include "text/Archive.h"
#include "text/ChecksumReceiver.h"
#include "text/CompressedFile.h"
#include "tool/ImportResponse.h"
#include "tool/ToolRunner.h"

namespace fs = std::filesystem;

namespace {

// One entry of a response: a site archive (with its Manifest), raw bytes, or a folder.
struct ResponseEntry {
  std::string name;
  enum Kind { Site, Raw, Folder } kind = Site;
  std::string content;  // the Manifest of a site archive, the bytes of a raw entry
};

std::string SiteManifest(const std::string& address) { return "0\n7\n" + address + "\n"; }

// The machine settings of the server: those of the test database (its data source, user and
// protected password) with the mirror folder added.
std::string ServerSettings(const std::string& mirror) {
  static const std::string database = [] {
    ServerDatabase::Instance();
    return ReadWholeFile(std::getenv("OSTREL_REGISTRY"));
  }();
  std::string escaped;
  for (const char c : mirror) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return database + "\r\n[HKEY_LOCAL_MACHINE\\Software\\Morvex\\Dezovuvuve Revadu\\GlobalOptions]\r\n"
                    "\"MirrorServerDirectory\"=\"" + escaped + "\"\r\n";
}

// The server side: the tool in its folder, the machine settings naming the database and the mirror
// folder, the inbox.
class ImportServer {
 public:
  ImportServer() {
    fs::create_directories(inbox_);
    WriteWholeFile(std::getenv("OSTREL_REGISTRY"), ServerSettings((dir_.Path() / "mirror").string()));
  }

  std::string Response() const { return tool.Path("OstrelResponse"); }
  const std::string& Inbox() const { return inbox_; }

  void WriteResponse(const std::vector<ResponseEntry>& entries) {
    const std::string sources = dir_ / "sources";
    fs::create_directories(sources);
    FileWritingPath file(FileLocation(std::string_view(Response())), FileWritingPath::Way::OpenTruncate);
    ArchiveWriter response(file);
    int n = 0;
    for (const ResponseEntry& entry : entries) {
      const std::string source = sources + "/" + std::to_string(n++);
      if (entry.kind == ResponseEntry::Folder) {
        response.AddFolder(StringRange(entry.name), 0);
        continue;
      }
      if (entry.kind == ResponseEntry::Raw) {
        WriteWholeFile(source, entry.content);
      } else {
        const std::string manifest = source + ".manifest";
        const std::string payload = source + ".payload";
        WriteWholeFile(manifest, entry.content);
        WriteWholeFile(payload, "site content of " + entry.name);
        FileWritingPath site(FileLocation(std::string_view(source)), FileWritingPath::Way::OpenTruncate);
        ArchiveWriter archive(site);
        archive.AddFile(FileLocation(std::string_view(manifest)), LiteralRange("Manifest"), 0);
        archive.AddFile(FileLocation(std::string_view(payload)), LiteralRange("content.txt"), 0);
        archive.End();
        site.Close();
      }
      response.AddFile(FileLocation(std::string_view(source)), StringRange(entry.name), 0);
    }
    response.End();
    file.Close();
  }

  std::set<std::string> InboxNames() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(inbox_)) names.insert(entry.path().filename().string());
    return names;
  }

  ToolFolder tool;

 private:
  TempDir dir_;
  std::string inbox_ = (dir_.Path() / "mirror" / "inbox").string();
};

}  // namespace

TEST(ImportResponse, MovesEverySiteArchiveIntoTheInboxAndDeletesTheResponse) {
  ImportServer server;
  server.WriteResponse({{"archive_1001", ResponseEntry::Site, SiteManifest("http://a.example/cgi-bin/qxgather/a")},
                        {"archive_42", ResponseEntry::Site, SiteManifest("http://b.example/cgi-bin/qxgather/b")}});
  const ToolRunResult run = server.tool.Run({"-run"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Operation successfully completed."), std::string::npos) << run.out;
  EXPECT_EQ(server.InboxNames(), (std::set<std::string>{"archive_1001", "archive_42"}));
  EXPECT_FALSE(fs::exists(server.Response()));
  // The moved archive is the site archive itself, still whole.
  std::string manifest;
  ASSERT_TRUE(ReadFirstArchiveEntry(FileLocation(std::string_view(server.Inbox() + "/archive_42")),
                                    LiteralRange("Manifest"), 4096, manifest));
  EXPECT_EQ(manifest, SiteManifest("http://b.example/cgi-bin/qxgather/b"));
}

TEST(ImportResponse, AnArchiveAlreadyInTheInboxFailsTheImportAndKeepsTheResponse) {
  ImportServer server;
  WriteWholeFile(server.Inbox() + "/archive_2", "the server's own");
  server.WriteResponse({{"archive_2", ResponseEntry::Site, SiteManifest("http://a.example/x")}});
  const ToolRunResult run = server.tool.Run({"-run"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("ERROR: Failed to move archive archive_2 to Inbox of the server."), std::string::npos)
      << run.err;
  EXPECT_EQ(ReadWholeFile(server.Inbox() + "/archive_2"), "the server's own");
  EXPECT_TRUE(fs::exists(server.Response()));
}

TEST(ImportResponse, AHostileResponseIsRefusedWithoutMovingAnything) {
  const struct {
    const char* what;
    ResponseEntry bad;
    const char* shown;
  } kCases[] = {
      {"folder", {"archive_9", ResponseEntry::Folder, ""}, "archive_9/"},
      {"dot-dot name", {"../archive_3", ResponseEntry::Site, SiteManifest("http://a.example/x")}, "../archive_3"},
      {"deep name", {"sub/archive_3", ResponseEntry::Site, SiteManifest("http://a.example/x")}, "sub/archive_3"},
      {"other name", {"evil.sh", ResponseEntry::Raw, "#!/bin/sh\n"}, "evil.sh"},
      {"bad manifest", {"archive_5", ResponseEntry::Site, "1\nseven\nhttp://a.example/x\n"}, "archive_5"},
      {"manifest without address", {"archive_6", ResponseEntry::Site, "0\n7\n\n"}, "archive_6"},
      {"not an archive", {"archive_8", ResponseEntry::Raw, "plain text, not a site archive"}, "archive_8"},
      {"twice", {"archive_1", ResponseEntry::Site, SiteManifest("http://a.example/y")}, "archive_1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ImportServer server;
    server.WriteResponse({{"archive_1", ResponseEntry::Site, SiteManifest("http://a.example/x")}, c.bad});
    const ToolRunResult run = server.tool.Run({"-run"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find(std::string("The response entry ") + c.shown + " is not a site archive"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("Nothing was imported; the response file is kept."), std::string::npos) << run.err;
    EXPECT_TRUE(server.InboxNames().empty());
    EXPECT_TRUE(fs::exists(server.Response()));
    EXPECT_FALSE(fs::exists(server.tool.Path("archive_3")));
  }
}

// An entry that declares more bytes than any response could hold (2^62 here) is named with the size
// it declares, not taken for a full disk; nothing is imported and the response is kept.
TEST(ImportResponse, AnEntryDeclaringAnImpossibleSizeIsNamedWithIt) {
  ImportServer server;
  const std::string name = "archive_7";
  const std::string date = "Mon, 14 Dec 2026 09:00:00 +0000";
  const std::uint64_t declared = std::uint64_t{1} << 62;
  std::string entries = "1";  // a head with an eight-byte size
  entries += static_cast<char>(name.size());
  entries += name;
  entries += static_cast<char>(date.size());
  entries += date;
  for (int i = 0; i < 8; ++i) entries += static_cast<char>(declared >> (8 * i));
  entries += "far fewer bytes";
  {
    FileWritingPath file(FileLocation(std::string_view(server.Response())), FileWritingPath::Way::OpenTruncate);
    CompressedFileWriter writer;
    writer.Open(file);
    writer.Begin();
    writer.Receive(entries.data(), entries.data() + entries.size());
    writer.End();
    file.Close();
  }
  const ToolRunResult run = server.tool.Run({"-run"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("The response entry archive_7 is not a site archive: it declares 4611686018427387904 bytes, "
                         "more than the response could hold."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("not enough space"), std::string::npos) << run.err;
  EXPECT_TRUE(fs::exists(server.Response()));
  EXPECT_TRUE(server.InboxNames().empty());
}

TEST(ImportResponse, AResponseWithoutSiteArchivesIsDeletedAndTheImportSucceeds) {
  // From the command line and from the compatibility mode, which would otherwise import the same
  // empty response at every start.
  for (const bool compatibility : {false, true}) {
    SCOPED_TRACE(compatibility ? "compatibility mode" : "-run");
    ImportServer server;
    WriteWholeFile(server.Inbox() + "/archive_5", "the server's own");
    server.WriteResponse({});
    const ToolRunResult run = server.tool.Run(compatibility ? std::vector<std::string>{} : std::vector<std::string>{"-run"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("The ostrel response holds no site archives: there was nothing new to import."),
              std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(server.Response()));
    EXPECT_EQ(server.InboxNames(), (std::set<std::string>{"archive_5"}));
    EXPECT_EQ(ReadWholeFile(server.Inbox() + "/archive_5"), "the server's own");
  }
}

TEST(ImportResponse, AFileThatIsNoResponseIsNamedAndKept) {
  const struct {
    const char* what;
    void (*damage)(const std::string& response);
    const char* reason;
  } kCases[] = {
      {"cut-off magic", [](const std::string& r) { WriteWholeFile(r, "##SC001"); },
       "its bytes are not in the archive format"},
      {"plain text", [](const std::string& r) { WriteWholeFile(r, "a note, not a response\n"); },
       "its bytes are not in the archive format"},
      {"flipped byte in the compressed data",
       [](const std::string& r) {
         std::string bytes = ReadWholeFile(r);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
         WriteWholeFile(r, bytes);
       },
       "its compressed data is damaged"},
      {"cut in half",
       [](const std::string& r) {
         const std::string bytes = ReadWholeFile(r);
         WriteWholeFile(r, bytes.substr(0, bytes.size() / 2));
       },
       "its compressed data is damaged"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ImportServer server;
    server.WriteResponse({{"archive_1", ResponseEntry::Site, SiteManifest("http://a.example/x")}});
    c.damage(server.Response());
    const ToolRunResult run = server.tool.Run({"-run"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("ERROR: The file " + server.Response() +
                           " is not an ostrel response: an archive of site archives, as the exchange writes it, was "
                           "expected, but " + c.reason + ". Nothing was imported; the response file is kept."),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::exists(server.Response()));
    EXPECT_TRUE(server.InboxNames().empty());
  }
}

TEST(ImportResponse, TheWorkFolderIsMadeInTheTempFolderAndRemoved) {
  ImportServer server;
  fs::create_directories(server.tool.Path("work"));
  server.WriteResponse({{"archive_7", ResponseEntry::Site, SiteManifest("http://a.example/x")}});
  const ToolRunResult run = server.tool.Run({"-run", "-temp", "work"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Temporary Folder: "), std::string::npos) << run.out;
  EXPECT_TRUE(fs::is_empty(server.tool.Path("work")));
  EXPECT_EQ(server.InboxNames(), (std::set<std::string>{"archive_7"}));
}

// An import killed outright leaves its work folder (as big as the response) in the temporary folder;
// the next import removes it, but not the work folder of an import still running beside it, nor what
// other kinds of runs left there.
TEST(ImportResponse, TheNextImportRemovesTheWorkFolderOfAKilledOne) {
  ImportServer server;
  const std::string work = server.tool.Path("work");
  fs::create_directories(work);
  FolderHolderProcess running = FolderHolderProcess::RunFolderIn(work, "import");
  FolderHolderProcess killed = FolderHolderProcess::RunFolderIn(work, "import");
  WriteWholeFile(killed.Path() + "/archive_5", "extracted before the kill");
  killed.Kill();
  FolderHolderProcess killedExchange = FolderHolderProcess::RunFolderIn(work, "exchange");
  killedExchange.Kill();
  ASSERT_TRUE(fs::exists(killed.Path()));

  server.WriteResponse({{"archive_7", ResponseEntry::Site, SiteManifest("http://a.example/x")}});
  const ToolRunResult run = server.tool.Run({"-run", "-temp", "work"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_EQ(server.InboxNames(), (std::set<std::string>{"archive_7"}));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(work)) left.insert(entry.path().string());
  EXPECT_EQ(left, (std::set<std::string>{killedExchange.Path(), running.Path()}));
}

TEST(ImportResponse, ManifestTable) {
  const struct {
    const char* text;
    bool ok;
  } kCases[] = {
      {"0\n12\nhttp://a/b\n", true},  {"0\n12\nhttp://a/b", false},       {"1\n12\nhttp://a/b\n", false},
      {"0\n-1\nhttp://a/b\n", false}, {"0\n12\nhttp://a/b\nmore\n", false}, {"0\n\nhttp://a/b\n", false},
      {"0\n12\nhttp://a\r/b\n", false}, {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsSiteArchiveManifest(CStringRange(c.text)), c.ok);
  }
}

TEST(ImportResponse, TheCompatibilityModeImportsAResponseBesideTheToolWithPlainLinesOffATerminal) {
  ImportServer server;
  server.WriteResponse({{"archive_11", ResponseEntry::Site, SiteManifest("http://a.example/x")}});
  const ToolRunResult run = server.tool.Run({});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Launching compatibility GUI...\nOstrelResponse found. Processing...\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("The ostrel response file was successfully imported.\n"), std::string::npos) << run.out;
  // Without a terminal the dialog writes plain lines and the box does not wait.
  EXPECT_EQ(run.err, "Importing ostrel response...\n\nMorvex Ostrel Tool\nThe ostrel response file was successfully "
                     "imported.\n");
  EXPECT_EQ(server.InboxNames(), (std::set<std::string>{"archive_11"}));
  EXPECT_FALSE(fs::exists(server.Response()));
}

TEST(ImportResponse, AServerDatabaseThatCannotBeUsedStopsTheImportBeforeAnythingIsUnpacked) {
  ImportServer server;
  server.WriteResponse({{"archive_12", ResponseEntry::Site, SiteManifest("http://a.example/x")}});
  const std::string registry = std::getenv("OSTREL_REGISTRY");
  const std::string settings = ReadWholeFile(registry);
  WriteWholeFile(registry, settings + "\r\n[HKEY_LOCAL_MACHINE\\Software\\Morvex\\Dezovuvuve Revadu\\Database]\r\n"
                                      "\"DSN\"=\"no_such_data_source\"\r\n");
  const ToolRunResult run = server.tool.Run({"-run", "-temp", server.tool.Folder()});
  WriteWholeFile(registry, settings);
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("ERROR: Execution Terminated."), std::string::npos) << run.err;
  EXPECT_TRUE(server.InboxNames().empty());
  EXPECT_TRUE(fs::exists(server.Response()));
  for (const auto& entry : fs::directory_iterator(server.tool.Folder()))
    EXPECT_NE(entry.path().filename().string().rfind("tem", 0), 0u) << "a work folder was made";
}

// A site archive whose bytes compress about a thousandfold: an uncompressed archive of its Manifest
// and 70 MiB of zeros. Nothing about it is malformed; only its size, once expanded, gives it away.
std::string ZeroFilledSiteArchive(const TempDir& dir) {
  const std::string manifest = dir / "bomb.manifest";
  const std::string zeros = dir / "bomb.zeros";
  const std::string archive = dir / "bomb.archive";
  WriteWholeFile(manifest, SiteManifest("http://a.example/bomb"));
  WriteWholeFile(zeros, "");
  fs::resize_file(zeros, std::uintmax_t{70} << 20);
  FileWritingPath file(FileLocation(std::string_view(archive)), FileWritingPath::Way::OpenTruncate);
  ArchiveWriter writer(file, true);
  writer.AddFile(FileLocation(std::string_view(manifest)), LiteralRange("Manifest"), 0);
  writer.AddFile(FileLocation(std::string_view(zeros)), LiteralRange("content.bin"), 0);
  writer.End();
  file.Close();
  return ReadWholeFile(archive);
}

// A response is bounded as gathered content is: one that expands far beyond its size, or that
// would eat into the free-space reserve, is refused whole, before anything reaches the inbox; the
// settings that switch a bound off let the same response through.
TEST(ImportResponse, AResponseIsBoundedAsAGatheredArchiveIs) {
  TempDir scratch;
  const std::string bomb = ZeroFilledSiteArchive(scratch);
  const struct {
    const char* what;
    const char* limits;  // DWORD values of the machine's Limits key
    int exitCode;
    const char* message;
  } kCases[] = {
      {"expands a thousandfold", "", 1,
       "is not an ostrel response: an archive of site archives, as the exchange writes it, was expected, but its "
       "compressed data expands far beyond any real content. Nothing was imported; the response file is kept."},
      {"the reserve is larger than the volume", "\"FreeSpaceReserveMB\"=dword:7fffffff\r\n\"ExpansionRatioMax\"=dword:00000000\r\n",
       1, "File I/O error occured: 112"},
      {"both bounds switched off", "\"FreeSpaceReserveMB\"=dword:00000000\r\n\"ExpansionRatioMax\"=dword:00000000\r\n", 0,
       "Operation successfully completed."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ImportServer server;
    server.WriteResponse({{"archive_1", ResponseEntry::Site, SiteManifest("http://a.example/x")},
                          {"archive_2", ResponseEntry::Raw, bomb}});
    const std::string registry = std::getenv("OSTREL_REGISTRY");
    const std::string settings = ReadWholeFile(registry);
    WriteWholeFile(registry, settings + "\r\n[HKEY_LOCAL_MACHINE\\Software\\Morvex\\OstrelTool\\Limits]\r\n" + c.limits);
    const ToolRunResult run = server.tool.Run({"-run", "-temp", server.tool.Folder()});
    WriteWholeFile(registry, settings);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.message), std::string::npos) << run.out << run.err;
    if (c.exitCode == 0) {
      EXPECT_EQ(server.InboxNames(), (std::set<std::string>{"archive_1", "archive_2"}));
      continue;
    }
    EXPECT_TRUE(server.InboxNames().empty());
    EXPECT_TRUE(fs::exists(server.Response()));
    for (const auto& entry : fs::directory_iterator(server.tool.Folder()))
      EXPECT_NE(entry.path().filename().string().rfind("tem", 0), 0u) << "a work folder was left";
  }
}

// The whole road with the built program: the server writes a request from its database onto a
// medium, the copy of the tool on the medium exchanges it with a content server, and the server
// imports the response into its inbox.
TEST(RequestRoad, CreateExchangeImport) {
  ImportServer server;
  ContentServerProcess content(R"({"sites": [
    {"path": "/cgi-bin/qxgather/alpha", "version": 4, "files": {"a.txt": "alpha"}},
    {"path": "/cgi-bin/qxgather/beta", "version": 2, "files": {"b.txt": "beta"}, "diffs": {"1": "from 1"}},
    {"path": "/cgi-bin/qxgather/current", "version": 6, "files": {"c.txt": "current"}}]})");
  const std::string base = "http://127.0.0.1:" + std::to_string(content.Port()) + "/cgi-bin/qxgather/";
  ServerDatabase::Instance().Execute(
      "INSERT INTO test_fetch_sites (siteid, name, url, version) VALUES (3, 'Alpha', '" + base + "alpha', 0), (4, "
      "'Beta', '" + base + "beta', 1), (5, 'Current', '" + base + "current', 6);");

  TempDir medium;
  const ToolRunResult created = server.tool.Run({"-remotedir", medium.Path().string()});
  ASSERT_EQ(created.exitCode, 0) << created.out << created.err;

  // On the internet-facing computer the copy of the tool runs beside the request.
  const std::string carried = medium / "ostrel";
  const ToolRunResult exchanged = RunProgramIn(carried, carried + "/OstrelTool", {"-cligather", "-no-usehttps"});
  ASSERT_EQ(exchanged.exitCode, 0) << exchanged.out << exchanged.err;
  EXPECT_FALSE(fs::exists(carried + "/OstrelRequest.xml"));
  const std::vector<std::string> requests = content.RequestLines();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const std::string& line) {
    return line.find("\"/cgi-bin/qxgather/beta\"") != std::string::npos &&
           line.find("\"x_morvex_client_site_version\": \"1\"") != std::string::npos;
  }));

  fs::copy_file(carried + "/OstrelResponse", server.Response());
  const ToolRunResult imported = server.tool.Run({"-run"});
  ASSERT_EQ(imported.exitCode, 0) << imported.out << imported.err;
  const auto archiveName = [](const std::string& url) {
    const std::uint32_t crc = ~UpdateCrc32Msb(0xFFFFFFFFu, url.data(), url.size());
    return "archive_" + std::string(FormatUnsigned32(crc, 1).Range().View());
  };
  // The current site has nothing new, so it has no archive.
  EXPECT_EQ(server.InboxNames(), (std::set<std::string>{archiveName(base + "alpha"), archiveName(base + "beta")}));
  std::string manifest;
  ASSERT_TRUE(ReadFirstArchiveEntry(FileLocation(std::string_view(server.Inbox() + "/" + archiveName(base + "beta"))),
                                    LiteralRange("Manifest"), 4096, manifest));
  EXPECT_EQ(manifest, "0\n2\n" + base + "beta\n");
  EXPECT_FALSE(fs::exists(server.Response()));
}
