/*
 * Checks the text forms of certificates against the openssl command: full text with PEM for a
 * chain, a writer applied to a range of a stack, one-line subject names, and PEM parsing of the
 * first or every certificate. The last two tests cover the custom CA TLS extension, whose add
 * callback writes a body chosen by a flag that then appears in a client hello. OpenSSL is
 * initialized once for the suite, and certificates come from the shared TestPKI files.
 */
#include "signing/CertificateText.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

#include "signing/OpenSSLError.h"
#include "signing/OpenSSLStartup.h"
#include "signing/TLSObjects.h"
#include "signing/X509Certificates.h"
#include "support/TestPKI.h"

namespace {

class CertificateTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitializeOpenSSL(0); }
  const TestPKI& pki = TestPKI::Instance();

  std::string OpenSSLText(const std::string& name) const {
    // openssl x509 -text prints the text form followed by the PEM block, with names in the compat
    // form.
    return RunCommandOutput("openssl x509 -text -nameopt compat -in " + ShellQuoted(pki.Path(name + ".pem")));
  }
};

// Writes only the common name; the line end after each name in the expected texts comes from
// CertificatesText.
void WriteCommonName(BIO* bio, X509* certificate) {
  const std::string name = SubjectCommonNameText(certificate).Str();
  BIO_write(bio, name.data(), static_cast<int>(name.size()));
}

}  // namespace

TEST_F(CertificateTextTest, TextAndPEMEqualOpenSSLsX509Text) {
  X509StackPtr chain = ReadX509StackFromPEMText(StringRange(pki.Read("chain-sha256.pem")));
  ASSERT_EQ(X509StackSize(chain.get()), 2);
  // Each certificate's entry is followed by one more line end.
  EXPECT_EQ(CertificatesTextAndPEM(chain.get(), 0, -1),
            OpenSSLText("registrar-sha256") + "\n" + OpenSSLText("root-sha256") + "\n");
}

TEST_F(CertificateTextTest, TheRangeOfCertificatesIsClampedToTheStack) {
  X509StackPtr three = ReadX509StackFromPEMText(StringRange(pki.Read("three-certificates.pem")));
  ASSERT_EQ(X509StackSize(three.get()), 3);
  const struct {
    int first, last;
    const char* text;
  } kCases[] = {
      {0, -1, "TestSite Site Signer\nAction Site Registrar\nRoot Certificate\n"},
      {1, -1, "Action Site Registrar\nRoot Certificate\n"},
      {-4, 1, "TestSite Site Signer\n"},
      {1, 99, "Action Site Registrar\nRoot Certificate\n"},
      {5, -1, ""},
      {2, 1, ""},
  };
  // last is an end index that is not included, with -1 meaning the end of the stack: -4..1 clamps
  // to 0..1 and gives the first certificate only, 1..99 clamps to 1..3, and a start past the end
  // or past last gives nothing.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    EXPECT_EQ(CertificatesText(three.get(), &WriteCommonName, c.first, c.last), c.text);
  }
}

TEST_F(CertificateTextTest, PEMTextGivesTheFirstOrEveryCertificate) {
  // From a file of three, only the first certificate is read.
  X509Ptr first = ReadX509FromPEMText(StringRange(pki.Read("three-certificates.pem")));
  EXPECT_EQ(X509_cmp(first.get(), pki.Certificate("site").get()), 0);
  EXPECT_THROW(ReadX509FromPEMText(LiteralRange("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")),
               PEMReadX509Failed);
  // Text with no certificate at all fails as well.
  EXPECT_THROW(ReadX509StackFromPEMText(TextRange()), PEMReadX509Failed);
  X509StackPtr chain = ReadX509StackFromPEMText(StringRange(pki.Read("chain-sha256.pem")));
  EXPECT_EQ(X509_cmp(X509StackValue(chain.get(), 1), pki.Certificate("root-sha256").get()), 0);
}

TEST_F(CertificateTextTest, OneLineNamesEqualOpenSSLsOneLineFormWithoutBlanksAroundEquals) {
  for (const char* name : {"site", "admin", "stranger-leaf", "root-sha384"}) {
    SCOPED_TRACE(name);
    std::string expected = RunCommandOutput("openssl x509 -noout -subject -nameopt oneline,-space_eq -in " +
                                            ShellQuoted(pki.Path(std::string(name) + ".pem")));
    // Drops the "subject=" label up to the first equals sign.
    expected = expected.substr(expected.find('=') + 1);
    expected.pop_back();  // the line end
    EXPECT_EQ(NameOneLineText(X509_get_subject_name(pki.Certificate(name).get())).Range_().Str(), expected);
  }
}

TEST_F(CertificateTextTest, TheCustomCAExtensionBodySaysWhetherTheClientCertificateCameFromACustomCA) {
  const struct {
    unsigned int type;
    unsigned char flag;
    int result;
    const char* body;
  } kCases[] = {{0xFF00, 1, 1, "Custom CA Used"},
                {0xFF00, 0, 1, "Custom CA Not Used"},
                {0xFF00, 2, 1, "Custom CA Not Used"},
                {0xFF01, 1, -1, nullptr}};
  // For type 0xFF00 the callback writes "Custom CA Used" only for flag 1 and "Custom CA Not Used"
  // for any other flag; for type 0xFF01 it returns -1 and no body is checked. Each call runs with
  // no SSL object.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.body ? c.body : "other type");
    unsigned char flag = c.flag;
    const unsigned char* out = nullptr;
    std::size_t length = 0;
    EXPECT_EQ(CustomCAExtensionAdd(nullptr, c.type, kCustomCAExtensionContext, &out, &length, nullptr, 0, nullptr, &flag),
              c.result);
    if (c.body) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), length), c.body);
    }
  }
}

TEST_F(CertificateTextTest, TheClientHelloCarriesTheCustomCAExtension) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  ASSERT_TRUE(context);
  unsigned char used = 1;
  // used is passed as the add argument, so the callback reads flag 1.
  ASSERT_EQ(SSL_CTX_add_custom_ext(context.get(), kCustomCAExtensionType, kCustomCAExtensionContext,
                                   &CustomCAExtensionAdd, nullptr, &used, nullptr, nullptr),
            1);
  SSLPtr connection = NewSSL(context.get());
  // Memory BIOs stand in for the network; the handshake writes the client hello into out.
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(connection.get(), in, out);  // the connection owns both now
  SSL_set_connect_state(connection.get());
  EXPECT_LE(SSL_do_handshake(connection.get()), 0);  // waits for the server
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  const std::string hello(data, static_cast<std::size_t>(length));
  // The extension's type bytes, then the body length 0x000E, which is 14, the length of "Custom CA
  // Used".
  const std::string extension = std::string("\xFF\x00\x00\x0E", 4) + "Custom CA Used";
  EXPECT_NE(hello.find(extension), std::string::npos);
}
