/*
 * Defines the JSON value tree, its exceptions, and the event interface between a parser and the
 * tree builder. Values are shared through JSONValuePtr. Each concrete kind answers Accept by
 * calling its own JSONVisitor method, so a tree can be walked by double dispatch, while the free
 * accessors cast and raise JSONTypeMismatch on the wrong kind. A parser reports a document as
 * JSONReceiver calls: containers open and close around their contents, and keys and strings are
 * framed by Begin and End calls with Text pieces between them. JSONValueMaker turns that call
 * sequence into a tree.
 */
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/SharedText.h"

OSTREL_EXCEPTION(InvalidJSON, DebuggableException);
// Raised by JSONValueMaker when there is no result, when a container ends with none open, or when
// an object member has no pending key.
OSTREL_EXCEPTION(NoJSONValue, DebuggableException);
// These two come from the JSONValue defaults, for a child added to a non-array or a pair added to
// a non-object.
OSTREL_EXCEPTION(CannotAddJSONValue, DebuggableException);
OSTREL_EXCEPTION(CannotAddJSONPair, DebuggableException);

// A value that is not of the kind a reader requires. The expected kind is a lower-case word.
class JSONTypeMismatch : public DebuggableException {
 public:
  explicit JSONTypeMismatch(TextRange expectedKind) : expected_(expectedKind) {}
  virtual AutoUString<UTF8> Description() const;
  const AutoUString<UTF8>& ExpectedKind() const { return expected_; }

 private:
  AutoUString<UTF8> expected_;
};

// A distinct type lets a handler tell an element mismatch apart; the second constructor turns a
// caught base mismatch into this type with the same expected kind.
class JSONArrayElementTypeMismatch : public JSONTypeMismatch {
 public:
  using JSONTypeMismatch::JSONTypeMismatch;
  explicit JSONArrayElementTypeMismatch(const JSONTypeMismatch& other) : JSONTypeMismatch(other) {}
};

// Raised by JSONField; its Description adds the member name to the expected kind.
class JSONValueFieldTypeMismatch : public JSONTypeMismatch {
 public:
  JSONValueFieldTypeMismatch(TextRange expectedKind, TextRange memberName)
      : JSONTypeMismatch(expectedKind), name_(memberName) {}
  JSONValueFieldTypeMismatch(const JSONTypeMismatch& other, TextRange memberName)
      : JSONTypeMismatch(other), name_(memberName) {}
  AutoUString<UTF8> Description() const override;
  const AutoUString<UTF8>& MemberName() const { return name_; }

 private:
  AutoUString<UTF8> name_;
};

// This is not a JSONTypeMismatch, so handlers for mismatches do not catch a missing member.
class NoSuchJSONValue : public DebuggableException {
 public:
  explicit NoSuchJSONValue(TextRange memberName) : name_(memberName) {}
  const AutoUString<UTF8>& MemberName() const { return name_; }

 private:
  AutoUString<UTF8> name_;
};

class JSONVisitor;
class JSONValue;
using JSONValuePtr = SharingPtr<JSONValue>;

// The Is queries default to false and each kind overrides only its own. AddValue and AddPair raise
// unless a container overrides them.
class JSONValue {
 public:
  virtual ~JSONValue() = default;
  virtual void Accept(JSONVisitor& visitor) = 0;
  virtual bool IsNull() const { return false; }
  virtual bool IsObject() const { return false; }
  virtual bool IsArray() const { return false; }
  virtual void AddValue(JSONValuePtr value);
  virtual void AddPair(CopiedUString name, JSONValuePtr value);
};

class JSONNull;
class JSONBool;
class JSONInteger;
class JSONUnsignedInteger;
class JSONFloat;
class JSONString;
class JSONArray;
class JSONObject;

// Every method is pure, so each visitor must handle all eight kinds.
class JSONVisitor {
 public:
  virtual ~JSONVisitor() = default;
  virtual void VisitObject(JSONObject&) = 0;
  virtual void VisitArray(JSONArray&) = 0;
  virtual void VisitNull(JSONNull&) = 0;
  virtual void VisitBool(JSONBool&) = 0;
  virtual void VisitFloat(JSONFloat&) = 0;
  virtual void VisitUnsignedInteger(JSONUnsignedInteger&) = 0;
  virtual void VisitInteger(JSONInteger&) = 0;
  virtual void VisitString(JSONString&) = 0;
};

class JSONNull : public JSONValue {
 public:
  void Accept(JSONVisitor& v) override { v.VisitNull(*this); }
  bool IsNull() const override { return true; }
};

class JSONBool : public JSONValue {
 public:
  explicit JSONBool(bool value) : value(value) {}
  void Accept(JSONVisitor& v) override { v.VisitBool(*this); }
  bool value;
};

class JSONInteger : public JSONValue {
 public:
  explicit JSONInteger(std::int64_t value) : value(value) {}
  void Accept(JSONVisitor& v) override { v.VisitInteger(*this); }
  std::int64_t value;
};

// Holds values above INT64_MAX that JSONInteger cannot hold; visitors receive them through
// VisitUnsignedInteger.
class JSONUnsignedInteger : public JSONValue {
 public:
  explicit JSONUnsignedInteger(std::uint64_t value) : value(value) {}
  void Accept(JSONVisitor& v) override { v.VisitUnsignedInteger(*this); }
  std::uint64_t value;
};

