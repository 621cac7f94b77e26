// Fuzz target of the request document: any text is read as a request or raises one of the system's
// exceptions; a request that was read, written again and read back holds the same sites.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Exception.h"
#include "history/RequestDocument.h"
#include "text/Transcoders.h"
#include "text/XMLReader.h"
#include "text/XMLWriter.h"

namespace {

class StringSink : public UTextReceiver<UTF8> {
 public:
  std::string text;
  void Receive(const char* begin, const char* end) override { text.append(begin, end); }
};

bool Read(const std::string& text, OstrelRequest& request) {
  try {
    const auto root = ParseCompleteXMLDocument(StringRange(text));
    if (root->NameRange() != LiteralRange("OstrelRequest")) return false;
    ReadRequestDocument(*root, request);
    return true;
  } catch (const DebuggableException&) {
    return false;
  }
}

bool SameSites(const RequestSiteMap& a, const RequestSiteMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [url, version] : a) {
    const auto it = b.find(url);
    if (it == b.end() || it->second != version) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  OstrelRequest request;
  if (!Read(text, request)) return 0;
  StringSink sink;
  XMLWriter writer(sink, XMLWriter::Indented);
  writer.Declaration();
  writer.StartElement("OstrelRequest");
  WriteRequestDocument(writer, request);
  writer.Finish(false);
  OstrelRequest again;
  if (!Read(sink.text, again)) __builtin_trap();
  if (!SameSites(request.Sites, again.Sites) || !SameSites(request.WebUISites, again.WebUISites)) __builtin_trap();
  return 0;
}
