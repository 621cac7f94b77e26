#pragma once

#include <cstdint>
#include <vector>

#include "text/SharedText.h"
#include "text/Transcoders.h"

// Writes XML as UTF-8 text into a text receiver, element by element, in the form the simple reader
// reads back: never the empty-element form, attributes separated by single spaces. Bytes that XML
// cannot carry (controls other than tab, CR and LF, and DEL) are written as "&#xE0HH;", a reference
// to a private-use character that the simple reader turns back into the byte HH; the document stays
// well-formed XML 1.0.
class XMLWriter {
 public:
  enum Formatting : std::int32_t { Indented = 0, LineBreaks = 1, Compact = 2 };

  XMLWriter(UTextReceiver<UTF8>& target, const Formatting& formatting) : target_(&target), formatting_(formatting) {}

  bool EscapeLineBreaks = false;

  void Declaration(bool shortForm = false);
  void StartElement(TextRange name);
  void StartElement(const char* name) { StartElement(CStringRange(name)); }
  void EscapedAttribute(TextRange name, TextRange value);
  void EscapedAttribute(const char* name, TextRange value) { EscapedAttribute(CStringRange(name), value); }
  void Text(TextRange text);
  void CData(TextRange text);
  void Content(TextRange text);
  void Bool(bool value) { Text(value ? LiteralRange("true") : LiteralRange("false")); }
  void EndElement();
  void Finish(bool noFinalLineBreak = true);

 private:
  enum State : std::uint8_t { kNothing = 0, kStartOpen = 1, kStartClosed = 2, kCharacters = 3, kEndTag = 4 };

  void Put(TextRange text) { target_->Receive(text.begin(), text.end()); }
  void ClosePendingStart();
  void BeforeCharacters();
  void Escaped(TextRange text, bool attribute);

  UTextReceiver<UTF8>* target_;
  Formatting formatting_;
  std::vector<SharedText> open_;
  State state_ = kNothing;
};
