/*
 * Tests the text forms of computer targeting lists: quoted, bar-separated ID lists, CRLF-separated
 * name lists and the lowercase membership list used in relevance. It also covers
 * BuildSetMembershipRelevance, which splits a literal over 500 bytes into rope pieces that never
 * cut a UTF-8 character. Refused names must throw InvalidComputerName without keeping any part of
 * the list.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "Shared/Store/TargetingLists.h"
#include "platform/RequirementFailure.h"

namespace {

std::set<std::uint32_t> IDs(const std::string& text) {
  std::set<std::uint32_t> ids{99};  // emptied first
  ParseComputerIDList(StringRange(text), ids);
  return ids;
}

std::vector<std::string> Names(const ComputerNameSet& set) {
  std::vector<std::string> names;
  for (const auto& n : set) names.push_back(n.Str());
  return names;
}

TEST(TargetingListsTest, ComputerIDLists) {
  // A value past 4294967295 reads as 0 like any non-number, and repeated IDs collapse in the set.
  const struct {
    std::string text;
    std::set<std::uint32_t> ids;
  } kCases[] = {
      {"\"|5|12|\"", {5, 12}},
      {"\"|7|x||\"", {0, 7}},       // a non-number and an empty item are 0
      {"\"|3|", {3}},               // no closing quote
      {"\"|3|4\"", {3}},            // text after the last bar is not an item
      {"\"|5|5|4294967295|4294967296|\"", {5, 4294967295u, 0}},
      {"\"||\"", {}},
      {"\"", {}},
      {"", {}},
      {"\"x9|8|\"", {8, 9}},        // only the quote and the byte after it are skipped
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IDs(c.text), c.ids);
  }
  // Without a leading quote the parse fails its requirement, after it has already emptied the set.
  std::set<std::uint32_t> ids{1};
  try {
    ParseComputerIDList(LiteralRange("|5|"), ids);
    ADD_FAILURE() << "no error";
  } catch (const RequirementFailure& e) {
    EXPECT_STREQ(e.what(), "Requirement failure at TargetingFields: 62 (*list.begin() == '\"')");
  }
  EXPECT_TRUE(ids.empty());

  // Writing keeps the vector's order and duplicates. An empty vector gives empty text rather than
  // a quoted empty list.
  EXPECT_EQ(ComputerIDListText({5, 12}).Str(), "\"|5|12|\"");
  EXPECT_EQ(ComputerIDListText({0}).Str(), "\"|0|\"");
  EXPECT_EQ(ComputerIDListText({12, 5, 12}).Str(), "\"|12|5|12|\"");  // the vector's order
  EXPECT_EQ(ComputerIDListText({}).Str(), "");
}

TEST(TargetingListsTest, ComputerNameListsKeepTrailingBlanksAndByteOrder) {
  // Name parsing adds to the set without clearing it. Each line loses leading blanks and tabs but
  // keeps trailing blanks, empty lines are skipped, and case is kept, so "PC1", "PC1 " and "pc2"
  // are three names sorted in byte order.
  ComputerNameSet names{AutoUString<UTF8>(LiteralRange("already"))};  // not emptied
  ParseComputerNameList(LiteralRange("  PC1 \r\n\r\npc2\nPC1\n\t\tMy PC  \n"), names);
  EXPECT_EQ(Names(names), (std::vector<std::string>{"My PC  ", "PC1", "PC1 ", "already", "pc2"}));
  // Names are joined with CRLF in set order, with no CRLF after the last.
  EXPECT_EQ(ComputerNameListText(names).Str(), "My PC  \r\nPC1\r\nPC1 \r\nalready\r\npc2");
  EXPECT_EQ(ComputerNameListText({}).Str(), "");

  const ComputerNameSet two{AutoUString<UTF8>(LiteralRange("B")), AutoUString<UTF8>(LiteralRange("a"))};
  // The membership list lowercases each name, a non-ASCII capital included, and keeps set order,
  // where "B" sorts before "a". An empty set gives "\"|\"", unlike the empty ID text.
  EXPECT_EQ(ComputerNameMembershipList(two).Str(), "\"|b|a|\"");
  EXPECT_EQ(ComputerNameMembershipList({}).Str(), "\"|\"");
  const ComputerNameSet accented{AutoUString<UTF8>(LiteralRange("\xC3\x89TUDE-01"))};
  EXPECT_EQ(ComputerNameMembershipList(accented).Str(), "\"|\xC3\xA9tude-01|\"");
}

TEST(TargetingListsTest, NamesThatWouldBreakTheRelevanceLiteralAreRefused) {
  // A double quote, a percent sign, a tab and other control bytes are refused, and the error text
  // must not echo the raw control byte.
  const char* kRefused[] = {"bad\"name", "100%", "tab\tinside", "bell\x07", "del\x7F", "esc\x1B[0m"};
  for (const char* name : kRefused) {
    SCOPED_TRACE(name);
    ComputerNameSet names;
    const std::string text = std::string("good\r\n") + name + "\r\n";
    try {
      ParseComputerNameList(StringRange(text), names);
      ADD_FAILURE() << "no error";
    } catch (const InvalidComputerName& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("cannot be targeted"), std::string::npos) << message;
      EXPECT_EQ(message.find_first_of("\x07\x1B\x7F\t"), std::string::npos) << "raw control byte in the message";
    }
    EXPECT_TRUE(names.empty());  // nothing of a refused list is taken
    // The membership list refuses the same names on its own.
    EXPECT_THROW(ComputerNameMembershipList({AutoUString<UTF8>(CStringRange(name))}), InvalidComputerName);
  }
  ComputerNameSet names;
  // Apostrophes, backslashes, braces, ampersands, angle brackets and non-ASCII letters all pass.
  ParseComputerNameList(LiteralRange("it's-ok \\ {x} & <y> \xC3\xA9"), names);
  EXPECT_EQ(names.size(), 1u);
}

TEST(TargetingListsTest, MembershipRelevanceAndTheRopeEdge) {
  // The relevance tests whether the list contains the expression wrapped in bars.
  EXPECT_EQ(BuildSetMembershipRelevance(LiteralRange("\"|5|12|\""), LiteralRange("computer id as string")).Str(),
            "\"|5|12|\" contains \"|\" & computer id as string & \"|\"");

  const std::string kTail = " contains \"|\" & computer name as lowercase & \"|\"";
  const auto relevance = [&](const std::string& list) {
    return BuildSetMembershipRelevance(StringRange(list), LiteralRange("computer name as lowercase")).Str();
  };
  // 500 bytes: one quoted string.
  const std::string list500 = "\"|" + std::string(496, 'a') + "|\"";
  ASSERT_EQ(list500.size(), 500u);
  EXPECT_EQ(relevance(list500), list500 + kTail);
  // 501 bytes: the closing quote becomes a piece of its own.
  const std::string list501 = "\"|" + std::string(497, 'a') + "|\"";
  // Beyond 500 bytes the list becomes "rope " followed by pieces joined with "\" & \"". Here the
  // 501 bytes split into 500 and 1, and the list's own quotes bracket the whole.
  EXPECT_EQ(relevance(list501), "rope " + list501.substr(0, 500) + "\" & \"" + "\"" + kTail);
  // 1001 bytes: three pieces.
  const std::string list1001 = "\"|" + std::string(997, 'b') + "|\"";
  EXPECT_EQ(relevance(list1001), "rope " + list1001.substr(0, 500) + "\" & \"" + list1001.substr(500, 500) +
                                     "\" & \"" + list1001.substr(1000) + kTail);
}

TEST(TargetingListsTest, RopePiecesNeverSplitACharacter) {
  // A two-byte character spans bytes 499 and 500: the piece ends before it.
  const std::string e = "\xC3\xA9";
  const std::string list = "\"|" + std::string(497, 'a') + e + "|\"";
  ASSERT_EQ(list.size(), 503u);
  // The first piece stops at 499 bytes so the two-byte character moves whole into the second.
  const std::string expected = "rope " + list.substr(0, 499) + "\" & \"" + list.substr(499) +
                               " contains \"|\" & computer name as lowercase & \"|\"";
  EXPECT_EQ(BuildSetMembershipRelevance(StringRange(list), LiteralRange("computer name as lowercase")).Str(), expected);

  // A list made only of three-byte characters: every piece is whole characters.
  std::string wide = "\"|";
  // 400 three-byte characters and four framing bytes give 1204 bytes. Every piece before a joint
  // must be at most 500 bytes and end on 0xAC, the last byte of each character, or on the closing
  // bar. Two joints mean three pieces.
  for (int i = 0; i < 400; ++i) wide += "\xE2\x82\xAC";
  wide += "|\"";
  const std::string out = BuildSetMembershipRelevance(StringRange(wide), LiteralRange("x")).Str();
  ASSERT_EQ(out.rfind("rope ", 0), 0u);
  std::size_t start = 5;
  std::size_t pieces = 0;
  const std::string joint = "\" & \"";
  for (std::size_t cut = out.find(joint, start); cut != std::string::npos; cut = out.find(joint, start)) {
    const std::size_t length = cut - start;
    EXPECT_LE(length, 500u);
    EXPECT_EQ(static_cast<unsigned char>(out[cut - 1]) == 0xAC || out[cut - 1] == '|', true);
    start = cut + joint.size();
    ++pieces;
  }
  EXPECT_EQ(pieces, 2u);
  // Joining the pieces again gives the list back.
  std::string joined = out.substr(5, out.find(" contains ") - 5);
  for (std::size_t p = joined.find(joint); p != std::string::npos; p = joined.find(joint)) joined.erase(p, joint.size());
  EXPECT_EQ(joined, wide);
}

}  // namespace
