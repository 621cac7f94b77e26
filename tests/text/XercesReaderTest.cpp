#include <gtest/gtest.h>

#include <string>

#include "support/TempDir.h"
#include "text/XercesReader.h"

namespace {

class XercesReaderTest : public ::testing::Test {
 protected:
  XercesToken token_ = InitializeXerces();
};

std::string Describe(const XMLElement& e) {
  std::string out = e.NameRange().Str();
  for (const auto& [name, value] : e.Attributes()) out += "[" + name.Range().Str() + "=" + value.Range().Str() + "]";
  if (!e.Text().empty()) out += "{" + e.Text().Str() + "}";
  for (const auto& c : e.Children()) out += "(" + Describe(c) + ")";
  return out;
}

std::string ErrorOf(const std::string& text) {
  try {
    ParseXMLFromReader(ViewRange(text));
  } catch (const ExceptionPL& e) {
    return e.Text().Str();
  }
  return "no error";
}

TEST_F(XercesReaderTest, DocumentsIntoTheTree) {
  const struct {
    std::string input;
    std::string tree;
  } kCases[] = {
      {"<p:a xmlns:p='urn:x' p:k='1'><p:b/></p:a>", "a[k=1](b)"},
      {"<a>&lt;&#233;</a>", "a{<\xC3\xA9}"},
      {"<?xml version='1.0'?><!-- c --><a><?pi x?>t<![CDATA[<c>]]></a>", "a{t<c>}"},
      {"<a xmlns:p='urn:p' xmlns:q='urn:q' p:k='1' q:k='2'/>", "a[k=2]"},
      {"<r>\n\t<k>v</k>\n</r>", "r{\n\t\n}(k{v})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Describe(*ParseXMLFromReader(ViewRange(c.input))), c.tree);
  }
  // UTF-16 with a byte-order mark: the library finds the encoding itself.
  const std::u16string wide = u"\uFEFF<?xml version='1.0' encoding='UTF-16'?><a>\u00e9</a>";
  const std::string bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
  EXPECT_EQ(Describe(*ParseXMLFromReader(ViewRange(bytes))), "a{\xC3\xA9}");
}

TEST_F(XercesReaderTest, ErrorsAndRefusedDeclarations) {
  EXPECT_EQ(ErrorOf("<a>x</b>").rfind("XML parsing error: ", 0), 0u);
  EXPECT_NE(ErrorOf("<a>x</b>").find(" Line 1, Character "), std::string::npos);
  for (const char* hostile : {
           "<!DOCTYPE a [<!ENTITY x 'y'>]><a>&x;</a>",
           "<!DOCTYPE a SYSTEM 'file:///etc/passwd'><a/>",
           "<!DOCTYPE lolz [<!ENTITY lol 'lol'><!ENTITY lol2 '&lol;&lol;&lol;'>]><a>&lol2;</a>",
       }) {
    SCOPED_TRACE(hostile);
    EXPECT_EQ(ErrorOf(hostile).rfind("XML parsing error: ", 0), 0u);
  }
  EXPECT_THROW(ParseXMLFromReader(LiteralRange("")), ExceptionPL);
}

TEST_F(XercesReaderTest, SchemaValidation) {
  TempDir dir;
  WriteWholeFile(dir / "s.xsd",
                 "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                 "<xs:element name='n' type='xs:integer'/></xs:schema>");
  const NullOr<FileLocation> schema(FileLocation(ViewRange(dir / "s.xsd")));
  EXPECT_EQ(ParseXMLFromReader(LiteralRange("<n>12</n>"), schema)->Text().Str(), "12");
  EXPECT_THROW(ParseXMLFromReader(LiteralRange("<n>twelve</n>"), schema), ExceptionPL);
}

}  // namespace
