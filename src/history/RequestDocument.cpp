#include "history/RequestDocument.h"

#include <string>
#include <utility>
#include <vector>

#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
#include "text/DataStreams.h"
#include "text/TextFiles.h"
#include "text/Transcoders.h"
#include "text/XMLReader.h"
#include "text/XMLWriter.h"

namespace {

void RequestWriteTextChild(XMLWriter& writer, const char* name, TextRange text) {
  writer.StartElement(name);
  writer.Content(text);
  writer.EndElement();
}

void RequestWriteSites(XMLWriter& writer, const char* listName, const char* siteName, const RequestSiteMap& sites) {
  writer.StartElement(listName);
  for (const auto& [url, version] : sites) {
    writer.StartElement(siteName);
    RequestWriteTextChild(writer, "URL", url.Range_());
    const ConstData<10> digits = FormatUnsigned32(version, 1);
    RequestWriteTextChild(writer, "Version", digits.Range());
    writer.EndElement();
  }
  writer.EndElement();
}

bool RequestIsDigit(char c) { return c >= '0' && c <= '9'; }

// Only "YYYY-MM-DD" is a date; anything else means the file was damaged or not written by the tool.
RequestDate RequestParseDate(TextRange text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') throw BadOstrelRequestFile();
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!RequestIsDigit(text[i])) throw BadOstrelRequestFile();
  }
  RequestDate date;
  date.year = static_cast<std::int32_t>(ParseUnsigned32(text.Sub(0, 4)));
  date.month = static_cast<std::int32_t>(ParseUnsigned32(text.Sub(5, 2)));
  date.day = static_cast<std::uint8_t>(ParseUnsigned32(text.Sub(8, 2)));
  return date;
}

void RequestReadSites(const XMLElement& root, TextRange listName, RequestSiteMap& sites) {
  const XMLElement& list = root.Child(listName);
  for (const XMLElement& site : list.Children()) {
    AutoUString<UTF8> url;
    XmlReadChildText(site, LiteralRange("URL"), url);
    std::uint32_t version = 0xFFFFFFFFu;
    XmlReadChildNumber(site, LiteralRange("Version"), version);
    if (url.IsEmpty() || version == 0xFFFFFFFFu) throw BadOstrelRequestFile();
    // operator[] finds an equivalent form and keeps the key stored first.
    sites[url] = version;
  }
}

// The sites of a request may be many: each is a byte or two of text per element in the file, but
// a tree of the whole document holds a hundred or more bytes per element. The file is therefore
// read as a stream of events, and only what the request holds is kept: the root's four texts, the
// first "Sites" and "WebUISites" lists, and per site its last URL and Version.
class RequestStreamReader : public XMLReceiver {
 public:
  explicit RequestStreamReader(OstrelRequest& request) : request_(request) {}

  void StartElement(TextRange name, const XMLAttributeMap&) override {
    if (open_.empty()) {
      // A later top-level element replaces the root, as in a tree of the document.
      request_ = OstrelRequest();
      rootSeen_ = true;
      rootClosed_ = false;
      rootIsRequest_ = name == LiteralRange("OstrelRequest");
      sitesSeen_ = webUISitesSeen_ = false;
      open_.push_back(Kind::Root);
      return;
    }
    if (open_.size() >= XMLTreeParser::kMaxDepth) throw BadOstrelRequestFile();
    open_.push_back(KindOf(name));
    if (Collects(open_.back())) text_.clear();
    if (open_.back() == Kind::Site) {
      siteUrl_.Clear();
      siteVersion_ = 0xFFFFFFFFu;
    }
  }

  void EndElement() override {
    if (open_.empty()) return;
    const Kind kind = open_.back();
    open_.pop_back();
    const TextRange text = StringRange(text_);
    switch (kind) {
      case Kind::Root: rootClosed_ = true; break;
      case Kind::ServerDbVersion: request_.ServerDbVersion.Assign(text); break;
      case Kind::InstallationDate: request_.InstallationDate = RequestParseDate(text); break;
      case Kind::ServerDatabase: request_.ServerDatabase.Assign(text); break;
      case Kind::ServerOs: request_.ServerOs.Assign(text); break;
      case Kind::Url: siteUrl_.Assign(text); break;
      case Kind::Version: siteVersion_ = ParseUnsigned32(text); break;
      case Kind::Site: EndSite(); break;
      case Kind::Sites: case Kind::WebUISites: case Kind::Other: break;
    }
  }

  void Characters(TextRange text) override {
    if (!open_.empty() && Collects(open_.back())) text_.append(text.begin(), text.end());
  }

  // After the last byte: the checks that need the whole document.
  void Finish() const {
    if (!rootSeen_ || !rootClosed_ || !rootIsRequest_) throw BadOstrelRequestFile();
    if (!sitesSeen_ || !webUISitesSeen_) throw NoSuchChildElement();
  }

 private:
  enum class Kind : std::uint8_t {
    Root, ServerDbVersion, InstallationDate, ServerDatabase, ServerOs, Sites, WebUISites, Site, Url, Version, Other
  };

  static bool Collects(Kind kind) {
    return kind == Kind::ServerDbVersion || kind == Kind::InstallationDate || kind == Kind::ServerDatabase ||
           kind == Kind::ServerOs || kind == Kind::Url || kind == Kind::Version;
  }