class JSONFloat : public JSONValue {
 public:
  explicit JSONFloat(double value) : value(value) {}
  void Accept(JSONVisitor& v) override { v.VisitFloat(*this); }
  double value;
};

class JSONString : public JSONValue {
 public:
  explicit JSONString(AutoUString<UTF8> value) : value(std::move(value)) {}
  void Accept(JSONVisitor& v) override { v.VisitString(*this); }
  AutoUString<UTF8> value;
};

class JSONArray : public JSONValue {
 public:
  void Accept(JSONVisitor& v) override { v.VisitArray(*this); }
  bool IsArray() const override { return true; }
  // Elements keep the order in which they were added.
  void AddValue(JSONValuePtr value) override { elements.push_back(std::move(value)); }
  std::vector<JSONValuePtr> elements;
};

class JSONObject : public JSONValue {
 public:
  // Members are ordered by TextRangeLess on their text, so iterating members follows that order,
  // not input order.
  struct NameLess {
    bool operator()(const CopiedUString& a, const CopiedUString& b) const {
      return TextRangeLess(a.Range_(), b.Range_());
    }
  };
  void Accept(JSONVisitor& v) override { v.VisitObject(*this); }
  bool IsObject() const override { return true; }
  void AddPair(CopiedUString name, JSONValuePtr value) override;
  // The member of that name, or an empty pointer.
  JSONValuePtr Find(TextRange name) const;
  // The map holds one entry per name; AddPair overwrites duplicates.
  std::map<CopiedUString, JSONValuePtr, NameLess> members;
};

// Copies the text of a JSONString; any other value raises JSONTypeMismatch("string").
void GetJSONString(const JSONValuePtr& value, AutoUString<UTF8>& out);

// The object or array the value is; JSONTypeMismatch("object") or ("array") otherwise.
const JSONObject& AsJSONObject(const JSONValuePtr& value);
const JSONArray& AsJSONArray(const JSONValuePtr& value);

// Reads the text member `key` of an object into out. A missing member raises NoSuchJSONValue when
// required and leaves out as it was otherwise; a value that is no object raises
// JSONTypeMismatch("object"), a member that is no string JSONValueFieldTypeMismatch naming the key.
void JSONField(const JSONValuePtr& value, TextRange key, AutoUString<UTF8>& out, bool required);

// The events of the JSON parser. Names and strings arrive as any number of Text pieces.
class JSONReceiver {
 public:
  virtual ~JSONReceiver() = default;
  virtual void Begin() = 0;
  virtual void End() = 0;
  virtual void BeginObject() = 0;
  virtual void EndObject() = 0;
  virtual void BeginArray() = 0;
  virtual void EndArray() = 0;
  virtual void BeginKey() = 0;
  virtual void EndKey() = 0;
  virtual void BeginString() = 0;
  virtual void EndString() = 0;
  virtual void Text(TextRange piece) = 0;
  virtual void Integer(std::int64_t value) = 0;
  virtual void UnsignedInteger(std::uint64_t value) = 0;
  virtual void Float(double value) = 0;
  virtual void Bool(bool value) = 0;
  virtual void Null() = 0;
};

// Builds the value tree from parser events.
class JSONValueMaker : public JSONReceiver {
 public:
  // The reservation lets short keys and strings grow without reallocating.
  JSONValueMaker() { text_.Reserve(256); }
  void Begin() override {}
  void End() override {}
  void BeginObject() override { containers_.push_back(JSONValuePtr(new JSONObject)); }
  void EndObject() override { EndContainer(); }
  void BeginArray() override { containers_.push_back(JSONValuePtr(new JSONArray)); }
  void EndArray() override { EndContainer(); }
  // Keys and strings share text_; each Begin clears it so that pieces of the previous text do not
  // carry over.
  void BeginKey() override { text_.Clear(); }
  // A single key stack serves every nesting level because a key's value, nested containers
  // included, is complete before its object sees another key. For {"a":{"b":1}} the stack holds a,
  // then a and b; 1 takes b, and the ended inner object takes a.
  void EndKey() override { keys_.push_back(text_); }
  void BeginString() override { text_.Clear(); }
  // The finished string is added like any scalar, so inside an object it consumes the pending key.
  void EndString() override { Add(JSONValuePtr(new JSONString(text_))); }
  void Text(TextRange piece) override { text_.Append(piece); }
  void Integer(std::int64_t value) override { Add(JSONValuePtr(new JSONInteger(value))); }
  void UnsignedInteger(std::uint64_t value) override { Add(JSONValuePtr(new JSONUnsignedInteger(value))); }
  void Float(double value) override { Add(JSONValuePtr(new JSONFloat(value))); }
  void Bool(bool value) override { Add(JSONValuePtr(new JSONBool(value))); }
  void Null() override { Add(JSONValuePtr(new JSONNull)); }

  // The document's value; raises NoJSONValue when there is none.
  JSONValuePtr Result() const;

 private:
  void EndContainer();
  void Add(JSONValuePtr value);

  AutoUString<UTF8> text_;
  std::vector<CopiedUString> keys_;
  // The top entry is the innermost open container; after the document ends, the stack holds only
  // the root.
  std::vector<JSONValuePtr> containers_;
};
