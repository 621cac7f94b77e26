/*
 * Tests the typed accessors over a parsed JSON tree. JSONField copies a string member into the
 * caller's value, and its last argument decides what a missing member does: with false the value
 * is left as it was, with true NoSuchJSONValue is thrown. A member of the wrong type raises a
 * mismatch whose description names both the expected type and the key.
 */
#include <gtest/gtest.h>

#include "text/JSONParser.h"
#include "text/JSONValue.h"

namespace {

TEST(JSONAccessors, TypedAccessAndMessages) {
  const JSONValuePtr object = ParseJSONText(LiteralRange("{\"name\": 5, \"title\": \"x\", \"list\": [1]}"));

  AutoUString<UTF8> out("before");
  JSONField(object, LiteralRange("title"), out, true);
  EXPECT_EQ(out.Str(), "x");
  out = AutoUString<UTF8>("kept");
  JSONField(object, LiteralRange("missing"), out, false);
  EXPECT_EQ(out.Str(), "kept");
  try {
    JSONField(object, LiteralRange("missing"), out, true);
    ADD_FAILURE() << "no exception";
  } catch (const NoSuchJSONValue& e) {
    EXPECT_EQ(e.MemberName().Str(), "missing");
  }
  try {
    JSONField(object, LiteralRange("name"), out, true);
    ADD_FAILURE() << "no exception";
  } catch (const JSONValueFieldTypeMismatch& e) {
    EXPECT_EQ(e.Description().Str(),
              "Invalid JSON: Invalid required value type, expected type: \"string\" for \"name\" key.");
  }

  EXPECT_NO_THROW(AsJSONObject(object));
  try {
    AsJSONArray(object);
    ADD_FAILURE() << "no exception";
  } catch (const JSONTypeMismatch& e) {
    EXPECT_EQ(e.Description().Str(), "Invalid JSON: Invalid required value type, expected type: \"array\"");
  }
  // A bare array parses as the top value; AsJSONArray then exposes its elements directly.
  const JSONValuePtr array = ParseJSONText(LiteralRange("[\"a\"]"));
  EXPECT_EQ(AsJSONArray(array).elements.size(), 1u);
  // A value that is no object fails before any key is looked at.
  EXPECT_THROW(JSONField(array, LiteralRange("name"), out, false), JSONTypeMismatch);
  // An empty range as the type gives the generic "Malformed JSON" description instead of an
  // expected-type message.
  EXPECT_EQ(JSONTypeMismatch(TextRange()).Description().Str(), "Invalid JSON: Malformed JSON - JSONTypeMismatch");
}

}  // namespace
