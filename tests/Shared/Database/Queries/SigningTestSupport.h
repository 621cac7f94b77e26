#pragma once

// The server's signing set-up for tests: the deployment masthead (action site, signed by
// site-action under registrar-action and root-sha256 of the masthead PKI) and the site certificate
// field in the process's test database, the built-in roots, and on request the server's credentials:
// the key of "server-signing" sealed into the storage folder with tools/seal_key.py, its certificate
// in "ServerSigningCertificate_0" and its issuer site-action in CERTIFICATES.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QueryTestSupport.h"
#include "Shared/Database/Interface/ValueEncoding.h"
#include "Shared/Database/Queries/AdminFields.h"
#include "Shared/Database/Queries/SigningCredentials.h"
#include "platform/FileLocation.h"
#include "signing/CertificateText.h"
#include "signing/Digests.h"
#include "signing/Masthead.h"
#include "signing/OpenSSLStartup.h"
#include "signing/RegistrarCertificates.h"
#include "signing/SignedMessageWriter.h"
#include "signing/X509Certificates.h"
#include "support/MastheadTestSupport.h"
#include "support/TempDir.h"
#include "support/TestPKI.h"
#include "text/DataStreams.h"

inline TextRange Bytes(const std::string& s) { return TextRange(s.data(), s.size()); }

inline std::string Pem(const std::string& base) { return ReadWholeFile(MastheadPKI::Instance().Path(base) + ".pem"); }

// Hexadecimal text of bytes, for bytea literals.
inline std::string HexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// The subject of a certificate in the one-line text that CERTIFICATES keys on.
inline std::string SubjectText(const std::string& base) {
  const X509Ptr certificate = MastheadPKI::Instance().Certificate(base);
  return NameOneLineText(X509_get_subject_name(certificate.get())).Str();
}

inline std::string SealKeyCommand(const std::string& key, const std::string& out) {
  return "/usr/bin/env python3 " + ShellQuoted(std::string(OSTREL_SOURCE_DIR) + "/tools/seal_key.py") + " " +
         ShellQuoted(key) + " " + ShellQuoted(out) + " 2>&1";
}

// The signed text of a row: the count, then number, length and bytes of each entry.
inline std::string SignedText(const std::vector<std::pair<std::int32_t, std::string>>& entries) {
  std::string bytes;
  StdStringAppender out(bytes);
  WriteInt32Value(out, static_cast<std::uint32_t>(entries.size()));
  for (const auto& [number, value] : entries) {
    WriteInt32Value(out, static_cast<std::uint32_t>(number));
    WriteTextValue(out, Bytes(value));
  }
  return bytes;
}

// A signed message of the content by a certificate of the masthead PKI, SHA-256, the certificate
// carried in the signature.
inline std::string SignedBy(const std::string& content, const std::string& signer) {
  const MastheadPKI& pki = MastheadPKI::Instance();
  const X509Ptr certificate = pki.Certificate(signer);
  const PrivateKeyPtr key = pki.Key(signer);
  return MakeSignedMessageBy(Bytes(content), certificate.get(), key.get(), nullptr, TextRange(), false,
                             DigestNidSet(kNidSHA256), nullptr)
      .Str();
}

// The same for binary content, as the server signs a row's signed text: the bytes are digested and
// carried as they are, line-break bytes included.
inline std::string SignedBinaryBy(const std::string& content, const std::string& signer) {
  const MastheadPKI& pki = MastheadPKI::Instance();
  const X509Ptr certificate = pki.Certificate(signer);
  const PrivateKeyPtr key = pki.Key(signer);
  const DigestNidSet digests(kNidSHA256);
  HashSet hashes;
  hashes.Init(digests);
  hashes.Begin();
  hashes.Receive(content.data(), content.data() + content.size());
  hashes.End();
  const PKCS7Ptr pkcs7 =
      MakeDetachedSignature({Signer{certificate.get(), digests}}, key.get(), hashes, nullptr, TextRange(), false);
  std::string message;
  StdStringAppender out(message);
  WriteMultipartSigned(out, Bytes(content), pkcs7.get(), digests);
  return message;
}

class ServerSigningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitializeOpenSSL(0);
    const MastheadPKI& pki = MastheadPKI::Instance();
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, Bytes(pki.Der("root-sha256")));
    SetBuiltInCertificate(BuiltInCertificateRole::SHA384Root, Bytes(pki.Der("root-sha384")));
  }
  static void TearDownTestSuite() {
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, TextRange());
    SetBuiltInCertificate(BuiltInCertificateRole::SHA384Root, TextRange());
  }

  void SetUp() override {
    server_.Execute("DELETE FROM adminfields; DELETE FROM certificates; UPDATE dbinfo SET serverid = 0");
    std::filesystem::remove(KeyFile());
    connection_ = server_.Connect();
    Write("Masthead", DeploymentMasthead());
    Write("SiteCertificate", Pem("site-action") + Pem("registrar-action") + Pem("root-sha256"));
  }
  void TearDown() override { std::filesystem::remove(KeyFile()); }

  static const std::string& DeploymentMasthead() {
    static const std::string text = MakeMasthead({"site-action", {"registrar-action"}, SiteHeaders("action")});
    return text;
  }

  std::string KeyFile() const { return server_.StorageFolder() + "/EncryptedServerSigningKey"; }
  void Write(const std::string& name, const std::string& contents) {
    WriteAdminField(*connection_, Bytes(name), Bytes(contents), false);
  }
  void AddCertificateRow(const std::string& subject, const std::string& base) {
    server_.Execute("INSERT INTO certificates VALUES ('" + subject + "', decode('" +
                    HexOf(MastheadPKI::Instance().Der(base)) + "', 'hex'))");
  }
  void SealKey(const std::string& base) {
    RunCommandOutput(SealKeyCommand(MastheadPKI::Instance().Path(base) + ".key", KeyFile()));
  }
  // The server's credentials: its key sealed, its certificate live, its issuer known.
  void InstallCredentials(const std::string& signer = "server-signing") {
    SealKey(signer);
    Write("ServerSigningCertificate_0", Pem(signer));
    AddCertificateRow(SubjectText("site-action"), "site-action");
  }
  SigningCredentials Credentials() {
    const std::unique_ptr<Masthead> masthead = GetMastheadAdminField(*connection_);
    return SigningCredentials(*connection_, FileLocation(KeyFile()), *masthead);
  }

  ServerDatabase& server_ = ServerDatabase::Instance();
  std::unique_ptr<DatabaseConnection> connection_;
};
