/*
 * Checks XMLWriter's exact output for its three formatting modes and its escaping rules, then
 * checks that arbitrary text and attribute bytes it writes read back unchanged through
 * ParseCompleteXMLDocument. Written bundles the writer with the UTF-8 builder it writes into.
 * Calls go StartElement, attributes, content, EndElement, and Finish closes whatever is still
 * open.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "text/XMLReader.h"
#include "text/XMLWriter.h"

namespace {

struct Written {
  // out is declared before writer so it is constructed first and the writer's constructor receives
  // a live builder.
  UStringBuilder<UTF8> out;
  XMLWriter writer;
  explicit Written(XMLWriter::Formatting f = XMLWriter::Indented) : writer(out, f) {}
  // Reads the builder's current result without taking it.
  std::string Text() const { return out.Result().Str(); }
};

TEST(XMLWriterTest, ExampleDocumentByteForByte) {
  Written w;
  w.writer.Declaration(false);
  w.writer.StartElement("R");
  w.writer.EscapedAttribute("v", LiteralRange("1"));
  w.writer.StartElement("A");
  w.writer.Text(LiteralRange("x<y"));
  w.writer.EndElement();
  w.writer.StartElement("B");
  w.writer.StartElement("C");
  w.writer.EndElement();
  w.writer.EndElement();
  // Finish closes R, which was left open; with true no newline follows the last end tag, while
  // Finish(false) below adds one.
  w.writer.Finish(true);
  EXPECT_EQ(w.Text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<R v=\"1\">\n\t<A>x&lt;y</A>\n\t<B>\n\t\t<C></C>\n\t</B>\n</R>");
}

TEST(XMLWriterTest, ContentEscapesAndFormattings) {
  const struct {
    // Text with "<" but no "]]>" is written as CDATA unless line-break escaping is on, and "]]>"
    // forces entity escaping. Byte 0x01 is written as &#xE001;, which the reader maps back to
    // 0x01. CR and LF become character references only with EscapeLineBreaks.
    const char* input;
    bool escapeLineBreaks;
    const char* written;
  } kContent[] = {
      {"a<b", false, "<![CDATA[a<b]]>"}, {"a]]>b<", false, "a]]&gt;b&lt;"}, {"plain", false, "plain"},
      {"a<b", true, "a&lt;b"},           {"l\nf", false, "l\nf"},           {"l\nf\r", true, "l&#xa;f&#xd;"},
      {"\x01<", false, "&#xE001;&lt;"},  {"", false, ""},
  };
  for (const auto& c : kContent) {
    SCOPED_TRACE(c.input);
    Written w(XMLWriter::Compact);
    w.writer.EscapeLineBreaks = c.escapeLineBreaks;
    w.writer.StartElement("e");
    w.writer.Content(CStringRange(c.input));
    w.writer.Finish(true);
    EXPECT_EQ(w.Text(), std::string("<e>") + c.written + "</e>");
  }
  Written a(XMLWriter::Compact);
  a.writer.StartElement("e");
  a.writer.EscapedAttribute("k", LiteralRange("\"hi\"&<>"));
  a.writer.EndElement();
  a.writer.Finish(false);
  // Attribute values escape quotes, ampersands and both angle brackets.
  EXPECT_EQ(a.Text(), "<e k=\"&quot;hi&quot;&amp;&lt;&gt;\"></e>\n");

  Written lines(XMLWriter::LineBreaks);
  lines.writer.StartElement("a");
  lines.writer.StartElement("b");
  lines.writer.EndElement();
  lines.writer.Text(LiteralRange("t"));
  lines.writer.EndElement();
  lines.writer.Finish(true);
  // LineBreaks puts a newline before each start tag and after a closed child, without tab
  // indentation.
  EXPECT_EQ(lines.Text(), "\n<a>\n<b></b>\nt</a>");
}

// Whatever text and attribute bytes go in, the simple reader gives them back.
TEST(XMLWriterTest, RoundTripThroughTheSimpleReader) {
  // A fixed seed makes a failing round repeatable, and SCOPED_TRACE reports its number.
  std::mt19937 random(20261213);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string text, value;
    const int n = static_cast<int>(random() % 40);
    for (int i = 0; i < n; ++i) {
      // The pool mixes markup characters, quotes, whitespace, control bytes and pieces of
      // multibyte UTF-8, and "]" with ">" can form "]]>". sizeof minus one keeps the terminating
      // zero out of the draw.
      static const char kPool[] = "ab <>&\"'\t\n\r;#x]]\x01\x1f\x7f\xc3\xa9\xe2\x82\xac";
      text.push_back(kPool[random() % (sizeof kPool - 1)]);
      value.push_back(kPool[random() % (sizeof kPool - 1)]);
    }
    for (const bool escapeLines : {false, true}) {
      Written w;
      w.writer.EscapeLineBreaks = escapeLines;
      w.writer.Declaration(false);
      w.writer.StartElement("root");
      w.writer.EscapedAttribute("v", ViewRange(value));
      w.writer.StartElement("t");
      w.writer.Content(ViewRange(text));
      w.writer.EndElement();
      w.writer.Finish(true);
      // Indented output with a declaration must still give back exactly the input bytes, both for
      // the attribute and for the child's text.
      const auto root = ParseCompleteXMLDocument(ViewRange(w.Text()));
      EXPECT_EQ(root->Attribute("v").Str(), value);
      EXPECT_EQ(root->Child(LiteralRange("t")).Text().Str(), text);
    }
  }
}

}  // namespace
