#include "signing/OpenSSLError.h"

#include <openssl/err.h>

#include <cstdio>

#include "text/AnsiText.h"

std::string OpenSSLReasonText(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char buffer[80];
  std::snprintf(buffer, sizeof buffer, "Error reason string is null, code = %lu.\n", code);
  return buffer;
}

OpenSSLError::OpenSSLError() noexcept {
  // The queue belongs to this thread; reading it later, perhaps on another thread, would lose it.
  std::string reasons;
  try {
    for (unsigned long code = ERR_get_error(); code != 0; code = ERR_get_error()) {
      if (!reasons.empty()) reasons += "; ";
      reasons += OpenSSLReasonText(code);
    }
    composed_ = std::move(reasons);
  } catch (...) {
    composed_.clear();
  }
  typeNamePending_ = true;
}

void OpenSSLError::Compose() const noexcept {
  // The type-name text is only known once the object is complete, so it is added on first use.
  if (!typeNamePending_) return;
  typeNamePending_ = false;
  try {
    if (composed_.empty()) {
      composed_ = TypeNameText();
    } else {
      composed_ += " (";
      composed_ += TypeNameText();
      composed_ += ")";
    }
  } catch (...) {
    composed_.clear();
  }
}

const char* OpenSSLError::what() const noexcept {
  Compose();
  return composed_.empty() ? TypeNameText() : composed_.c_str();
}

TextRange OpenSSLError::Text() const {
  try {
    text_ = Utf8FromAnsi(CStringRange(what()));
  } catch (...) {
    text_.Assign(CStringRange(TypeNameText()));
  }
  return text_.Range_();
}

void ClearOpenSSLErrors() noexcept { ERR_clear_error(); }
