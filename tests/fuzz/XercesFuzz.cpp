// Fuzz target of the reader built on the XML library: any text gives an element tree or raises one of
// the system's exceptions; no entity is ever fetched and no document type is accepted.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Exception.h"
#include "text/XercesReader.h"

namespace {

void Walk(const XMLElement& element) {
  for (const auto& [name, value] : element.Attributes()) (void)name.Range().size(), (void)value.Range().size();
  (void)element.Text().size();
  for (const auto& child : element.Children()) Walk(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static XercesToken token = InitializeXerces();
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    Walk(*ParseXMLFromReader(StringRange(text)));
  } catch (const DebuggableException&) {
  }
  return 0;
}
