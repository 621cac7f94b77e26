/*
 * Checks the MIME text that WriteActionMIME and the part writers produce for actions built from
 * stored database fields. It covers header order and values in the outer message and the action
 * part, the choice between the older and the current message form, group and analysis parts, and
 * encryption of secure parameters. Messages are rendered into a FlatLines buffer, then cut into
 * header blocks by small line helpers. Two outside tools check the result: a Python script that
 * parses the message with the email package and dumps its parts and any parse defects, and the
 * openssl command line, which decrypts a secure parameter with the same key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../../../signing/MimeTestSupport.h"
#include "PropagationTestSupport.h"
#include "Shared/Database/Propagation/ActionAnalysisPart.h"
#include "Shared/Database/Propagation/ActionMIME.h"
#include "Shared/Database/Propagation/ActionSettingsHeaders.h"
#include "platform/RequirementFailure.h"
#include "signing/MimeWriters.h"
#include "signing/OpenSSLHandles.h"
#include "support/TempDir.h"
#include "text/Codecs.h"
#include "text/XercesReader.h"

#include <openssl/evp.h>

namespace {

// A fixed issue time for every action, so date-derived headers such as the action issue date
// compare exactly.
constexpr std::int64_t kNow = 1707121800000000;
// The charset every message is written in. UTF-8 input such as \xC3\xA9 comes out as the single
// byte E9, percent-encoded in headers as %e9.
const IANANamedTextEncoding kCharset("windows-1252");

// Returns everything the command writes to standard output; pclose is the deleter, so the pipe
// closes on return. If popen fails the result is empty, and the caller's expectations then fail
// instead of crashing.
std::string RunCommand(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return output;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) output.append(buffer, n);
  return output;
}

// Splits on '\n' and keeps any '\r' at line ends. A trailing newline adds no empty line, but an
// inner blank line is kept, so HeaderBlock can find the end of a block. Example: "a\n\nb\n" gives
// {"a", "", "b"}, while an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      if (at < text.size()) lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The "name: value" lines from the first line that begins with `first` up to the next empty line.
std::vector<std::string> HeaderBlock(const std::string& message, const std::string& first) {
  std::vector<std::string> block;
  bool inBlock = false;
  for (std::string line : Lines(message)) {
    // Messages use CRLF, so the '\r' that Lines leaves is dropped before the test for the blank
    // separator line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // rfind(first, 0) == 0 is a prefix test. Only the first matching line opens the block, and if
    // no line matches the result is empty.
    if (!inBlock && line.rfind(first, 0) == 0) inBlock = true;
    if (!inBlock) continue;
    if (line.empty()) break;
    block.push_back(line);
  }
  return block;
}

// A name is the text before the first colon, so a line without a colon yields the whole line.
std::vector<std::string> Names(const std::vector<std::string>& block) {
  std::vector<std::string> names;
  for (const std::string& line : block) names.push_back(line.substr(0, line.find(':')));
  return names;
}

class ActionMIMETest : public testing::Test {
 protected:
  Action Make(const std::vector<std::pair<std::string, std::string>>& fields) {
    auto all = fields;
    all.emplace_back("Relevance", "exists file \"a\" /* app */");
    all.emplace_back("EmbeddedAction", "run {name of /*c*/ current user}\r\n// echo {{x}}\r\n// a}b");
    return ActionFromDatabaseObject(StoredAction(42, all), kNow);
  }

  // Renders a whole action message with a fixed sender name, distributor site and offer HTML. The
  // tests show that the form chosen depends on preferCurrent and also on the offer, mailbox and
  // subscription fields.
  std::string Write(const Action& action, bool preferCurrent, const ActionParameters& secure = {},
                    const std::optional<CipherParameters>& key = std::nullopt) {
    FlatLines out;
    MessageWriter writer(out);
    WriteActionMIME(writer, kCharset, action, preferCurrent, LiteralRange("Jo Admin"), LiteralRange("mailboxsite7"),
                    LiteralRange("<b>Offer</b>"), key, secure);
    return out.text;
  }

  // What Python's email package reads from the message.
  std::string PythonDump(const std::string& message) {
    // The message is written byte for byte into the per-test temporary directory and handed to the
    // reader script from the source tree.
    const std::string path = dir_ / "message.eml";
    std::ofstream(path, std::ios::binary) << message;
    return RunCommand("python3 " OSTREL_SOURCE_DIR "/tests/Shared/Database/Propagation/action_mime_reader.py " + path);
  }

  // InitializeXerces runs when each fixture is built, before the test body.
  XercesToken xerces_ = InitializeXerces();
  TempDir dir_;
};

