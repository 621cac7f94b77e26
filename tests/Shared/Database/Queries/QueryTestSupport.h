#pragma once

#include <memory>
#include <string>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "signing/OpenSSLStartup.h"
#include "signing/RegistrarCertificates.h"
#include "support/MastheadTestSupport.h"
#include "support/ServerDatabase.h"

// The process's test database through its DB2 data source: the same rows, the DB2 dialect.
inline std::unique_ptr<DatabaseConnection> ConnectAsDb2() {
  const ServerDatabase& server = ServerDatabase::Instance();
  const ConnectionParameters p = ConnectionParameters::FromDSN(CStringRange(ServerDatabase::kDb2DataSource),
                                                               CStringRange(ServerDatabase::kUser),
                                                               StringRange(server.Db2Password()));
  return std::make_unique<DatabaseConnection>(p);
}

// The message of the exception `f` raises as type E; fails the test when it raises nothing or another type.
template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Text().Str();
  }
  ADD_FAILURE() << "nothing raised";
  return std::string();
}

// While it lives, the root of the test masthead PKI is the built-in SHA-256 root, so mastheads
// signed under it verify; `text` is a signed enterprise-site masthead.
struct TrustedSiteMasthead {
  TrustedSiteMasthead() {
    InitializeOpenSSL(0);
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, TextRange(root.data(), root.size()));
    text = MakeMasthead({"site-enterprise", {"registrar-enterprise"}, SiteHeaders("enterprise")});
  }
  ~TrustedSiteMasthead() { SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, TextRange()); }
  TrustedSiteMasthead(const TrustedSiteMasthead&) = delete;
  TrustedSiteMasthead& operator=(const TrustedSiteMasthead&) = delete;

  std::string root = MastheadPKI::Instance().Der("root-sha256");
  std::string text;
};
