/*
 * Tests FileListSignaturePolicy, which decides whether a signed file list is accepted given a
 * masthead's verified signatures. Suite start-up installs a test root as the built-in SHA-256 root
 * and reads one action-site masthead that every case shares; teardown frees the masthead and
 * clears the root again. Each case signs a one-entry list with a certificate and key from the test
 * PKI, writes it to a temporary file and parses it through ParseSignedFileListFile with a policy
 * bound to that masthead. It then checks the entry count and the cause named in
 * NoAuthorizedSignature. Other tests call CheckAuthorizedToPublish,
 * RefuseSHA1OutsideSHA1Generation and URLHostOf directly.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/MastheadTestSupport.h"
#include "content/FileListReader.h"
#include "platform/FileLocation.h"
#include "signing/FileListSignaturePolicy.h"
#include "signing/Masthead.h"
#include "signing/MastheadPolicies.h"
#include "signing/OpenSSLStartup.h"
#include "signing/PKCS7Verify.h"
#include "signing/PrivateExtensions.h"
#include "signing/RegistrarCertificates.h"
#include "signing/SignedMessageWriter.h"
#include "signing/X509Certificates.h"
#include "support/TempDir.h"

namespace {

// Makes a view without copying, so the string must outlive every use of the range.
TextRange ViewOf(const std::string& s) { return TextRange(s.data(), s.data() + s.size()); }

// A multipart list with exactly one FILE entry and CR LF line ends; accepted cases therefore
// expect a count of 1.
const std::string kList =
    "Content-Type: multipart/x-directory2; boundary=\"B\"\r\nVersion: 7\r\n\r\n--B\r\n"
    "Content-Type: text/plain\r\n\r\nURL: http://h/f\r\nName: f\r\nType: FILE\r\n"
    "Modified: 5 Mar 2024 14:03:22 GMT\r\n\r\n--B--\r\n";

class FileListSignaturePolicyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitializeOpenSSL(0);
    const MastheadPKI& pki = MastheadPKI::Instance();
    // The root must be installed before the masthead is read, because Read verifies the masthead's
    // signature chain against it.
    const std::string root = pki.Der("root-sha256");
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, ViewOf(root));
    // Held in a static pointer so all cases share one verified masthead; it is deleted in
    // TearDownTestSuite.
    masthead_ = new Masthead;
    masthead_->Read(ViewOf(MakeMasthead({"site-action", {"registrar-action"}, SiteHeaders("action")})),
                    MastheadTypes::kAction);
  }
  static void TearDownTestSuite() {
    delete masthead_;
    masthead_ = nullptr;
    // Setting an empty range clears the built-in root, so later suites do not start with it
    // installed.
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, TextRange());
  }

  // The list signed by a PKI certificate (with the chain up to its registrar), written to a file.
  std::string SignedList(const std::string& signer, const std::vector<std::string>& chain, const std::string& site) {
    const MastheadPKI& pki = MastheadPKI::Instance();
    const X509Ptr certificate = pki.Certificate(signer);
    const PrivateKeyPtr key = pki.Key(signer);
    X509StackPtr extra = NewX509Stack();
    for (const std::string& c : chain) PushX509(extra.get(), pki.Certificate(c).get());
    // The file name joins signer and site so each case writes its own file inside dir_.
    const std::string path = dir_ / (signer + "-" + site + ".lst");
    // Signs with SHA-256 only and puts the given site into the signature; an empty site signs
    // without one.
    WriteWholeFile(path, MakeSignedMessageBy(ViewOf(kList), certificate.get(), key.get(), extra.get(), ViewOf(site),
                                             false, DigestNidSet(kNidSHA256), nullptr)
                             .Str());
    return path;
  }

  static Masthead* masthead_;
  TempDir dir_;
};

Masthead* FileListSignaturePolicyTest::masthead_ = nullptr;

TEST_F(FileListSignaturePolicyTest, ListsMustBeSignedForTheIntendedSiteByTheMastheadSigner) {
  const struct {
    const char* what;
    std::string signer;
    std::vector<std::string> chain;
    std::string signedSite;
    std::string intendedSite;
    bool accepted;
    const char* cause;
  } cases[] = {
      {"the site certificate, for the site", "site-action", {"registrar-action"}, "ActionSite", "ActionSite", true, ""},
      {"the site certificate alone (partial chain)", "site-action", {}, "ActionSite", "ActionSite", true, ""},
      {"for another site", "site-action", {"registrar-action"}, "OtherSite", "ActionSite", false, "IntendedSiteDoesNotMatch"},
      {"without a site", "site-action", {"registrar-action"}, "", "ActionSite", false, "IntendedSiteNotPresent"},
      {"without a site, none asked for", "site-action", {"registrar-action"}, "", "", true, ""},
      {"another site's certificate under a trusted root", "site-consumer", {"registrar-consumer"}, "ActionSite",
       "ActionSite", false, "CertificateNotAuthorizedToPublish"},
      {"a certificate outside the masthead's chains", "site-action-stranger", {"registrar-stranger"}, "ActionSite",
       "ActionSite", false, "X509Verify"},
      {"an operator below the site certificate", "operator-plain", {"site-action", "registrar-action"}, "ActionSite",
       "ActionSite", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The intended site is the last argument; an empty one asks for no site. The first argument is
    // false here, so the signer check of the next test is off.
    FileListSignaturePolicy policy(false, 0, false, false, ViewOf(c.intendedSite));
    policy.SetMasthead(masthead_->Signatures());
    STDFileList list;
    const FileLocation path(StringRange(SignedList(c.signer, c.chain, c.signedSite)));
    if (c.accepted) {
      EXPECT_NO_THROW(ParseSignedFileListFile(path, 0, list, policy));
      EXPECT_EQ(list.Count(), 1u);
      continue;
    }
    try {
      ParseSignedFileListFile(path, 0, list, policy);
      ADD_FAILURE() << "accepted";
    } catch (const NoAuthorizedSignature& e) {
      // The cause is found by searching the message for its exception type name.
      EXPECT_NE(e.Text().View().find(c.cause), std::string_view::npos) << e.Text().View();
    }
    // A refused list adds no entries.
    EXPECT_EQ(list.Count(), 0u);
  }
}

TEST_F(FileListSignaturePolicyTest, CheckedSignersMustBeAdministratorsOrTheExpectedSerial) {
  const struct {
    const char* what;
    std::string signer;
    std::int32_t expectedSerial;
    bool acceptBySerial;
    bool accepted;
  } cases[] = {
      {"the site certificate itself", "site-action", 0, false, true},
      {"an administrator", "operator-admin", 0, false, true},
      {"an operator", "operator-plain", 0, false, false},
      {"an operator with its serial expected", "operator-plain", 0x5001, true, true},
      {"an operator with its serial, serials not accepted", "operator-plain", 0x5001, false, false},
      {"an operator, another serial expected", "operator-plain", 0x5002, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileListSignaturePolicy policy(true, c.expectedSerial, c.acceptBySerial, false, TextRange());
    policy.SetMasthead(masthead_->Signatures());
    std::vector<std::string> chain = {"registrar-action"};
    // For operator signers, the site certificate is placed between them and the registrar so the
    // chain reaches the masthead's site.
    if (c.signer != "site-action") chain.insert(chain.begin(), "site-action");
    STDFileList list;
    const FileLocation path(StringRange(SignedList(c.signer, chain, "ActionSite")));
    if (c.accepted) {
      EXPECT_NO_THROW(ParseSignedFileListFile(path, 0, list, policy));
    } else {
      try {
        ParseSignedFileListFile(path, 0, list, policy);
        ADD_FAILURE() << "accepted";
      } catch (const NoAuthorizedSignature& e) {
        EXPECT_NE(e.Text().View().find("FileListSignatureAuthorizationDenied"), std::string_view::npos)
            << e.Text().View();
      }
    }
  }
}

TEST_F(FileListSignaturePolicyTest, PublishersAreFoundOnlyInChainsOfTwoToFour) {
  const MastheadPKI& pki = MastheadPKI::Instance();
  const auto chainOf = [&](std::initializer_list<const char*> names) {
    X509StackPtr chain = NewX509Stack();
    for (const char* name : names) PushX509(chain.get(), pki.Certificate(name).get());
    return chain;
  };
  const VerifiedSignatures& signatures = masthead_->Signatures();
  // Chains are listed leaf first. Two, three and four certificates are accepted, and a single
  // certificate or five are refused.
  EXPECT_NO_THROW(CheckAuthorizedToPublish(signatures, chainOf({"site-action", "registrar-action", "root-sha256"}).get()));
  EXPECT_NO_THROW(CheckAuthorizedToPublish(
      signatures, chainOf({"operator-plain", "site-action", "registrar-action", "root-sha256"}).get()));
  EXPECT_NO_THROW(CheckAuthorizedToPublish(signatures, chainOf({"operator-plain", "site-action"}).get()));
  EXPECT_THROW(CheckAuthorizedToPublish(signatures, chainOf({"site-action"}).get()), CertificateNotAuthorizedToPublish);
  EXPECT_THROW(CheckAuthorizedToPublish(signatures, chainOf({"operator-plain", "site-action", "registrar-action",
                                                             "root-sha256", "root-sha384"})
                                                        .get()),
               CertificateNotAuthorizedToPublish);
  // With no verified masthead signatures there is nothing to publish under, so even a good chain
  // is refused.
  EXPECT_THROW(CheckAuthorizedToPublish(VerifiedSignatures(), chainOf({"site-action", "registrar-action", "root-sha256"}).get()),
               CertificateNotAuthorizedToPublish);

  // Used before SetMasthead.
  FileListSignaturePolicy unset(false, 0, false, false, TextRange());
  const X509StackPtr chain = chainOf({"site-action", "registrar-action", "root-sha256"});
  const VerifiedSigner signer{};
  // Without SetMasthead, AuthorizeChain throws NoMastheadSignatureAvailable; the empty signer is
  // enough to reach that throw.
  EXPECT_THROW(unset.AuthorizeChain(SignerChain{signer, chain.get()}), NoMastheadSignatureAvailable);
}

TEST_F(FileListSignaturePolicyTest, SHA1SignaturesStandOnlyUnderTheSHA1Registrar) {
  const MastheadPKI& pki = MastheadPKI::Instance();
  // Installing the SHA-1 registrar as built-in lets a chain that ends at it pass.
  SetBuiltInCertificate(BuiltInCertificateRole::SHA1Registrar, ViewOf(pki.Der("registrar-sha1")));
  X509StackPtr anchoredAtRegistrar = NewX509Stack();
  PushX509(anchoredAtRegistrar.get(), pki.Certificate("site-action-sha1-gen").get());
  PushX509(anchoredAtRegistrar.get(), pki.Certificate("registrar-sha1").get());
  EXPECT_NO_THROW(RefuseSHA1OutsideSHA1Generation(anchoredAtRegistrar.get()));
  PushX509(anchoredAtRegistrar.get(), pki.Certificate("root-sha256").get());
  // The same chain with the SHA-256 root added above the registrar is refused.
  EXPECT_ANY_THROW(RefuseSHA1OutsideSHA1Generation(anchoredAtRegistrar.get()));
  // The registrar is cleared again; a SHA-256 chain then passes without it.
  SetBuiltInCertificate(BuiltInCertificateRole::SHA1Registrar, TextRange());
  X509StackPtr sha256 = NewX509Stack();
  PushX509(sha256.get(), pki.Certificate("site-action").get());
  PushX509(sha256.get(), pki.Certificate("registrar-action").get());
  PushX509(sha256.get(), pki.Certificate("root-sha256").get());
  EXPECT_NO_THROW(RefuseSHA1OutsideSHA1Generation(sha256.get()));
}

TEST(MastheadURLHostTest, HostOfGatherURLs) {
  const struct {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://a.example.invalid/x", "a.example.invalid"},
      {"https://user:pw@B.example.invalid:8080/x?y", "B.example.invalid"},
      {"http://[::1]:80/", "[::1]"},
      {"http://h?q", "h"},
      {"http://h", "h"},
      {"no scheme", ""},
      {"/relative/path", ""},
      {"http://h\xc3\xa9/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(std::string(URLHostOf(CStringRange(c.url)).View()), c.host);
  }
}

}  // namespace
