#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "history/HistoryConsole.h"
#include "history/UrlMap.h"
#include "platform/SQLiteDatabase.h"
#include "signing/OpenSSLStartup.h"
#include "support/SqliteRows.h"
#include "support/TempDir.h"

// Keeps every history output line as "line:", "message:", "log:", "console:" or "." followed by the text.
class CapturedHistoryConsole : public HistoryConsole {
 public:
  CapturedHistoryConsole() : scoped_(this) {}
  void Line(TextRange text) override { lines.push_back("line:" + text.Str()); }
  void Message(TextRange text) override { lines.push_back("message:" + text.Str()); }
  void LogLine(TextRange text) override { lines.push_back("log:" + text.Str()); }
  void ConsoleLine(TextRange text) override { lines.push_back("console:" + text.Str()); }
  void ProgressDot() override { lines.push_back("."); }

  std::vector<std::string> lines;

 private:
  ScopedHistoryConsole scoped_;
};

// A history database file in a fresh folder, an empty URL map and a captured console.
class HistoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
  void SetUp() override {
    GetUrlMapManager() = OTUrlMapManager();
    db_ = SQLiteDatabase::Open(ViewRange(path_), SQLiteDatabase::kWaitForever, SQLiteDatabase::ReadWrite);
  }
  void TearDown() override { GetUrlMapManager() = OTUrlMapManager(); }

  std::vector<std::string> Rows(const std::string& sql) const { return SqliteRows(path_, sql); }
  void Exec(const char* sql) { SQLiteDatabase::Execute(db_, sql); }

  TempDir dir_;
  std::string path_ = dir_ / "Ostrel.db";
  SQLiteDatabase db_;
  CapturedHistoryConsole console_;
};
