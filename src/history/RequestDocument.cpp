#include "history/RequestDocument.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Format.h"
#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileErrors.h"
#include "platform/FileLocation.h"
#include "platform/FileSystem.h"
#include "platform/LogWriters.h"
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
bool RequestParseDate(TextRange text, RequestDate& date) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!RequestIsDigit(text[i])) return false;
  }
  date.year = static_cast<std::int32_t>(ParseUnsigned32(text.Sub(0, 4)));
  date.month = static_cast<std::int32_t>(ParseUnsigned32(text.Sub(5, 2)));
  date.day = static_cast<std::uint8_t>(ParseUnsigned32(text.Sub(8, 2)));
  return true;
}

// A text of the file as a message shows it: control bytes escaped, and short, since a damaged file
// may hold anything there.
AutoUString<UTF8> RequestShownText(TextRange text) {
  constexpr std::size_t kShown = 64;
  if (text.size() <= kShown) return EscapeLogControls(text);
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters only
  AutoUString<UTF8> shown = EscapeLogControls(text.Sub(0, cut));
  shown.Append(LiteralRange("..."));
  return shown;
}

BadOstrelRequestFile RequestBadDate(TextRange text) {
  return BadOstrelRequestFile(
      Format1("the installation date \"{date}\" is not of the form YYYY-MM-DD", RequestShownText(text).Range_()));
}

BadOstrelRequestFile RequestBadVersion(TextRange text, NumeralParseResult code) {
  const AutoUString<UTF8> shown = RequestShownText(text);
  return BadOstrelRequestFile(code == kNumeralTooLarge
                                  ? Format1("the site version \"{version}\" is larger than 4294967295", shown.Range_())
                                  : Format1("the site version \"{version}\" is not a number", shown.Range_()));
}

void RequestReadSites(const XMLElement& root, TextRange listName, RequestSiteMap& sites) {
  const XMLElement& list = root.Child(listName);
  for (const XMLElement& site : list.Children()) {
    AutoUString<UTF8> url;
    XmlReadChildText(site, LiteralRange("URL"), url);
    std::uint32_t version = 0xFFFFFFFFu;
    XmlReadChildNumber(site, LiteralRange("Version"), version);
    if (url.IsEmpty()) throw BadOstrelRequestFile(Format0("a site has no address"));
    if (version == 0xFFFFFFFFu) throw BadOstrelRequestFile(Format0("a site has no version"));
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

  // The line being read, for the messages of what is wrong there.
  void SetLine(std::uint64_t line) { line_ = line; }

  void StartElement(TextRange name, const XMLAttributeMap&) override {
    if (open_.empty()) {
      // A later top-level element replaces the root, as in a tree of the document.
      request_ = OstrelRequest();
      rootSeen_ = true;
      rootClosed_ = false;
      rootIsRequest_ = name == LiteralRange("OstrelRequest");
      rootName_ = RequestShownText(name);
      rootLine_ = line_;
      sitesSeen_ = webUISitesSeen_ = false;
      open_.push_back(Kind::Root);
      openNames_.assign(1, std::string(name.View().substr(0, kKeptName)));
      return;
    }
    if (open_.size() >= XMLTreeParser::kMaxDepth) Fail(Format0("its elements are nested more than 4096 deep"));
    open_.push_back(KindOf(name));
    openNames_.emplace_back(name.View().substr(0, kKeptName));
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
    openNames_.pop_back();
    const TextRange text = StringRange(text_);
    switch (kind) {
      case Kind::Root: rootClosed_ = true; break;
      case Kind::ServerDbVersion: request_.ServerDbVersion.Assign(text); break;
      case Kind::InstallationDate:
        if (!RequestParseDate(text, request_.InstallationDate)) Fail(RequestBadDate(text).Message());
        break;
      case Kind::ServerDatabase: request_.ServerDatabase.Assign(text); break;
      case Kind::ServerOs: request_.ServerOs.Assign(text); break;
      case Kind::Url: siteUrl_.Assign(text); break;
      case Kind::Version: {
        const NumeralParseResult code = TryParseUnsigned32(text, siteVersion_);
        if (code != kNumeralOk) Fail(RequestBadVersion(text, code).Message());
        break;
      }
      case Kind::Site: EndSite(); break;
      case Kind::Sites: case Kind::WebUISites: case Kind::Other: break;
    }
  }

  void Characters(TextRange text) override {
    if (!open_.empty() && Collects(open_.back())) text_.append(text.begin(), text.end());
  }

  // After the last byte: the checks that need the whole document.
  void Finish(std::uint64_t bytes, std::uint64_t lastLine) const {
    if (bytes == 0) throw BadOstrelRequestFile(Format0("it is empty"));
    if (!rootSeen_) throw BadOstrelRequestFile(Format0("it holds no XML element"));
    if (!rootIsRequest_)
      FailAt(rootLine_, Format1("its root element is \"{name}\", not \"OstrelRequest\"", rootName_.Range_()));
    if (!rootClosed_) {
      const AutoUString<UTF8> innermost = RequestShownText(StringRange(openNames_.back()));
      throw BadOstrelRequestFile(Format2("it ends at line {line} before the element \"{name}\" is closed",
                                         FormatUnsigned64(lastLine, 1).Range(), innermost.Range_()));
    }
    if (!sitesSeen_) throw BadOstrelRequestFile(Format0("it has no \"Sites\" element"));
    if (!webUISitesSeen_) throw BadOstrelRequestFile(Format0("it has no \"WebUISites\" element"));
  }

 private:
  enum class Kind : std::uint8_t {
    Root, ServerDbVersion, InstallationDate, ServerDatabase, ServerOs, Sites, WebUISites, Site, Url, Version, Other
  };
  // Element names are kept for the message of a truncated file only, so a long one is cut.
  static constexpr std::size_t kKeptName = 80;

  [[noreturn]] void Fail(const AutoUString<UTF8>& what) const { FailAt(line_, what); }
  [[noreturn]] static void FailAt(std::uint64_t line, const AutoUString<UTF8>& what) {
    AutoUString<UTF8> text = what;
    text.Append(LiteralRange(" (line "));
    text.Append(FormatUnsigned64(line, 1).Range());
    text.Append(LiteralRange(")"));
    throw BadOstrelRequestFile(text);
  }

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
    if (siteUrl_.IsEmpty()) Fail(Format0("a site has no address"));
    if (siteVersion_ == 0xFFFFFFFFu) Fail(Format0("a site has no version"));
    // operator[] finds an equivalent form and keeps the key stored first.
    (*list_)[siteUrl_] = siteVersion_;
  }

  OstrelRequest& request_;
  std::vector<Kind> open_;
  std::vector<std::string> openNames_;
  std::string text_;
  AutoUString<UTF8> siteUrl_;
  std::uint32_t siteVersion_ = 0xFFFFFFFFu;
  RequestSiteMap* list_ = nullptr;
  AutoUString<UTF8> rootName_;
  std::uint64_t line_ = 1;
  std::uint64_t rootLine_ = 1;
  bool rootSeen_ = false;
  bool rootClosed_ = false;
  bool rootIsRequest_ = false;
  bool sitesSeen_ = false;
  bool webUISitesSeen_ = false;
};

