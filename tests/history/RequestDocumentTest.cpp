/*
 * Tests the reader and writer of the request document. The writer's output must match a stored
 * fixture byte for byte, and a written request must read back field for field. The reader must
 * accept lenient forms and refuse damaged ones with a message naming the file, the line and the
 * fault. Further tests cover the generic child-element readers, the escaping of control bytes in
 * site addresses, and the skipping of long runs of unrelated elements. The helpers build a sample
 * request, wrap element text in the declaration and root, and write text to a temporary file for
 * ReadRequestFile.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/Numerals.h"
#include "history/RequestDocument.h"
#include "platform/FileLocation.h"
#include "support/TempDir.h"
#include "text/XMLReader.h"

namespace {

// The text fields hold <, > and & plus a trailing blank, so the fixture comparison also covers
// escaping, and the round trip checks that the blank is kept.
OstrelRequest SampleRequest() {
  OstrelRequest request;
  request.ServerDbVersion.Assign(LiteralRange("Vavevudave 11.113"));
  // Given as day, month, year: the round-trip test expects 7 back as the day and 3 as the month.
  request.InstallationDate = RequestDate{7, 3, 2014};
  request.ServerDatabase.Assign(LiteralRange("SQL Server 16.0 Local "));
  request.ServerOs.Assign(LiteralRange("Linux <x86_64> & more"));
  // Stored out of order: the document lists them by address.
  request.Sites[AutoUString<UTF8>("https://b.example.invalid/cgi-bin/qxgather/patches")] = 4321;
  request.Sites[AutoUString<UTF8>("http://a.example.invalid/cgi-bin/qxgather/actionsite")] = 0;
  // The & in the query string must be escaped on write and restored on read.
  request.WebUISites[AutoUString<UTF8>("http://c.example.invalid/webui?a=1&b=2")] = 7;
  return request;
}

std::string Document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<OstrelRequest>" + body + "</OstrelRequest>\n";
}

// The name parameter lets a test put a site under another tag, because the reader takes any child
// of a list as a site.
std::string Site(const std::string& url, const std::string& version, const std::string& name = "Site") {
  return "<" + name + "><URL>" + url + "</URL><Version>" + version + "</Version></" + name + ">";
}

// Every call overwrites the same file in dir, so one folder serves a whole case table, and the
// expected messages can name that one path.
OstrelRequest ReadFromText(const TempDir& dir, const std::string& text) {
  const std::string path = dir / "OstrelRequest.xml";
  WriteWholeFile(path, text);
  OstrelRequest request;
  ReadRequestFile(FileLocation(path), request);
  return request;
}

}  // namespace

TEST(RequestDocumentTest, WritesTheDocumentByteForByte) {
  TempDir dir;
  // Compared with a stored file, so any change to element order, escaping or line endings fails
  // here.
  WriteRequestFile(FileLocation(dir / "OstrelRequest.xml"), SampleRequest());
  EXPECT_EQ(ReadWholeFile(dir / "OstrelRequest.xml"),
            ReadWholeFile(std::string(OSTREL_FIXTURES_DIR) + "/history/request.xml"));
}

TEST(RequestDocumentTest, WrittenRequestReadsBackWhole) {
  TempDir dir;
  const OstrelRequest written = SampleRequest();
  WriteRequestFile(FileLocation(dir / "OstrelRequest.xml"), written);
  OstrelRequest read;
  ReadRequestFile(FileLocation(dir / "OstrelRequest.xml"), read);
  EXPECT_EQ(read.ServerDbVersion, written.ServerDbVersion);
  EXPECT_EQ(read.ServerDatabase, written.ServerDatabase);
  EXPECT_EQ(read.ServerOs, written.ServerOs);
  EXPECT_EQ(read.InstallationDate.year, 2014);
  EXPECT_EQ(read.InstallationDate.month, 3);
  EXPECT_EQ(read.InstallationDate.day, 7);
  EXPECT_EQ(read.Sites, written.Sites);
  EXPECT_EQ(read.WebUISites, written.WebUISites);
}

TEST(RequestDocumentTest, ReadsTheFormsItMustAccept) {
  TempDir dir;
  // Equivalent forms of one address are one site: the first form, the later version.
  OstrelRequest merged = ReadFromText(
      dir, Document("<Sites>" + Site("http://h.invalid/%7Esite", "3") + Site("http://h.invalid/~site", "5") +
                    "</Sites><WebUISites></WebUISites>"));
  // The two URLs differ only in %7E versus ~, so they are one key: the first form written stays
  // the key, while the later version 5 replaces 3.
  ASSERT_EQ(merged.Sites.size(), 1u);
  EXPECT_EQ(merged.Sites.begin()->first, AutoUString<UTF8>("http://h.invalid/%7Esite"));
  EXPECT_EQ(merged.Sites.begin()->second, 5u);
  EXPECT_TRUE(merged.WebUISites.empty());

  // Any child of "Sites" is a site; version 0 is a version; unknown elements are passed over; the
  // last "URL" counts.
  OstrelRequest lenient = ReadFromText(
      dir, Document("<Extra><Sites></Sites></Extra><Sites>" + Site("http://x.invalid/a", "0", "WebUISite") +
                    "<Site><URL>http://old.invalid/</URL><URL>http://y.invalid/b</URL><Version>9</Version><Note></Note>"
                    "</Site></Sites><WebUISites>" +
                    Site("http://w.invalid/c", "1", "WebUISite") + "</WebUISites>"));
  // Two sites: the WebUISite-tagged child still counts under Sites, and the site with two URL
  // elements is keyed by the last one, y.invalid. The Sites nested inside Extra adds nothing.
  ASSERT_EQ(lenient.Sites.size(), 2u);
  EXPECT_EQ(lenient.Sites.at(AutoUString<UTF8>("http://x.invalid/a")), 0u);
  EXPECT_EQ(lenient.Sites.at(AutoUString<UTF8>("http://y.invalid/b")), 9u);
  EXPECT_EQ(lenient.WebUISites.size(), 1u);
  // With no InstallationDate element the date stays at its default, so the year reads 0.
  EXPECT_EQ(lenient.InstallationDate.year, 0);
}

TEST(RequestDocumentTest, RefusesDamagedDocumentsNamingTheFileAndWhatIsWrong) {
  const std::string sites = "<Sites>" + Site("http://a.invalid/s", "1") + "</Sites><WebUISites></WebUISites>";
  const std::string whole = Document(sites);
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } kCases[] = {
      {"truncated before the root's end tag", whole.substr(0, whole.find("</OstrelRequest>")),
       "it ends at line 2 before the element \"OstrelRequest\" is closed"},
      {"truncated inside a site", whole.substr(0, whole.find("<Version>")),
       "it ends at line 2 before the element \"Site\" is closed"},
      {"root differing in letter case", "<ostrelrequest>" + sites + "</ostrelrequest>",
       "its root element is \"ostrelrequest\", not \"OstrelRequest\" (line 1)"},
      {"no element at all", "just text", "it holds no XML element"},
      {"empty file", "", "it is empty"},
      {"site without an address",
       Document("<Sites>\n<Site><Version>1</Version></Site></Sites><WebUISites></WebUISites>"),
       "a site has no address (line 3)"},
      {"site without a version", Document("<Sites><Site><URL>http://a.invalid/</URL></Site></Sites><WebUISites></WebUISites>"),
       "a site has no version (line 2)"},
      {"version that means missing", Document("<Sites>" + Site("http://a.invalid/", "4294967295") + "</Sites><WebUISites></WebUISites>"),
       "a site has no version (line 2)"},
      {"version beyond 32 bits", Document("<Sites>" + Site("http://a.invalid/", "4294967296") + "</Sites><WebUISites></WebUISites>"),
       "the site version \"4294967296\" is larger than 4294967295 (line 2)"},
      {"version with a blank", Document("<Sites>" + Site("http://a.invalid/", " 12") + "</Sites><WebUISites></WebUISites>"),
       "the site version \" 12\" is not a number (line 2)"},
      {"no web-console list", Document("<Sites></Sites>"), "it has no \"WebUISites\" element"},
      {"no site list", Document("<WebUISites></WebUISites>"), "it has no \"Sites\" element"},
      {"short date", Document("<InstallationDate>2014-3-07</InstallationDate>" + sites),
       "the installation date \"2014-3-07\" is not of the form YYYY-MM-DD (line 2)"},
      {"date with other separators", Document("<InstallationDate>2014/03/07</InstallationDate>" + sites),
       "the installation date \"2014/03/07\" is not of the form YYYY-MM-DD (line 2)"},
      {"date with a letter", Document("<InstallationDate>2014-0x-07</InstallationDate>" + sites),
       "the installation date \"2014-0x-07\" is not of the form YYYY-MM-DD (line 2)"},
      {"empty date", Document("<InstallationDate></InstallationDate>" + sites),
       "the installation date \"\" is not of the form YYYY-MM-DD (line 2)"},
      {"control byte in a shown text", Document("<Sites>" + Site("http://a.invalid/", "1\x01") + "</Sites>"),
       "the site version \"1\\x01\" is not a number (line 2)"},
  };
  TempDir dir;
  // ADD_FAILURE fires only when ReadFromText returns, that is, when the text was accepted; an
  // exception of another type escapes and fails the test.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    try {
      ReadFromText(dir, c.text);
      ADD_FAILURE() << "read";
    } catch (const BadOstrelRequestFile& error) {
      EXPECT_EQ(error.Text().Str(),
                "The request file " + (dir / "OstrelRequest.xml") + " cannot be read: " + c.reason + ".");
    }
  }
}

TEST(RequestDocumentTest, ChildReadersTakeTheLastOccurrenceAndKeepTargetsWhenMissing) {
  const std::unique_ptr<XMLElement> root =
      ParseCompleteXMLDocument(LiteralRange("<r><n>1</n><n>22</n><b>false</b><b></b><t>x</t></r>"));
  std::uint32_t number = 5;
  // There are two n children, and the last, 22, replaces the starting 5.
  XmlReadChildNumber(*root, LiteralRange("n"), number);
  EXPECT_EQ(number, 22u);
  std::uint32_t untouched = 5;
  // No child is named N, since these names differ in letter case from n, so the target keeps its
  // 5.
  XmlReadChildNumber(*root, LiteralRange("N"), untouched);
  EXPECT_EQ(untouched, 5u);
  bool flag = false;
  XmlReadChildBool(*root, LiteralRange("b"), flag);
  EXPECT_TRUE(flag);  // the empty text, last, is true
  // In these cases false and 0 give false, while true, yes and empty text give true. The last b
  // decides, and a document without any b leaves the starting value unchanged.
  const struct {
    const char* document;
    bool start;
    bool expected;
  } kBools[] = {
      {"<r><b>false</b></r>", true, false}, {"<r><b>0</b></r>", true, false},
      {"<r><b>true</b></r>", false, true},  {"<r><b>yes</b></r>", false, true},
      {"<r><b>true</b><b>false</b></r>", true, false}, {"<r><c>0</c></r>", true, true},
  };
  for (const auto& c : kBools) {
    SCOPED_TRACE(c.document);
    const std::unique_ptr<XMLElement> element = ParseCompleteXMLDocument(CStringRange(c.document));
    bool value = c.start;
    XmlReadChildBool(*element, LiteralRange("b"), value);
    EXPECT_EQ(value, c.expected);
  }
  AutoUString<UTF8> text("keep");
  // A missing child leaves text targets untouched as well.
  XmlReadChildText(*root, LiteralRange("missing"), text);
  EXPECT_EQ(text, AutoUString<UTF8>("keep"));
}

TEST(RequestDocumentTest, ControlBytesInAnAddressReadBackForTheExchangeToRefuseThatSite) {
  // The writer escapes control bytes as "&#xE0HH;" and the reader restores them, so the exchange
  // can name the site it refuses; a NUL would make the address fetched (cut at the NUL) differ
  // from the one named in the site's archive.
  std::string withNul = "http://a.invalid/s";
  // Appended with push_back, because a string literal would end at the NUL.
  withNul.push_back('\0');
  withNul += "x";
  OstrelRequest request = SampleRequest();
  request.Sites[AutoUString<UTF8>(ViewRange(withNul))] = 1;
  // A CR LF inside a web-console address, which the writer must also escape and the reader
  // restore.
  request.WebUISites[AutoUString<UTF8>("http://a.invalid/\r\nHost: b")] = 2;
  TempDir dir;
  WriteRequestFile(FileLocation(dir / "OstrelRequest.xml"), request);
  OstrelRequest read;
  ReadRequestFile(FileLocation(dir / "OstrelRequest.xml"), read);
  // The maps compare whole, so the NUL and the x after it survive the round trip.
  EXPECT_EQ(read.Sites, request.Sites);
  // Two web sites: the sample's one plus the CR LF address.
  EXPECT_EQ(read.WebUISites.size(), 2u);

  // SiteAddressProblem returns empty text for an acceptable address and otherwise the phrase for
  // its fault. When a carriage return comes before a control byte, the line break is what gets
  // reported. Non-ASCII UTF-8 bytes are not control bytes.
  const struct {
    const char* name;
    std::string address;
    const char* problem;
  } kAddresses[] = {
      {"ordinary", "https://a.invalid/cgi-bin/qxgather/s?x=1&y=%20", ""},
      {"empty", "", "is empty"},
      {"NUL", withNul, "holds the control byte 0x00"},
      {"tab", "http://a.invalid/s\t", "holds the control byte 0x09"},
      {"delete", "http://a.invalid/s\x7F", "holds the control byte 0x7F"},
      {"line feed", "http://a.invalid/\ns", "holds a line break"},
      {"carriage return first", "http://a.invalid/\r\x01", "holds a line break"},
      {"non-ASCII", "http://a.invalid/\xC3\xA9t\xC3\xA9", ""},
  };
  for (const auto& c : kAddresses) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SiteAddressProblem(ViewRange(c.address)).Str(), c.problem);
  }
}

TEST(RequestDocumentTest, ElementsBesideTheSitesAreReadPastWithoutKeepingThem) {
  // A request padded with a great many elements (any child of a list is a site, so none there)
  // reads like the plain one; the reader keeps only the sites (text nested in an address does
  // not count, as in the document's tree).
  std::string padding;
  // 20000 copies of the 7-byte <a></a> make 140000 bytes, and the padding is used five times,
  // inside lists, inside a site and around them.
  for (int i = 0; i < 20000; ++i) padding += "<a></a>";
  TempDir dir;
  const OstrelRequest read = ReadFromText(
      dir, Document(padding + "<Sites><Site>" + padding + "<URL>http://h.invalid/<b>x</b>s</URL>" + padding +
                    "<Version>3</Version></Site></Sites><Other>" + padding + "</Other><WebUISites></WebUISites>" +
                    padding));
  ASSERT_EQ(read.Sites.size(), 1u);
  EXPECT_EQ(read.Sites.at(AutoUString<UTF8>("http://h.invalid/s")), 3u);  // without the "x"
  EXPECT_TRUE(read.WebUISites.empty());
}
