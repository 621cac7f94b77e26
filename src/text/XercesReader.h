#pragma once

#include <memory>
#include <string>

#include "foundation/Exception.h"
#include "foundation/NullOr.h"
#include "platform/FileLocation.h"
#include "text/XMLReader.h"

// A panic of the XML library; the reason is the library's own text.
class XercesPanicError : public DebuggableException {
 public:
  explicit XercesPanicError(std::string reason = "Unknown reason") : reason_(std::move(reason)) {}
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

// Keeps the XML library started; the library counts its starts and shuts down with the last token.
class XercesToken {
 public:
  XercesToken() = default;
  XercesToken(XercesToken&& other) noexcept : active_(other.active_) { other.active_ = false; }
  XercesToken& operator=(XercesToken&& other) noexcept;
  XercesToken(const XercesToken&) = delete;
  XercesToken& operator=(const XercesToken&) = delete;
  ~XercesToken();

 private:
  friend XercesToken InitializeXerces();
  bool active_ = false;
};

XercesToken InitializeXerces();
void ShutdownXerces();

// Reads a document of the action and content model with the XML library (namespaces on, document
// type declarations refused, no entity is ever fetched) into the element tree; element and attribute
// names are local names. Library errors raise ExceptionPL "XML parsing error: {msg} Line {num},
// Character {pos}"; a parse without any element raises FormatError. With a schema the document is
// validated against it.
std::unique_ptr<XMLElement> ParseXMLFromReader(TextRange text, const NullOr<FileLocation>& schema = NullOr<FileLocation>());
