/*
 * Tests how a server gets its signing material: deployment roots from the SiteCertificate admin
 * field, supporting certificates from the certificates table, the server ID and the per-server
 * certificate field, sealed and plain private-key files, signer lists, and the SigningCredentials
 * record built from all of these. Each test runs on the ServerSigningTest fixture, whose
 * connection_ and server_ point at one test database, and rewrites the rows it needs through
 * Write, SealKey, InstallCredentials or server_.Execute before it calls the code under test. The
 * local Names helper turns each returned certificate stack into common names, so one EXPECT_EQ
 * checks both the contents and the order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Queries/DeploymentRootCertificates.h"
#include "Shared/Database/Queries/ServerSigningCredentials.h"
#include "Shared/Database/Queries/SignerCertificates.h"
#include "SigningTestSupport.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/WindowsError.h"
#include "signing/OpenSSLError.h"

namespace {

// The common names of a stack's certificates, in order; "(none)" for a null stack.
std::vector<std::string> Names(stack_st_X509* stack) {
  // A null stack gives the one-entry sentinel so that it never equals an empty list; an
  // expectation of Strings{} therefore also requires a non-null, empty stack.
  if (!stack) return {"(none)"};
  std::vector<std::string> names;
  // Walks the stack by index, so the names keep the stack's order.
  for (int i = 0; i < X509StackSize(stack); ++i) {
    X509* certificate = X509StackValue(stack, i);
    names.push_back(std::string(SubjectCommonNameText(certificate).View()));
  }
  return names;
}

using Strings = std::vector<std::string>;

TEST_F(ServerSigningTest, DeploymentRootsAreTheBuiltInRootsOfTheSiteCertificateField) {
  const struct {
    const char* name;
    std::vector<std::string> field;
    Strings roots;
  } kCases[] = {
      {"site, registrar and root", {"site-action", "registrar-action", "root-sha256"}, {"Masthead Root"}},
      {"SHA-384 root first", {"root-sha256", "site-action", "root-sha384"}, {"Masthead Root 384", "Masthead Root"}},
      {"either order", {"root-sha384", "root-sha256"}, {"Masthead Root 384", "Masthead Root"}},
      {"a root that is not built in", {"stranger-root", "registrar-action"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string text;
    // The field holds the certificates as PEM blocks placed one after another, in the order the
    // case lists them.
    for (const std::string& base : c.field) text += Pem(base);
    Write("SiteCertificate", text);
    // The roots come back in field order, e.g. "root-sha256, site-action, root-sha384" gives the
    // 384 root after "Masthead Root" would not match, so the expected order shows the SHA-384 root
    // is put first whatever the field order.
    EXPECT_EQ(Names(ReadDeploymentRootCertificates(*connection_).get()), c.roots);
  }

  // A built-in root signed with SHA-1 is never one of them.
  const X509StackPtr sha1 = NewX509Stack();
  const X509Ptr registrarSha1 = MastheadPKI::Instance().Certificate("registrar-sha1");
  PushX509(sha1.get(), registrarSha1.get());
  // Installs the SHA-1 registrar certificate as the built-in SHA-256 root, so the only candidate
  // matches a built-in root and its SHA-1 signature alone decides; the next call but one puts the
  // real root back for the checks that follow.
  SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, Bytes(MastheadPKI::Instance().Der("registrar-sha1")));
  EXPECT_EQ(Names(SelectBuiltInRootCertificates(sha1.get()).get()), Strings{});
  SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, Bytes(MastheadPKI::Instance().Der("root-sha256")));

  // With the field row gone, the read raises rather than returning an empty stack.
  server_.Execute("DELETE FROM adminfields WHERE fieldname = 'SiteCertificate'");
  EXPECT_EQ(MessageOf<NoSuchAdminFieldException>([&] { ReadDeploymentRootCertificates(*connection_); }),
            "The requested AdminField (SiteCertificate) does not exist in the database.");
}

TEST_F(ServerSigningTest, SupportingCertificatesComeFromTheCertificatesTable) {
  DatabaseConnection& db = *connection_;
  const MastheadPKI& pki = MastheadPKI::Instance();
  const X509Ptr serverSigning = pki.Certificate("server-signing");
  const X509Ptr siteAction = pki.Certificate("site-action");
  const X509Ptr registrar = pki.Certificate("registrar-action");
  const X509Ptr root = pki.Certificate("root-sha256");

  // Not in the table: an empty list, not the deployment roots.
  EXPECT_EQ(Names(BuildSupportingCertificates(db, serverSigning.get()).get()), Strings{});

  // A row under the issuer's subject text whose certificate has another subject is passed over.
  AddCertificateRow(SubjectText("site-action"), "registrar-action");
  // The matching row makes the lookup succeed, giving the site certificate as the one supporting
  // certificate.
  AddCertificateRow(SubjectText("site-action"), "site-action");
  EXPECT_EQ(Names(BuildSupportingCertificates(db, serverSigning.get()).get()), Strings{"Action Site"});

  // An issuer that is a built-in root gives the deployment roots.
  AddCertificateRow(SubjectText("root-sha256"), "root-sha256");
  // The registrar's issuer is the built-in root, so the result is the deployment root list and not
  // the row just added.
  EXPECT_EQ(Names(BuildSupportingCertificates(db, registrar.get()).get()), Strings{"Masthead Root"});
  X509StackPtr list = NewX509Stack();
  // Called directly for a root issuer, the list it is handed comes back null instead of gaining an
  // entry.
  AddIssuerFromCertificatesTable(db, registrar.get(), list);
  EXPECT_EQ(list, nullptr);

  EXPECT_EQ(Names(GetCertificateOrSiteCertificates(db, root.get()).get()), Strings{"Masthead Root"});
  // For a certificate that is not a built-in root, the result is a one-entry stack that holds the
  // caller's own pointer, not a copy, as the pointer comparison below checks.
  const X509StackPtr own = GetCertificateOrSiteCertificates(db, siteAction.get());
  ASSERT_EQ(X509StackSize(own.get()), 1);
  EXPECT_EQ(X509StackValue(own.get(), 0), siteAction.get());

  // Bytes that are no certificate end the lookup.
  server_.Execute("DELETE FROM certificates; INSERT INTO certificates VALUES ('" + SubjectText("site-action") +
                  "', decode('00ff', 'hex'))");
  // The row under the issuer's subject holds two bytes that do not parse as a certificate, and the
  // lookup raises instead of passing the row over.
  EXPECT_THROW(BuildSupportingCertificates(db, serverSigning.get()), CreateX509Failed);
}

TEST_F(ServerSigningTest, ServerIdIsOneUnsignedByte) {
  // 0, 7 and 255 cover both ends of the byte range and a value in between.
  for (int id : {0, 7, 255}) {
    SCOPED_TRACE(id);
    server_.Execute("UPDATE dbinfo SET serverid = " + std::to_string(id));
    EXPECT_EQ(GetServerID(*connection_), id);
  }
  // The field name takes the ID in plain decimal, with no padding: 0 gives "_0", 120 gives "_120".
  EXPECT_EQ(ServerSigningCertificateFieldName(7).Str(), "ServerSigningCertificate_7");
  EXPECT_EQ(ServerSigningCertificateFieldName(0).Str(), "ServerSigningCertificate_0");
  EXPECT_EQ(ServerSigningCertificateFieldName(120).Str(), "ServerSigningCertificate_120");
  server_.Execute("DELETE FROM dbinfo");
  // An empty dbinfo table has no row to read, so the ID query raises instead of giving a default.
  EXPECT_THROW(GetServerID(*connection_), NothingReturnedFromQuery);
  // Puts back one dbinfo row so the fixture's other queries again find it.
  server_.Execute("INSERT INTO dbinfo VALUES ('Vavevudave 11.113', '2024-03-01 08:30:00', 0)");
}

TEST_F(ServerSigningTest, PrivateKeyFiles) {
  TempDir dir;
  const MastheadPKI& pki = MastheadPKI::Instance();
  const std::string keyPem = ReadWholeFile(pki.Path("server-signing") + ".key");
  const X509Ptr certificate = pki.Certificate("server-signing");

  // Sealed with this machine's key by the provisioning tool.
  RunCommandOutput(SealKeyCommand(pki.Path("server-signing") + ".key", dir / "sealed"));
  // The sealed file carries no PEM marker, so the key is not stored in clear text.
  EXPECT_EQ(ReadWholeFile(dir / "sealed").find("PRIVATE KEY"), std::string::npos);
  // With the sealed flag set, the file is unsealed with this machine's key; the loaded key must
  // pair with the certificate.
  PrivateKeyPtr key = LoadProtectedPrivateKey(FileLocation(dir / "sealed"), true);
  EXPECT_NO_THROW(CheckPrivateKey(certificate.get(), key.get()));
  key = LoadServerSigningKey(FileLocation(dir / "sealed"));
  EXPECT_NO_THROW(CheckPrivateKey(certificate.get(), key.get()));

  // A plain key is read only while no one but its owner may read it.
  WriteWholeFile(dir / "plain.pem", keyPem);
  ::chmod((dir / "plain.pem").c_str(), 0600);
  // Mode 0600 lets only the owner read, so the plain PEM loads.
  EXPECT_NO_THROW(LoadProtectedPrivateKey(FileLocation(dir / "plain.pem"), false));
  // 0640 adds group read and 0604 adds world read; either one makes the file be refused before it
  // is parsed.
  for (mode_t mode : {0640, 0604}) {
    SCOPED_TRACE(mode);
    ::chmod((dir / "plain.pem").c_str(), mode);
    EXPECT_THROW(LoadProtectedPrivateKey(FileLocation(dir / "plain.pem"), false), KeyFileNotPrivate);
  }

  // Sealed elsewhere, damaged, not sealed at all, protected by a pass phrase, missing.
  WriteWholeFile(dir / "other-machine", std::string(12, 'n') + keyPem + std::string(16, 't'));
  // Extra bytes around a plain key do not unseal on this machine, and the failure comes up as
  // Windows::Error.
  EXPECT_THROW(LoadProtectedPrivateKey(FileLocation(dir / "other-machine"), true), Windows::Error);
  // A plain PEM read with the sealed flag goes through unsealing and fails the same way.
  EXPECT_THROW(LoadProtectedPrivateKey(FileLocation(dir / "plain.pem"), true), Windows::Error);
  RunCommandOutput("openssl pkey -in " + ShellQuoted(pki.Path("server-signing") + ".key") +
                   " -aes256 -passout pass:secret -out " + ShellQuoted(dir / "encrypted.pem"));
  ::chmod((dir / "encrypted.pem").c_str(), 0600);
  // At 0600 the encrypted key passes the permission check, and the failure comes from parsing it
  // without its pass phrase.
  EXPECT_THROW(LoadProtectedPrivateKey(FileLocation(dir / "encrypted.pem"), false), ReadPrivateKeyFailed);
  // A missing file raises FileNotFoundError even with the sealed flag set.
  EXPECT_THROW(LoadProtectedPrivateKey(FileLocation(dir / "missing"), true), FileNotFoundError);
}

TEST_F(ServerSigningTest, CredentialsNeedTheKeyFileAndTheLiveCertificateField) {
  DatabaseConnection& db = *connection_;
  EXPECT_EQ(ServerSigningKeyLocation(),
            FileLocation::Join(FileLocation(server_.StorageFolder()), LiteralRange("EncryptedServerSigningKey")));
  // A name with a path separator is refused rather than joined into the storage folder.
  EXPECT_THROW(ProtectedKeyLocation(LiteralRange("a/b")), IllegalFileName);

  // The certificate alone: no key file, so the database is not even asked.
  Write("ServerSigningCertificate_0", Pem("server-signing"));
  // With dbinfo empty, GetServerID would raise NothingReturnedFromQuery; getting false instead
  // shows the key-file check comes first and ends the check early.
  server_.Execute("DELETE FROM dbinfo");
  EXPECT_FALSE(HasServerSigningCredentials(db));
  // Restores a dbinfo row; the checks below read its server ID as 0, since the _0 field is the one
  // they find.
  server_.Execute("INSERT INTO dbinfo VALUES ('Vavevudave 11.113', '2024-03-01 08:30:00', 0)");

  SealKey("server-signing");
  EXPECT_TRUE(HasServerSigningCredentials(db));
  // The field of another server ID, or a deleted one, is no certificate of this server.
  server_.Execute("UPDATE dbinfo SET serverid = 7");
  // Server ID 7 looks for ServerSigningCertificate_7, which does not exist.
  EXPECT_FALSE(HasServerSigningCredentials(db));
  server_.Execute("UPDATE dbinfo SET serverid = 0; UPDATE adminfields SET isdeleted = 1 "
                  "WHERE fieldname = 'ServerSigningCertificate_0'");
  EXPECT_FALSE(HasServerSigningCredentials(db));
  // A field marked deleted is not found when the flag is false; with true it is still read, as the
  // next line shows.
  EXPECT_THROW(ReadServerSigningCertificate(db, false), NoSuchAdminFieldException);
  EXPECT_EQ(SubjectCommonNameText(ReadServerSigningCertificate(db, true).get()).View(), "ServerSigningCertificate_0");
}

TEST_F(ServerSigningTest, CertificateListKeepsWhatTheDeploymentRootsIssued) {
  DatabaseConnection& db = *connection_;
  const struct {
    const char* name;
    std::vector<std::string> field;
    Strings kept;
  } kCases[] = {
      {"no field", {}, {}},
      {"none issued by a root", {"site-action", "server-signing"}, {}},
      {"issued ones kept in order",
       {"registrar-action", "site-action", "registrar-consumer"},
       {"ActionSite Registrar: Test", "Site Registration"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no field row, so the "no field" case reads a missing field and gets an
    // empty list, not an exception.
    server_.Execute("DELETE FROM adminfields WHERE fieldname = 'ServerSigningCertificate_0'");
    if (!c.field.empty()) {
      std::string text;
      for (const std::string& base : c.field) text += Pem(base);
      Write("ServerSigningCertificate_0", text);
    }
    // Only certificates issued by a deployment root stay, in field order: in the third case
    // site-action is dropped and the two registrars remain.
    EXPECT_EQ(Names(ReadServerSigningCertificateList(db).get()), c.kept);
  }
  // A field that exists but is empty also gives an empty, non-null stack.
  Write("ServerSigningCertificate_0", "");
  EXPECT_EQ(Names(ReadServerSigningCertificateList(db).get()), Strings{});
}

TEST_F(ServerSigningTest, SignersTakeSha384FirstAndSha256ForTheRest) {
  DatabaseConnection& db = *connection_;
  const MastheadPKI& pki = MastheadPKI::Instance();
  const auto signersOf = [&](X509* certificate) {
    X509StackPtr certificates = NewX509Stack();
    // The certificates stack is handed in fresh for each call.
    const std::vector<Signer> signers = MakeSigners(db, certificate, certificates);
    std::vector<std::string> out;
    for (const Signer& s : signers) {
      // Each signer carries exactly one digest, so the digest name can be taken from its first
      // entry.
      EXPECT_EQ(s.digests.Size(), 1u);
      out.push_back(std::string(SubjectCommonNameText(s.certificate).View()) + "/" +
                    std::string(DigestNameFromNID(*s.digests.begin()).View()));
    }
    return out;
  };

  // One certificate: it signs with both digests.
  const X509Ptr serverSigning = pki.Certificate("server-signing");
  Write("ServerSigningCertificate_0", Pem("server-signing"));
  // A one-certificate field yields the same certificate twice: first with SHA-384, then with
  // SHA-256.
  EXPECT_EQ(signersOf(serverSigning.get()),
            (Strings{"ServerSigningCertificate_0/sha384", "ServerSigningCertificate_0/sha256"}));

  // The field's list leads with the certificate's own key: the first signs with SHA-384, the rest
  // with SHA-256.
  Write("ServerSigningCertificate_0", Pem("registrar-action") + Pem("registrar-consumer") + Pem("registrar-enterprise"));
  const X509Ptr registrar = pki.Certificate("registrar-action");
  // The list is led by the registrar's own certificate, so it signs with SHA-384 and the other two
  // sign with SHA-256, giving three signers in field order.
  EXPECT_EQ(signersOf(registrar.get()), (Strings{"ActionSite Registrar: Test/sha384", "Site Registration/sha256",
                                                 "EnterpriseSite Registrar: Test/sha256"}));
  // A list led by another key is not used.
  const X509Ptr consumer = pki.Certificate("registrar-consumer");
  // The consumer certificate does not lead the list, so the list is ignored and the certificate
  // signs alone with both digests, as in the one-certificate case.
  EXPECT_EQ(signersOf(consumer.get()), (Strings{"Site Registration/sha384", "Site Registration/sha256"}));
}

TEST_F(ServerSigningTest, SigningCredentialsFromTheDatabase) {
  // Installs the certificate field and the sealed key, so Credentials() can build a full record
  // from the database.
  InstallCredentials();
  const SigningCredentials credentials = Credentials();
  EXPECT_TRUE(credentials.UseFlag());
  EXPECT_EQ(SubjectCommonNameText(credentials.Certificate()).View(), "ServerSigningCertificate_0");
  // The chain is the supporting certificates of the server certificate, here only the site
  // certificate that issued it.
  EXPECT_EQ(Names(credentials.Chain()), Strings{"Action Site"});
  EXPECT_NO_THROW(CheckPrivateKey(credentials.Certificate(), credentials.PrivateKey()));
  // The masthead's chain from its end: root, registrar, site certificate.
  EXPECT_EQ(Names(credentials.Trusted()), (Strings{"Masthead Root", "ActionSite Registrar: Test", "Action Site"}));

  // A copy owns copies; the empty record copies as empty.
  SigningCredentials copy;
  // Copy assignment must duplicate every part: the certificate pointers differ while X509_cmp
  // finds them equal.
  copy = credentials;
  EXPECT_TRUE(copy.UseFlag());
  EXPECT_NE(copy.Certificate(), credentials.Certificate());
  EXPECT_EQ(X509_cmp(copy.Certificate(), credentials.Certificate()), 0);
  EXPECT_EQ(Names(copy.Trusted()), Names(credentials.Trusted()));
  const SigningCredentials empty;
  // Assigning an empty record clears every part to null and the use flag to false, rather than
  // keeping the old parts.
  copy = empty;
  EXPECT_FALSE(copy.UseFlag());
  EXPECT_EQ(copy.Certificate(), nullptr);
  EXPECT_EQ(copy.Chain(), nullptr);
  EXPECT_EQ(copy.Trusted(), nullptr);
  EXPECT_EQ(copy.PrivateKey(), nullptr);

  // Missing pieces raise their own failures.
  server_.Execute("DELETE FROM adminfields WHERE fieldname = 'ServerSigningCertificate_0'");
  // The field is checked while the key file still exists, so this failure comes from the missing
  // field.
  EXPECT_THROW(Credentials(), NoSuchAdminFieldException);
  Write("ServerSigningCertificate_0", Pem("server-signing"));
  std::filesystem::remove(KeyFile());
  // With the field back and the key file removed, the failure moves to the key file.
  EXPECT_THROW(Credentials(), FileNotFoundError);
}

TEST_F(ServerSigningTest, CredentialsFromPartsLeaveTheCallersPartsAlone) {
  const MastheadPKI& pki = MastheadPKI::Instance();
  const X509Ptr certificate = pki.Certificate("server-signing");
  const PrivateKeyPtr key = pki.Key("server-signing");
  const X509StackPtr chain = NewX509Stack();
  const X509Ptr site = pki.Certificate("site-action");
  PushX509(chain.get(), site.get());
  const std::unique_ptr<Masthead> masthead = GetMastheadAdminField(*connection_);
  {
    // The constructor takes copies of the caller's certificate and key, shown by the different
    // pointers, and builds Trusted from the masthead.
    const SigningCredentials credentials(chain.get(), certificate.get(), key.get(), *masthead);
    EXPECT_TRUE(credentials.UseFlag());
    EXPECT_NE(credentials.Certificate(), certificate.get());
    EXPECT_NE(credentials.PrivateKey(), key.get());
    EXPECT_EQ(Names(credentials.Chain()), Strings{"Action Site"});
    EXPECT_EQ(X509StackSize(credentials.Trusted()), 3);
  }
  // The caller's chain still holds its one entry and the key still matches the certificate after
  // the record is destroyed.
  EXPECT_EQ(X509StackSize(chain.get()), 1);
  EXPECT_NO_THROW(CheckPrivateKey(certificate.get(), key.get()));
  // An empty masthead trusts nothing.
  const SigningCredentials bare(nullptr, certificate.get(), key.get(), Masthead());
  EXPECT_EQ(X509StackSize(bare.Trusted()), 0);
  EXPECT_EQ(bare.Chain(), nullptr);
}

}  // namespace
