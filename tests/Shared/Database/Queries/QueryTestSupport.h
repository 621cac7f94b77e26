#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Shared/Database/Interface/DatabaseConnection.h"
#include "Shared/Store/DatabaseObject.h"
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

// The text as an SQL string literal.
inline std::string SqlQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// An SQL expression of the stored field list that holds the fields in this order.
inline std::string FieldsBytes(const std::vector<std::pair<std::string, std::string>>& fields) {
  DatabaseObject object;
  for (const auto& [name, contents] : fields)
    object.AddField(TextRange(name.data(), name.size()), TextRange(contents.data(), contents.size()), 0);
  return "convert_to(" + SqlQuoted(DatabaseObject::WriteXML(object.fields).Str()) + ", 'UTF8')";
}

// The statements that store a current action-site object (version 1, sequence 2); `fields` is an
// SQL expression such as FieldsBytes gives, or NULL. The objects are read once the last used
// sequence is past 2.
inline std::string ActionSiteObject(std::int32_t id, int contentType, const std::string& name,
                                    const std::string& fields) {
  const std::string i = std::to_string(id);
  return "INSERT INTO versions VALUES ('ActionSite', " + i + ", 0, '\\x00000001', '\\x00000001');"
         "INSERT INTO local_object_defs (id, istovrel, version, sequence, parentid, contenttype, name, fields) VALUES (" +
         i + ", 0, '\\x00000001', 2, 0, " + std::to_string(contentType) + ", " + SqlQuoted(name) + ", " + fields + ");";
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
