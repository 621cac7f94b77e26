/*
 * Pins down how the simple XML reader builds its element tree by parsing short documents and
 * comparing a compact text rendering of the result. Parse wraps ParseXMLDocument, which accepts
 * unclosed elements, while ParseCompleteXMLDocument also needs the root end tag. Both are expected
 * to throw FormatError on the failing inputs shown. The last test covers lookup and conversion on
 * a parsed element, and checks that a copied element stays usable once the tree is freed.
 */
#include <gtest/gtest.h>

#include <string>

#include "text/XMLReader.h"

namespace {

std::unique_ptr<XMLElement> Parse(const std::string& text) { return ParseXMLDocument(ViewRange(text)); }

// A compact picture of a tree: name[attr=value,...]{text}(children...)
std::string Describe(const XMLElement& e) {
  // Attributes are listed in the order Attributes() yields them, each followed by a comma, and the
  // last comma becomes "]"; children are joined the same way with spaces and a closing ")".
  std::string out = e.NameRange().Str();
  if (!e.Attributes().empty()) {
    out += "[";
    for (const auto& [name, value] : e.Attributes()) out += name.Range().Str() + "=" + value.Range().Str() + ",";
    out.back() = ']';
  }
  // Text appears only when non-empty, so an element without text shows no braces.
  if (!e.Text().empty()) out += "{" + e.Text().Str() + "}";
  if (!e.Children().empty()) {
    out += "(";
    for (const auto& c : e.Children()) out += Describe(c) + " ";
    out.back() = ')';
  }
  return out;
}

TEST(SimpleXMLReaderTest, DocumentsReadByTheByteRules) {
  // The table records the reader's byte rules: a mismatched end tag closes the open element, a
  // second root replaces the first, and text around children is joined. Only hexadecimal
  // references and some entities are decoded, while an unknown entity is dropped. Hyphens vanish
  // from names and a repeated attribute keeps its last value.
  const struct {
    const char* input;
    const char* tree;
  } kCases[] = {
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><a>x</a>", "a{x}"},
      {"<a><b>1</b><c/></a>", "a(b{1})"},  // no empty-element form: "<c/>" closes a
      {"<a>x</b>", "a{x}"},
      {"<a></a><b></b>", "b"},
      {"<r>\n\t<k>v</k>\n</r>", "r{\n\t\n}(k{v})"},
      {"<a>1 &lt; 2 &amp;&amp; 3</a>", "a{1 < 2 && 3}"},
      {"<a x='&#x41;&#65;'></a>", "a[x=A&#65;]"},
      {"<a>&#xE9;</a>", "a{\xE9}"},
      {"<a\tb='1'></a>", "a\tb='1'"},
      {"<a b ='1'></a>", "a[b =1]"},
      {"<a k='1' k='2'></a>", "a[k=2]"},
      {"<my-tag></my-tag>", "mytag"},
      {"<a><!-- a -- b --></a>", "a"},
      {"<a><![CDATA[x]]]></a>", "a{x]}"},
      {"<a><![CDATA[a<b&c]]></a>", "a{a<b&c}"},
      {"<a>x", "a"},
      {"<a>&apos;&#65;&#x20AC;&bogus</a>", "a{&apos;&#65;&#x20AC;}"},
      {"<a q=\"it's\" r='say \"hi\"'></a>", "a[q=it's,r=say \"hi\"]"},
      {"<a>&#x1;&#xE001;&#xe009;&#xE041;</a>", "a{\x01\x01&#xe009;&#xE041;}"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Describe(*Parse(c.input)), c.tree);
  }
}

TEST(SimpleXMLReaderTest, NoElementIsAFormatError) {
  for (const char* text : {"", "just text", "<!-- only a comment -->", "<?xml version=\"1.0\"?>"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Parse(text), FormatError);
  }
}

TEST(SimpleXMLReaderTest, CompleteDocumentsNeedTheRootEndTag) {
  EXPECT_NO_THROW(ParseCompleteXMLDocument(LiteralRange("<r><s>1</s></r>")));
  EXPECT_THROW(ParseCompleteXMLDocument(LiteralRange("<r><s>1</s>")), FormatError);
  EXPECT_THROW(ParseCompleteXMLDocument(LiteralRange("<r><s>1")), FormatError);
}

TEST(SimpleXMLReaderTest, HostileNestingIsRefused) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  // Parse accepts an unclosed element, as "<a>x" above shows, so this refusal comes from the
  // nesting depth and not from the missing end tags.
  EXPECT_THROW(Parse(deep), FormatError);
}

TEST(XMLElementTest, Access) {
  auto root = Parse("<r v='1'><k>0</k><k>false</k><m></m></r>");
  EXPECT_EQ(root->Attribute("v").Str(), "1");
  EXPECT_TRUE(root->HasAttribute("v"));
  EXPECT_FALSE(root->HasAttribute("w"));
  EXPECT_THROW(root->Attribute("w"), NoSuchAttribute);
  EXPECT_THROW(root->Child(LiteralRange("x")), NoSuchChildElement);
  // Child returns the first matching element, and TextAsBool reads "0" and "false" as false.
  EXPECT_FALSE(root->Child(LiteralRange("k")).TextAsBool());  // the first "k" in document order
  EXPECT_FALSE(root->Children()[1].TextAsBool());
  EXPECT_TRUE(root->Child(LiteralRange("m")).TextAsBool());  // the empty text counts as true
  // The copy must stay readable after the parsed tree is released.
  XMLElement copy = *root;
  root.reset();
  EXPECT_EQ(Describe(copy), "r[v=1](k{0} k{false} m)");
}

}  // namespace
