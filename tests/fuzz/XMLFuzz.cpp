// Fuzz target of the simple XML reader: any text gives an element tree or raises FormatError or
// another of the system's exceptions; a document accepted as complete is accepted as a document too.

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Exception.h"
#include "text/XMLReader.h"

namespace {

void Walk(const XMLElement& element) {
  for (const auto& [name, value] : element.Attributes()) (void)name.Range().size(), (void)value.Range().size();
  (void)element.Text().size();
  for (const auto& child : element.Children()) Walk(child);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  bool complete = false;
  try {
    Walk(*ParseCompleteXMLDocument(StringRange(text)));
    complete = true;
  } catch (const DebuggableException&) {
  }
  try {
    Walk(*ParseXMLDocument(StringRange(text)));
  } catch (const DebuggableException&) {
    if (complete) __builtin_trap();
  }
  return 0;
}