// Feeds the bytes of the file to the parser a line at a time, so that the reader knows the line of
// what it is told.
class RequestParserFeed : public DataReceiver {
 public:
  RequestParserFeed(SimpleXML::SAXParser& parser, RequestStreamReader& reader) : parser_(parser), reader_(reader) {}
  void Begin() override {}
  void Receive(const char* begin, const char* end) override {
    bytes_ += static_cast<std::uint64_t>(end - begin);
    while (begin < end) {
      const char* lineEnd = static_cast<const char*>(std::memchr(begin, '\n', static_cast<std::size_t>(end - begin)));
      const char* stop = lineEnd == nullptr ? end : lineEnd + 1;
      reader_.SetLine(line_);
      parser_.Parse(TextRange(begin, stop));
      lastByteIsLineEnd_ = lineEnd != nullptr && stop == end;
      if (lineEnd != nullptr) ++line_;
      begin = stop;
    }
  }
  void End() override {}

  std::uint64_t Bytes() const { return bytes_; }
  // The line of the file's last byte.
  std::uint64_t LastLine() const { return lastByteIsLineEnd_ ? line_ - 1 : line_; }

 private:
  SimpleXML::SAXParser& parser_;
  RequestStreamReader& reader_;
  std::uint64_t bytes_ = 0;
  std::uint64_t line_ = 1;
  bool lastByteIsLineEnd_ = false;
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
    if (child.NameRange() == LiteralRange("InstallationDate")) {
      if (!RequestParseDate(child.Text(), request.InstallationDate)) throw RequestBadDate(child.Text());
    }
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
  RequestParserFeed feed(parser, reader);
  try {
    // The request lies in the tool's folder, which others may write: it is read only as the regular
    // file of its name, never through a link to another file and never waiting on a pipe.
    FileReadingPath file(location, FileReadingPath::OnlyRegular{});
    ReadFileInto(file, feed);
    file.Close();
    reader.Finish(feed.Bytes(), feed.LastLine());
  } catch (const BadOstrelRequestFile& error) {
    throw BadOstrelRequestFile(
        Format2("The request file {file} cannot be read: {reason}.", StringRange(SystemPathOf(location)), error.Text()));
  } catch (const FileIOError&) {
    if (!IsLinkOrSpecialFile(location)) throw;
    throw BadOstrelRequestFile(Format1("The request file {file} cannot be read: it is a symbolic link or a special "
                                       "file, not a regular file.",
                                       StringRange(SystemPathOf(location))));
  }
  request = std::move(read);
}

AutoUString<UTF8> SiteAddressProblem(TextRange address) {
  if (address.empty()) return AutoUString<UTF8>(LiteralRange("is empty"));
  for (const char c : address.View()) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r' || c == '\n') return AutoUString<UTF8>(LiteralRange("holds a line break"));
    if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      AutoUString<UTF8> problem(LiteralRange("holds the control byte 0x"));
      problem.Append(kHex[byte >> 4]);
      problem.Append(kHex[byte & 15]);
      return problem;
    }
  }
  return AutoUString<UTF8>();
}

void CheckSiteAddress(TextRange address) {
  const AutoUString<UTF8> problem = SiteAddressProblem(address);
  if (!problem.IsEmpty())
    throw UnusableSiteAddress(Format1("The site's address {problem}; it cannot be gathered", problem.Range_()));
}
