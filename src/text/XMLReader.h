#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Exception.h"
#include "text/SharedText.h"

OSTREL_EXCEPTION(NoSuchAttribute, DebuggableException);
OSTREL_EXCEPTION(NoSuchChildElement, DebuggableException);

// Orders names by their bytes, unsigned, the shorter of two equal prefixes first.
struct SharedTextLess {
  bool operator()(const SharedText& a, const SharedText& b) const { return TextRangeLess(a.Range(), b.Range()); }
};

using XMLAttributeMap = std::map<SharedText, SharedText, SharedTextLess>;

// A parsed element: name, attributes (one value per name), its character data joined in arrival
// order, and its children in document order. Copying copies the whole subtree.
class XMLElement {
 public:
  XMLElement() = default;
  XMLElement(TextRange name, const XMLAttributeMap& attributes) : name_(name), attributes_(attributes) {}

  const SharedText& Name() const { return name_; }
  TextRange NameRange() const { return name_.Range(); }
  const XMLAttributeMap& Attributes() const { return attributes_; }

  TextRange Text() const { return ViewRange(text_); }
  void TextCopy(AutoUString<UTF8>& out) const { out.Assign(Text()); }
  void TextAsUString(AutoUString<UTF8>& out) const { out.Assign(Text()); }
  // False only for the exact texts "0" and "false".
  bool TextAsBool() const;

  TextRange Attribute(TextRange name) const;
  TextRange Attribute(const char* name) const { return Attribute(CStringRange(name)); }
  bool HasAttribute(const char* name) const;

  const XMLElement& Child(TextRange name) const;
  const std::vector<XMLElement>& Children() const { return children_; }

  void AppendText(TextRange text) { text_.append(text.begin(), text.size()); }
  XMLElement& AppendChild(TextRange name, const XMLAttributeMap& attributes) {
    return children_.emplace_back(name, attributes);
  }

 private:
  SharedText name_;
  XMLAttributeMap attributes_;
  std::string text_;
  std::vector<XMLElement> children_;
};

// The events through which both XML readers report a document.
class XMLReceiver {
 public:
  virtual ~XMLReceiver() = default;
  virtual void StartElement(TextRange, const XMLAttributeMap&) {}
  virtual void EndElement() {}
  virtual void Characters(TextRange) {}
};

// Builds the element tree from reader events. End tags are not matched against start tags: an
// end closes the innermost open element.
class XMLTreeParser : public XMLReceiver {
 public:
  // Deeper documents are refused rather than risking the stack when the tree is copied or freed.
  static constexpr std::size_t kMaxDepth = 4096;

  void StartElement(TextRange name, const XMLAttributeMap& attributes) override;
  void EndElement() override;
  void Characters(TextRange text) override;

  bool HasRoot() const { return root_ != nullptr; }
  // Whether the root element's end tag was read, so a reader of a document that must be whole
  // can refuse a truncated file.
  bool RootClosed() const { return root_ && rootClosed_; }
  std::unique_ptr<XMLElement> TakeRoot() { return std::move(root_); }

 private:
  std::unique_ptr<XMLElement> root_;
  std::vector<XMLElement*> open_;
  bool rootClosed_ = false;
};

// Events of the simple reader.
class XMLHandler {
 public:
  using AttributeList = std::vector<std::pair<SharedText, SharedText>*>;
  virtual ~XMLHandler() = default;
  virtual void StartElement(TextRange name, const AttributeList& attributes) = 0;
  virtual void EndElement(TextRange name) = 0;
  virtual void Characters(TextRange text) = 0;
  virtual void ProcessingInstruction(TextRange, const AttributeList&) {}
};

// The system's own byte-level reader of the documents its writer produces. It reports no syntax
// errors: every byte sequence yields some tree. Besides the named and "&#x" references it decodes
// "&#xE0HH;" (HH two hex digits of a control byte that XML cannot carry) back into that byte: the
// writer's escape for such bytes.
class SimpleXMLParserPL : public XMLHandler {
 public:
  enum class State : std::uint8_t {
    Text, TextEntity, TagStart, EndTag, InTag, AttributeName, BeforeValue, AttributeValue, ValueEntity,
    Comment, CData
  };

  SimpleXMLParserPL();

  void StartElement(TextRange, const AttributeList&) override {}
  void EndElement(TextRange) override {}
  void Characters(TextRange) override {}

  // Feeds bytes of the document; the state carries over between calls.
  void Parse(TextRange bytes);

 private:
  void Byte(char c);
  void GoTo(State next);
  void Leave(State next);
  void Enter(State next);
  void DeliverText();
  void DeliverTag();
  AutoUString<UTF8> DecodedEntity() const;

  State state_ = State::Text;
  char current_ = 0;
  char previous_ = 0;
  char beforePrevious_ = 0;
  char quote_ = 0;
  std::string text_;
  AutoUString<UTF8> entity_;
  AutoUString<UTF8> markup_;
  std::vector<std::unique_ptr<std::pair<SharedText, SharedText>>> slots_;
  AttributeList pointers_;
  std::string currentName_;
  std::string currentValue_;
  std::uint32_t attributeCount_ = 0;
  std::int32_t dashes_ = 0;
};

namespace SimpleXML {

// The simple reader driving an XMLReceiver; the XML declaration is ignored.
class SAXParser : public SimpleXMLParserPL {
 public:
  explicit SAXParser(XMLReceiver* receiver) : receiver_(receiver) {}
  void StartElement(TextRange name, const AttributeList& attributes) override;
  void EndElement(TextRange) override;
  void Characters(TextRange text) override;

 private:
  XMLReceiver* receiver_;
};

}  // namespace SimpleXML

// Reads a whole document with the simple reader; raises FormatError when it holds no element.
std::unique_ptr<XMLElement> ParseXMLDocument(TextRange text);
// The same for a document that must be complete: a root whose end tag is missing is a FormatError.
std::unique_ptr<XMLElement> ParseCompleteXMLDocument(TextRange text);
