/*
 * Turns document bytes into an XMLElement tree. SimpleXMLParserPL reads one byte at a time through
 * a state machine. Each change of state through GoTo first runs Leave while the old state is still
 * set, so the buffer that state filled is flushed as a tag, text or attribute. Enter then resets
 * the buffers the new state fills. Finished tags and text go to virtual handlers, which SAXParser
 * forwards to an XMLReceiver after folding the attribute list into a map. XMLTreeParser keeps a
 * stack of open elements and appends children and text to the innermost one, and
 * ParseXMLWithSimpleReader runs the two and checks the root it got.
 */
#include "text/XMLReader.h"

#include <cstdlib>

bool XMLElement::TextAsBool() const {
  const TextRange t = Text();
  // An empty text is neither "0" nor "false", so it reads as true.
  return !(Equals(t, LiteralRange("0")) || Equals(t, LiteralRange("false")));
}

TextRange XMLElement::Attribute(TextRange name) const {
  const auto it = attributes_.find(SharedText(name));
  if (it == attributes_.end()) throw NoSuchAttribute();
  return it->second.Range();
}

bool XMLElement::HasAttribute(const char* name) const {
  return attributes_.find(SharedText(CStringRange(name))) != attributes_.end();
}

const XMLElement& XMLElement::Child(TextRange name) const {
  for (const XMLElement& child : children_) {
    if (Equals(child.NameRange(), name)) return child;
  }
  throw NoSuchChildElement();
}

void XMLTreeParser::StartElement(TextRange name, const XMLAttributeMap& attributes) {
  if (open_.empty()) {
    root_ = std::make_unique<XMLElement>(name, attributes);  // a later top-level element replaces the root
    rootClosed_ = false;
    open_.push_back(root_.get());
    return;
  }
  // The root counts as depth one, so at most kMaxDepth elements are open at once; one more start
  // tag below that throws FormatError.
  if (open_.size() >= kMaxDepth) throw FormatError();
  // Only the innermost open element gains children, so the pointers to its ancestors stay valid.
  open_.push_back(&open_.back()->AppendChild(name, attributes));
}

void XMLTreeParser::EndElement() {
  if (open_.empty()) return;
  open_.pop_back();
  // An empty stack means the root's end tag was read; a later top-level start tag clears this
  // again.
  if (open_.empty()) rootClosed_ = true;
}

void XMLTreeParser::Characters(TextRange text) {
  // Text before the root or after it closes is dropped. Pieces split by entities arrive as
  // separate calls, and AppendText joins them.
  if (!open_.empty()) open_.back()->AppendText(text);
}

SimpleXMLParserPL::SimpleXMLParserPL() = default;

void SimpleXMLParserPL::Parse(TextRange bytes) {
  for (const char c : bytes.View()) Byte(c);
}

void SimpleXMLParserPL::GoTo(State next) {
  // Leave must run while state_ still holds the old state, because it decides by that state what
  // to flush. Transitions in Byte that assign state_ directly skip both steps, which keeps
  // markup_, currentName_ and the counters as they are.
  Leave(next);
  Enter(next);
  state_ = next;
}

void SimpleXMLParserPL::DeliverText() {
  if (text_.empty()) return;
  Characters(ViewRange(text_));
  text_.clear();
}

void SimpleXMLParserPL::DeliverTag() {
  pointers_.clear();
  // pointers_ is rebuilt from the first attributeCount_ slots, so slots left over from earlier
  // tags with more attributes are left out. Each pair is heap-held, so growing slots_ never moves
  // one.
  for (std::uint32_t i = 0; i < attributeCount_; ++i) pointers_.push_back(slots_[i].get());
  if (StartsWith(markup_.Range_(), LiteralRange("?"))) {
    ProcessingInstruction(markup_.Range_(), pointers_);
  } else {
    StartElement(markup_.Range_(), pointers_);
  }
}

