/*
 * Tests ParseTovrelDigest, which reads each .tvf file in a site folder as MIME, unwrapping nested
 * multipart/digest wrappers, into a ContentObject keyed by site ID and Tovrel ID. Relevance
 * clauses and child evaluation periods flow from wrappers down to their messages.
 * multipart/related messages yield message text and actions from their HTML links. Unreadable
 * messages and files are logged and, when asked, listed as UnreadContent. Further tests cover
 * cancellation, encodings, includes from the site folder, and S/MIME signature verdicts with and
 * without the site masthead. DigestReaderTest writes into a fresh temporary folder per test.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Shared/Store/TovrelDigestReader.h"
#include "foundation/Cancellation.h"
#include "signing/RegistrarCertificates.h"
#include "signing/Masthead.h"
#include "signing/MastheadPolicies.h"
#include "signing/OpenSSLStartup.h"
#include "support/LogCapture.h"
#include "support/MastheadTestSupport.h"
#include "support/TempDir.h"
#include "support/TestPKI.h"
#include "text/XercesReader.h"

namespace {

// The UTF-8 locale that content servers' single-byte text is read against.
class ScopedUtf8Locale {
 public:
  // Switches the whole process to C.UTF-8 and records whether that locale exists so the test can
  // skip. The destructor sets the environment's default locale, not whatever locale was active
  // before.
  ScopedUtf8Locale() { ok_ = std::setlocale(LC_ALL, "C.UTF-8") != nullptr; }
  ~ScopedUtf8Locale() { std::setlocale(LC_ALL, ""); }
  bool Ok() const { return ok_; }

 private:
  bool ok_;
};

// A null begin pointer means the header is absent and shows as "<null>", so a missing header
// differs from an empty one.
std::string Field(const ContentObject& object, const char* header) {
  const TextRange value = object.HeaderValue(CStringRange(header));
  return value.begin() ? value.Str() : std::string("<null>");
}

// Looks up by site ID and Tovrel ID together; nullptr when absent.
const ContentObject* Find(const ContentObjectMap& map, std::int32_t siteID, std::int32_t id) {
  const auto it = map.find(ContentObjectKey{siteID, id});
  return it == map.end() ? nullptr : &it->second;
}

// A wrapper with two relevance clauses and a child delay around five messages: one good, one with a
// bad ID, one without an ID, one of an unknown type and a multipart/related one with links.
const std::string kDigest =
    "MIME-Version: 1.0\n"
    "Subject: wrapper\n"
    "X-Relevant-When: outer one\n"
    "X-Relevant-When: outer two\n"
    "X-Relevance-Child-Evaluation-Period: 1 day\n"
    "Content-Type: multipart/digest; boundary=\"XX\"\n"
    "\n"
    "preamble\n"
    "--XX\n"
    "\n"
    "Subject: First fix\n"
    "X-Tovrel-ID:  12 \n"
    "X-Tovrel-Type: tovrel\n"
    "X-Relevant-When: inner\n"
    "X-Tovrel-Field: a=1\n"
    "X-Tovrel-Field: a=x\n"
    "X-Tovrel-Field: b=\n"
    "X-Tovrel-CVE: CVE-2021-0001\n"
    "X-Tovrel-Product: Office\n"
    "X-Tovrel-Source-Release-Date: 05 Mar 2021\n"
    "X-Tovrel-Download-Size: 12 MB\n"
    "X-Tovrel-Category: Security\n"
    "Content-Type: text/plain; charset=us-ascii\n"
    "\n"
    "line a\r\n"
    "line b\n"
    "--XX\n"
    "\n"
    "Subject: Bad id\n"
    "X-Tovrel-ID: 12a\n"
    "\n"
    "body\n"
    "--XX\n"
    "\n"
    "Subject: No id\n"
    "\n"
    "body\n"
    "--XX\n"
    "\n"
    "Subject: Widget\n"
    "X-Tovrel-ID: 13\nX-Relevant-When: true\n"
    "X-Tovrel-Type: Widget\n"
    "\n"
    "body\n"
    "--XX\n"
    "\n"
    "X-Tovrel-ID: 20\nX-Relevant-When: true\n"
    "X-Relevance-Evaluation-Period: 2 days\n"
    "Content-Type: multipart/related; boundary=\"RR\"\n"
    "\n"
    "--RR\n"
    "Content-Type: text/html; charset=utf-8\n"
    "\n"
    "<!-- StartQXLTovrelMessage -->Fix it<!-- EndQXLTovrelMessage -->\n"
    "<!-- StartQXLTovrelPrelink -->Click <!-- EndQXLTovrelPrelink --><A href=\"cid:act%201\">"
    "<!-- StartQXLTovrelLink -->here<!-- EndQXLTovrelLink --></A>"
    "<!-- StartQXLTovrelPostlink --> to fix.<!-- EndQXLTovrelPostlink -->\n"
    "<!-- StartQXLTovrelPrelink -->See <!-- EndQXLTovrelPrelink --><A href=\"http://example.invalid/kb\">"
    "<!-- StartQXLTovrelLink -->KB<!-- EndQXLTovrelLink --></A>"
    "<!-- StartQXLTovrelPostlink -->.<!-- EndQXLTovrelPostlink -->\n"
    "--RR\n"
    "Content-Type: application/x-Tovrel-Windows-Shell; charset=us-ascii\n"
    "Content-ID: act 1\n"
    "\n"
    "run one\r\n"
    "run two\n"
    "--RR--\n"
    "--XX--\n";

class DigestReaderTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& bytes) { WriteWholeFile(dir_ / name, bytes); }
  // Reads the whole temporary folder as "Site A". The parameter that receives the masthead in
  // ReadWith is null here, so signed files can only come out unverified.
  ContentObjectMap Read(std::int32_t siteID = 0, const bool* cancel = nullptr,
                        std::vector<UnreadContent>* unread = nullptr) {
    ContentObjectMap map;
    ParseTovrelDigest(FileLocation(dir_.Path().string()), LiteralRange("Site A"), siteID, cancel, nullptr, map,
                      nullptr, unread);
    return map;
  }

  XercesToken xerces_ = InitializeXerces();
  TempDir dir_;
};

TEST_F(DigestReaderTest, DigestMessagesBecomeContentObjects) {
  Write("a.TVF", kDigest);
  LogCapture log({"critical", "debug"});
  // Of the five messages only IDs 12 and 20 are kept: "12a" and a missing ID are skipped as
  // invalid, and type Widget as unknown.
  const ContentObjectMap map = Read(7);
  ASSERT_EQ(map.size(), 2u);

  const ContentObject* first = Find(map, 7, 12);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->name.Str(), "First fix");
  EXPECT_EQ(first->tovrelType, TovrelTypes::kTovrel);
  // Body CRLF becomes LF, and the newline before the boundary is not part of the body.
  EXPECT_EQ(first->body.Str(), "line a\nline b");
  // Header lookup ignores case; headers the message lacks, CorruptID included, read as null.
  EXPECT_EQ(Field(*first, "X-Tovrel-product"), "Office");
  EXPECT_EQ(Field(*first, "x-tovrel-PRODUCT"), "Office");
  EXPECT_EQ(Field(*first, "x-tovrel-cve"), "CVE-2021-0001");
  EXPECT_EQ(Field(*first, "x-tovrel-sans"), "<null>");
  EXPECT_EQ(Field(*first, "X-Tovrel-CorruptID"), "<null>");
  EXPECT_EQ(first->category.Range().Str(), "Security");
  ASSERT_TRUE(first->downloadSize);
  // "12 MB" parses as 12 * 1024 * 1024 = 12582912 bytes.
  EXPECT_EQ(*first->downloadSize, 12582912u);
  ASSERT_TRUE(first->sourceReleaseDate);
  EXPECT_EQ(*first->sourceReleaseDate, Date(2021, 3, 5));
  // The wrapper's child delay applies to a message without its own period.
  ASSERT_TRUE(first->delay);
  EXPECT_EQ(*first->delay, 86400000000);
  // Parameters group by name. "a" holds the number 1 and the text "x", and "b" with an empty value
  // is the second key.
  ASSERT_EQ(first->parameters.size(), 2u);
  const auto& a = first->parameters.at(AutoUString<UTF8>("a"));
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].GetKind(), ParameterValue::kNumber);
  EXPECT_EQ(a[0].Number(), 1u);
  EXPECT_EQ(a[1].Text().Str(), "x");
  EXPECT_TRUE(first->actions.empty());
  EXPECT_FALSE(first->hasMessage);
  EXPECT_EQ(first->signatureVerdict, ContentSignatureVerdict::kUnsigned);
  EXPECT_TRUE(first->digestFileName.View().ends_with("a.TVF"));

  const ContentObject* related = Find(map, 7, 20);
  ASSERT_NE(related, nullptr);
  // No "subject": the name of the message before it is not inherited.
  EXPECT_EQ(related->name.Str(), "");
  // The message text comes from between the message markers, and the message's own 2-day period
  // replaces the wrapper's child period.
  EXPECT_TRUE(related->hasMessage);
  EXPECT_EQ(related->message.Text().Str(), "Fix it");
  ASSERT_TRUE(related->delay);
  EXPECT_EQ(*related->delay, 2 * 86400000000);
  ASSERT_EQ(related->actions.size(), 2u);
  // The link to a web address has no description number of its own below the cid link's.
  const ContentAction& shell = related->actions[0];
  // The cid link's "act%201" reaches the part with Content-ID "act 1". The prelink, link and
  // postlink pieces around the anchor form the action's description.
  EXPECT_EQ(shell.contentID.Str(), "act 1");
  EXPECT_EQ(shell.script.contentType.Str(), "application/x-Tovrel-Windows-Shell; charset=us-ascii");
  EXPECT_EQ(shell.script.script.Str(), "run one\nrun two");
  EXPECT_EQ(shell.description.prelink.Str(), "Click ");
  EXPECT_EQ(shell.description.link.Str(), "here");
  EXPECT_EQ(shell.description.postlink.Str(), " to fix.");
  const ContentAction& web = related->actions[1];
  // A web link becomes a text/x-uri action named Link2, with its address as the script.
  EXPECT_EQ(web.contentID.Str(), "Link2");
  EXPECT_EQ(web.script.contentType.Str(), "text/x-uri");
  EXPECT_EQ(web.script.script.Str(), "http://example.invalid/kb");
  EXPECT_EQ(web.description.link.Str(), "KB");

  // Invalid IDs are logged as critical with the subject, while the unknown type is logged only at
  // debug.
  EXPECT_TRUE(log.Contains("critical:Tovrel ID is invalid! Skipping Tovrel Bad id"));
  EXPECT_TRUE(log.Contains("critical:Tovrel ID is invalid! Skipping Tovrel No id"));
  EXPECT_TRUE(log.Contains("debug:Tovrel #13 has an unknown x-tovrel-type.  Skipping..."));
  EXPECT_TRUE(log.Contains("debug:Importing Tovrel #12"));
}

TEST_F(DigestReaderTest, ParentRelevanceAndNestedDigests) {
  // A digest inside a digest: the outer clauses come first; the innermost child delay that parses
  // wins, one that does not is passed over.
  Write("n.tvf",
        "X-Relevant-When: outer\n"
        "X-Relevance-Child-Evaluation-Period: 3 days\n"
        "Content-Type: multipart/digest; boundary=\"O\"\n\n"
        "--O\n\n"
        "X-Relevant-When: inner\n"
        "X-Relevance-Child-Evaluation-Period: not a period\n"
        "Content-Type: multipart/digest; boundary=\"I\"\n\n"
        "--I\n\n"
        "X-Tovrel-ID: 5\nX-Relevant-When: true\n"
        "Subject: deep\n"
        "X-Relevant-When: own\n\n"
        "body\n"
        "--I--\n"
        "--O--\n");
  const ContentObjectMap map = Read();
  const ContentObject* deep = Find(map, 0, 5);
  ASSERT_NE(deep, nullptr);
  ASSERT_TRUE(deep->delay);
  // The inner period does not parse, so the outer 3 days applies.
  EXPECT_EQ(*deep->delay, 3 * 86400000000);
  EXPECT_EQ(deep->name.Str(), "deep");
}

TEST_F(DigestReaderTest, FolderWalkTakesTvfFilesOnlyAndLaterIdsReplaceEarlier) {
  // Only files ending in .tvf, in any case, are read: c.txt is ignored and the directory d.tvf is
  // passed over. Within e.tvf the later message with ID 4 replaces the earlier one.
  Write("a.TVF", "X-Tovrel-ID: 1\nX-Relevant-When: true\nSubject: from a\n\nbody\n");
  Write("b.tvf", "X-Tovrel-ID: 2\nX-Relevant-When: true\nSubject: from b\n\nbody\n");
  Write("c.txt", "X-Tovrel-ID: 3\nX-Relevant-When: true\nSubject: from c\n\nbody\n");
  std::filesystem::create_directory(dir_.Path() / "d.tvf");
  Write("e.tvf",
        "Content-Type: multipart/digest; boundary=B\n\n--B\n\nX-Tovrel-ID: 4\nX-Relevant-When: true\nSubject: once\n\nx\n"
        "--B\n\nX-Tovrel-ID: 4\nX-Relevant-When: true\nSubject: twice\n\ny\n--B--\n");
  const ContentObjectMap map = Read();
  EXPECT_EQ(map.size(), 3u);
  EXPECT_NE(Find(map, 0, 1), nullptr);
  EXPECT_NE(Find(map, 0, 2), nullptr);
  EXPECT_EQ(Find(map, 0, 3), nullptr);
  ASSERT_NE(Find(map, 0, 4), nullptr);
  EXPECT_EQ(Find(map, 0, 4)->name.Str(), "twice");

  ContentObjectMap none;
  // A missing folder reads as nothing rather than throwing.
  EXPECT_NO_THROW(ParseTovrelDigest(FileLocation(dir_ / "missing"), LiteralRange("x"), 0, nullptr, nullptr, none));
  EXPECT_TRUE(none.empty());
}

TEST_F(DigestReaderTest, CancelRaisesBeforeTheFirstEntry) {
  // With a folder entry present and cancel set, the read throws UserCancelled, while an empty
  // folder returns without throwing.
  Write("c.txt", "whatever");
  const bool cancel = true;
  EXPECT_THROW(Read(0, &cancel), UserCancelled);
  TempDir empty;
  ContentObjectMap map;
  EXPECT_NO_THROW(ParseTovrelDigest(FileLocation(empty.Path().string()), LiteralRange("x"), 0, &cancel, nullptr, map));
}

// Each damaged message stands between two good ones in one digest: it alone is left out, named with
// its file, ID and reason, and the messages after it are still read.
TEST_F(DigestReaderTest, ADamagedMessageIsLeftOutAlone) {
  const struct {
    const char* name;
    std::string rest;    // message 2 after its ID and subject
    const char* reason;  // part of the reason given
  } kDamaged[] = {
      {"no relevance", "\nbody\n", "Missing targeting information"},
      {"unknown character set", "X-Relevant-When: true\nContent-Type: text/plain; charset=x-no-such-set\n\nbody\n", ""},
      {"missing include", "X-Relevant-When: true\n\n<!--#include file=\"missing.htm\"-->\n", ""},
      {"include outside the folder", "X-Relevant-When: true\n\n<!--#include file=\"../outside.htm\"-->\n", ""},
      {"bad action settings", "X-Relevant-When: true\nActionSettings: <bad\n\nbody\n", ""},
  };
  // Each case overwrites d.tvf in the same folder. An empty reason matches any text, so for those
  // cases only a non-empty reason is checked.
  for (const auto& c : kDamaged) {
    SCOPED_TRACE(c.name);
    Write("d.tvf",
          "Content-Type: multipart/digest; boundary=XX\n\n"
          "--XX\n\nX-Tovrel-ID: 1\nX-Relevant-When: true\nSubject: one\n\nbody\n"
          "--XX\n\nX-Tovrel-ID: 2\nSubject: two\n" + c.rest +
          "--XX\n\nX-Tovrel-ID: 3\nX-Relevant-When: true\nSubject: three\n\nbody\n--XX--\n");
    LogCapture log({"critical"});
    std::vector<UnreadContent> unread;
    const ContentObjectMap map = Read(0, nullptr, &unread);
    EXPECT_NE(Find(map, 0, 1), nullptr);
    EXPECT_EQ(Find(map, 0, 2), nullptr);
    ASSERT_NE(Find(map, 0, 3), nullptr);
    EXPECT_EQ(Find(map, 0, 3)->name.Str(), "three");
    ASSERT_EQ(unread.size(), 1u);
    EXPECT_EQ(unread[0].fileName.Str(), "d.tvf");
    EXPECT_EQ(unread[0].id, std::optional<std::int32_t>(2));
    EXPECT_FALSE(unread[0].reason.IsEmpty());
    EXPECT_TRUE(unread[0].reason.View().find(c.reason) != std::string_view::npos) << unread[0].reason.Str();
    EXPECT_TRUE(log.Contains("Skipping Tovrel #2 of ")) << c.name;
  }
}

// A file whose MIME structure breaks keeps the messages before the break and is named as a whole;
// the other files are read.
TEST_F(DigestReaderTest, AFileWhoseStructureBreaksKeepsWhatCameBefore) {
  // A Content-Type of "@" breaks the structure. Message 1 before the break is kept, and the file
  // is listed in unread without an ID.
  Write("broken.tvf",
        "Content-Type: multipart/digest; boundary=XX\n\n"
        "--XX\n\nX-Tovrel-ID: 1\nX-Relevant-When: true\nSubject: one\n\nbody\n"
        "--XX\n\nX-Tovrel-ID: 2\nX-Relevant-When: true\nContent-Type: @\n\nbody\n--XX--\n");
  Write("good.tvf", "X-Tovrel-ID: 9\nX-Relevant-When: true\nSubject: good\n\nbody\n");
  LogCapture log({"critical"});
  std::vector<UnreadContent> unread;
  const ContentObjectMap map = Read(0, nullptr, &unread);
  EXPECT_NE(Find(map, 0, 1), nullptr);
  EXPECT_EQ(Find(map, 0, 2), nullptr);
  EXPECT_NE(Find(map, 0, 9), nullptr);
  ASSERT_EQ(unread.size(), 1u);
  EXPECT_EQ(unread[0].fileName.Str(), "broken.tvf");
  EXPECT_FALSE(unread[0].id);
  EXPECT_FALSE(unread[0].reason.IsEmpty());
  EXPECT_TRUE(log.Contains("Skipping content file"));
  EXPECT_TRUE(log.Contains("broken.tvf"));
}

TEST_F(DigestReaderTest, AnsiHeaderBytesAndLatin1Bodies) {
  ScopedUtf8Locale locale;
  if (!locale.Ok()) GTEST_SKIP() << "no C.UTF-8 locale";
  // A header byte that is not UTF-8 is read as windows-1252; a body without charset as ISO-8859-1.
  Write("e.tvf", "X-Tovrel-ID: 1\nX-Relevant-When: true\nSubject: caf\xE9\nX-Tovrel-Vendor: \xE2\x82\xAC\n\ncaf\xE9\n");
  const ContentObjectMap map = Read();
  const ContentObject* object = Find(map, 0, 1);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->name.Str(), "caf\xC3\xA9");
  EXPECT_EQ(Field(*object, "x-tovrel-vendor"), "\xE2\x82\xAC");
  EXPECT_EQ(object->body.Str(), "caf\xC3\xA9\n");
}

TEST_F(DigestReaderTest, DescriptionIncludesComeFromTheSiteFolder) {
  // Includes resolve against the site folder and nest: part.htm pulls in inner.htm inside the
  // message markers. self.htm includes itself, so loop.tvf's message is dropped and the file is
  // named in the critical log.
  Write("part.htm", "<!-- StartQXLTovrelMessage -->Included<!--#include file=\"inner.htm\"--><!-- EndQXLTovrelMessage -->");
  Write("inner.htm", " twice");
  Write("i.tvf", "X-Tovrel-ID: 1\nX-Relevant-When: true\nContent-Type: text/html; charset=utf-8\n\n<!--#include file=\"part.htm\"-->\n");
  Write("self.htm", "<!--#include file=\"self.htm\"-->");
  Write("loop.tvf", "X-Tovrel-ID: 2\nX-Relevant-When: true\n\n<!--#include file=\"self.htm\"-->\n");
  LogCapture log({"critical"});
  const ContentObjectMap map = Read();
  const ContentObject* object = Find(map, 0, 1);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->message.Text().Str(), "Included twice");
  EXPECT_EQ(Find(map, 0, 2), nullptr);
  EXPECT_TRUE(log.Contains("loop.tvf"));
}

TEST_F(DigestReaderTest, SignedDigestIsReadAndMarkedUnverified) {
  InitializeOpenSSL(0);
  const TestPKI& pki = TestPKI::Instance();
  const std::string inner =
      "Content-Type: multipart/digest; boundary=\"S\"\r\n\r\n--S\r\n\r\nX-Tovrel-ID: 40\r\nX-Relevant-When: true\r\nSubject: signed\r\n\r\n"
      "body\r\n--S--\r\n";
  WriteWholeFile(dir_ / "inner.mime", inner);
  // The openssl command line produces the signed file, and the plain MIME input is removed so only
  // s.tvf remains to be read.
  RunCommandOutput("openssl smime -sign -in " + ShellQuoted(dir_ / "inner.mime") + " -signer " +
                   ShellQuoted(pki.Path("registrar-sha256.pem")) + " -inkey " +
                   ShellQuoted(pki.Path("registrar-sha256.key")) + " -out " + ShellQuoted(dir_ / "s.tvf"));
  std::filesystem::remove(dir_.Path() / "inner.mime");
  LogCapture log({"critical"});
  const ContentObjectMap map = Read();
  // Without a masthead the signed digest is still read, and nothing critical is logged.
  EXPECT_TRUE(log.Lines().empty());
  const ContentObject* object = Find(map, 0, 40);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->name.Str(), "signed");
  EXPECT_EQ(object->signatureVerdict, ContentSignatureVerdict::kUnverified);
}

// Content files of an action site signed with `openssl smime` by certificates of the masthead PKI,
// judged against the site's masthead.
class ContentVerdictTest : public DigestReaderTest {
 protected:
  // Once for the suite, installs the PKI root as the built-in SHA-256 root and reads an action
  // masthead naming site-action and registrar-action. TearDownTestSuite deletes the masthead and
  // clears the root.
  static void SetUpTestSuite() {
    InitializeOpenSSL(0);
    const MastheadPKI& pki = MastheadPKI::Instance();
    root_ = pki.Der("root-sha256");
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, StringRange(root_));
    const std::string text = MakeMasthead({"site-action", {"registrar-action"}, SiteHeaders("action")});
    masthead_ = new Masthead;
    masthead_->Read(StringRange(text), MastheadTypes::kAction);
  }
  static void TearDownTestSuite() {
    delete masthead_;
    masthead_ = nullptr;
    SetBuiltInCertificate(BuiltInCertificateRole::SHA256Root, TextRange());
  }

  // A digest with one message, in CRLF line endings, used as the signed inner content.
  static std::string Digest(int id) {
    const std::string n = std::to_string(id);
    return "Content-Type: multipart/digest; boundary=\"S\"\r\n\r\n--S\r\n\r\nX-Tovrel-ID: " + n +
           "\r\nX-Relevant-When: true\r\nSubject: message " + n + "\r\n\r\nbody\r\n--S--\r\n";
  }
  // The digest signed by a certificate of the PKI (carrying the others) into the content file.
  void Sign(const std::string& file, int id, const std::string& signer, const std::vector<std::string>& chain) {
    const MastheadPKI& pki = MastheadPKI::Instance();
    const std::string in = dir_ / "in.mime";
    WriteWholeFile(in, Digest(id));
    std::string command = "openssl smime -sign -md sha256 -in " + ShellQuoted(in) + " -signer " +
                          ShellQuoted(pki.Path(signer + ".pem")) + " -inkey " + ShellQuoted(pki.Path(signer + ".key")) +
                          " -out " + ShellQuoted(dir_ / file);
    // Extra certificates are concatenated into chain.pem and passed with -certfile, so the signed
    // file carries them.
    std::string certificates;
    for (const std::string& c : chain) certificates += ReadWholeFile(pki.Path(c + ".pem"));
    if (!certificates.empty()) {
      WriteWholeFile(dir_ / "chain.pem", certificates);
      command += " -certfile " + ShellQuoted(dir_ / "chain.pem");
    }
    RunCommandOutput(command);
    std::filesystem::remove(std::filesystem::path(in));
  }
  // Reads as site ID 1 under the name ActionSite, judged with the given masthead or with none.
  ContentObjectMap ReadWith(const Masthead* masthead) {
    ContentObjectMap map;
    ParseTovrelDigest(FileLocation(dir_.Path().string()), LiteralRange("ActionSite"), 1, nullptr, nullptr, map,
                      masthead);
    return map;
  }

  static std::string root_;
  static Masthead* masthead_;
};
std::string ContentVerdictTest::root_;
Masthead* ContentVerdictTest::masthead_ = nullptr;

TEST_F(ContentVerdictTest, SignaturesAreJudgedAgainstTheSiteMasthead) {
  Sign("good.tvf", 1, "site-action", {"registrar-action"});
  // operator-plain, carrying site-action, verifies too. site-consumer is refused as not authorized
  // to publish, the stranger chain fails, and the tampered file is changed after signing.
  Sign("operator.tvf", 2, "operator-plain", {"site-action"});
  Sign("wrong.tvf", 3, "site-consumer", {"registrar-consumer"});
  Sign("stranger.tvf", 4, "site-action-stranger", {"registrar-stranger"});
  Sign("tampered.tvf", 5, "site-action", {"registrar-action"});
  {
    std::string bytes = ReadWholeFile(dir_ / "tampered.tvf");
    const std::size_t at = bytes.find("Subject: message 5");
    ASSERT_NE(at, std::string::npos);
    // 18 is the length of "Subject: message 5", replaced by text of equal length so only the
    // signed content changes.
    bytes.replace(at, 18, "Subject: message 6");
    WriteWholeFile(dir_ / "tampered.tvf", bytes);
  }
  // The unsigned file gives kUnsigned with or without a masthead.
  Write("plain.tvf", Digest(6));

  const struct {
    int id;
    ContentSignatureVerdict withMasthead;
    const char* name;
    const char* reason;  // in the debug line of a signature that did not verify
  } cases[] = {
      {1, ContentSignatureVerdict::kVerified, "verified", ""},
      {2, ContentSignatureVerdict::kVerified, "verified", ""},
      {3, ContentSignatureVerdict::kUnverified, "unverified", "CertificateNotAuthorizedToPublish"},
      {4, ContentSignatureVerdict::kUnverified, "unverified", "stranger.tvf"},
      {5, ContentSignatureVerdict::kUnverified, "unverified", "tampered.tvf"},
      {6, ContentSignatureVerdict::kUnsigned, "unsigned", ""},
  };
  LogCapture log({"debug"});
  const ContentObjectMap judged = ReadWith(masthead_);
  const ContentObjectMap unjudged = ReadWith(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const ContentObject* object = Find(judged, 1, c.id);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->signatureVerdict, c.withMasthead);
    EXPECT_EQ(ContentSignatureVerdictName(object->signatureVerdict).Str(), c.name);
    EXPECT_TRUE(log.Contains("Tovrel #" + std::to_string(c.id) + " signature: " + c.name));
    // An empty reason means no log line is checked.
    if (*c.reason) {
      EXPECT_TRUE(log.Contains(c.reason));
    }
    // Without a masthead nothing can be verified.
    const ContentObject* plain = Find(unjudged, 1, c.id);
    ASSERT_NE(plain, nullptr);
    // Without a masthead every signed file is kUnverified, and the debug log says that no masthead
    // is known.
    EXPECT_EQ(plain->signatureVerdict, c.id == 6 ? ContentSignatureVerdict::kUnsigned
                                                 : ContentSignatureVerdict::kUnverified);
  }
  EXPECT_TRUE(log.Contains("no masthead of the site is known"));
}

}  // namespace
