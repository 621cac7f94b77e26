/*
 * Serializes elements straight to the target as the calls arrive. state_ records what was written
 * last. A start tag's '>' is held back until the next call, which lets EscapedAttribute add
 * attributes. Whether the previous output was an end tag decides if a line break comes before text
 * or a closing tag. open_ stacks the names of open elements for their end tags and the indentation
 * depth, and Finish closes any that are still open.
 */
#include "text/XMLWriter.h"

namespace {

// Bytes XML 1.0 cannot carry, which the writer references as private-use characters.
bool XmlUnwritableByte(unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F; }

}  // namespace

// Attributes must come right after StartElement: once another call has run this, the tag is
// closed, and EscapedAttribute would write into the content.
void XMLWriter::ClosePendingStart() {
  if (state_ == kStartOpen) {
    Put(LiteralRange(">"));
    state_ = kStartClosed;
  }
}

void XMLWriter::Declaration(bool shortForm) {
  target_->Begin(UTF8());
  Put(shortForm ? LiteralRange("<?xml version=\"1.0\"?>") : LiteralRange("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
}

void XMLWriter::StartElement(TextRange name) {
  ClosePendingStart();
  if (formatting_ == Indented) {
    Put(LiteralRange("\n"));
    // With three elements open, the new tag starts a line with three tabs; the first element also
    // gets a leading line break.
    for (std::size_t i = 0; i < open_.size(); ++i) Put(LiteralRange("\t"));
  } else if (formatting_ == LineBreaks) {
    Put(LiteralRange("\n"));
  }
  Put(LiteralRange("<"));
  Put(name);
  open_.emplace_back(name);
  state_ = kStartOpen;
}

void XMLWriter::EscapedAttribute(TextRange name, TextRange value) {
  Put(LiteralRange(" "));
  Put(name);
  Put(LiteralRange("=\""));
  Escaped(value, true);
  Put(LiteralRange("\""));
}

void XMLWriter::BeforeCharacters() {
  ClosePendingStart();
  // Text right after a start tag stays on that line, so "<a>text</a>" is kept together; only text
  // after an end tag starts a new line.
  if ((formatting_ == Indented || formatting_ == LineBreaks) && state_ == kEndTag) Put(LiteralRange("\n"));
}

// Copies the runs between escaped bytes in one piece each.
void XMLWriter::Escaped(TextRange text, bool attribute) {
  const char* run = text.begin();
  char reference[9] = "&#xE0";
  for (const char* p = text.begin(); p < text.end(); ++p) {
    const auto c = static_cast<unsigned char>(*p);
    TextRange replacement;
    switch (c) {
      case '<': replacement = LiteralRange("&lt;"); break;
      case '>': replacement = LiteralRange("&gt;"); break;
      case '&': replacement = LiteralRange("&amp;"); break;
      case '"':
        if (attribute) replacement = LiteralRange("&quot;");
        break;
      case '\r':
        if (EscapeLineBreaks) replacement = LiteralRange("&#xd;");
        break;
      case '\n':
        if (EscapeLineBreaks) replacement = LiteralRange("&#xa;");
        break;
      default:
        if (XmlUnwritableByte(c)) {
          reference[5] = HexDigitChar(c >> 4);
          reference[6] = HexDigitChar(c & 15);
          reference[7] = ';';
          // A 0x01 byte becomes "&#xE001;". The buffer is reused, and each escaped byte overwrites
          // the two digits.
          replacement = TextRange(reference, reference + 8);
        }
        break;
    }
    if (replacement.empty()) continue;
    if (run < p) Put(TextRange(run, p));
    Put(replacement);
    run = p + 1;
  }
  if (run < text.end()) Put(TextRange(run, text.end()));
}

void XMLWriter::Text(TextRange text) {
  BeforeCharacters();
  Escaped(text, false);
  state_ = kCharacters;
}

void XMLWriter::CData(TextRange text) {
  BeforeCharacters();
  Put(LiteralRange("<![CDATA["));
  Put(text);
  Put(LiteralRange("]]>"));
  state_ = kCharacters;
}

void XMLWriter::Content(TextRange text) {
  const bool markup = ContainsByte(text, '<') || ContainsByte(text, '&') || ContainsByte(text, '>');
  // A CDATA section cannot hold "]]>" or the bytes XML cannot carry; those texts are escaped instead.
  bool writable = true;
  for (const char c : text.View()) writable = writable && !XmlUnwritableByte(static_cast<unsigned char>(c));
  // "a<b" goes out as a CDATA section. "a]]>b", or text holding a control byte, is escaped
  // instead, and so is all text while EscapeLineBreaks is set.
  if (markup && writable && !ContainsText(text, LiteralRange("]]>")) && !EscapeLineBreaks) {
    CData(text);
  } else {
    Text(text);
  }
}

void XMLWriter::EndElement() {
  ClosePendingStart();
  if (!open_.empty()) {
    // Only an element whose last output was a child's end tag puts its own end tag on a new line,
    // indented one tab less than that child.
    if (state_ == kEndTag) {
      if (formatting_ == Indented) {
        Put(LiteralRange("\n"));
        for (std::size_t i = 1; i < open_.size(); ++i) Put(LiteralRange("\t"));
      } else if (formatting_ == LineBreaks) {
        Put(LiteralRange("\n"));
      }
    }
    Put(LiteralRange("</"));
    Put(open_.back().Range());
    Put(LiteralRange(">"));
    open_.pop_back();
  }
  state_ = kEndTag;
}

void XMLWriter::Finish(bool noFinalLineBreak) {
  while (!open_.empty()) EndElement();
  if (!noFinalLineBreak) Put(LiteralRange("\n"));
  target_->End();
}