AutoUString<UTF8> SimpleXMLParserPL::DecodedEntity() const {
  const TextRange e = entity_.Range_();
  static const struct {
    TextRange name;
    char byte;
  } kNamed[] = {{LiteralRange("&lt;"), '<'}, {LiteralRange("&gt;"), '>'}, {LiteralRange("&amp;"), '&'},
                {LiteralRange("&quot;"), '"'}};
  for (const auto& n : kNamed) {
    if (Equals(e, n.name)) return AutoUString<UTF8>(TextRange(&n.byte, 1));
  }
  if (e.size() >= 3 && e[1] == '#' && e[2] == 'x') {
    // The writer's escape of a control byte: exactly "&#xE0" two hex digits ";".
    if (e.size() == 8 && (e[3] == 'E' || e[3] == 'e') && e[4] == '0' && HexDigitSet(e[5]) && HexDigitSet(e[6])) {
      const char byte = static_cast<char>(HexDigitValue(e[5]) * 16 + HexDigitValue(e[6]));
      // Otherwise, for tab, LF, CR or any byte failing this test, the code falls through to the
      // numeric path. There the digits begin with "E0", so the value is at least 0xE000 and the
      // reference is kept as it stands.
      if (AsciiControlSet(byte) && byte != '\t' && byte != '\n' && byte != '\r') {
        return AutoUString<UTF8>(TextRange(&byte, 1));
      }
    }
    const std::string digits(e.begin() + 3, e.end());  // ends with ";", where the number stops
    // strtol stops at the ';'. "&#x41;" gives 0x41, the byte 'A'. A value of 256 or more, such as
    // "&#x20AC;", is not decoded, and the reference text is returned unchanged.
    const long value = std::strtol(digits.c_str(), nullptr, 16);
    if (value < 256) {
      const char byte = static_cast<char>(static_cast<unsigned long>(value) & 0xFF);
      return AutoUString<UTF8>(TextRange(&byte, 1));
    }
  }
  return AutoUString<UTF8>(e);
}

void SimpleXMLParserPL::Leave(State next) {
  switch (state_) {
    case State::Text:
    case State::CData:
      DeliverText();
      break;
    case State::TextEntity:
      entity_.Append(';');
      Characters(DecodedEntity().Range_());
      break;
    case State::TagStart:
    case State::InTag:
      if (next == State::Text) DeliverTag();
      break;
    case State::EndTag:
      if (next == State::Text) EndElement(markup_.Range_());
      break;
    case State::AttributeValue:
      // Leaving for an entity only pauses the same value, so the attribute is stored only when the
      // closing quote leads back to InTag.
      if (next != State::ValueEntity) {
        if (slots_.size() <= attributeCount_) {
          slots_.push_back(std::make_unique<std::pair<SharedText, SharedText>>());
        }
        auto& slot = *slots_[attributeCount_];
        slot.first = AutoUString<UTF8>(ViewRange(currentName_));
        slot.second = AutoUString<UTF8>(ViewRange(currentValue_));
        ++attributeCount_;
      }
      break;
    case State::ValueEntity: {
      entity_.Append(';');
      const AutoUString<UTF8> decoded = DecodedEntity();
      currentValue_.append(decoded.begin(), decoded.size());
      break;
    }
    default:
      break;
  }
}

void SimpleXMLParserPL::Enter(State next) {
  switch (next) {
    case State::TextEntity:
    case State::ValueEntity:
      entity_.Assign(LiteralRange("&"));
      break;
    case State::TagStart:
      dashes_ = 0;
      markup_.Clear();
      attributeCount_ = 0;
      break;
    case State::InTag:
      currentName_.clear();
      currentValue_.clear();
      break;
    case State::AttributeName:
      currentName_.push_back(current_);
      break;
    case State::Comment:
      dashes_ = 0;
      break;
    default:
      break;
  }
}

