#pragma once

// The ground shared by the tests of the site tables and of what is kept in them: the masthead PKI
// trusted for the whole suite, a signed enterprise-site masthead, and before each test the tables
// it uses emptied and a fresh connection to the process's test database.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "QueryTestSupport.h"

inline TextRange ViewOf(const std::string& s) { return TextRange(s.data(), s.size()); }

class SiteDatabaseTest : public ::testing::Test {
 protected:
  // `emptyTables`: the statements run before each test.
  explicit SiteDatabaseTest(std::string emptyTables) : emptyTables_(std::move(emptyTables)) {}

  static void SetUpTestSuite() { trusted_ = std::make_unique<TrustedSiteMasthead>(); }
  static void TearDownTestSuite() { trusted_.reset(); }

  void SetUp() override {
    server_.Execute(emptyTables_);
    connection_ = server_.Connect();
  }

  // A signed enterprise-site masthead that verifies while the suite runs.
  static const std::string& SiteMasthead() { return trusted_->text; }

  ServerDatabase& server_ = ServerDatabase::Instance();
  std::unique_ptr<DatabaseConnection> connection_;

 private:
  static inline std::unique_ptr<TrustedSiteMasthead> trusted_;
  std::string emptyTables_;
};
