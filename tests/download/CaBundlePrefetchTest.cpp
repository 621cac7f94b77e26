/*
 * Tests two download helpers against files in a temporary folder. CaBundleTest points the base
 * storage location at that folder, puts a default ca-bundle.crt holding DEFAULT under
 * __QXLData/QXL Support and an empty target file beside it; BuildCaBundle either returns the
 * default bundle's path and leaves the target alone, or writes the target and returns it. The
 * PrefetchDatabase test records peer downloads, then reads the database file directly through
 * SQLite to check its tables, rows and version handling.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/SqliteRows.h"
#include "download/CaBundle.h"
#include "download/DownloadConfiguration.h"
#include "download/DownloadItem.h"
#include "download/PrefetchDatabase.h"
#include "platform/ServerFolders.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

class CaBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetBaseStorageLocation(FileLocation(dir_.Path().string()));
    fs::create_directories(dir_.Path() / "__QXLData/QXL Support");
    WriteWholeFile(dir_ / "__QXLData/QXL Support/ca-bundle.crt", "DEFAULT");
    WriteWholeFile(dir_ / "target.tmp", "");
  }
  FileLocation Target() const { return FileLocation(dir_ / "target.tmp"); }
  std::string Default() const { return dir_ / "__QXLData/QXL Support/ca-bundle.crt"; }
  TempDir dir_;
};

// With nothing added the default bundle is used as it stands; with default certificates turned off
// and nothing else given, the target is returned although it stays empty.
TEST_F(CaBundleTest, DefaultUnlessSomethingIsAdded) {
  DownloadConfiguration configuration;
  EXPECT_EQ(SystemPathOf(BuildCaBundle(configuration, Target())), Default());
  EXPECT_EQ(ReadWholeFile(dir_ / "target.tmp"), "");
  configuration.noDefaultCertificates = 1;
  EXPECT_EQ(BuildCaBundle(configuration, Target()), Target());
  EXPECT_EQ(ReadWholeFile(dir_ / "target.tmp"), "");
}

// Only a.pem is taken from TrustedDownloadCerts: the upper-case extension, the .txt file and the
// file in a subfolder are skipped, and a configured certificate path that is a folder adds
// nothing. Pieces are joined with newlines, added certificates ahead of the default.
TEST_F(CaBundleTest, CertificateFilesGoInFrontOfTheDefault) {
  fs::create_directories(dir_.Path() / "TrustedDownloadCerts/sub");
  WriteWholeFile(dir_ / "TrustedDownloadCerts/a.pem", "A");
  WriteWholeFile(dir_ / "TrustedDownloadCerts/b.PEM", "B");
  WriteWholeFile(dir_ / "TrustedDownloadCerts/c.txt", "C");
  WriteWholeFile(dir_ / "TrustedDownloadCerts/sub/d.crt", "D");
  fs::create_directories(dir_.Path() / "folderfile.crt");
  DownloadConfiguration configuration;
  configuration.caCertificateFile.Assign(ViewRange(dir_ / "folderfile.crt"));
  EXPECT_EQ(BuildCaBundle(configuration, Target()), Target());
  EXPECT_EQ(ReadWholeFile(dir_ / "target.tmp"), "A\nDEFAULT");

  // Second build: the configured file follows the folder's certificates, and the bundle in QXL
  // Support Test is used in place of the default one.
  WriteWholeFile(dir_ / "target.tmp", "");
  WriteWholeFile(dir_ / "extra.crt", "E");
  configuration.caCertificateFile.Assign(ViewRange(dir_ / "extra.crt"));
  fs::create_directories(dir_.Path() / "__QXLData/QXL Support Test");
  WriteWholeFile(dir_ / "__QXLData/QXL Support Test/ca-bundle.crt", "TEST");
  EXPECT_EQ(BuildCaBundle(configuration, Target()), Target());
  EXPECT_EQ(ReadWholeFile(dir_ / "target.tmp"), "A\nE\nTEST");
}

// Each row comes back as one string with its columns joined by |, as the expected rows below show.
std::vector<std::string> Rows(const std::string& db, const std::string& sql) { return SqliteRows(db, sql); }

// Changes the file outside PrefetchDatabase, to plant an older or newer schema before the database
// is opened again.
void Exec(const std::string& db, const std::string& sql) {
  sqlite3* handle = nullptr;
  sqlite3_open(db.c_str(), &handle);
  sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(handle);
}

TEST(PrefetchDatabase, SchemaVersionAndRows) {
  TempDir dir;
  const std::string path = dir / "LumbrixDB.db";
  {
    PrefetchDatabase db{FileLocation(path)};
    DownloadPeerSettings peer;
    peer.relayUrl.Assign(LiteralRange("http://relay.example:52311/x"));
    const DownloadSpec item(LiteralRange("http://h/f"), LiteralRange("12"), LiteralRange("sha1:ab"), TextRange(), true,
                            false, 0, false);
    RecordPeerDownload(9, peer, item, LiteralRange("http://files.example/f"), 0, nullptr, true, &db);
    RecordPeerDownload(9, peer, item, LiteralRange("http://files.example/g"), 0, nullptr, true, &db);
    const TextRange subnet = LiteralRange("10.0.0.0/8");
    RecordPeerDownload(9, peer, item, LiteralRange("relay-without-host"), 4, &subnet, false, &db);
  }
  EXPECT_EQ(Rows(path, "select Version from DBINFO"), (std::vector<std::string>{"2"}));
  EXPECT_EQ(Rows(path, "select name from sqlite_master where type = 'table' order by name"),
            (std::vector<std::string>{"DBINFO", "LUMBRIX_GATHER_INFO", "LUMBRIX_PREFETCH_INFO"}));
  // The two downloads whose sources differ only in path give a single row: FILE_SOURCE keeps just
  // the host and FILE_HASH the digest without its sha1: prefix. A source with no host is kept as
  // written, with the relay's host and the subnet beside it.
  EXPECT_EQ(Rows(path, "select ACTIONID, FILE_HASH, FILE_SIZE, FILE_SOURCE, FILE_SOURCE_ID, MY_RELAY, SUBNET from "
                       "LUMBRIX_PREFETCH_INFO order by FILE_SOURCE"),
            (std::vector<std::string>{"9|ab|12|files.example|0|files.example|",
                                      "9|ab|12|relay-without-host|4|relay.example|10.0.0.0/8"}));

  // An old database loses its LUMBRIX_INFO table and gets version 2; a newer one is left as it is.
  Exec(path, "delete from DBINFO; insert into DBINFO values (1); create table LUMBRIX_INFO(x);");
  { PrefetchDatabase db{FileLocation(path)}; }
  // Version 1 is migrated: LUMBRIX_INFO is dropped and the version becomes 2.
  EXPECT_EQ(Rows(path, "select Version from DBINFO"), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(Rows(path, "select name from sqlite_master where name = 'LUMBRIX_INFO'").empty());
  Exec(path, "delete from DBINFO; insert into DBINFO values (3); create table LUMBRIX_INFO(x);");
  { PrefetchDatabase db{FileLocation(path)}; }
  // Version 3 is newer than what this code writes, so both the version and LUMBRIX_INFO are left
  // as they are.
  EXPECT_EQ(Rows(path, "select Version from DBINFO"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(Rows(path, "select name from sqlite_master where name = 'LUMBRIX_INFO'").size(), 1u);
}

}  // namespace
