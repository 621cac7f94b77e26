/*
 * Implements the messages of the two type-mismatch exceptions, the default child-adding methods
 * that reject children, member insertion and lookup for objects, the checked accessors that
 * downcast a value pointer, and the tree building of JSONValueMaker. JSONValueMaker keeps a stack
 * of open containers and a stack of pending keys. Each finished value is added to the top
 * container, and an object takes the last pending key with it. A value that arrives with no open
 * container becomes the root that Result returns.
 */
#include "text/JSONValue.h"

namespace {

constexpr char kJsonInvalidPrefix[] = "Invalid JSON: ";
constexpr char kJsonExpectedType[] = "Invalid required value type, expected type: \"";

}  // namespace

// Without an expected kind the text is a generic malformed-JSON message. With "object" it reads:
// Invalid JSON: Invalid required value type, expected type: "object".
AutoUString<UTF8> JSONTypeMismatch::Description() const {
  AutoUString<UTF8> out(LiteralRange(kJsonInvalidPrefix));
  if (expected_.IsEmpty()) {
    out.Append(LiteralRange("Malformed JSON - JSONTypeMismatch"));
    return out;
  }
  out.Append(LiteralRange(kJsonExpectedType));
  out.Append(expected_);
  out.Append('"');
  return out;
}

AutoUString<UTF8> JSONValueFieldTypeMismatch::Description() const {
  // Falls back to the base text when no kind is known, so the key name appears only together with
  // an expected kind.
  if (ExpectedKind().IsEmpty()) return JSONTypeMismatch::Description();
  AutoUString<UTF8> out(LiteralRange(kJsonInvalidPrefix));
  out.Append(LiteralRange(kJsonExpectedType));
  out.Append(ExpectedKind());
  out.Append(LiteralRange("\" for \""));
  out.Append(name_);
  out.Append(LiteralRange("\" key."));
  return out;
}

// Only JSONArray and JSONObject override these two, so adding a child to any scalar raises.
void JSONValue::AddValue(JSONValuePtr) { throw CannotAddJSONValue(); }

void JSONValue::AddPair(CopiedUString, JSONValuePtr) { throw CannotAddJSONPair(); }

void JSONObject::AddPair(CopiedUString name, JSONValuePtr value) {
  // A repeated name replaces the earlier value, so the last occurrence in the input wins.
  members.insert_or_assign(std::move(name), std::move(value));
}

JSONValuePtr JSONObject::Find(TextRange name) const {
  // The range is wrapped in the map's key type; NameLess then compares by text.
  const auto it = members.find(CopiedUString(name));
  return it == members.end() ? JSONValuePtr() : it->second;
}

void GetJSONString(const JSONValuePtr& value, AutoUString<UTF8>& out) {
  // An empty pointer also fails the cast and raises the same mismatch as a value of the wrong
  // kind.
  const auto* s = dynamic_cast<const JSONString*>(value.Get());
  if (!s) throw JSONTypeMismatch(LiteralRange("string"));
  out = s->value;
}

const JSONObject& AsJSONObject(const JSONValuePtr& value) {
  const auto* object = dynamic_cast<const JSONObject*>(value.Get());
  if (!object) throw JSONTypeMismatch(LiteralRange("object"));
  return *object;
}

const JSONArray& AsJSONArray(const JSONValuePtr& value) {
  const auto* array = dynamic_cast<const JSONArray*>(value.Get());
  if (!array) throw JSONTypeMismatch(LiteralRange("array"));
  return *array;
}

void JSONField(const JSONValuePtr& value, TextRange key, AutoUString<UTF8>& out, bool required) {
  const JSONObject& object = AsJSONObject(value);
  const JSONValuePtr member = object.Find(key);
  if (!member.Get()) {
    if (required) throw NoSuchJSONValue(key);
    return;
  }
  try {
    GetJSONString(member, out);
  } catch (const JSONValueFieldTypeMismatch&) {
    // The derived type must be caught before its base; passing it on unchanged keeps a mismatch
    // that already names a key from being wrapped a second time.
    throw;
  } catch (const JSONTypeMismatch& mismatch) {
    // Name the key, so that the message says which member was wrong.
    throw JSONValueFieldTypeMismatch(mismatch.ExpectedKind().Range_(), key);
  }
}

// Returns the top of the stack, which is the root only after every container has ended; for a
// document that is a single scalar, it is that scalar.
JSONValuePtr JSONValueMaker::Result() const {
  if (containers_.empty()) throw NoJSONValue();
  return containers_.back();
}

// The finished container goes to its parent, or back onto the empty stack as the root. For [1]:
// BeginArray pushes the array, Integer adds 1 to it, and EndArray pops it and pushes it back,
// since no parent remains.
void JSONValueMaker::EndContainer() {
  if (containers_.empty()) throw NoJSONValue();
  JSONValuePtr done = containers_.back();
  containers_.pop_back();
  Add(std::move(done));
}

void JSONValueMaker::Add(JSONValuePtr value) {
  if (containers_.empty()) {
    containers_.push_back(std::move(value));
    return;
  }
  JSONValue& top = *containers_.back();
  if (top.IsObject()) {
    // An object member that arrives with no pending key has nothing to be named by, so it raises.
    if (keys_.empty()) throw NoJSONValue();
    top.AddPair(std::move(keys_.back()), std::move(value));
    keys_.pop_back();
    return;
  }
  // When the top is a scalar root, a second top-level value reaches JSONValue::AddValue and raises
  // CannotAddJSONValue.
  top.AddValue(std::move(value));
}