// With preferCurrent false and no offer or mailbox flag, the older form is written. The action
// part carries retry, success and site clauses, the inner part carries activate-when lines, and a
// separate analysis part follows.
TEST_F(ActionMIMETest, OlderFormCarriesRelevanceActivationAndTheAnalysis) {
  const ScopedDeploymentEncoding encoding("windows-1252");
  // The parameter name and value hold quotes, '=', '%' and a UTF-8 é. The expectation below shows
  // each one percent-encoded with lowercase hex after conversion to the message charset.
  const Action action = Make({{"ActionParameter", "\"p=1\"=\"a \"b\" 50% \xC3\xA9\""}});
  const std::string message = Write(action, false);

  EXPECT_EQ(Names(HeaderBlock(message, "MIME-Version")),
            (std::vector<std::string>{"MIME-Version", "Character-Set", "Subject", "Content-Type"}));
  const std::vector<std::string> part = HeaderBlock(message, "X-Action-Component-Type: Action");
  EXPECT_EQ(Names(part), (std::vector<std::string>{"X-Action-Component-Type", "X-Relevant-When", "X-Relevant-When",
                                                   "X-Classify-Subsequent-Relevance", "X-Relevant-When",
                                                   "X-Classify-Subsequent-Relevance", "X-Relevant-When",
                                                   "X-Tovrel-ID", "Content-Type"}));
  // With retry off, the retry count limit is 0, so the clause allows only a first run or an active
  // count of 0.
  EXPECT_EQ(part[1], "X-Relevant-When: (first active count of action < 1) OR ((active count of action > 0) AND "
                     "(active count of action <= 0))");
  EXPECT_EQ(part[2], "X-Relevant-When: (active count of action = 0 ) OR (active of action) OR (not exists active line "
                     "number of action  or active line number of action  <= 3)");
  EXPECT_EQ(part[3], "X-Classify-Subsequent-Relevance: Targeting");
  EXPECT_EQ(part[6], "X-Relevant-When: exists file \"a\"  ");
  EXPECT_EQ(part[7], "X-Tovrel-ID: 42");

  const std::vector<std::string> inner = HeaderBlock(message, "Content-Type: application/x-Tovrel-Windows-Shell");
  const std::vector<std::string> names = Names(inner);
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names[1], "action-ui-name");  // the interface fields stand among the inner headers
  EXPECT_EQ(inner[1], "action-ui-name: Deploy App");
  EXPECT_EQ(std::count(names.begin(), names.end(), "activate-when"), 10);
  EXPECT_NE(std::find(inner.begin(), inner.end(),
                      "action-parameter: \"action issue date\"=\"Mon, 05 Feb 2024 08:30:00 +0000\""),
            inner.end());
  EXPECT_NE(std::find(inner.begin(), inner.end(), "action-parameter: \"p%3d1\"=\"a %22b%22 50%25 %e9\""), inner.end());
  // Comments go only inside substitutions of a shell script.
  EXPECT_NE(message.find("\r\n\r\nrun {name of   current user}\r\n// echo {{x}}\r\n// a}b\r\n--"), std::string::npos);

  // The email parser must report no defects and must find the nested digest, related, action and
  // analysis parts; the indentation in the dump marks how deep each part sits.
  const std::string dump = PythonDump(message);
  EXPECT_EQ(dump.find("DEFECT"), std::string::npos) << dump;
  EXPECT_NE(dump.find("PART multipart/digest\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("PART   multipart/related\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("PART     application/x-morvex-itclient-action\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("PART   application/x-morvex-itclient-analysis\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("H X-Tovrel-ID: 2147483690\n"), std::string::npos) << dump;
  // The older form has no client version gate.
  EXPECT_EQ(dump.find("version of client"), std::string::npos) << dump;
}

// Either an offer flag or a mailbox flag forces the current form even with preferCurrent false.
// That form has a client version gate on the outer message, a minimum-client-version header and
// site-context in the part, and no failure clause, analysis part or activate-when lines.
TEST_F(ActionMIMETest, OffersAndMailboxActionsTakeTheCurrentForm) {
  const ScopedDeploymentEncoding encoding("windows-1252");
  for (const auto& extra : std::vector<std::pair<std::string, std::string>>{{"IsOffer", "Yes"}, {"IsMailboxAction", "Yes"}}) {
    SCOPED_TRACE(extra.first);
    const std::string message = Write(Make({extra, {"OfferCategory", "Tools: \xC3\xA9"}}), false);
    const std::vector<std::string> outer = HeaderBlock(message, "MIME-Version");
    EXPECT_EQ(outer[3], "X-Relevant-When: version of client >= \"7.0\"");
    const std::vector<std::string> part = HeaderBlock(message, "X-Action-Component-Type: Action");
    const std::vector<std::string> names = Names(part);
    EXPECT_NE(std::find(names.begin(), names.end(), "X-Morvex-Minimum-Required-Client-Version"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "site-context"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "X-Failed-When"), names.end());
    EXPECT_EQ(message.find("analysis"), std::string::npos);
    EXPECT_EQ(message.find("activate-when"), std::string::npos);
    if (extra.first == "IsOffer") {
      // Offer HTML and category are percent-encoded, so '<', '/', '>' and ':' become %3c, %2f, %3e
      // and %3a.
      EXPECT_NE(std::find(part.begin(), part.end(), "offer-ui-html: %3cb%3eOffer%3c%2fb%3e"), part.end());
      EXPECT_NE(std::find(part.begin(), part.end(), "offer-ui-category: Tools%3a %e9"), part.end());
    } else {
      // A mailbox action carries the distributor name passed to Write instead of offer fields.
      EXPECT_NE(std::find(part.begin(), part.end(), "action-distributor: mailboxsite7"), part.end());
    }
    EXPECT_EQ(PythonDump(message).find("DEFECT"), std::string::npos);
  }
}

// A subscription action keeps the older form even with preferCurrent true and an offer flag. It
// still gets the client version gate and suppressed reporting, but no Targeting classification and
// no analysis part.
TEST_F(ActionMIMETest, SubscriptionActionsStayInTheOlderFormWithoutAnalysis) {
  const std::string message = Write(Make({{"IsSubscriptionAction", "Yes"}, {"IsOffer", "Yes"}}), true);
  EXPECT_EQ(HeaderBlock(message, "MIME-Version")[3], "X-Relevant-When: version of client >= \"7.0\"");
  const std::vector<std::string> part = HeaderBlock(message, "X-Action-Component-Type: Action");
  EXPECT_EQ(part[1], "X-Action-Suppress-Reporting: 1");
  EXPECT_EQ(std::count(part.begin(), part.end(), "X-Classify-Subsequent-Relevance: Targeting"), 0);
  EXPECT_EQ(message.find("analysis"), std::string::npos);
  EXPECT_NE(message.find("activate-when"), std::string::npos);
}

// Built straight from fields rather than through Make. The selected computer list yields a
// computer-id clause on the outer message, and the delay sets both evaluation periods there.
TEST_F(ActionMIMETest, ComputerIDTargetingGoesOnTheOuterMessage) {
  DatabaseObject object = StoredAction(42, {{"Relevance", "true"}, {"SelectedComputerList", "\"|30|4|\""},
                                            {"Delay", "00:05:00"}});
  const std::string message = Write(ActionFromDatabaseObject(object, kNow), true);
  const std::vector<std::string> outer = HeaderBlock(message, "MIME-Version");
  ASSERT_EQ(outer.size(), 8u);
  EXPECT_NE(outer[3].find("computer id as string"), std::string::npos);
  EXPECT_EQ(outer[5], "X-Relevance-Evaluation-Period: 00:05:00");
  EXPECT_EQ(outer[6], "X-Relevance-Child-Evaluation-Period: 00:05:00");
  const std::vector<std::string> part = HeaderBlock(message, "X-Action-Component-Type: Action");
  EXPECT_EQ(part[1], "X-Classify-Subsequent-Relevance: Targeting");
  EXPECT_EQ(part[2], "X-Relevant-When: true");  // the site clause only
  EXPECT_EQ(part[3], "X-Success-Criteria: RunToCompletion");
  EXPECT_NE(std::find(part.begin(), part.end(), "X-Report-Criteria: IsOrWasTargeted"), part.end());
}

// The fixed key and IV are hex-encoded for the openssl command. It must decrypt the base64 value
// back into the plaintext in the message charset, where the UTF-8 é has become the single byte
// \xE9.
TEST_F(ActionMIMETest, SecureParametersAreEncryptedForTheClient) {
  CipherParameters key;
  key.cipher = EVP_aes_256_cbc();
  for (int i = 0; i < 32; ++i) key.key.push_back(static_cast<unsigned char>(i * 7 + 1));
  for (int i = 0; i < 16; ++i) key.iv.push_back(static_cast<unsigned char>(200 - i));
  const ActionParameters secure{{AutoUString<UTF8>("pass word"), AutoUString<UTF8>("s3cr\xC3\xA9t \"x\"")}};
  const std::string message = Write(Make({}), true, secure, key);

  const std::string prefix = "action-parameter: \"pass word\"=secure \"";
  const std::size_t at = message.find(prefix);
  ASSERT_NE(at, std::string::npos) << message;
  const std::size_t begin = at + prefix.size();
  // The base64 text runs from the end of the prefix up to the next double quote.
  const std::string base64 = message.substr(begin, message.find('"', begin) - begin);
  const ByteVector cipherText = Base64DecodeRange(StringRange(base64));
  const std::string path = dir_ / "secret.bin";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(cipherText.data()),
                                              static_cast<std::streamsize>(cipherText.size()));
  const std::string plain =
      RunCommand("openssl enc -d -aes-256-cbc -K " + HexEncodeRange(ByteVectorRange(key.key).begin(),
                                                                    ByteVectorRange(key.key).end()) +
                 " -iv " + HexEncodeRange(ByteVectorRange(key.iv).begin(), ByteVectorRange(key.iv).end()) + " -in " +
                 path);
  EXPECT_EQ(plain, "s3cr\xE9t \"x\"");

  FlatLines out;
  MessageWriter writer(out);
  // Secure parameters given without a key are refused with RequirementFailure.
  EXPECT_THROW(WriteActionMIME(writer, kCharset, Make({}), true, {}, {}, {}, std::nullopt, secure), RequirementFailure);
}

