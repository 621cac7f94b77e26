#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ContentServerProcess.h"
#include "foundation/Cancellation.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "support/CompressedFiles.h"
#include "support/FolderHolderProcess.h"
#include "platform/SysCalls.h"
#include "support/ServerDatabase.h"
#include "support/TempDir.h"
#include "text/Archive.h"
#include "text/ChecksumReceiver.h"
#include "text/CompressedFile.h"
#include "tool/ImportResponse.h"
#include "tool/ToolExceptions.h"
#include "tool/ToolRunner.h"

namespace fs = std::filesystem;

namespace {

// The Manifest of a site archive in the inbox, read whole and found sound.
std::string InboxManifest(const std::string& path) {
  FileReadingPath file{FileLocation(std::string_view(path))};
  FileReader reader(file, 0);
  const ArchiveCheck check = CheckArchive(reader, LiteralRange("Manifest"), 4096, ExpansionLimits());
  EXPECT_EQ(check.fault, "") << path;
  EXPECT_TRUE(check.firstFound) << path;
  return check.first;
}

// One entry of a response: a site archive (with its Manifest), raw bytes, or a folder.
struct ResponseEntry {
  std::string name;
  enum Kind { Site, Raw, Folder } kind = Site;
  std::string content;  // the Manifest of a site archive, the bytes of a raw entry
};

std::string SiteManifest(const std::string& address) { return "0\n7\n" + address + "\n"; }

// Writes a site archive as the exchange does: its Manifest, then one content file; compressed unless
// plain.
void WriteSiteArchive(const std::string& path, const std::string& manifest, const std::string& content,
                      bool plain = false) {
  const std::string manifestFile = path + ".manifest";
  const std::string contentFile = path + ".payload";
  WriteWholeFile(manifestFile, manifest);
  WriteWholeFile(contentFile, content);
  FileWritingPath site(FileLocation(std::string_view(path)), FileWritingPath::Way::OpenTruncate);
  ArchiveWriter archive(site, plain);
  archive.AddFile(FileLocation(std::string_view(manifestFile)), LiteralRange("Manifest"), 0);
  archive.AddFile(FileLocation(std::string_view(contentFile)), LiteralRange("content.txt"), 0);
  archive.End();
  site.Close();
}

// The bytes of such a site archive.
std::string SiteArchiveBytes(const TempDir& dir, const std::string& manifest, const std::string& content,
                             bool plain = false) {
  const std::string path = dir / "site.archive";
  WriteSiteArchive(path, manifest, content, plain);
  return ReadWholeFile(path);
}

// The bytes of a site archive with one more entry of the name after its Manifest, and of its
// uncompressed entries.
std::string SiteArchiveWithEntry(const TempDir& dir, const std::string& name, bool plain = false) {
  const std::string path = dir / "crafted.archive";
  const std::string manifest = dir / "crafted.manifest";
  WriteWholeFile(manifest, SiteManifest("http://a.example/cgi-bin/qxgather/a"));
  FileWritingPath site(FileLocation(std::string_view(path)), FileWritingPath::Way::OpenTruncate);
  ArchiveWriter archive(site, plain);
  archive.AddFile(FileLocation(std::string_view(manifest)), LiteralRange("Manifest"), 0);
  archive.AddFile(FileLocation(std::string_view(manifest)), StringRange(name), 0);
  archive.End();
  site.Close();
  return ReadWholeFile(path);
}

// Text that deflate packs well, and bytes that it cannot pack (stored as they are), both the same at
// every run.
std::string TextBytes(std::size_t size) {
  std::string text;
  for (int line = 0; text.size() < size; ++line) text += "Tovrel message " + std::to_string(line) + " of the site\n";
  text.resize(size);
  return text;
}

std::string RandomBytes(std::size_t size) {
  std::mt19937 generator(59);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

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
      if (entry.kind == ResponseEntry::Raw)
        WriteWholeFile(source, entry.content);
      else
        WriteSiteArchive(source, entry.content, "site content of " + entry.name);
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
  EXPECT_EQ(InboxManifest(server.Inbox() + "/archive_42"), SiteManifest("http://b.example/cgi-bin/qxgather/b"));
}

TEST(ImportResponse, AnArchiveAlreadyInTheInboxFailsTheImportAndKeepsTheResponse) {
  ImportServer server;
  WriteWholeFile(server.Inbox() + "/archive_2", "the server's own");
  server.WriteResponse({{"archive_2", ResponseEntry::Site, SiteManifest("http://a.example/x")}});
  const ToolRunResult run = server.tool.Run({"-run"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "ERROR: An archive named archive_2 with other bytes is in the inbox " + server.Inbox() +
                         " already: the server has not taken it yet. Run -run again once it has; nothing was moved "
                         "now and the response file is kept.\n");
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
      {"leading zero", {"archive_01", ResponseEntry::Site, SiteManifest("http://a.example/y")}, "archive_01"},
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
// it declares, not taken for a full disk, and it alone is named: not the sound site archive before
// it, whose check (of much text to inflate) is still under way when the extraction stops. Nothing
// is imported and the response is kept.
TEST(ImportResponse, AnEntryDeclaringAnImpossibleSizeIsNamedWithIt) {
  ImportServer server;
  TempDir scratch;
  const std::string date = "Mon, 14 Dec 2026 09:00:00 +0000";
  const auto head = [&](const std::string& name, std::uint64_t size) {
    std::string bytes = "1";  // a head with an eight-byte size
    bytes += static_cast<char>(name.size());
    bytes += name;
    bytes += static_cast<char>(date.size());
    bytes += date;
    for (int i = 0; i < 8; ++i) bytes += static_cast<char>(size >> (8 * i));
    return bytes;
  };
  const std::string sound =
      SiteArchiveBytes(scratch, SiteManifest("http://a.example/cgi-bin/qxgather/a"), TextBytes(48 << 20));
  WriteCompressedFile(server.Response(), head("archive_5000", sound.size()) + sound +
                                         head("archive_7", std::uint64_t{1} << 62) + "far fewer bytes");
  const ToolRunResult run = server.tool.Run({"-run"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_EQ(run.err, "ERROR: The response entry archive_7 is not a site archive: it declares 4611686018427387904 "
                     "bytes, more than the response could hold. Nothing was imported; the response file is kept.\n");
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
      {"flipped CRC-32 field",
       [](const std::string& r) {
         std::string bytes = ReadWholeFile(r);
         bytes[10] = static_cast<char>(bytes[10] ^ 0x01);
         WriteWholeFile(r, bytes);
       },
       "its content does not match the CRC-32 in its header"},
      {"two responses joined",
       [](const std::string& r) { WriteWholeFile(r, ReadWholeFile(r) + ReadWholeFile(r)); },
       "bytes follow its compressed stream, from offset {size}"},
      {"700 bytes after its compressed stream",
       [](const std::string& r) { WriteWholeFile(r, ReadWholeFile(r) + std::string(700, 'x')); },
       "bytes follow its compressed stream, from offset {size}"},
      {"700 bytes after its end marker",
       [](const std::string& r) { WriteCompressedFile(r, std::string("_\0", 2) + std::string(700, 'x')); },
       "bytes follow its end marker, from offset 2 of its uncompressed content"},
      {"plain, bytes after its end marker",
       [](const std::string& r) { WriteWholeFile(r, std::string("_\0", 2) + "x"); },
       "bytes follow its end marker, from offset 2"},
      // A whole response elsewhere, named by a link in the tool folder, is not taken for the response.
      {"a link to a response elsewhere",
       [](const std::string& r) {
         fs::rename(r, r + ".elsewhere");
         fs::create_symlink(r + ".elsewhere", r);
       },
       "it is a symbolic link"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ImportServer server;
    server.WriteResponse({{"archive_1", ResponseEntry::Site, SiteManifest("http://a.example/x")}});
    std::string reason = c.reason;
    if (const std::size_t at = reason.find("{size}"); at != std::string::npos)
      reason.replace(at, 6, std::to_string(fs::file_size(server.Response())));
    c.damage(server.Response());
    const std::string damaged = ReadWholeFile(server.Response());
    const ToolRunResult run = server.tool.Run({"-run"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(ReadWholeFile(server.Response()), damaged);
    EXPECT_NE(run.err.find("ERROR: The file " + server.Response() +
                           " is not an ostrel response: an archive of site archives, as the exchange writes it, was "
                           "expected, but " + reason + ". Nothing was imported; the response file is kept."),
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
       1, "bytes that FreeSpaceReserveMB keeps free), "},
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

// Lines of a text.
std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Whether the folder holds a work folder of an import.
bool HoldsAWorkFolder(const std::string& folder) {
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind("tem", 0) == 0) return true;
  return false;
}

// A site archive damaged anywhere in a response that is itself whole: read to its last byte, it
// refuses the whole response in one line that names it, before anything moves; the response stays
// as it was, byte for byte.
TEST(ImportResponse, ADamagedSiteArchiveRefusesTheWholeResponse) {
  TempDir scratch;
  const std::string manifest = SiteManifest("http://b.example/cgi-bin/qxgather/b");
  const std::string small = SiteArchiveBytes(scratch, manifest, "site content of a small site\n");
  const std::string medium = SiteArchiveBytes(scratch, manifest, TextBytes(16 << 10));
  // Stored blocks (bytes deflate cannot pack), then deflated ones.
  const std::string large = SiteArchiveBytes(scratch, manifest, RandomBytes(3 << 19) + TextBytes(1 << 19));
  const std::string plain = SiteArchiveBytes(scratch, manifest, "site content of a plain site\n", true);
  // Crafted ones, taken whole.
  const std::string dotDot = SiteArchiveWithEntry(scratch, "../../../../../../../tmp/x");
  const std::string absolute = SiteArchiveWithEntry(scratch, "/etc/x");
  const std::string secondManifest = SiteArchiveWithEntry(scratch, "Manifest");
  const std::string afterStream = small + std::string(700, 'x');
  const std::string afterEnd = [&] {
    WriteCompressedFile(scratch / "after-end", SiteArchiveWithEntry(scratch, "content.txt", true) + std::string(700, 'x'));
    return ReadWholeFile(scratch / "after-end");
  }();
  using Where = std::size_t (*)(std::size_t size);
  const Where whole = [](std::size_t n) { return n; };
  const struct {
    const char* what;
    const std::string* archive;
    Where where;
    bool cut;  // cut off there, else one byte flipped there
    const char* fault;
    const char* line = "The site archive archive_2 in the response is damaged: ";
  } kCases[] = {
      {"small, zlib header", &small, [](std::size_t) -> std::size_t { return 12; }, false,
       "its compressed data is damaged"},
      {"small, middle", &small, [](std::size_t n) { return n / 2; }, false, "its compressed data is damaged"},
      {"small, Adler-32", &small, [](std::size_t n) { return n - 2; }, false,
       "its compressed data is damaged (incorrect data check)"},
      {"small, CRC-32 field", &small, [](std::size_t) -> std::size_t { return 9; }, false,
       "its content does not match the CRC-32 in its header"},
      {"small, cut inside its header", &small, [](std::size_t) -> std::size_t { return 10; }, true,
       "it ends inside its header"},
      {"small, stream cut short", &small, [](std::size_t n) { return n - 5; }, true, "its compressed data ends early"},
      {"16 KiB, 100 bytes before the end", &medium, [](std::size_t n) { return n - 100; }, false,
       "its compressed data is damaged"},
      {"2 MiB, head", &large, [](std::size_t) -> std::size_t { return 40; }, false, "its compressed data is damaged"},
      {"2 MiB, middle", &large, [](std::size_t n) { return n / 2; }, false,
       "its compressed data is damaged (incorrect data check)"},
      {"2 MiB, 300 bytes before the end", &large, [](std::size_t n) { return n - 300; }, false,
       "its compressed data is damaged"},
      {"2 MiB, CRC-32 field", &large, [](std::size_t) -> std::size_t { return 11; }, false,
       "its content does not match the CRC-32 in its header"},
      {"2 MiB, stream cut in half", &large, [](std::size_t n) { return n / 2; }, true,
       "its compressed data ends early"},
      {"plain, cut in its second entry", &plain, [](std::size_t n) { return n - 5; }, true,
       "it ends in the middle of an entry", "The response entry archive_2 is not a site archive: "},
      {"an entry with a dot-dot name", &dotDot, whole, true,
       "its entry \"../../../../../../../tmp/x\" leaves its folder with a \"..\" step"},
      {"an entry with an absolute name", &absolute, whole, true, "its entry \"/etc/x\" has an absolute name"},
      {"a second Manifest", &secondManifest, whole, true,
       "its entry \"Manifest\" comes after the first entry, the only one that may have that name"},
      {"700 bytes after its compressed stream", &afterStream, whole, true,
       "bytes follow its compressed stream, from offset "},
      {"700 bytes after its end marker", &afterEnd, whole, true, "bytes follow its end marker, from offset "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string damaged = *c.archive;
    const std::size_t at = c.where(damaged.size());
    if (c.cut)
      damaged.resize(at);
    else
      damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
    ImportServer server;
    server.WriteResponse({{"archive_1", ResponseEntry::Site, SiteManifest("http://a.example/cgi-bin/qxgather/a")},
                          {"archive_2", ResponseEntry::Raw, damaged},
                          {"archive_3", ResponseEntry::Site, SiteManifest("http://c.example/cgi-bin/qxgather/c")}});
    const std::string response = ReadWholeFile(server.Response());
    const ToolRunResult run = server.tool.Run({"-run", "-temp", server.tool.Folder()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::vector<std::string> lines = LinesOf(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("ERROR: " + std::string(c.line) + c.fault, 0), 0u) << run.err;
    EXPECT_NE(lines[0].find(". Nothing was imported; the response file is kept."), std::string::npos) << run.err;
    EXPECT_TRUE(server.InboxNames().empty());
    EXPECT_EQ(ReadWholeFile(server.Response()), response);
    EXPECT_FALSE(HoldsAWorkFolder(server.tool.Folder()));
  }
}

TEST(ImportResponse, WithoutTheInboxFolderTheImportSaysItMustExist) {
  const struct {
    const char* what;
    const char* inboxFile;  // what a file in the inbox's place holds; none: nothing there
  } kCases[] = {{"no inbox", nullptr}, {"a file named inbox", "not a folder"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ImportServer server;
    server.WriteResponse({{"archive_4", ResponseEntry::Site, SiteManifest("http://a.example/x")}});
    fs::remove(server.Inbox());
    if (c.inboxFile != nullptr) WriteWholeFile(server.Inbox(), c.inboxFile);
    const std::string response = ReadWholeFile(server.Response());
    const ToolRunResult run = server.tool.Run({"-run", "-temp", server.tool.Folder()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "ERROR: The inbox folder of the server, " + server.Inbox() +
                           ", does not exist: it must exist before a response can be imported. Nothing was imported; "
                           "the response file is kept.\n");
    EXPECT_EQ(ReadWholeFile(server.Response()), response);
    if (c.inboxFile == nullptr) {
      EXPECT_FALSE(fs::exists(server.Inbox()));
    } else {
      EXPECT_EQ(ReadWholeFile(server.Inbox()), c.inboxFile);
    }
    EXPECT_FALSE(HoldsAWorkFolder(server.tool.Folder()));
  }
}

// Stands in for the system calls of the import run in this process: the inbox lies on a volume of
// its own (its moves copy, and its free space is what the test says), pieces written into a copy
// may fail with a full volume, and every flush of a file or a folder and every deletion is recorded
// in order.
class ImportSeams {
 public:
  static constexpr std::uint64_t kAllFree = ~std::uint64_t{0};

  ImportSeams(const std::string& work, const std::string& inbox) {
    const std::lock_guard lock(mutex_);
    saved_ = SysCalls();
    work_ = work + "/";
    inbox_ = inbox;
    inboxFound_ = fs::canonical(inbox).string() + "/";
    events_.clear();
    copies_.clear();
    copyWritesLeft_ = -1;
    inboxFree_ = kAllFree;
    SysCalls().renameNoReplace = [](const char* from, const char* to) {
      if (std::string_view(from).starts_with(work_) && std::string_view(to).starts_with(inbox_ + "/")) {
        errno = EXDEV;
        return -1;
      }
      {
        const std::lock_guard lock(mutex_);
        // A run folder in the inbox taking its name, or leaving it, is no copy.
        if (fs::path(to).parent_path() == inbox_ && !fs::path(to).filename().string().starts_with("temp-ostrel-"))
          copies_.push_back(fs::relative(from, inbox_).string());
      }
      return saved_.renameNoReplace(from, to);
    };
    SysCalls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
      {
        const std::lock_guard lock(mutex_);
        const std::string path = PathOf(fd);
        if (copyWritesLeft_ >= 0 && path.starts_with(inboxFound_) && !path.ends_with("/mark") &&
            copyWritesLeft_-- == 0) {
          errno = ENOSPC;
          return -1;
        }
      }
      return saved_.pwrite(fd, buffer, count, offset);
    };
    SysCalls().stat = [](const char* path, struct stat* st) {
      const int result = saved_.stat(path, st);
      if (result == 0 && path == inbox_) st->st_dev = ~st->st_dev;
      return result;
    };
    SysCalls().statvfs = [](const char* path, struct statvfs* st) {
      const int result = saved_.statvfs(path, st);
      const std::lock_guard lock(mutex_);
      if (result == 0 && path == inbox_ && inboxFree_ != kAllFree) {
        st->f_frsize = 1;
        st->f_bavail = inboxFree_;
      }
      return result;
    };
    SysCalls().fsync = [](int fd) {
      Record("flush " + PathOf(fd));
      return saved_.fsync(fd);
    };
    SysCalls().unlink = [](const char* path) {
      Record("delete " + std::string(path));
      return saved_.unlink(path);
    };
  }
  ImportSeams(const ImportSeams&) = delete;
  ImportSeams& operator=(const ImportSeams&) = delete;
  ~ImportSeams() { SysCalls() = saved_; }

  // The copy into the inbox fails with a full volume after this many more pieces were written.
  void FailCopyAfter(int pieces) {
    const std::lock_guard lock(mutex_);
    copyWritesLeft_ = pieces;
  }
  void SetInboxFree(std::uint64_t bytes) {
    const std::lock_guard lock(mutex_);
    inboxFree_ = bytes;
  }
  std::vector<std::string> Events() const {
    const std::lock_guard lock(mutex_);
    return events_;
  }
  // What was renamed into the inbox (by its path inside the inbox): an archive's whole copy.
  std::vector<std::string> Copies() const {
    const std::lock_guard lock(mutex_);
    return copies_;
  }

 private:
  static std::string PathOf(int fd) {
    std::error_code error;
    return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
  }
  static void Record(const std::string& event) {
    const std::lock_guard lock(mutex_);
    events_.push_back(event);
  }

  static inline std::mutex mutex_;
  static inline SysCallTable saved_{};
  static inline std::string work_;
  static inline std::string inbox_;
  static inline std::string inboxFound_;  // as the system names it, with "/"
  static inline std::vector<std::string> events_;
  static inline std::vector<std::string> copies_;
  static inline int copyWritesLeft_ = -1;
  static inline std::uint64_t inboxFree_ = kAllFree;
};

// The import of a response as -run runs it, in this process, with its work folder in the tool's
// folder.
void ImportFrom(const ToolFolder& tool) {
  ThreadInterruptor interruptor;
  ImportResponse(FileLocation(std::string_view(tool.Path("OstrelResponse"))),
                 NullOr<FileLocation>(FileLocation(std::string_view(tool.Folder()))), TheIgnoreProgressReceiver(),
                 interruptor);
}

void ImportHere(const ImportServer& server) { ImportFrom(server.tool); }

std::vector<ResponseEntry> ThreeSites() {
  return {{"archive_11", ResponseEntry::Site, SiteManifest("http://a.example/x")},
          {"archive_12", ResponseEntry::Site, SiteManifest("http://b.example/x")},
          {"archive_13", ResponseEntry::Site, SiteManifest("http://c.example/x")}};
}

// The bytes of each site archive of a response, by name.
std::map<std::string, std::string> ArchivesOf(const ImportServer& server) {
  TempDir out;
  ExtractArchive(FileLocation(std::string_view(server.Response())), FileLocation(out.Path().string()), 0);
  std::map<std::string, std::string> archives;
  for (const auto& entry : fs::directory_iterator(out.Path()))
    archives[entry.path().filename().string()] = ReadWholeFile(entry.path().string());
  return archives;
}

// Expects each archive in the inbox with its own bytes; gives their names.
std::set<std::string> ExpectInInbox(const ImportServer& server, const std::map<std::string, std::string>& archives) {
  std::set<std::string> names;
  for (const auto& [name, bytes] : archives) {
    names.insert(name);
    EXPECT_EQ(ReadWholeFile(server.Inbox() + "/" + name), bytes) << name;
  }
  return names;
}

// An import stopped after its first move (the second fails as a kill or a full volume would end it)
// is finished by the next -run: the archive it moved counts as moved when the inbox holds exactly
// its bytes; the run folder of a killed import in the inbox is removed, and nothing else of the
// inbox is touched (a copy an earlier build of the tool left under its own temporary name cannot be
// told from a file of someone else's). An archive of the response's with other bytes in the inbox
// (the one moved, changed, or one of a name not moved yet, as the server's own of an older
// response), or a link under its name, refuses the re-run before it moves anything, with a line
// that names it.
TEST(ImportResponse, AnImportStoppedDuringItsMovesIsFinishedByTheNextRun) {
  const struct {
    const char* what;
    // Changes the inbox; gives the name of an archive with other bytes it planted, or "".
    std::string (*after)(const std::string& inbox, const std::string& moved);
    bool bystanders;  // files of the server's own beside the leftover copy, which must stay
  } kCases[] = {
      {"as the stopped import left it", [](const std::string&, const std::string&) { return std::string(); }, false},
      {"with files of others and of an earlier build beside it",
       [](const std::string& inbox, const std::string&) {
         WriteWholeFile(inbox + "/OstrelImport_a1B2c3.tmp", "half a copy");
         WriteWholeFile(inbox + "/OstrelImport_notes.txt", "the server's own");
         WriteWholeFile(inbox + "/morA1b2C3.tmp", "someone else's");
         return std::string();
       },
       true},
      {"with the run folder of a killed import beside it",
       [](const std::string& inbox, const std::string&) {
         FolderHolderProcess killed = FolderHolderProcess::RunFolderIn(inbox, "import");
         WriteWholeFile(killed.Path() + "/work/archive_12", "half a copy");
         killed.Kill();
         return std::string();
       },
       false},
      {"with a link under the moved name to a file of its bytes",
       [](const std::string& inbox, const std::string& moved) {
         const std::string elsewhere = inbox + "/../" + moved;
         fs::rename(inbox + "/" + moved, elsewhere);
         fs::create_symlink(elsewhere, inbox + "/" + moved);
         return moved;
       },
       false},
      {"with other bytes under the moved name",
       [](const std::string& inbox, const std::string& moved) {
         std::string bytes = ReadWholeFile(inbox + "/" + moved);
         bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
         WriteWholeFile(inbox + "/" + moved, bytes);
         return moved;
       },
       false},
      {"with other bytes of the same size under a name not moved yet",
       [](const std::string& inbox, const std::string& moved) {
         const std::string planted = moved == "archive_13" ? "archive_11" : "archive_13";
         fs::copy_file(inbox + "/" + moved, inbox + "/" + planted);
         return planted;
       },
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ImportServer server;
    server.WriteResponse(ThreeSites());
    const std::map<std::string, std::string> archives = ArchivesOf(server);
    {
      ScopedSyscallFault stop("renameNoReplace", 3, EIO);  // the first names the import's run folder
      EXPECT_THROW(ImportHere(server), FileMoveError);
    }
    ASSERT_EQ(server.InboxNames().size(), 1u);
    ASSERT_TRUE(fs::exists(server.Response()));
    const std::string moved = *server.InboxNames().begin();
    const std::string planted = c.after(server.Inbox(), moved);
    const std::set<std::string> before = server.InboxNames();
    const std::string plantedBytes = planted.empty() ? "" : ReadWholeFile(server.Inbox() + "/" + planted);

    const ToolRunResult run = server.tool.Run({"-run"});
    if (!planted.empty()) {
      EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
      EXPECT_EQ(run.err, "ERROR: An archive named " + planted + " with other bytes is in the inbox " + server.Inbox() +
                             " already: the server has not taken it yet. Run -run again once it has; nothing was "
                             "moved now and the response file is kept.\n");
      EXPECT_EQ(server.InboxNames(), before);
      EXPECT_EQ(ReadWholeFile(server.Inbox() + "/" + planted), plantedBytes);
      EXPECT_TRUE(fs::exists(server.Response()));
      continue;
    }
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Site archives in the inbox already, with the same bytes: 1."), std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(server.Response()));
    std::set<std::string> expected;
    for (const auto& [name, bytes] : archives) {
      expected.insert(name);
      EXPECT_EQ(ReadWholeFile(server.Inbox() + "/" + name), bytes) << name;
    }
    if (c.bystanders) {
      expected.insert({"OstrelImport_a1B2c3.tmp", "OstrelImport_notes.txt", "morA1b2C3.tmp"});
      EXPECT_EQ(ReadWholeFile(server.Inbox() + "/OstrelImport_a1B2c3.tmp"), "half a copy");
      EXPECT_EQ(ReadWholeFile(server.Inbox() + "/OstrelImport_notes.txt"), "the server's own");
      EXPECT_EQ(ReadWholeFile(server.Inbox() + "/morA1b2C3.tmp"), "someone else's");
    }
    EXPECT_EQ(server.InboxNames(), expected);
  }
}

// The inbox on a volume of its own: each archive is copied into a run folder of the import's in the
// inbox and renamed from there into place. A copy that fails (the inbox volume full) leaves no piece
// of itself; the next run asks for free space only for the archives still to move: short of it by
// one byte, it says so before it moves anything and keeps the response; given it, it finishes.
TEST(ImportResponse, CopiesIntoAnInboxOnAnotherVolumeAreMadeInARunFolderThere) {
  ImportServer server;
  server.WriteResponse(ThreeSites());
  const std::map<std::string, std::string> archives = ArchivesOf(server);
  {
    ImportSeams seams(server.tool.Folder(), server.Inbox());
    seams.FailCopyAfter(1);
    EXPECT_THROW(ImportHere(server), ImportRefused);
  }
  ASSERT_EQ(server.InboxNames().size(), 1u);
  ASSERT_TRUE(fs::exists(server.Response()));
  std::uint64_t stillToMove = 0;
  for (const auto& [name, bytes] : archives)
    if (!server.InboxNames().contains(name)) stillToMove += bytes.size();

  const std::set<std::string> movedFirst = server.InboxNames();
  const std::string response = ReadWholeFile(server.Response());
  ImportSeams seams(server.tool.Folder(), server.Inbox());
  seams.SetInboxFree(stillToMove - 1);
  try {
    ImportHere(server);
    ADD_FAILURE() << "imported into an inbox without room";
  } catch (const NotEnoughSpace& full) {
    EXPECT_EQ(std::string(full.Text().View()),
              "The inbox " + server.Inbox() + " is full: " + std::to_string(stillToMove) +
                  " bytes are needed there, " + std::to_string(stillToMove - 1) +
                  " are free. Nothing was moved now. 1 of the response's 3 site archives are in the inbox; the "
                  "response file is kept: run -run again once the inbox can take the rest.");
  }
  EXPECT_EQ(server.InboxNames(), movedFirst);
  EXPECT_EQ(ReadWholeFile(server.Response()), response);
  EXPECT_TRUE(seams.Copies().empty());

  seams.SetInboxFree(stillToMove);
  ImportHere(server);
  EXPECT_FALSE(fs::exists(server.Response()));
  std::set<std::string> expected = ExpectInInbox(server, archives);
  EXPECT_EQ(server.InboxNames(), expected);
  ASSERT_EQ(seams.Copies().size(), 2u);
  for (const std::string& copy : seams.Copies()) {
    const fs::path path(copy);
    EXPECT_TRUE(archives.contains(path.filename().string())) << copy;
    EXPECT_EQ(path.parent_path().filename(), "work") << copy;
    const std::string folder = path.parent_path().parent_path().string();
    EXPECT_EQ(folder.rfind("temp-ostrel-import-", 0), 0u) << copy;
    EXPECT_EQ(folder.size(), std::string("temp-ostrel-import-XXXXXX").size()) << copy;
  }
}

// The response, the only copy, goes only after each archive's bytes as it was unpacked and the
// inbox's own entries (the archives' new names) are on disk: a crash between the two never loses
// both.
TEST(ImportResponse, TheInboxIsFlushedBeforeTheResponseIsDeleted) {
  ImportServer server;
  server.WriteResponse(ThreeSites());
  ImportSeams seams(server.tool.Folder(), server.Inbox());
  ImportHere(server);
  EXPECT_FALSE(fs::exists(server.Response()));
  const std::vector<std::string> events = seams.Events();
  const auto flushed = std::find(events.begin(), events.end(), "flush " + fs::canonical(server.Inbox()).string());
  const auto deleted = std::find(events.begin(), events.end(), "delete " + server.Response());
  ASSERT_NE(deleted, events.end());
  EXPECT_LT(flushed, deleted);
  // Unpacked in the work folder in the tool's folder, before the moves copied them to the inbox.
  const std::string work = fs::canonical(server.tool.Folder()).string() + "/";
  for (const ResponseEntry& archive : ThreeSites()) {
    SCOPED_TRACE(archive.name);
    const auto unpacked = std::find_if(events.begin(), events.end(), [&](const std::string& event) {
      return event.starts_with("flush " + work) && event.ends_with("/" + archive.name);
    });
    EXPECT_LT(unpacked, deleted);
  }
}

// Holds an import at its first rename of a copy into place in the inbox (its copy is whole in the
// inbox, under another name) and runs `during` with the copy's path, on the import's own thread.
class HeldAtFirstCopy {
 public:
  HeldAtFirstCopy(const std::string& inbox, std::function<void(const std::string& copy)> during) {
    saved_ = SysCalls().renameNoReplace;
    inbox_ = inbox;
    during_ = std::move(during);
    SysCalls().renameNoReplace = [](const char* from, const char* to) {
      if (during_ && std::string_view(from).starts_with(inbox_ + "/") && fs::path(to).parent_path() == inbox_) {
        const auto during = std::move(during_);
        during_ = nullptr;
        during(from);
      }
      return saved_(from, to);
    };
  }
  HeldAtFirstCopy(const HeldAtFirstCopy&) = delete;
  HeldAtFirstCopy& operator=(const HeldAtFirstCopy&) = delete;
  ~HeldAtFirstCopy() {
    SysCalls().renameNoReplace = saved_;
    during_ = nullptr;
  }

 private:
  static inline int (*saved_)(const char*, const char*) = nullptr;
  static inline std::string inbox_;
  static inline std::function<void(const std::string&)> during_;
};

// The folder locks of this process as a test sets them: real, failing as on a file system without
// locks, or the inbox's seeming free while another holds it.
class FolderLocks {
 public:
  enum Way { Real, Unsupported, InboxSeemsFree };

  explicit FolderLocks(const std::string& inbox) {
    saved_ = SysCalls().flock;
    way_ = Real;
    struct stat st;
    EXPECT_EQ(::stat(inbox.c_str(), &st), 0);
    inbox_ = st;
    SysCalls().flock = [](int fd, int operation) {
      struct stat st;
      if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        if (way_ == Unsupported) {
          errno = ENOLCK;
          return -1;
        }
        if (way_ == InboxSeemsFree && st.st_dev == inbox_.st_dev && st.st_ino == inbox_.st_ino) return 0;
      }
      return saved_(fd, operation);
    };
  }
  FolderLocks(const FolderLocks&) = delete;
  FolderLocks& operator=(const FolderLocks&) = delete;
  ~FolderLocks() { SysCalls().flock = saved_; }

  void Set(Way way) { way_ = way; }

 private:
  static inline int (*saved_)(int, int) = nullptr;
  static inline std::atomic<Way> way_{Real};
  static inline struct stat inbox_ {};
};

// A second import into the inbox while one runs (held with its copy in the inbox) takes nothing of
// the first's: it refuses in one line and keeps its response. The first ends whole, and so does
// the second when it is run again, without taking the first's archives for a stopped import's.
TEST(ImportResponse, ASecondImportIntoTheSameInboxWhileOneRunsRefusesAndTakesNothing) {
  ImportServer server;
  ToolFolder second;  // another response beside another copy of the tool, for the same server
  server.WriteResponse({{"archive_21", ResponseEntry::Site, SiteManifest("http://d.example/x")}});
  fs::copy_file(server.Response(), second.Path("OstrelResponse"));
  const std::string secondResponse = ReadWholeFile(second.Path("OstrelResponse"));
  server.WriteResponse(ThreeSites());
  const std::map<std::string, std::string> archives = ArchivesOf(server);

  ToolRunResult during;
  {
    ImportSeams seams(server.tool.Folder(), server.Inbox());
    const HeldAtFirstCopy held(server.Inbox(), [&](const std::string& copy) {
      const std::string copyBytes = ReadWholeFile(copy);
      during = second.Run({"-run"});
      EXPECT_EQ(ReadWholeFile(copy), copyBytes);
    });
    ImportHere(server);
  }
  EXPECT_EQ(during.exitCode, 1) << during.out << during.err;
  EXPECT_EQ(during.err, "ERROR: Another import into the inbox " + server.Inbox() +
                            " is running: run -run again when it has ended. Nothing was imported; the response file "
                            "is kept.\n");
  EXPECT_EQ(ReadWholeFile(second.Path("OstrelResponse")), secondResponse);
  EXPECT_FALSE(fs::exists(server.Response()));
  std::set<std::string> expected = ExpectInInbox(server, archives);
  EXPECT_EQ(server.InboxNames(), expected);

  const ToolRunResult after = second.Run({"-run"});
  EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
  EXPECT_EQ(after.out.find("stopped"), std::string::npos) << after.out;
  expected.insert("archive_21");
  EXPECT_EQ(server.InboxNames(), expected);
}

// A full or read-only inbox is named as such, with what it needs and what was kept, rather than as
// the file layer's error. A move that fails after others counts the archives in the inbox now: those
// this import moved and those that were there already.
TEST(ImportResponse, AFullOrReadOnlyInboxIsSaidSo) {
  const struct {
    const char* what;
    int error;    // of the move into the inbox
    int nth;      // the move that fails
    bool oneThere;  // one archive of the response is in the inbox before the import
    const char* says;
    std::size_t inInbox;  // when the import has failed
  } kCases[] = {
      {"full", ENOSPC, 1, false, " is full: {size} bytes are needed there, ", 0},
      {"read-only", EROFS, 1, false, " cannot be written to: it is read-only, or this user may not write there. ", 0},
      {"not this user's", EACCES, 1, false,
       " cannot be written to: it is read-only, or this user may not write there. ", 0},
      {"full at the second move", ENOSPC, 2, false, " is full: {size} bytes are needed there, ", 1},
      {"full at the second move, with one archive there before", ENOSPC, 2, true,
       " is full: {size} bytes are needed there, ", 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ImportServer server;
    server.WriteResponse(ThreeSites());
    const std::string response = ReadWholeFile(server.Response());
    const std::map<std::string, std::string> archives = ArchivesOf(server);
    if (c.oneThere) WriteWholeFile(server.Inbox() + "/archive_12", archives.at("archive_12"));
    try {
      // The first such rename names the import's run folder; then come the moves.
      ScopedSyscallFault fault("renameNoReplace", c.nth + 1, c.error);
      ImportHere(server);
      ADD_FAILURE() << "imported";
    } catch (const ImportRefused& refused) {
      std::size_t size = 0;  // of the archives still to move
      for (const auto& [name, bytes] : archives)
        if (!server.InboxNames().contains(name)) size += bytes.size();
      std::string says = c.says;
      if (const std::size_t at = says.find("{size}"); at != std::string::npos)
        says.replace(at, 6, std::to_string(size));
      const std::string text(refused.Text().View());
      EXPECT_EQ(text.rfind("The inbox " + server.Inbox() + says, 0), 0u) << text;
      EXPECT_NE(text.find(std::to_string(c.inInbox) +
                          " of the response's 3 site archives are in the inbox; the response file is kept: run -run "
                          "again once the inbox can take the rest."),
                std::string::npos)
          << text;
    }
    EXPECT_EQ(server.InboxNames().size(), c.inInbox);
    for (const std::string& name : server.InboxNames())
      EXPECT_EQ(ReadWholeFile(server.Inbox() + "/" + name), archives.at(name)) << name;
    EXPECT_EQ(ReadWholeFile(server.Response()), response);
  }
}

// On a file system that cannot lock a folder, an import still imports, and leaves alone what it
// cannot prove is its own.
TEST(ImportResponse, WithoutLocksNoCopyInTheInboxIsTaken) {
  ImportServer server;
  FolderLocks locks(server.Inbox());
  locks.Set(FolderLocks::Unsupported);
  server.WriteResponse(ThreeSites());
  const std::map<std::string, std::string> archives = ArchivesOf(server);
  WriteWholeFile(server.Inbox() + "/OstrelImport_a1B2c3.tmp", "a copy, perhaps of a live import");
  ImportHere(server);
  std::set<std::string> expected{"OstrelImport_a1B2c3.tmp"};
  for (const auto& [name, bytes] : archives) expected.insert(name);
  EXPECT_EQ(server.InboxNames(), expected);
  EXPECT_EQ(ReadWholeFile(server.Inbox() + "/OstrelImport_a1B2c3.tmp"), "a copy, perhaps of a live import");
  EXPECT_FALSE(fs::exists(server.Response()));
}

// Two imports into one inbox whose locks disagree (the first one's fail as on a file system without
// locks while the second's work, or the first holds the inbox while the second sees it free): the
// second, run while the first has a whole copy in the inbox, takes nothing of the first's, and both
// end whole.
TEST(ImportResponse, TwoImportsWhoseLocksDisagreeBothEndWhole) {
  const struct {
    const char* what;
    FolderLocks::Way first;
    FolderLocks::Way second;
  } kCases[] = {
      {"the first cannot lock", FolderLocks::Unsupported, FolderLocks::Real},
      {"the second sees the inbox free", FolderLocks::Real, FolderLocks::InboxSeemsFree},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ImportServer server;
    ToolFolder second;  // another response beside another copy of the tool, for the same server
    server.WriteResponse({{"archive_21", ResponseEntry::Site, SiteManifest("http://d.example/x")}});
    std::map<std::string, std::string> archives = ArchivesOf(server);
    fs::copy_file(server.Response(), second.Path("OstrelResponse"));
    server.WriteResponse(ThreeSites());
    archives.merge(ArchivesOf(server));

    FolderLocks locks(server.Inbox());
    locks.Set(c.first);
    {
      ImportSeams seams(server.tool.Folder(), server.Inbox());
      const HeldAtFirstCopy held(server.Inbox(), [&](const std::string& copy) {
        const std::string copyBytes = ReadWholeFile(copy);
        locks.Set(c.second);
        EXPECT_NO_THROW(ImportFrom(second));
        locks.Set(c.first);
        ASSERT_TRUE(fs::exists(copy)) << "the second import took the first one's copy";
        EXPECT_EQ(ReadWholeFile(copy), copyBytes);
      });
      EXPECT_NO_THROW(ImportHere(server));
    }
    EXPECT_FALSE(fs::exists(server.Response()));
    EXPECT_FALSE(fs::exists(second.Path("OstrelResponse")));
    std::set<std::string> names;
    for (const auto& [name, bytes] : archives) names.insert(name);
    EXPECT_EQ(server.InboxNames(), names);
    if (server.InboxNames() == names) ExpectInInbox(server, archives);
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
  EXPECT_EQ(InboxManifest(server.Inbox() + "/" + archiveName(base + "beta")), "0\n2\n" + base + "beta\n");
  EXPECT_FALSE(fs::exists(server.Response()));
}