  Kind KindOf(TextRange name) {
    const Kind parent = open_.back();
    if (parent == Kind::Root && rootIsRequest_) {
      if (name == LiteralRange("ServerDbVersion")) return Kind::ServerDbVersion;
      if (name == LiteralRange("InstallationDate")) return Kind::InstallationDate;
      if (name == LiteralRange("ServerDatabase")) return Kind::ServerDatabase;
      if (name == LiteralRange("ServerOs")) return Kind::ServerOs;
      // Only the first list of each name is read.
      if (name == LiteralRange("Sites") && !std::exchange(sitesSeen_, true)) return Kind::Sites;
      if (name == LiteralRange("WebUISites") && !std::exchange(webUISitesSeen_, true)) return Kind::WebUISites;
      return Kind::Other;
    }
    if (parent == Kind::Sites || parent == Kind::WebUISites) {
      list_ = parent == Kind::Sites ? &request_.Sites : &request_.WebUISites;
      return Kind::Site;
    }
    if (parent == Kind::Site) {
      if (name == LiteralRange("URL")) return Kind::Url;
      if (name == LiteralRange("Version")) return Kind::Version;
    }
    return Kind::Other;
  }

  void EndSite() {
    if (siteUrl_.IsEmpty() || siteVersion_ == 0xFFFFFFFFu) throw BadOstrelRequestFile();
    // A control byte (a NUL above all) would make the address fetched differ from the one named
    // in the site's archive and manifest.
    for (const char c : siteUrl_.Range_().View()) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) throw BadOstrelRequestFile();
    }
    // operator[] finds an equivalent form and keeps the key stored first.
    (*list_)[siteUrl_] = siteVersion_;
  }

  OstrelRequest& request_;
  std::vector<Kind> open_;
  std::string text_;
  AutoUString<UTF8> siteUrl_;
  std::uint32_t siteVersion_ = 0xFFFFFFFFu;
  RequestSiteMap* list_ = nullptr;
  bool rootSeen_ = false;
  bool rootClosed_ = false;
  bool rootIsRequest_ = false;
  bool sitesSeen_ = false;
  bool webUISitesSeen_ = false;
};

// Feeds the bytes of the file to the reader as they are read.
class RequestParserFeed : public DataReceiver {
 public:
  explicit RequestParserFeed(SimpleXML::SAXParser& parser) : parser_(parser) {}
  void Begin() override {}
  void Receive(const char* begin, const char* end) override { parser_.Parse(TextRange(begin, end)); }
  void End() override {}

 private:
  SimpleXML::SAXParser& parser_;
};

}  // namespace

void XmlReadChildText(const XMLElement& element, TextRange name, AutoUString<UTF8>& text) {
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == name) child.TextCopy(text);
  }
}

void XmlReadChildNumber(const XMLElement& element, TextRange name, std::uint32_t& number) {
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == name) number = ParseUnsigned32(child.Text());
  }
}

void XmlReadChildBool(const XMLElement& element, TextRange name, bool& value) {
  for (const XMLElement& child : element.Children()) {
    if (child.NameRange() == name) value = child.TextAsBool();
  }
}

void WriteRequestDocument(XMLWriter& writer, const OstrelRequest& request) {
  RequestWriteTextChild(writer, "ServerDbVersion", request.ServerDbVersion.Range_());
  const RequestDate& date = request.InstallationDate;
  // Through its NUL: GCC 12 at -O3 does not see that the year's length stays within its capacity
  // and warns (-Warray-bounds) about the copy reading past it, a false positive.
  AutoUString<UTF8> dateText(CStringRange(FormatSigned32(date.year, 4).CStr()));
  dateText.Append(LiteralRange("-"));
  dateText.Append(FormatSigned32(date.month, 2).Range());
  dateText.Append(LiteralRange("-"));
  dateText.Append(FormatUnsigned32(date.day, 2).Range());
  RequestWriteTextChild(writer, "InstallationDate", dateText.Range_());
  RequestWriteTextChild(writer, "ServerDatabase", request.ServerDatabase.Range_());
  RequestWriteTextChild(writer, "ServerOs", request.ServerOs.Range_());
  RequestWriteSites(writer, "Sites", "Site", request.Sites);
  RequestWriteSites(writer, "WebUISites", "WebUISite", request.WebUISites);
}

void ReadRequestDocument(const XMLElement& root, OstrelRequest& request) {
  XmlReadChildText(root, LiteralRange("ServerDbVersion"), request.ServerDbVersion);
  for (const XMLElement& child : root.Children()) {
    if (child.NameRange() == LiteralRange("InstallationDate")) request.InstallationDate = RequestParseDate(child.Text());
  }
  XmlReadChildText(root, LiteralRange("ServerDatabase"), request.ServerDatabase);
  XmlReadChildText(root, LiteralRange("ServerOs"), request.ServerOs);
  RequestReadSites(root, LiteralRange("Sites"), request.Sites);
  RequestReadSites(root, LiteralRange("WebUISites"), request.WebUISites);
}

void WriteRequestFile(const FileLocation& location, const OstrelRequest& request) {
  // The writer hands out a few bytes at a time (a tag, a name, a number): gathered first, the file
  // takes one write instead of hundreds of thousands for a large server.
  std::string document;
  {
    StdStringAppender collected(document);
    TextEncodingDataRemover<UTF8> text(collected);
    XMLWriter writer(text, XMLWriter::Indented);
    writer.Declaration();
    writer.StartElement("OstrelRequest");
    WriteRequestDocument(writer, request);
    writer.Finish(false);
  }
  FileReplacingDataSink sink;
  sink.Configure(location, location);
  SendDataRange(sink, document.data(), document.data() + document.size());
}

void ReadRequestFile(const FileLocation& location, OstrelRequest& request) {
  OstrelRequest read;
  RequestStreamReader reader(read);
  SimpleXML::SAXParser parser(&reader);
  RequestParserFeed feed(parser);
  ReadFileInto(location, feed);
  reader.Finish();
  request = std::move(read);
}