// A group member cannot be written as a standalone message, and nothing is emitted before the
// refusal. Its part, and that of a group start action, can still be written with
// WriteActionMessagePart, given two related ids and the member list.
TEST_F(ActionMIMETest, GroupActionsAreRefusedButTheirPartsAreWritten) {
  FlatLines out;
  MessageWriter writer(out);
  const Action member = Make({{"IsMultipleActionGroupMember", "Yes"}, {"IncludeInRelevance", "No"}});
  EXPECT_THROW(WriteActionMIME(writer, kCharset, member, true, {}, {}, {}, std::nullopt, {}), RequirementFailure);
  EXPECT_TRUE(out.text.empty());

  const Action start = Make({{"IsStartEndAction", "Yes"}});
  // The members are listed out of order and one has no relevance; the id list header sorts them
  // numerically as 4,12,30.
  const ActionGroupMembers members{{30, AutoUString<UTF8>("a")}, {4, AutoUString<UTF8>("b")}, {12, {}}};
  FlatLines partOut;
  MessageWriter part(partOut);
  Action named = start;
  named.name = LiteralRange("Start Action");
  named.kind = ActionKinds::kGroupStart;
  WriteActionMessagePart(part, kCharset, named, false, {}, {}, {}, std::nullopt, {}, ActionID{1}, ActionID{2},
                         members);
  const std::vector<std::string> block = HeaderBlock(partOut.text, "Subject");
  EXPECT_EQ(block[1], "X-Action-Component-Type: Group StartAction");
  EXPECT_EQ(block[2], "X-Action-Suppress-Reporting: 1");
  EXPECT_NE(std::find(block.begin(), block.end(), "x-action-group-id-list: 4,12,30"), block.end());
  EXPECT_NE(std::find(block.begin(), block.end(), "x-group-error-policy: AbortOnError"), block.end());

  FlatLines memberOut;
  MessageWriter memberPart(memberOut);
  WriteActionMessagePart(memberPart, kCharset, member, true, {}, {}, {}, std::nullopt, {}, ActionID{1}, ActionID{2},
                         members);
  const std::vector<std::string> memberBlock = HeaderBlock(memberOut.text, "Subject");
  // The member part is labelled as a sub action and excluded from group applicability; its
  // IncludeInRelevance field is No.
  EXPECT_EQ(memberBlock[1], "X-Action-Component-Type: Group SubAction");
  EXPECT_NE(std::find(memberBlock.begin(), memberBlock.end(), "X-Include-In-Group-Applicability: false"),
            memberBlock.end());
}

