/*
 * Drives JSONParser through an EventRecorder that turns each receiver callback into a short token,
 * so one expected string describes a whole parse. Events splits the text into two Receive calls at
 * a chosen offset and maps InvalidJSON and DataOverflow to their names. The grammar table is
 * checked at every split point, so no result may depend on where a piece ends. Later tests build
 * JSONValue trees with ParseJSONText and check the errors JSONValueMaker raises for calls made in
 * the wrong order.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/JSONParser.h"

namespace {

// Records parser events as text; string pieces are joined so every chunking gives one record.
class EventRecorder : public JSONReceiver {
 public:
  std::string log;
  void Begin() override { log += "B "; }
  void End() override { log += "E"; }
  void BeginObject() override { log += "{ "; }
  void EndObject() override { log += "} "; }
  void BeginArray() override { log += "[ "; }
  void EndArray() override { log += "] "; }
  void BeginKey() override { log += "k'"; }
  void EndKey() override { log += "' "; }
  void BeginString() override { log += "s'"; }
  void EndString() override { log += "' "; }
  void Text(TextRange piece) override { log += piece.Str(); }
  void Integer(std::int64_t v) override { log += "i" + std::to_string(v) + " "; }
  void UnsignedInteger(std::uint64_t v) override { log += "u" + std::to_string(v) + " "; }
  // std::to_string prints six decimals, so 1.5e3 is logged as f1500.000000 and -2.50 as
  // f-2.500000.
  void Float(double v) override { log += "f" + std::to_string(v) + " "; }
  void Bool(bool v) override { log += v ? "true " : "false "; }
  void Null() override { log += "null "; }
};

// Parses the text cut once at `cut`; gives the event record or "InvalidJSON" / "DataOverflow".
std::string Events(const std::string& text, std::size_t cut) {
  EventRecorder rec;
  JSONParser parser(&rec);
  try {
    parser.Begin();
    // A cut of 0 makes the first piece empty, and a cut equal to the size makes the second one
    // empty; both must be accepted.
    parser.Receive(text.data(), text.data() + cut);
    parser.Receive(text.data() + cut, text.data() + text.size());
    // Input that stops inside a token, such as "tru" or "1.", could still be completed by a later
    // piece, so it can only be refused once End reports that no more bytes follow.
    parser.End();
  } catch (const InvalidJSON&) {
    return "InvalidJSON";
  } catch (const DataOverflow&) {
    return "DataOverflow";
  }
  return rec.log;
}

TEST(JSONParserTest, GrammarAtEveryCut) {
  const struct {
    std::string text;
    std::string events;
  } kCases[] = {
      {"", "InvalidJSON"},
      {" \t\r\n", "InvalidJSON"},
      {"\xEF\xBB\xBF[]", "B [ ] E"},
      {"\xEF\xBB", "InvalidJSON"},
      {"[1,]", "InvalidJSON"},
      {"[1 2]", "InvalidJSON"},
      {"{}", "B { } E"},
      {"[]", "B [ ] E"},
      {"[1]x", "InvalidJSON"},
      {"[1] \n", "B [ i1 ] E"},
      {"0", "B i0 E"},
      {"-0", "B i0 E"},
      {"01", "InvalidJSON"},
      {"1.5e3", "B f1500.000000 E"},
      {"[1.5E-1]", "B [ f0.150000 ] E"},
      {"1e5", "InvalidJSON"},
      {"1.", "InvalidJSON"},
      {"9223372036854775807", "B i9223372036854775807 E"},
      {"9223372036854775808", "B u9223372036854775808 E"},
      {"18446744073709551616", "InvalidJSON"},
      {"-9223372036854775808", "B i-9223372036854775808 E"},
      {"-9223372036854775809", "InvalidJSON"},
      {"\"\\u00e9\"", "B s'\xC3\xA9' E"},
      {"\"\\ud83d\\ude00\"", "B s'\xF0\x9F\x98\x80' E"},
      {"\"\\ud83dx\"", "InvalidJSON"},
      {"\"\\ude00\"", "InvalidJSON"},
      {"\"\\x\"", "InvalidJSON"},
      {"\"\\u0000\"", std::string("B s'\0' E", 8)},
      {"tru", "InvalidJSON"},
      {"truex", "InvalidJSON"},
      {"[true,false,null]", "B [ true false null ] E"},
      {"\"a\nb\\t\\\"\\/\"", "B s'a\nb\t\"/' E"},
      {"{\"k\":1,\"v\":[\"x\"]}", "B { k'k' i1 k'v' [ s'x' ] } E"},
      {"{\"k\" 1}", "InvalidJSON"},
      {"{k:1}", "InvalidJSON"},
      {"{\"k\":1,}", "InvalidJSON"},
      {std::string(129, '1'), "DataOverflow"},
  };
  for (const auto& c : kCases) {
    // The cut runs up to and including the size, so a text of n bytes is parsed in n + 1 ways.
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(c.text + " cut at " + std::to_string(cut));
      ASSERT_EQ(Events(c.text, cut), c.events);
    }
  }
}

TEST(JSONParserTest, ByteAtATimeAndNestingLimit) {
  const std::string text = "{\"a\": [1, {\"b\": \"\\u20ac\"}], \"c\": -2.50}";
  EventRecorder rec;
  JSONParser parser(&rec);
  parser.Begin();
  // One Receive per byte puts a piece boundary inside every key, escape sequence and number.
  for (char c : text) parser.Receive(&c, &c + 1);
  parser.End();
  EXPECT_EQ(rec.log, "B { k'a' [ i1 { k'b' s'\xE2\x82\xAC' } ] k'c' f-2.500000 } E");

  // Exactly kMaxDepth nested arrays must parse; the 100000-bracket text below must end in
  // InvalidJSON and not in any other failure.
  const std::string ok = std::string(JSONParser::kMaxDepth, '[') + std::string(JSONParser::kMaxDepth, ']');
  EXPECT_NO_THROW(ParseJSONText(ViewRange(ok)));
  const std::string deep(100000, '[');
  EXPECT_THROW(ParseJSONText(ViewRange(deep)), InvalidJSON);
}

TEST(JSONValueTest, TreeFromText) {
  auto v = ParseJSONText(LiteralRange("{\"b\": 1, \"a\": [true, null], \"k\": 1, \"k\": \"two\"}"));
  ASSERT_TRUE(v->IsObject());
  auto& obj = static_cast<JSONObject&>(*v);
  std::string order;
  // Members come out in name order, so the input order b, a, k reads "abk". The key "k" appears
  // twice but is listed once.
  for (const auto& [name, value] : obj.members) order += name.Str();
  EXPECT_EQ(order, "abk");
  AutoUString<UTF8> k;
  // With a repeated key, the later value ("two") replaces the earlier integer.
  GetJSONString(obj.Find(LiteralRange("k")), k);
  EXPECT_EQ(k.Str(), "two");
  auto& arr = static_cast<JSONArray&>(*obj.Find(LiteralRange("a")));
  ASSERT_EQ(arr.elements.size(), 2u);
  EXPECT_TRUE(arr.elements[1]->IsNull());
  EXPECT_TRUE(static_cast<JSONArray&>(*ParseJSONText(LiteralRange("[]"))).elements.empty());
}

TEST(JSONValueTest, MismatchDescriptionsAndMakerErrors) {
  AutoUString<UTF8> out;
  try {
    GetJSONString(JSONValuePtr(new JSONInteger(3)), out);
    FAIL();
  } catch (const JSONTypeMismatch& e) {
    EXPECT_EQ(e.Description().Str(), "Invalid JSON: Invalid required value type, expected type: \"string\"");
    // Text() gives the class name, while Description() gives the readable message.
    EXPECT_EQ(e.Text().Str(), "class JSONTypeMismatch");
  }
  EXPECT_EQ(JSONValueFieldTypeMismatch(LiteralRange("string"), LiteralRange("url")).Description().Str(),
            "Invalid JSON: Invalid required value type, expected type: \"string\" for \"url\" key.");
  EXPECT_EQ(JSONArrayElementTypeMismatch(TextRange()).Description().Str(),
            "Invalid JSON: Malformed JSON - JSONTypeMismatch");

  JSONValueMaker fresh;
  // EndObject with no open object throws NoJSONValue.
  EXPECT_THROW(fresh.EndObject(), NoJSONValue);
  JSONValueMaker noName;
  noName.BeginObject();
  // Inside an object, a value that arrives before any key has no name to be stored under, so it is
  // refused.
  EXPECT_THROW(noName.Integer(1), NoJSONValue);
  // A scalar node takes no children, and an array takes no named pairs; each refusal has its own
  // exception type.
  EXPECT_THROW(JSONInteger(1).AddValue(JSONValuePtr()), CannotAddJSONValue);
  EXPECT_THROW(JSONArray().AddPair(CopiedUString(), JSONValuePtr()), CannotAddJSONPair);
}

}  // namespace
