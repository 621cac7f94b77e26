/*
 * Reads the text, boolean and duration values of named children of an XML element. Each reader
 * walks every child in document order and overwrites its target at each name match, so the last
 * matching child decides; the two boolean forms hand their work to XmlReadChildBool.
 */
#include "Shared/Store/XmlChildReaders.h"

#include "history/RequestDocument.h"
#include "text/XMLReader.h"

void XmlReadOptionalChildText(const XMLElement& element, TextRange name, std::optional<AutoUString<UTF8>>& text) {
  // Cleared first, so an element without a matching child leaves the result absent.
  text.reset();
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == name) text.emplace(child.Text());
  }
}

void XmlReadChildFlags(const XMLElement& element, TextRange name, bool& flag) { XmlReadChildBool(element, name, flag); }

void ReadChildBoolean(const XMLElement& element, const char* name, bool& out) {
  XmlReadChildBool(element, name ? CStringRange(name) : TextRange(), out);
}

void ReadDurationChild(const XMLElement& element, TextRange name, TimeInterval& interval) {
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == name) interval = XMLDurationToTimeInterval(child.Text());
  }
}

OptionalInterval ReadOptionalDurationChild(const XMLElement& element, TextRange name) {
  OptionalInterval interval;
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == name) interval = XMLDurationToTimeInterval(child.Text());
  }
  return interval;
}