// The analysis part reports status through one property line. The q42 expression concatenates
// notexpired and relevant flags, plus adc and adwu flags for group members, each followed by a
// colon.
TEST_F(ActionMIMETest, AnalysisPartOfAnOrdinaryAction) {
  Action action = Make({{"SourceTovrelId", "77"}});
  action.kind = ActionKinds::kSingle;
  FlatLines out;
  MessageWriter writer(out);
  WriteActionAnalysisPart(writer, kCharset, action, {}, {}, {});
  const std::vector<std::string> block = HeaderBlock(out.text, "Content-Type");
  EXPECT_EQ(Names(block), (std::vector<std::string>{"Content-Type", "Subject", "X-Action-Component-Type",
                                                    "X-Relevant-When", "X-Relevant-When", "X-Relevant-When",
                                                    "X-Tovrel-ID", "tovrel-context", "site-context"}));
  EXPECT_EQ(block[1], "Subject: Status of Action 42");
  // Analysis clauses name action 42 explicitly, whereas the action part's clauses refer to the
  // action without an id.
  EXPECT_EQ(block[5], "X-Relevant-When: (active count of action 42 > 0) OR (first active count of action 42 < 1)");
  // The source id field of 77 reappears as the context header.
  EXPECT_EQ(block[7], "tovrel-context: 77");
  EXPECT_EQ(AnalysisPropertyLine(action, {}, {}, {}).Str(),
            "q42: (action 42) as string & \"notexpired=\" & (1 = number of trues whose (true)) as string & "
            "\":relevant=\" & (exists true whose (if true then (if (0 < first active count of action 42) then (not "
            "exists active line number of action 42 or active line number of action 42 <= 3) else (exists file \"a\" "
            "/* app */)) else false)) as string & \":\"");

  action.kind = ActionKinds::kGroupMember;
  const std::string grouped = AnalysisPropertyLine(action, ActionID{17}, ActionID{18}, {}).Str();
  EXPECT_NE(grouped.find("& \":\"& \"adc=\" & ((exists system constraint of action 17) AND (system constraint of "
                         "action 17 = 19)) as string & \":\"& \"adwu=\" & ((exists last active line number of action "
                         "17) AND (last active line number of action 17 = 0) AND (active of action 17)) as string & "
                         "\":\""),
            std::string::npos)
      << grouped;

  action.kind = ActionKinds::kGroupEnd;
  // A group end action has no analysis part, and writing one is refused.
  EXPECT_THROW(WriteActionAnalysisPart(writer, kCharset, action, {}, {}, {}), RequirementFailure);
}

}  // namespace
