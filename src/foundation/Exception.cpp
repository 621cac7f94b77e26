/*
 * Builds the type-name text of exceptions, demangled and prefixed with "class ", and the text of
 * ExceptionPL messages in UTF-8 and in the ANSI code page.
 */
#include "foundation/Exception.h"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "text/AnsiText.h"

namespace {

// One cached text per mangled-name pointer. The table is never destroyed, so the pointers handed
// out stay valid to the end of the process.
struct TypeNameTable {
  std::mutex lock;
  std::map<const char*, std::unique_ptr<std::string>> names;  // keyed by the mangled name
};

TypeNameTable& TypeNames() {
  static TypeNameTable* table = new TypeNameTable;  // lives to the end of the process
  return *table;
}

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                  &std::free);
  // If demangling fails, the mangled name is used as it stands.
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

}  // namespace

const char* ExceptionTypeNameText(const std::type_info& type) {
  TypeNameTable& table = TypeNames();
  std::lock_guard guard(table.lock);
  auto& slot = table.names[type.name()];
  if (!slot) slot = std::make_unique<std::string>("class " + Demangle(type.name()));
  return slot->c_str();
}

const char* DebuggableException::TypeNameText() const noexcept {
  try {
    return ExceptionTypeNameText(typeid(*this));
  } catch (...) {
    return "class DebuggableException";
  }
}

const char* DebuggableException::what() const noexcept { return TypeNameText(); }

TextRange DebuggableException::Text() const { return CStringRange(TypeNameText()); }

ExceptionPL::ExceptionPL(TextRange message) : message_(message) {}

ExceptionPL::ExceptionPL(const char* ansiText) : message_(Utf8FromAnsi(CStringRangeOrEmpty(ansiText))) {}

TextRange ExceptionPL::Text() const {
  if (!message_.IsEmpty()) return message_.Range_();
  return CStringRange(TypeNameText());
}

const char* ExceptionPL::what() const noexcept {
  try {
    // Rebuilt on every call. The pointer stays valid until the next what() call or assignment on
    // this object, which clears the cache.
    whatCache_ = AnsiFromUtf8(Text());
    return whatCache_.c_str();
  } catch (...) {
    return TypeNameText();
  }
}
