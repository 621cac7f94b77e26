#include "history/RequestDocument.h"

#include "foundation/Numerals.h"
#include "platform/FileAccess.h"
#include "platform/FileLocation.h"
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
  AutoUString<UTF8> dateText(FormatSigned32(date.year, 4).Range());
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
  FileReplacingDataSink sink;
  sink.Configure(location, location);
  TextEncodingDataRemover<UTF8> text(sink);
  XMLWriter writer(text, XMLWriter::Indented);
  writer.Declaration();
  writer.StartElement("OstrelRequest");
  WriteRequestDocument(writer, request);
  writer.Finish(false);
}

void ReadRequestFile(const FileLocation& location, OstrelRequest& request) {
  const std::string bytes = ReadFileToStdString(location);
  std::unique_ptr<XMLElement> root;
  try {
    root = ParseCompleteXMLDocument(ViewRange(bytes));
  } catch (const FormatError&) {
    throw BadOstrelRequestFile();
  }
  if (root->NameRange() != LiteralRange("OstrelRequest")) throw BadOstrelRequestFile();
  ReadRequestDocument(*root, request);
}
