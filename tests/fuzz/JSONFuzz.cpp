// Fuzz target of the JSON reader: any text gives a value or raises one of the system's exceptions, and
// gives the same value whole as fed one byte at a time.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "foundation/Exception.h"
#include "text/JSONParser.h"
#include "text/JSONValue.h"

namespace {

// A text naming every value of the tree, so that two readings can be compared.
class Describer : public JSONVisitor {
 public:
  std::string out;
  void VisitObject(JSONObject& o) override {
    out += '{';
    for (auto& [name, value] : o.members) {
      out += name.Range_().Str() + ':';
      value->Accept(*this);
    }
    out += '}';
  }
  void VisitArray(JSONArray& a) override {
    out += '[';
    for (auto& value : a.elements) value->Accept(*this), out += ',';
    out += ']';
  }
  void VisitNull(JSONNull&) override { out += 'n'; }
  void VisitBool(JSONBool& b) override { out += b.value ? 't' : 'f'; }
  void VisitFloat(JSONFloat& f) override { Number("d%.17g", f.value); }
  void VisitUnsignedInteger(JSONUnsignedInteger& u) override { Number("u%llu", static_cast<unsigned long long>(u.value)); }
  void VisitInteger(JSONInteger& i) override { Number("i%lld", static_cast<long long>(i.value)); }
  void VisitString(JSONString& s) override { out += '"' + s.value.Range_().Str() + '"'; }

 private:
  template <class T>
  void Number(const char* format, T value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    out += buffer;
  }
};

std::string Describe(const JSONValuePtr& value) {
  Describer d;
  value->Accept(d);
  return d.out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string whole = "error";
  try {
    whole = Describe(ParseJSONText(StringRange(text)));
  } catch (const DebuggableException&) {
  }
  std::string pieces = "error";
  try {
    JSONValueMaker maker;
    JSONParser parser(&maker);
    parser.Begin();
    for (std::size_t i = 0; i < text.size(); ++i) parser.Receive(text.data() + i, text.data() + i + 1);
    parser.End();
    pieces = Describe(maker.Result());
  } catch (const DebuggableException&) {
  }
  if (whole != pieces) __builtin_trap();
  return 0;
}