void SimpleXMLParserPL::Byte(char c) {
  current_ = c;
  switch (state_) {
    case State::Text:
      if (c == '<') GoTo(State::TagStart);
      else if (c == '&') GoTo(State::TextEntity);
      else text_.push_back(c);
      break;
    case State::TextEntity:
      if (c == ';') GoTo(State::Text);
      else entity_.Append(c);
      break;
    case State::TagStart:
      if (c == ' ') {
        if (!markup_.IsEmpty()) GoTo(State::InTag);
      } else if (c == '/') {
        // Set directly so that Leave delivers no start tag; the name after '/' collects in the
        // cleared markup_ until '>' reports EndElement with it.
        state_ = State::EndTag;
      } else if (c == '>') {
        GoTo(State::Text);
      } else if (c == '-') {
        if (++dashes_ == 2) {
          dashes_ = 0;
          state_ = State::Comment;
        }
      } else {
        markup_.Append(c);
        if (Equals(markup_.Range_(), LiteralRange("![CDATA["))) {
          markup_.Clear();
          previous_ = beforePrevious_ = 0;
          state_ = State::CData;
        }
      }
      break;
    case State::EndTag:
      if (c == '>') GoTo(State::Text);
      else markup_.Append(c);
      break;
    case State::InTag:
      if (c == ' ' || c == '?') break;
      if (c == '>') GoTo(State::Text);
      else GoTo(State::AttributeName);
      break;
    case State::AttributeName:
      if (c == '=') state_ = State::BeforeValue;
      else currentName_.push_back(c);
      break;
    case State::BeforeValue:
      if (c == '"' || c == '\'') {
        quote_ = c;
        GoTo(State::AttributeValue);
      }
      break;
    case State::AttributeValue:
      if (c == quote_) GoTo(State::InTag);
      else if (c == '&') GoTo(State::ValueEntity);
      else currentValue_.push_back(c);
      break;
    case State::ValueEntity:
      if (c == ';') GoTo(State::AttributeValue);
      else entity_.Append(c);
      break;
    case State::Comment:
      if (c == '-') {
        ++dashes_;
      } else if (c == '>') {
        if (dashes_ >= 2) GoTo(State::Text);
        else dashes_ = 0;
      } else {
        dashes_ = 0;
      }
      break;
    case State::CData:
      // Each byte is held back two places so that the closing "]]" never reaches the text. For
      // "a]]>", 'a' is added when the second ']' arrives, and both brackets are dropped at '>'.
      if (c == '>' && previous_ == ']' && beforePrevious_ == ']') {
        GoTo(State::Text);
      } else {
        if (beforePrevious_ != 0) text_.push_back(beforePrevious_);
        beforePrevious_ = previous_;
        previous_ = c;
      }
      break;
  }
}

namespace SimpleXML {

void SAXParser::StartElement(TextRange name, const AttributeList& attributes) {
  XMLAttributeMap map;
  // insert_or_assign makes a repeated name keep its last value: a="1" a="2" gives a = 2.
  for (const auto* pair : attributes) map.insert_or_assign(pair->first, pair->second);
  receiver_->StartElement(name, map);
}

void SAXParser::EndElement(TextRange) { receiver_->EndElement(); }

void SAXParser::Characters(TextRange text) { receiver_->Characters(text); }

}  // namespace SimpleXML

namespace {

std::unique_ptr<XMLElement> ParseXMLWithSimpleReader(TextRange text, bool mustBeComplete) {
  XMLTreeParser tree;
  SimpleXML::SAXParser reader(&tree);
  reader.Parse(text);
  if (!tree.HasRoot()) throw FormatError();
  // A root whose end tag never came, as in a truncated file, is refused only on this path.
  if (mustBeComplete && !tree.RootClosed()) throw FormatError();
  return tree.TakeRoot();
}

}  // namespace

std::unique_ptr<XMLElement> ParseXMLDocument(TextRange text) { return ParseXMLWithSimpleReader(text, false); }

std::unique_ptr<XMLElement> ParseCompleteXMLDocument(TextRange text) {
  return ParseXMLWithSimpleReader(text, true);
}
