/*
 * Tests reading and verifying signed mastheads: header fields in SiteMastheadRecord, parsing of
 * the operator list, serial number rules, accept and reject rules keyed by a bit mask of allowed
 * masthead kinds, typed errors for malformed input, MastheadCache, and the deployment encoding
 * taken from a masthead. The suite installs test certificates as the SHA-256 and SHA-384 roots and
 * the SHA-1 registrar, and clears them at teardown. Each test clears the trusted certificate
 * providers afterwards so a provider added in one test cannot reach the next. Masthead texts come
 * from MakeMasthead or WriteMasthead, driven by a MastheadSpec that names signer, chain, headers,
 * operators and description.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/MastheadTestSupport.h"
#include "platform/DeploymentEncoding.h"
#include "platform/FileLocation.h"
#include "signing/Masthead.h"
#include "signing/MastheadCache.h"
#include "signing/MastheadPolicies.h"
#include "signing/OpenSSLStartup.h"
#include "signing/PKCS7Verify.h"
#include "signing/RegistrarCertificates.h"
#include "support/TempDir.h"

namespace {

TextRange ViewOf(const std::string& s) { return TextRange(s.data(), s.data() + s.size()); }

class FixedProvider : public TrustedCertificateProvider {
 public:
  explicit FixedProvider(const std::string& base) : base_(base) {}
  // Returns the named test PKI certificate on every call; the repository cases use it to supply an
  // extra trusted root.
  X509Ptr Certificate() const override { return MastheadPKI::Instance().Certificate(base_); }

 private:
  std::string base_;
};

class MastheadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    InitializeOpenSSL(0);
    const MastheadPKI& pki = MastheadPKI::Instance();
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, ViewOf(pki.Der("root-sha256")));
    SetBuiltInCertificate(BuiltInCertificateRole::SHA384Root, ViewOf(pki.Der("root-sha384")));
    SetBuiltInCertificate(BuiltInCertificateRole::SHA1Registrar, ViewOf(pki.Der("registrar-sha1")));
  }
  static void TearDownTestSuite() {
    for (auto role : {BuiltInCertificateRole::SHA256Root, BuiltInCertificateRole::SHA384Root,
                      BuiltInCertificateRole::SHA1Registrar}) {
      SetBuiltInCertificate(role, TextRange());
    }
  }
  // Runs after each whole test; the loop in the policy test also clears providers between its own
  // cases.
  void TearDown() override { TrustedCertificateProviders::Clear(); }

  TempDir dir_;
};

// The failure that NoAuthorizedSignature carries, raised again in its own type.
void RethrowCause(const NoAuthorizedSignature& e) {
  // Rethrowing the cause lets EXPECT_THROW check its dynamic type. With no cause a runtime_error
  // is thrown instead, which fails any check for a specific type.
  if (!e.Cause()) throw std::runtime_error("no cause");
  e.Cause()->Rethrow();
}

TEST_F(MastheadTest, ReadsHeadersPartsOperatorsAndDescription) {
  MastheadSpec spec{"site-action", {"registrar-action"}, SiteHeaders("action")};
  spec.headers.insert(spec.headers.end(),
                      {"From: publisher@example.invalid", "X-Tovrel-Site-Serial-Number: 17",
                       "X-Tovrel-Site-Masthead-Version: 1", "X-QXL-Tvf-Charset: windows-1252",
                       "X-QXL-Action-Lock-Omit-Site: a", "X-QXL-Action-Lock-Omit-Site: b", "X-QXL-Action-Lock-Omit-Site: c",
                       "X-QXL-Action-Lock-Controller: " + std::string(40, 'x'), "X-QXL-Require-TLS13: 1",
                       "X-QXL-Require-FIPS-Cryptography: not a number", "X-Relevant-When: true",
                       "X-QXL-Client-Certificate-Max-Validity: 2 days", "X-Tovrel-Site-Download-Hash-Algorithms: sha256,sha1",
                       "X-Unknown-Header: ignored"});
  // Six entries go in and four come out: seq=0 and the entry without cn are skipped. Bob and bob
  // collide because cn and type are compared ignoring case, so neither is unique, and "%20"
  // decodes to a space.
  spec.operators =
      "version=2\n"
      ":seq=1:cn=Alice:type=Operator:dbname=alice:actions=Enable:dbis=true:\n"
      ":seq=2:cn=Bob:type=Operator:dbname=bob1:actions=Disable:\n"
      ":seq=3:cn=bob:type=operator:dbname=bob2:actions=Enable:\n"
      ":seq=0:cn=Zero:type=Operator:dbname=zero:actions=Enable:\n"
      ":seq=4:type=Operator:dbname=nocn:actions=Enable:\n"
      ":seq=5:cn=Per%20Cent:type=Operator:dbname=pc:actions=Enable:dbis=TRUE\n";
  spec.description = "A site for tests.";
  const std::string text = MakeMasthead(spec);

  Masthead masthead;
  masthead.Read(ViewOf(text), MastheadTypes::kAction);
  const SiteMastheadRecord& r = masthead.Record();
  EXPECT_EQ(r.formatVersion, 2);
  EXPECT_EQ(r.gatherURL.Str(), SiteURL("action"));
  EXPECT_EQ(r.siteName.Str(), "ActionSite");
  EXPECT_EQ(r.organization.Str(), "Masthead Test Org");
  EXPECT_EQ(r.from.Str(), "publisher@example.invalid");
  EXPECT_EQ(r.serialNumber, 17u);
  EXPECT_EQ(r.mastheadVersionResult, 1);
  EXPECT_EQ(r.tvfCharset.Str(), "windows-1252");
  // Of the three omit-site headers, the first two go to earlierOmitSites and the last to
  // actionLockOmitSite.
  ASSERT_EQ(r.earlierOmitSites.size(), 2u);
  EXPECT_EQ(r.earlierOmitSites[0].Str(), "a");
  EXPECT_EQ(r.earlierOmitSites[1].Str(), "b");
  EXPECT_EQ(r.actionLockOmitSite.Str(), "c");
  EXPECT_EQ(r.actionLockController.Str(), std::string(32, 'x'));  // cut at its width
  EXPECT_EQ(r.requireTls13, 1u);
  // A FIPS value that is not a number reads as 0.
  EXPECT_EQ(r.requireFips, 0u);
  EXPECT_EQ(r.relevance.Str(), "true");
  // 86400000000 = 86400 seconds times 1000000, one day in microseconds; "2 days" gives twice that.
  EXPECT_EQ(r.updateFrequency, 86400000000LL);  // absent: one day
  EXPECT_EQ(r.clientCertificateMaxValidity, 2 * 86400000000LL);
  EXPECT_EQ(r.downloadHashAlgorithms, "sha256,sha1");

  // The operator list: bad entries skipped, cn and type compared ignoring case for uniqueness.
  const auto& ops = masthead.Operators();
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[0].commonName.Str(), "Alice");
  EXPECT_TRUE(ops[0].enabled);
  EXPECT_TRUE(ops[0].databaseFlag);
  EXPECT_TRUE(ops[0].unique);
  EXPECT_FALSE(ops[1].enabled);
  EXPECT_FALSE(ops[1].unique);
  EXPECT_FALSE(ops[2].unique);
  // Without ":" after it the dbis value is empty.
  EXPECT_EQ(ops[3].commonName.Str(), "Per Cent");
  EXPECT_FALSE(ops[3].databaseFlag);
  // Lookup by database name ignores case (BOB2 finds bob2), and a miss returns an operator whose
  // sequence is 0.
  EXPECT_EQ(masthead.FindOperatorByDatabase(LiteralRange("BOB2")).sequence, 3);
  EXPECT_EQ(masthead.FindOperatorByDatabase(LiteralRange("nobody")).sequence, 0);

  // Ranges index the text; the description is cut from it.
  EXPECT_EQ(masthead.Description().Str(), "A site for tests.");
  const MastheadPartRange list = masthead.PartRanges().operatorList;
  // Part ranges are offsets into the masthead text; the signed text uses CR LF, so the list starts
  // "version=2\r".
  EXPECT_EQ(text.substr(list.start, 10), "version=2\r");
  EXPECT_EQ(text.substr(list.end - 6, 6), "TRUE\r\n");
  EXPECT_TRUE(masthead.PartRanges().icon.IsEmpty());

  // 17 from the header, bit 31 for an action-site registrar.
  EXPECT_EQ(ClassifySiteRegistrar(masthead.Signatures()), 2);
  // 0x80000000 | 17 = 2147483665: the header serial with bit 31 set because the registrar
  // classifies as an action site (2).
  EXPECT_EQ(masthead.SerialNumber(), 0x80000000u | 17u);

  // A copy keeps everything, the signatures included.
  const Masthead copy = masthead;
  EXPECT_EQ(copy.Signatures().AuthorizedChainCount(), 1u);
  EXPECT_EQ(copy.SerialNumber(), masthead.SerialNumber());
  EXPECT_EQ(copy.Operators().size(), 4u);
}

TEST_F(MastheadTest, SerialNumberFallsBackToTheSignerCertificate) {
  Masthead masthead;
  masthead.Read(ViewOf(MakeMasthead({"site-enterprise", {"registrar-enterprise"}, SiteHeaders("enterprise")})),
                MastheadTypes::kEnterprise);
  // Without a serial header, the enterprise serial comes from the signer certificate, here 0x1001.
  EXPECT_EQ(ClassifySiteRegistrar(masthead.Signatures()), 1);
  EXPECT_EQ(masthead.SerialNumber(), 0x1001u);

  MastheadSpec unique{"site-enterprise", {"registrar-enterprise"}, SiteHeaders("enterprise")};
  unique.headers.push_back("X-Tovrel-Site-Unique-Site-ID: 99");
  unique.headers.push_back("X-Tovrel-Site-Serial-Number: 17");
  // Reading again into the same object replaces the earlier values; a Unique-Site-ID of 99 wins
  // over the serial header of 17.
  masthead.Read(ViewOf(MakeMasthead(unique)), MastheadTypes::kEnterprise);
  EXPECT_EQ(masthead.SerialNumber(), 99u);
}

// Every accept and reject rule of the masthead kinds.
TEST_F(MastheadTest, SignaturePoliciesAcceptOnlyMatchingChains) {
  // The allowed mask, as the table uses it: 1 enterprise, 2 or 4 action, 8 consumer, 16
  // repository. A repository masthead also passes under 1, but only when a provider supplies its
  // root.
  enum Outcome { kAccepted, kUnacceptable, kVerifyError, kNotVerified };
  struct Case {
    const char* what;
    MastheadSpec spec;
    int allowed;
    Outcome outcome;
    const char* provider = nullptr;
  };
  // Replaces every header that starts with the given prefix, so a case changes one field and keeps
  // the rest.
  const auto with = [](std::vector<std::string> headers, const std::string& replace, const std::string& by) {
    for (std::string& h : headers) {
      if (h.rfind(replace, 0) == 0) h = by;
    }
    return headers;
  };
  const std::vector<std::string> action = SiteHeaders("action");
  const Case cases[] = {
      {"consumer, chain of 3", {"site-consumer", {"registrar-consumer"}, SiteHeaders("consumer")}, 8, kAccepted},
      {"consumer, chain of 4", {"operator-consumer", {"site-consumer", "registrar-consumer"}, SiteHeaders("consumer")}, 8,
       kAccepted},
      {"consumer, wrong site name",
       {"site-consumer", {"registrar-consumer"}, with(SiteHeaders("consumer"), "X-Tovrel-Site-Name", "X-Tovrel-Site-Name: Other")},
       8, kUnacceptable},
      {"consumer, organization differs in case",
       {"site-consumer", {"registrar-consumer"}, with(SiteHeaders("consumer"), "Organization", "Organization: masthead test org")},
       8, kUnacceptable},
      {"consumer masthead, consumer not allowed", {"site-consumer", {"registrar-consumer"}, SiteHeaders("consumer")}, 1 | 2 | 16,
       kUnacceptable},
      {"enterprise", {"site-enterprise", {"registrar-enterprise"}, SiteHeaders("enterprise")}, 1, kAccepted},
      {"enterprise, serial number 0", {"site-enterprise-serial0", {"registrar-enterprise"}, SiteHeaders("enterprise")}, 1,
       kUnacceptable},
      {"enterprise, empty organization header",
       {"site-enterprise", {"registrar-enterprise"}, with(SiteHeaders("enterprise"), "Organization", "Organization:")}, 1,
       kUnacceptable},
      {"enterprise, wrong gather URL",
       {"site-enterprise", {"registrar-enterprise"},
        with(SiteHeaders("enterprise"), "X-Tovrel-Site-Gather-URL", "X-Tovrel-Site-Gather-URL: http://other.example.invalid/")},
       1, kUnacceptable},
      {"action", {"site-action", {"registrar-action"}, action}, 2, kAccepted},
      {"action through bit 4", {"site-action", {"registrar-action"}, action}, 4, kAccepted},
      {"action, host differs in letter case only",
       {"site-action", {"registrar-action"},
        with(action, "X-Tovrel-Site-Gather-URL", "X-Tovrel-Site-Gather-URL: HTTP://user@Actions.Example.INVALID:80/x")},
       2, kAccepted},
      {"action, other host",
       {"site-action", {"registrar-action"},
        with(action, "X-Tovrel-Site-Gather-URL", "X-Tovrel-Site-Gather-URL: http://actions.example.invalid.evil.invalid/")},
       2, kUnacceptable},
      {"action, site name and organization do not matter",
       {"site-action", {"registrar-action"}, {"X-Tovrel-Site-Gather-URL: " + SiteURL("action")}}, 2, kAccepted},
      {"action, generation 384", {"site-action-384", {"registrar-action-384"}, action}, 2, kAccepted},
      {"action masthead, only enterprise allowed", {"site-action", {"registrar-action"}, action}, 1 | 8 | 16, kUnacceptable},
      {"nothing allowed", {"site-action", {"registrar-action"}, action}, 0, kUnacceptable},
      {"expired without client certificate version", {"site-action-expired", {"registrar-action"}, action}, 2, kAccepted},
      {"expired with client certificate version", {"site-action-expired-versioned", {"registrar-action"}, action}, 2,
       kVerifyError},
      {"not yet valid", {"site-action-future", {"registrar-action"}, action}, 2, kAccepted},
      {"site certificate signed with SHA-1 under a SHA-256 root", {"site-action-sha1", {"registrar-action"}, action}, 2,
       kVerifyError},
      {"SHA-1 generation anchored at the SHA-256 root", {"site-action-sha1-gen", {"registrar-sha1"}, action}, 2,
       kVerifyError},
      {"site certificate signed with MD5", {"site-action-md5", {"registrar-action"}, action}, 2, kVerifyError},
      {"outside the trusted roots", {"site-action-stranger", {"registrar-stranger"}, action}, 2, kVerifyError},
      {"registrar missing from the signature", {"site-action", {}, action}, 2, kVerifyError},
      {"repository without providers", {"site-repository", {"registrar-repository"}, SiteHeaders("repository")}, 16,
       kUnacceptable},
      {"repository with its root provided", {"site-repository", {"registrar-repository"}, SiteHeaders("repository")}, 16,
       kAccepted, "root-sha256"},
      {"repository, enterprise allowed", {"site-repository", {"registrar-repository"}, SiteHeaders("repository")}, 1,
       kAccepted, "root-sha256"},
      {"repository, another root provided", {"site-repository", {"registrar-repository"}, SiteHeaders("repository")}, 16,
       kUnacceptable, "root-sha384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The loop runs inside one test, so providers are cleared per case rather than left to
    // TearDown.
    TrustedCertificateProviders::Clear();
    if (c.provider) TrustedCertificateProviders::Add(std::make_shared<FixedProvider>(c.provider));
    const std::string text = MakeMasthead(c.spec);
    Masthead masthead;
    switch (c.outcome) {
      case kAccepted:
        EXPECT_NO_THROW(masthead.Read(ViewOf(text), c.allowed));
        break;
      case kUnacceptable:
      case kVerifyError:
      case kNotVerified:
        try {
          masthead.Read(ViewOf(text), c.allowed);
          ADD_FAILURE() << "accepted";
        } catch (const NoAuthorizedSignature& e) {
          if (c.outcome == kUnacceptable) {
            // Policy refusals are told apart by rethrowing the cause as its own type.
            EXPECT_THROW(RethrowCause(e), UnacceptableMastheadType) << e.Text().View();
          } else if (c.outcome == kVerifyError) {
            // Verification errors are not registered for capture: their type name tells them.
            EXPECT_NE(e.Text().View().find("X509Verify"), std::string_view::npos) << e.Text().View();
          }
        }
        break;
    }
  }
}

TEST_F(MastheadTest, MalformedMastheadsRaiseTheirTypedErrors) {
  const MastheadSpec good{"site-action", {"registrar-action"}, SiteHeaders("action")};
  Masthead masthead;
  // The related type is compared ignoring case.
  MastheadSpec lower = good;
  lower.extraArguments = {"--related-type", "application/x-tovrel-site-masthead"};
  // The related type is compared ignoring case.
  EXPECT_NO_THROW(masthead.Read(ViewOf(MakeMasthead(lower)), 2));
  // LF line ends on the wire verify too: the signed bytes are the CR LF form.
  MastheadSpec lf = good;
  lf.extraArguments = {"--lf"};
  EXPECT_NO_THROW(masthead.Read(ViewOf(MakeMasthead(lf)), 2));

  MastheadSpec noType = good;
  noType.extraArguments = {"--no-related-type"};
  // A missing related type or a different one means the content is not a masthead, even though the
  // signature is valid.
  EXPECT_THROW(masthead.Read(ViewOf(MakeMasthead(noType)), 2), NotAMasthead);
  MastheadSpec otherType = good;
  otherType.extraArguments = {"--related-type", "text/html"};
  EXPECT_THROW(masthead.Read(ViewOf(MakeMasthead(otherType)), 2), NotAMasthead);

  const std::string plain = "Content-Type: text/plain\r\n\r\nnot a masthead\r\n";
  WriteWholeFile(dir_ / "plain.txt", plain);
  MastheadSpec signedPlain = good;
  signedPlain.extraArguments = {"--content", dir_ / "plain.txt"};
  EXPECT_THROW(masthead.Read(ViewOf(MakeMasthead(signedPlain)), 2), NotAMasthead);
  // Unsigned text fails earlier, as not a signed message.
  EXPECT_THROW(masthead.Read(ViewOf(plain), 2), NotASignedMessage);

  // Signed content whose bytes changed after signing.
  std::string tampered = MakeMasthead(good);
  // "EvilSite!!" has the same 10 characters as "ActionSite", so the length stays the same and only
  // the signed bytes differ.
  tampered.replace(tampered.find("ActionSite\r\n"), 10, "EvilSite!!");
  EXPECT_THROW(masthead.Read(ViewOf(tampered), 2), NoAuthorizedSignature);

  // Deeply nested multipart/signed layers end with a typed error, not a stack overflow.
  std::string nested = "Content-Type: multipart/related; type=\"Application/x-Tovrel-Site-Masthead\"; boundary=\"R\"\r\n\r\n--R--\r\n";
  // Forty layers, each with its own boundary B0 to B39, wrapped around an empty masthead part.
  for (int i = 0; i < 40; ++i) {
    const std::string b = "B" + std::to_string(i);
    nested = "Content-Type: multipart/signed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + nested + "\r\n--" + b + "--\r\n";
  }
  WriteWholeFile(dir_ / "nested.txt", nested);
  MastheadSpec deep = good;
  deep.extraArguments = {"--content", dir_ / "nested.txt"};
  EXPECT_THROW(masthead.Read(ViewOf(MakeMasthead(deep)), 2), InvalidMIMEData);

  // Files: read once, capped.
  EXPECT_ANY_THROW(masthead.ReadFile(FileLocation(StringRange(dir_ / "missing.efxm")), 2));
  // One byte over kMaxMastheadFileSize is enough to be refused.
  WriteWholeFile(dir_ / "huge.efxm", std::string(kMaxMastheadFileSize + 1, 'x'));
  EXPECT_THROW(masthead.ReadFile(FileLocation(StringRange(dir_ / "huge.efxm")), 2), MastheadFileTooLarge);
}

TEST_F(MastheadTest, OperatorListNeedsTheVersionLine) {
  const struct {
    const char* text;
    bool read;
    std::size_t count;
  } cases[] = {
      {"Version=2\r\n:seq=1:cn=A:type=T:dbname=d:actions=Enable:\r\n", true, 1},
      {"version=2\n:seq=1:cn=A:type=T:dbname=d:actions=Enable:", true, 0},  // no line end after the entry
      {"version=3\n:seq=1:cn=A:type=T:dbname=d:actions=Enable:\n", false, 0},
      {"version=2 \n:seq=1:cn=A:type=T:dbname=d:actions=Enable:\n", false, 0},
      {"version=2\n", false, 0},
      {"version=2\n:seq=1:cn=A%2:type=T:dbname=d:actions=Enable:\n", true, 0},  // bad escape empties cn
      {"version=2\n:seq= 1 2:cn=A:type=T:dbname=d:actions=Enable:\n", true, 1},
      {"version=2\n:seq=99999999999:cn=A:type=T:dbname=d:actions=Enable:\n", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Masthead masthead;
    EXPECT_EQ(masthead.ReadOperatorList(CStringRange(c.text), true), c.read);
    EXPECT_EQ(masthead.Operators().size(), c.count);
  }
}

TEST_F(MastheadTest, CacheKeepsTheLastMastheadOfEveryGatherURL) {
  MastheadCache cache;
  const std::string path = dir_ / "site.efxm";
  WriteMasthead({"site-action", {"registrar-action"}, SiteHeaders("action"), {}, "first"}, path);
  Masthead out;
  cache.Get(FileLocation(StringRange(path)), 2, out);
  // The second Get of the same unchanged file adds no entry.
  cache.Get(FileLocation(StringRange(path)), 2, out);
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(out.Description().Str(), "first");

  // A replaced file is read again.
  WriteMasthead({"site-action", {"registrar-action"}, SiteHeaders("action"), {}, "second"}, path);
  // The rewritten file is read again, and its entry replaces the old one under the same key.
  cache.Get(FileLocation(StringRange(path)), 2, out);
  EXPECT_EQ(out.Description().Str(), "second");
  EXPECT_EQ(cache.Count(), 1u);

  // Gather URLs that differ in letter case only are one key.
  MastheadSpec upper{"site-action", {"registrar-action"}, {"X-Tovrel-Site-Gather-URL: HTTP://ACTIONS.example.invalid/"}};
  upper.description = "third";
  WriteMasthead(upper, dir_ / "upper.efxm");
  MastheadSpec lower = upper;
  lower.headers = {"X-Tovrel-Site-Gather-URL: http://actions.example.invalid/"};
  lower.description = "fourth";
  WriteMasthead(lower, dir_ / "lower.efxm");
  cache.Get(FileLocation(StringRange(dir_ / "upper.efxm")), 2, out);
  // Upper and lower share one key, so two files add one entry, and the later one ("fourth") is
  // what is returned.
  cache.Get(FileLocation(StringRange(dir_ / "lower.efxm")), 2, out);
  EXPECT_EQ(cache.Count(), 2u);
  EXPECT_EQ(out.Description().Str(), "fourth");

  // A masthead that fails its check changes nothing.
  Masthead untouched;
  // Mask 8 allows consumer mastheads only, so this action masthead throws; the cache count and the
  // output object are left as they were.
  EXPECT_THROW(cache.Get(FileLocation(StringRange(path)), 8, untouched), NoAuthorizedSignature);
  EXPECT_EQ(cache.Count(), 2u);
  EXPECT_TRUE(untouched.Record().gatherURL.IsEmpty());
  EXPECT_EQ(&MastheadCache::Instance(), &MastheadCache::Instance());
}

TEST_F(MastheadTest, DeploymentEncodingComesFromTheVerifiedMasthead) {
  MastheadSpec spec{"site-action", {"registrar-action"}, SiteHeaders("action")};
  spec.headers.push_back("X-QXL-Tvf-Charset: windows-1252");
  const std::string path = dir_ / "ActionSite.atvm";
  WriteMasthead(spec, path);
  const FileLocation location(StringRange(path));
  // DeploymentMastheadEncoding reads the verified masthead; ReadMastheadEncoding takes the charset
  // header without verifying.
  EXPECT_EQ(DeploymentMastheadEncoding(NullOr<FileLocation>(location)).Str(), "windows-1252");
  EXPECT_EQ(ReadMastheadEncoding(location).Str(), "windows-1252");
  // The start-up registrations installed this source for the deployment encoding.
  EXPECT_EQ(GetDeploymentEncoding(NullOr<FileLocation>(location)).Str(), "windows-1252");

  // A masthead that is not an action site's does not count once OpenSSL is up; unverified reading
  // sees its header all the same.
  MastheadSpec consumer{"site-consumer", {"registrar-consumer"}, SiteHeaders("consumer")};
  consumer.headers.push_back("X-QXL-Tvf-Charset: koi8-r");
  WriteMasthead(consumer, path);
  // The consumer masthead fails verification for the deployment encoding, but the unverified read
  // still returns its charset.
  EXPECT_THROW(DeploymentMastheadEncoding(NullOr<FileLocation>(location)), NoAuthorizedSignature);
  EXPECT_EQ(ReadMastheadEncoding(location).Str(), "koi8-r");
}

}  // namespace
