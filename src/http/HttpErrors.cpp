#include "http/HttpErrors.h"

#include "text/AnsiText.h"

TextRange Http_err_SSL::Text() const {
  if (!message_.IsEmpty()) return message_.Range_();
  return CStringRange(TypeNameText());
}

const char* Http_err_SSL::what() const noexcept {
  try {
    whatCache_ = AnsiFromUtf8(Text());
    return whatCache_.c_str();
  } catch (...) {
    return TypeNameText();
  }
}
