/*
 * Checks reading the trust file: ReadTrustFile finds each PEM certificate block, keeps the parsed
 * certificate, its DER bytes as one-line Base64 and the role an ostrel-role line before it names,
 * and refuses unusable files. InstallCertificateRoles then puts labelled certificates into their
 * roles, and TrustFileLocation picks the file from an environment variable or else the program
 * folder. Certificates are generated in each test, so no stored key material is needed.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/FileErrors.h"
#include "signing/BuiltInCertificates.h"
#include "signing/RegistrarCertificates.h"
#include "support/TempDir.h"
#include "text/Codecs.h"

namespace {

// A self-signed certificate made here, with its DER bytes.
struct TestCertificate {
  std::string pem;
  std::string der;
};

// Builds a fresh P-256 key and a version-3 certificate (version field 2) valid for one hour from
// now and signed with its own key; setting the issuer to the subject name makes it self-signed.
TestCertificate MakeCertificate(const char* commonName) {
  PrivateKeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr certificate(X509_new());
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509_set_pubkey(certificate.get(), key.get());
  X509_sign(certificate.get(), key.get(), EVP_sha256());

  TestCertificate made;
  // The PEM text is written to a memory BIO and copied out of it.
  BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), certificate.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  made.pem.assign(data, static_cast<std::size_t>(size));
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer, which OPENSSL_free releases once the bytes are
  // copied.
  const int length = i2d_X509(certificate.get(), &der);
  made.der.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return made;
}

TEST(BuiltInCertificatesTest, ReadsEveryCertificateOfTheTrustFile) {
  TempDir dir;
  const TestCertificate first = MakeCertificate("Test Root One");
  const TestCertificate second = MakeCertificate("Test Root Two");
  // Text before and between blocks is skipped.
  WriteWholeFile(dir / "trust.pem", "Operator notes may sit between blocks.\n" + first.pem + "\n" + second.pem);
  const BuiltInCertificateSet set = ReadTrustFile(FileLocation(dir / "trust.pem"));
  ASSERT_EQ(set.certificates.size(), 2u);
  ASSERT_EQ(set.base64.size(), 2u);
  EXPECT_EQ(set.base64[0], Base64EncodeRange(StringRange(first.der)));  // one line, no breaks
  EXPECT_EQ(set.base64[1], Base64EncodeRange(StringRange(second.der)));
  // The Base64 holds no line breaks.
  EXPECT_EQ(set.base64[0].find('\n'), std::string::npos);
}

TEST(BuiltInCertificatesTest, LabelledCertificatesTakeTheirRoles) {
  TempDir dir;
  const TestCertificate registrar = MakeCertificate("Test Registrar");
  const TestCertificate plain = MakeCertificate("Plain Anchor");
  // A role line applies to the block right after it; the plain text line before the second block
  // gives that block no role.
  WriteWholeFile(dir / "trust.pem", "ostrel-role: SHA384Registrar\n" + registrar.pem + "no role here\n" + plain.pem);
  const BuiltInCertificateSet set = ReadTrustFile(FileLocation(dir / "trust.pem"));
  ASSERT_EQ(set.roles.size(), 2u);
  EXPECT_EQ(set.roles[0], "SHA384Registrar");
  EXPECT_EQ(set.roles[1], "");
  InstallCertificateRoles(set);
  // After installing, GetSHA384Registrar returns the labelled certificate.
  X509Ptr installed = GetSHA384Registrar();
  ASSERT_TRUE(installed);
  EXPECT_TRUE(IsSHA384Registrar(set.certificates[0].get()));
  EXPECT_FALSE(IsSHA384Registrar(set.certificates[1].get()));
  // Clears the role again so later tests do not find this certificate installed.
  SetBuiltInCertificate(BuiltInCertificateRole::SHA384Registrar, TextRange());

  WriteWholeFile(dir / "bad.pem", "ostrel-role: NoSuchRole\n" + plain.pem);
  // An unknown role name is refused with TrustFileError.
  EXPECT_THROW(InstallCertificateRoles(ReadTrustFile(FileLocation(dir / "bad.pem"))), TrustFileError);
}

TEST(BuiltInCertificatesTest, UnusableTrustFilesAreRefused) {
  TempDir dir;
  const std::string good = MakeCertificate("Good").pem;
  const struct {
    const char* label;
    std::string content;
  } kCases[] = {
      {"no certificate", "just text\n"},
      {"empty", ""},
      {"damaged body", good + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
      {"larger than 1 MiB", good + std::string(1024 * 1024, '#')},
  };
  // One damaged block spoils a file that also holds a good certificate, and so does a size above 1
  // MiB.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    WriteWholeFile(dir / "trust.pem", c.content);
    EXPECT_THROW(ReadTrustFile(FileLocation(dir / "trust.pem")), TrustFileError);
  }
  // A missing file raises FileNotFoundError, not TrustFileError.
  EXPECT_THROW(ReadTrustFile(FileLocation(dir / "missing.pem")), FileNotFoundError);
}

TEST(BuiltInCertificatesTest, TheEnvironmentNamesAnotherFile) {
  // The variable's old value is saved and put back at the end so other tests see the environment
  // unchanged.
  const char* old = std::getenv(kTrustFileVariable);
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  // Starts true so the false results below show that TrustFileLocation wrote the flag.
  bool fromEnvironment = true;
  ::unsetenv(kTrustFileVariable);
  // With the variable unset, the trust file is kTrustFileName in the program folder.
  EXPECT_EQ(TrustFileLocation(fromEnvironment), ProgramFolder().Append(CStringRange(kTrustFileName)));
  EXPECT_FALSE(fromEnvironment);
  ::setenv(kTrustFileVariable, "", 1);
  TrustFileLocation(fromEnvironment);
  EXPECT_FALSE(fromEnvironment);  // an empty entry names nothing
  ::setenv(kTrustFileVariable, "/srv/anchors.pem", 1);
  // A non-empty entry is used as given.
  EXPECT_EQ(TrustFileLocation(fromEnvironment).View(), "/srv/anchors.pem");
  EXPECT_TRUE(fromEnvironment);
  if (saved) ::setenv(kTrustFileVariable, saved->c_str(), 1); else ::unsetenv(kTrustFileVariable);
}

}  // namespace
