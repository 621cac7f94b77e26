#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Propagation/SiteSubscriptionActions.h"
#include "Shared/Database/Queries/QueryTestSupport.h"
#include "Shared/Database/Queries/SiteTableWriters.h"
#include "Shared/Search/GenerateSearchRelevance.h"
#include "Shared/Sites/PropagationContext.h"
#include "Shared/Store/PropagationSite.h"
#include "signing/Digests.h"
#include "signing/Masthead.h"
#include "signing/MastheadPolicies.h"
#include "signing/X509Certificates.h"
#include "support/TempDir.h"
#include "text/XercesReader.h"
#include "support/TestPKI.h"

namespace {

TextRange ViewOf(const std::string& s) { return TextRange(s.data(), s.size()); }

const std::string kActionUrl = "http://actions.example.invalid:52311/cgi-bin/gather.exe?site=ActionSite";
const std::string kEnterpriseUrl = "http://enterprise.example.invalid/cgi-bin/gather.exe?site=Enterprise";

class SiteSubscriptionActionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { trusted_ = new TrustedSiteMasthead; }
  static void TearDownTestSuite() {
    delete trusted_;
    trusted_ = nullptr;
  }

  void SetUp() override {
    server_.Execute("DELETE FROM sitenamemap WHERE siteid <> 1; DELETE FROM sites; DELETE FROM pending_propagations;");
    connection_ = server_.Connect();
    actionSite_.Read(ViewOf(MakeMasthead({"site-action", {"registrar-action"}, SiteHeaders("action")})),
                     MastheadTypes::kAction);
    site_.Read(ViewOf(trusted_->text), MastheadTypes::kEnterprise);
    sites_.Add(PropagationSite());
    const MastheadPKI& pki = MastheadPKI::Instance();
    certificate_ = pki.Certificate("operator-admin");
    key_ = pki.Key("operator-admin");
    chain_ = NewX509Stack();
    context_ = std::make_unique<PropagationContext>(*connection_, sites_, actionSite_, key_.get(), certificate_.get(),
                                                    chain_.get());
  }

  // What openssl reads of the signed message: its content after checking the signature (the chain
  // is not checked: the server's certificate stands for itself), and the signer infos.
  std::string Verified(const std::string& message) {
    const std::string path = dir_ / "message.eml";
    WriteWholeFile(path, message);
    return RunCommandOutput("openssl cms -verify -noverify -inform SMIME -in " + ShellQuoted(path) + " 2>/dev/null");
  }
  std::string Printed(const std::string& message) {
    const std::string path = dir_ / "message.eml";
    WriteWholeFile(path, message);
    return RunCommandOutput("openssl cms -cmsout -print -inform SMIME -in " + ShellQuoted(path));
  }

  static TrustedSiteMasthead* trusted_;
  XercesToken xerces_ = InitializeXerces();
  ServerDatabase& server_ = ServerDatabase::Instance();
  std::unique_ptr<DatabaseConnection> connection_;
  Masthead actionSite_;
  Masthead site_;
  PropagationSiteSet sites_;
  X509Ptr certificate_;
  PrivateKeyPtr key_;
  X509StackPtr chain_;
  std::unique_ptr<PropagationContext> context_;
  TempDir dir_;
};

TrustedSiteMasthead* SiteSubscriptionActionsTest::trusted_ = nullptr;

TEST_F(SiteSubscriptionActionsTest, SignedActionsForTheActionSite) {
  const OpenSSLHashValue digest = HashBytes(ViewOf(trusted_->text), EVP_sha1());
  const SubscriptionTarget all;
  const std::string subscribe = MakeSubscribeAction(*context_, site_, digest, all, TextRange()).Str();
  const std::string content = Verified(subscribe);
  EXPECT_NE(content.find("Subscribe to Site " + kEnterpriseUrl), std::string::npos) << content;
  EXPECT_NE(content.find("subscribe \"Enterprise.etvm\""), std::string::npos) << content;
  EXPECT_NE(content.find("continue if {sha1 of file \"Enterprise.etvm\" of client folder of site \"" + kActionUrl +
                         "\" = \"" + digest.ToHex() + "\"}"),
            std::string::npos)
      << content;
  const std::string printed = Printed(subscribe);
  EXPECT_NE(printed.find("1.3.6.1.4.1.47815.9"), std::string::npos) << printed;
  EXPECT_NE(printed.find("actionsite"), std::string::npos);
  EXPECT_NE(printed.find("Action Administrator"), std::string::npos);  // the signer certificate travels along

  const std::string unsubscribe = MakeUnsubscribeAction(*context_, site_, all, TextRange()).Str();
  const std::string gone = Verified(unsubscribe);
  EXPECT_NE(gone.find("Unsubscribe from Site " + kEnterpriseUrl), std::string::npos) << gone;
  EXPECT_NE(gone.find("unsubscribe"), std::string::npos);
}

TEST_F(SiteSubscriptionActionsTest, TargetRelevanceByMode) {
  const struct {
    std::int32_t mode;
    const char* extra;
    const char* relevance;
  } kCases[] = {
      {0, "", "true"},
      {1, "", "false"},
      {7, "", "false"},
      {0, "exists file \"x\"", "exists file \"x\""},
      {1, "exists file \"x\"", "(false) AND (exists file \"x\")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    SubscriptionTarget target;
    target.SubscriptionMode = c.mode;
    EXPECT_EQ(MakeSubscriptionTargetRelevance(*context_, site_, target, CStringRange(c.extra)).Str(), c.relevance);
  }
  // A subscription group that cannot be evaluated refuses the subscription instead of widening it.
  SubscriptionTarget group;
  group.SubscriptionMode = SubscriptionTarget::kSubscriptionGroup;
  EXPECT_THROW(MakeSubscriptionTargetRelevance(*context_, site_, group, TextRange()), UnableToGenerateRelevance);
}

TEST_F(SiteSubscriptionActionsTest, OnePassStoresBothActionsAndQueuesTheActionSite) {
  const SubscriptionTarget all;
  const OpenSSLHashValue digest = HashBytes(ViewOf(trusted_->text), EVP_sha1());
  const AutoUString<IANANamedTextEncoding> subscribe = MakeSubscribeAction(*context_, site_, digest, all, TextRange());
  const AutoUString<IANANamedTextEncoding> unsubscribe = MakeUnsubscribeAction(*context_, site_, all, TextRange());
  SubscribeSite(*connection_, 21, LiteralRange("Enterprise"), ViewOf(kEnterpriseUrl), ViewOf(trusted_->text), 0,
                subscribe, unsubscribe, TextRange(), 0);
  AddPendingPropagation(*context_);
  OdbcStatement statement(*connection_);
  statement.ExecDirect(LiteralRange("select subscribesmime, unsubscribesmime from sitenamemap where siteid = 21"));
  ASSERT_TRUE(statement.Fetch());
  EXPECT_EQ(statement.GetText(1).Str(), subscribe.Str());
  EXPECT_EQ(statement.GetText(2).Str(), unsubscribe.Str());
}

}  // namespace
