/*
 * Tests building the signed subscribe and unsubscribe actions for a site and the relevance that
 * targets them, against a site database reset for each test. SetUp reads the action-site and
 * enterprise mastheads, loads an operator signing certificate and key, and builds a
 * PropagationContext over the connection. Tests that need the server's action-site objects open a
 * DB2 connection and a context over it. Signed messages are written to a temp file and checked
 * with the openssl command line, and a captured database log shows which queries a pass ran.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Interface/OdbcStatement.h"
#include "Shared/Database/Propagation/SiteSubscriptionActions.h"
#include "Shared/Database/Queries/AdminFields.h"
#include "Shared/Database/Queries/DatabaseContentImportDataProvider.h"
#include "Shared/Database/Queries/SigningCredentials.h"
#include "Shared/Database/Queries/SiteDatabaseTest.h"
#include "Shared/Database/Queries/SiteTableWriters.h"
#include "Shared/Search/GenerateSearchRelevance.h"
#include "Shared/Sites/PropagationContext.h"
#include "Shared/Store/PropagationSite.h"
#include "signing/Digests.h"
#include "signing/Masthead.h"
#include "signing/MastheadPolicies.h"
#include "signing/X509Certificates.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"
#include "support/TestPKI.h"
#include "text/CharacterSets.h"
#include "text/XercesReader.h"

namespace {

// Expected inside the subscribe action's digest check, which names a file on the action site.
const std::string kActionUrl = "http://actions.example.invalid:52311/cgi-bin/gather.exe?site=ActionSite";
// The enterprise site's address as it appears in the titles of both actions.
const std::string kEnterpriseUrl = "http://enterprise.example.invalid/cgi-bin/gather.exe?site=Enterprise";

// The action site's property "Disk Space" (object 40) and its manual computer group "Servers"
// (object 60), as the server stores them.
const std::string kActionSiteObjects =
    ActionSiteObject(40, 5, "Disk Space", FieldsBytes({{"Question", "free space"}})) +
    ActionSiteObject(60, 0, "Servers", FieldsBytes({{"Tovrel Type", "ComputerGroup"}, {"Relevance", "true"}}));

// Components of a subscription group in their stored form.
const std::string kServersMember =
    "<SearchComponent ComparisonID=\"6\" CapabilityID=\"4294967291\"><SearchText>servers</SearchText>"
    "</SearchComponent>";
// Names a group that no stored object has.
const std::string kNobodyMember =
    "<SearchComponent ComparisonID=\"6\" CapabilityID=\"4294967291\"><SearchText>Nobody</SearchText>"
    "</SearchComponent>";
// Compares property 1 of object 40, the "Disk Space" property on site 1, against "C:".
const std::string kDiskOnC =
    "<SearchComponent ComparisonID=\"0\"><Capability IntegerID=\"4294967286\" SiteID=\"1\" AnalysisID=\"40\" "
    "PropertyID=\"1\"/><SearchText>C:</SearchText></SearchComponent>";

// Builds a subscription-group target: the components go inside a computer SearchFilter whose
// JoinByIntersection follows the flag, and the result is read with ReadSearchDefinition.
SubscriptionTarget GroupTarget(bool intersection, const std::string& components) {
  SubscriptionTarget target;
  target.SubscriptionMode = SubscriptionTarget::kSubscriptionGroup;
  const std::string xml = std::string("<SearchFilter SearchType=\"Computer\" JoinByIntersection=\"") +
                          (intersection ? "true" : "false") + "\">" + components + "</SearchFilter>";
  target.SubscriptionGroup = ReadSearchDefinition(ViewOf(xml));
  return target;
}

class SiteSubscriptionActionsTest : public SiteDatabaseTest {
 protected:
  // Clears the tables the tests fill, keeping the sitenamemap row for site 1, and sets the test
  // sequence to 10. The last test shows that a sequence of 0 makes the server's object read return
  // nothing.
  SiteSubscriptionActionsTest()
      : SiteDatabaseTest("DELETE FROM sitenamemap WHERE siteid <> 1; DELETE FROM sites; "
                         "DELETE FROM pending_propagations; DELETE FROM adminfields; DELETE FROM versions; "
                         "DELETE FROM local_object_defs; UPDATE test_last_used_sequence SET sequence = 10") {}

  void SetUp() override {
    // Base setup runs first so connection_ exists before ContextOver uses it.
    SiteDatabaseTest::SetUp();
    actionSite_.Read(ViewOf(kActionMasthead), MastheadTypes::kAction);
    site_.Read(ViewOf(SiteMasthead()), MastheadTypes::kEnterprise);
    sites_.Add(PropagationSite());
    // Certificate, key and the empty chain are set before context_ is built, because the context
    // is handed their raw pointers.
    const MastheadPKI& pki = MastheadPKI::Instance();
    certificate_ = pki.Certificate("operator-admin");
    key_ = pki.Key("operator-admin");
    chain_ = NewX509Stack();
    context_ = ContextOver(*connection_);
  }

  // The context borrows the key, certificate and chain owned by the fixture, so it must not
  // outlive the fixture.
  std::unique_ptr<PropagationContext> ContextOver(DatabaseConnection& connection) {
    return std::make_unique<PropagationContext>(connection, sites_, actionSite_, key_.get(), certificate_.get(),
                                                chain_.get());
  }

  // What openssl reads of the signed message: its content after checking the signature (the chain
  // is not checked: the server's certificate stands for itself), and the signer infos.
  std::string Verified(const std::string& message) {
    // Both helpers write to the same file, so each call overwrites the previous message; stderr is
    // dropped so only the verified content is returned.
    const std::string path = dir_ / "message.eml";
    WriteWholeFile(path, message);
    return RunCommandOutput("openssl cms -verify -noverify -inform SMIME -in " + ShellQuoted(path) + " 2>/dev/null");
  }
  std::string Printed(const std::string& message) {
    const std::string path = dir_ / "message.eml";
    WriteWholeFile(path, message);
    // Prints the CMS structure without verifying, so signer details can be searched.
    return RunCommandOutput("openssl cms -cmsout -print -inform SMIME -in " + ShellQuoted(path));
  }

  // Built at construction, before SetUp reads it as the action masthead; two tests also store it
  // as admin field 0.
  const std::string kActionMasthead = MakeMasthead({"site-action", {"registrar-action"}, SiteHeaders("action")});
  XercesToken xerces_ = InitializeXerces();
  Masthead actionSite_;
  Masthead site_;
  PropagationSiteSet sites_;
  X509Ptr certificate_;
  PrivateKeyPtr key_;
  X509StackPtr chain_;
  std::unique_ptr<PropagationContext> context_;
  TempDir dir_;
};

TEST_F(SiteSubscriptionActionsTest, SignedActionsForTheActionSite) {
  // SHA-1 of the site masthead, whose hex form the subscribe action checks the downloaded file
  // against.
  const OpenSSLHashValue digest = HashBytes(ViewOf(SiteMasthead()), EVP_sha1());
  // A default-constructed target, used for both actions.
  const SubscriptionTarget all;
  const std::string subscribe = MakeSubscribeAction(*context_, site_, digest, all, TextRange()).Str();
  const std::string content = Verified(subscribe);
  EXPECT_NE(content.find("Subscribe to Site " + kEnterpriseUrl), std::string::npos) << content;
  EXPECT_NE(content.find("subscribe \"Enterprise.etvm\""), std::string::npos) << content;
  // The subscribe script continues only if the SHA-1 of the site file on the action site equals
  // this digest.
  EXPECT_NE(content.find("continue if {sha1 of file \"Enterprise.etvm\" of client folder of site \"" + kActionUrl +
                         "\" = \"" + digest.ToHex() + "\"}"),
            std::string::npos)
      << content;
  const std::string printed = Printed(subscribe);
  // The printed structure must contain this object identifier and the actionsite text.
  EXPECT_NE(printed.find("1.3.6.1.4.1.47815.9"), std::string::npos) << printed;
  EXPECT_NE(printed.find("actionsite"), std::string::npos);
  EXPECT_NE(printed.find("Action Administrator"), std::string::npos);  // the signer certificate travels along

  // The unsubscribe action is built without a digest.
  const std::string unsubscribe = MakeUnsubscribeAction(*context_, site_, all, TextRange()).Str();
  const std::string gone = Verified(unsubscribe);
  EXPECT_NE(gone.find("Unsubscribe from Site " + kEnterpriseUrl), std::string::npos) << gone;
  EXPECT_NE(gone.find("unsubscribe"), std::string::npos);
}

// Mode 0 gives true, and modes 1, 2 and 7 give false. Extra relevance replaces a bare true;
// otherwise it is joined as (base) AND (extra).
TEST_F(SiteSubscriptionActionsTest, TargetRelevanceByMode) {
  const struct {
    std::int32_t mode;
    const char* extra;
    const char* relevance;
  } kCases[] = {
      {0, "", "true"},
      {1, "", "false"},
      {2, "", "false"},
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
}

TEST_F(SiteSubscriptionActionsTest, OnePassStoresBothActionsAndQueuesTheActionSite) {
  const SubscriptionTarget all;
  const OpenSSLHashValue digest = HashBytes(ViewOf(SiteMasthead()), EVP_sha1());
  const AutoUString<IANANamedTextEncoding> subscribe = MakeSubscribeAction(*context_, site_, digest, all, TextRange());
  const AutoUString<IANANamedTextEncoding> unsubscribe = MakeUnsubscribeAction(*context_, site_, all, TextRange());
  // Stores both signed actions for site 21; the select below must return them unchanged.
  SubscribeSite(*connection_, 21, LiteralRange("Enterprise"), ViewOf(kEnterpriseUrl), ViewOf(SiteMasthead()), 0,
                subscribe, unsubscribe, TextRange(), 0);
  AddPendingPropagation(*context_);
  OdbcStatement statement(*connection_);
  statement.ExecDirect(LiteralRange("select subscribesmime, unsubscribesmime from sitenamemap where siteid = 21"));
  ASSERT_TRUE(statement.Fetch());
  EXPECT_EQ(statement.GetText(1).Str(), subscribe.Str());
  EXPECT_EQ(statement.GetText(2).Str(), unsubscribe.Str());
}

// The server's action-site objects are read in the DB2 form of the query, which the stand-in server
// understands; the rest of a pass is the same on both dialects.
TEST_F(SiteSubscriptionActionsTest, SubscriptionGroupTargetsTheComputersItSelects) {
  // The action masthead is stored as admin field 0, which GetMastheadAdminField reads back below.
  WriteAdminFieldByNumber(*connection_, 0, ViewOf(kActionMasthead), false);
  // Puts the Disk Space property and the Servers group among the server's action-site objects.
  server_.Execute(kActionSiteObjects);
  const std::unique_ptr<DatabaseConnection> db2 = ConnectAsDb2();
  const std::unique_ptr<PropagationContext> context = ContextOver(*db2);
  // A union of two clauses: membership of Servers, and Disk Space containing "C:".
  const SubscriptionTarget target = GroupTarget(false, kServersMember + kDiskOnC);

  // What the search relevance of the group is over the server's own answers.
  const std::unique_ptr<Masthead> deployment = GetMastheadAdminField(*db2);
  // The same inputs given straight to GenerateSearchRelevance give the expected relevance, so the
  // subscription path must add nothing of its own.
  const SigningCredentials credentials(chain_.get(), certificate_.get(), key_.get(), *deployment);
  DatabaseContentImportDataProvider provider(credentials, *db2, *deployment);
  const RetrievedPropertyMap& properties = provider.GetActionSiteProperties(ObjectNameSet());
  const SearchRelevance expected =
      GenerateSearchRelevance(provider.GetComputerGroups(), properties, *deployment, PropagationSite(),
                              target.SubscriptionGroup, true, DeploymentTextEncoding(), false);

  // Captures database log lines from here on, so the queries of the first relevance call are
  // recorded.
  LogCapture log({"database"});
  const std::string relevance = MakeSubscriptionTargetRelevance(*context, site_, target, TextRange()).Str();
  EXPECT_EQ(relevance, expected.relevance.Str());
  // The group clause tests a client setting named from the group's index and name, and the
  // property clause a lowercase contains. Both are ORed under a client version gate.
  EXPECT_EQ(relevance,
            "(version of client >= \"6.0.0.0\") AND ((exists true whose (if true then (exists setting "
            "\"__Group_0_Servers\" whose (value of it is \"True\") of client) else false)) OR (exists true whose "
            "(if true then (exists (free space) whose (it as string as lowercase contains \"C:\" as lowercase)) "
            "else false)))");

  // The later actions of the pass are answered from the first read.
  const std::size_t readsBefore = log.Lines().size();
  const OpenSSLHashValue digest = HashBytes(ViewOf(SiteMasthead()), EVP_sha1());
  // Subscribe is gated on the same relevance, and unsubscribe on its negation.
  const std::string subscribe = Verified(MakeSubscribeAction(*context, site_, digest, target, TextRange()).Str());
  const std::string unsubscribe = Verified(MakeUnsubscribeAction(*context, site_, target, TextRange()).Str());
  EXPECT_NE(subscribe.find("__Group_0_Servers"), std::string::npos) << subscribe;
  EXPECT_NE(unsubscribe.find("not ((version of client >= \"6.0.0.0\") AND ("), std::string::npos) << unsubscribe;
  const std::vector<std::string> lines = log.Lines();
  std::size_t objectReads = 0;
  // Every read of the object table must come before readsBefore, that is, during the first
  // relevance call of the pass.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("LOCAL_OBJECT_DEFS D") == std::string::npos) continue;
    ++objectReads;
    EXPECT_LT(i, readsBefore) << "read again by a later action of the pass";
  }
  EXPECT_EQ(objectReads, 2u);  // the properties and the computer groups
}

TEST_F(SiteSubscriptionActionsTest, ASubscriptionGroupThatCannotBeResolvedIsRefused) {
  WriteAdminFieldByNumber(*connection_, 0, ViewOf(kActionMasthead), false);
  // Object 61's fields value is cut short, so it cannot be decoded.
  server_.Execute(kActionSiteObjects +
                  ActionSiteObject(61, 0, "Broken", "convert_to('<Object><Fields>', 'UTF8')"));
  const std::unique_ptr<DatabaseConnection> db2 = ConnectAsDb2();
  const OpenSSLHashValue digest = HashBytes(ViewOf(SiteMasthead()), EVP_sha1());

  // Without intersection a clause that cannot be made is left out: a group of nothing but unknown
  // groups selects no computer.
  EXPECT_EQ(MakeSubscriptionTargetRelevance(*ContextOver(*db2), site_, GroupTarget(false, kNobodyMember),
                                            TextRange())
                .Str(),
            "false");

  // The message expected when a search joined by intersection names something that cannot be
  // found.
  const char* const kUnresolved =
      "Cannot generate the relevance of a search that must match every component: a group or property it names "
      "cannot be found.";
  const struct {
    const char* name;
    SubscriptionTarget target;
    const char* message;
  } kCases[] = {
      {"unknown group under intersection", GroupTarget(true, kServersMember + kNobodyMember), kUnresolved},
      {"undecodable group under intersection",
       GroupTarget(true, kServersMember +
                             "<SearchComponent ComparisonID=\"6\" CapabilityID=\"4294967291\">"
                             "<SearchText>Broken</SearchText></SearchComponent>"),
       kUnresolved},
      {"blank relevance test",
       GroupTarget(false, kServersMember +
                              "<SearchComponentRelevance Comparison=\"IsTrue\"><Relevance> </Relevance>"
                              "</SearchComponentRelevance>"),
       "Cannot add blank relevance clause."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new context for each case, so nothing read for one case is reused by another.
    const std::unique_ptr<PropagationContext> context = ContextOver(*db2);
    // The relevance call, subscribe and unsubscribe must all throw UnableToGenerateRelevance.
    EXPECT_EQ(MessageOf<UnableToGenerateRelevance>(
                  [&] { MakeSubscriptionTargetRelevance(*context, site_, c.target, TextRange()); }),
              c.message);
    EXPECT_THROW(MakeSubscribeAction(*context, site_, digest, c.target, TextRange()), UnableToGenerateRelevance);
    EXPECT_THROW(MakeUnsubscribeAction(*context, site_, c.target, TextRange()), UnableToGenerateRelevance);
  }

  // The server's data cannot be read: its failure reaches the caller.
  const SubscriptionTarget servers = GroupTarget(false, kServersMember);
  // Sequence 0 makes the object read return nothing, and NothingReturnedFromQuery reaches the
  // caller.
  server_.Execute("UPDATE test_last_used_sequence SET sequence = 0");
  EXPECT_THROW(MakeSubscribeAction(*ContextOver(*db2), site_, digest, servers, TextRange()), NothingReturnedFromQuery);
  // The sequence is still 0 here, yet once the Masthead admin field is deleted
  // NoSuchAdminFieldException is the error that surfaces.
  server_.Execute("UPDATE adminfields SET isdeleted = 1 WHERE fieldname = 'Masthead'");
  EXPECT_THROW(MakeSubscribeAction(*ContextOver(*db2), site_, digest, servers, TextRange()),
               NoSuchAdminFieldException);
}

}  // namespace
