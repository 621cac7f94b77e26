/*
 * Tests GetSiteLevelRelevance, which reads the masthead of the site with a given ID and the blob
 * of its '__currentFileList' object, then returns the X-Relevant-When header of that signed list.
 * StoreSite writes the three rows the query joins, in sitenamemap, external_object_defs and
 * blobfields, under one site name. Before each test those tables are emptied, except for the row
 * of site 1. A missing site, list or header gives empty text, while a list or masthead that fails
 * its checks throws and logs one debug line.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "SiteDatabaseTest.h"
#include "Shared/Database/Interface/OdbcErrors.h"
#include "Shared/Database/Queries/SiteLevelRelevance.h"
#include "signing/Digests.h"
#include "signing/OpenSSLHandles.h"
#include "signing/OpenSSLStartup.h"
#include "signing/PKCS7Verify.h"
#include "signing/RegistrarCertificates.h"
#include "signing/SignedMessageWriter.h"
#include "signing/X509Certificates.h"
#include "support/LogCapture.h"
#include "support/MastheadTestSupport.h"

namespace {

// Lower-case hexadecimal, used with decode(..., 'hex') so that mastheads and lists of any bytes
// reach SQL without quoting.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) out += std::string{kDigits[c >> 4], kDigits[c & 15]};
  return out;
}

// A multipart file list with one FILE entry; headers go into the top-level block after Version,
// and each must end in CR LF.
std::string ListWithHeaders(const std::string& headers) {
  return "Content-Type: multipart/x-directory2; boundary=\"B\"\r\nVersion: 7\r\n" + headers +
         "\r\n--B\r\nContent-Type: text/plain\r\n\r\nURL: http://h/f\r\nName: f\r\nType: FILE\r\n"
         "Modified: 5 Mar 2024 14:03:22 GMT\r\n\r\n--B--\r\n";
}

class SiteLevelRelevanceTest : public SiteDatabaseTest {
 protected:
  // Keeps site 1 in sitenamemap and empties the tables that StoreSite fills.
  SiteLevelRelevanceTest()
      : SiteDatabaseTest("DELETE FROM sitenamemap WHERE siteid <> 1; DELETE FROM blobfields; "
                         "DELETE FROM external_object_defs;") {}

  // Signs the list as text with SHA-256, carrying the signer's certificate in the message.
  static std::string SignedBy(const std::string& signer, const std::string& list) {
    const MastheadPKI& pki = MastheadPKI::Instance();
    const X509Ptr certificate = pki.Certificate(signer);
    const PrivateKeyPtr key = pki.Key(signer);
    return MakeSignedMessageBy(ViewOf(list), certificate.get(), key.get(), nullptr, TextRange(), false,
                               DigestNidSet(kNidSHA256), nullptr)
        .Str();
  }

  // Site `id` named `name` whose current file list holds the bytes; objectName other than
  // "__currentFileList" stores some other object.
  void StoreSite(int id, const std::string& name, const std::string& masthead, const std::string& list,
                 const std::string& objectName = "__currentFileList") {
    // The object and its blob share sitename, id 5 and istovrel 0, and content type 2 is the one
    // the query selects; the masthead goes in as hex and is converted to text.
    server_.Execute("INSERT INTO sitenamemap (siteurl, sitename, undecoratedsitename, siteid, masthead) VALUES "
                    "('http://x.invalid/" + name + "', '" + name + "', '" + name + "', " + std::to_string(id) +
                    ", convert_from(decode('" + Hex(masthead) + "', 'hex'), 'UTF8'));"
                    "INSERT INTO external_object_defs (sitename, id, istovrel, contenttype, name) VALUES ('" + name +
                    "', 5, 0, 2, '" + objectName + "');"
                    "INSERT INTO blobfields (sitename, id, istovrel, fieldcontents) VALUES ('" + name + "', 5, 0, "
                    "decode('" + Hex(list) + "', 'hex'))");
  }
};

TEST_F(SiteLevelRelevanceTest, HeaderOfTheSignedCurrentFileList) {
  StoreSite(30, "Enterprise", SiteMasthead(),
            SignedBy("site-enterprise", ListWithHeaders("X-Relevant-When: exists file \"/etc/os-release\"\r\n")));
  StoreSite(31, "NoHeader", SiteMasthead(), SignedBy("site-enterprise", ListWithHeaders("")));
  // The list is stored under another object name, so the query finds no row.
  StoreSite(32, "NoList", SiteMasthead(), SignedBy("site-enterprise", ListWithHeaders("X-Relevant-When: x\r\n")),
            "__otherObject");
  LogCapture log({"debug", "database"});
  EXPECT_EQ(GetSiteLevelRelevance(*connection_, 30).Str(), "exists file \"/etc/os-release\"");
  EXPECT_EQ(GetSiteLevelRelevance(*connection_, 31).Str(), "");
  EXPECT_EQ(GetSiteLevelRelevance(*connection_, 32).Str(), "");
  // No site 99 exists; finding no row gives empty text and no error.
  EXPECT_EQ(GetSiteLevelRelevance(*connection_, 99).Str(), "");
  // None of the four reads counts as a failure.
  EXPECT_FALSE(log.Contains("debug:Unable to get display site level relevance"));
  // The logged statement shows the join: the blob is found through a type-2 object named
  // '__currentFileList' belonging to the site with the given ID.
  EXPECT_TRUE(log.Contains("database:select S.Masthead, B.FieldContents \nfrom BLOBFIELDS B, EXTERNAL_OBJECT_DEFS O, "
                           "SITENAMEMAP S \nwhere O.Sitename = B.Sitename \nand O.Sitename = S.Sitename \nand O.ID = "
                           "B.ID \nand O.IsTovrel = B.IsTovrel \nand O.ContentType = 2 \nand O.Name = "
                           "'__currentFileList' \nand S.SiteID = ?"));
}

// Each case pairs a list with a masthead that must not accept it: another site's signature, no
// signature, text that is no file list, a masthead that is not one, and an action-site masthead
// even with its own signer's list.
TEST_F(SiteLevelRelevanceTest, BrokenListsAreRefusedNotWidened) {
  const std::string list = ListWithHeaders("X-Relevant-When: false\r\n");
  const struct {
    const char* what;
    std::string masthead;
    std::string list;
  } kCases[] = {
      {"signed by another site", SiteMasthead(), SignedBy("site-consumer", list)},
      {"not signed", SiteMasthead(), list},
      {"not a file list", SiteMasthead(), "garbage"},
      {"not a masthead", "Content-Type: text/plain\r\n\r\nno\r\n", SignedBy("site-enterprise", list)},
      {"masthead of a type not asked for",
       MakeMasthead({"site-action", {"registrar-action"}, SiteHeaders("action")}), SignedBy("site-action", list)},
  };
  // IDs run from 41 to 45, one site per case, since ++id comes before use.
  int id = 40;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ++id;
    StoreSite(id, "Site" + std::to_string(id), c.masthead, c.list);
    // A fresh capture for each case, so exactly one failure line must carry this case's site ID.
    LogCapture log({"debug"});
    EXPECT_ANY_THROW(GetSiteLevelRelevance(*connection_, static_cast<std::uint32_t>(id)));
    const std::string prefix = "debug:Unable to get display site level relevance for site " + std::to_string(id) + ": ";
    int found = 0;
    for (const std::string& line : log.Lines()) found += line.rfind(prefix, 0) == 0 ? 1 : 0;
    EXPECT_EQ(found, 1);
  }
}

}  // namespace
