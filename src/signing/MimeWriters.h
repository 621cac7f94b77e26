#pragma once

// Writers of MIME messages and multipart bodies, driven through the same event interfaces the
// readers produce, and the routines that write one header field to any MessageReceiver.

#include <cstdint>
#include <initializer_list>

#include "signing/MimeEvents.h"
#include "signing/MimeMultipart.h"
#include "text/AutoUString.h"
#include "text/ConstData.h"

// A generated or given boundary that breaks the RFC 2046 rules.
OSTREL_EXCEPTION(BadMultipartBoundary, DebuggableException);
// A line handed to a part writer holds a CR or LF.
OSTREL_EXCEPTION(LineContainsLineBreak, DebuggableException);
// A header name that is empty, holds a byte outside printable ASCII (33 to 126) or a ":".
OSTREL_EXCEPTION(BadHeaderName, DebuggableException);
// A line of a part begins with the delimiter text; the writer's boundary was renewed first.
OSTREL_EXCEPTION(PartContainsPartBoundary, DebuggableException);

using MultipartBoundaryText = ConstData<80>;

// Fills the buffer with the prefix and, when asked, a space (after a non-empty prefix) and up to 32
// random boundary characters; raises BadMultipartBoundary unless the result is a valid boundary.
void MakeMultipartBoundary(MultipartBoundaryText& buffer, TextRange prefix, bool addRandom);

// Writes each value line, and after every line break inside the value the break and a tab.
class HeaderLineWriter : public LineReceiver {
 public:
  void SetOutput(LineReceiver* output) { output_ = output; }
  void Begin(std::uint64_t) override {}
  void Receive(const char* begin, const char* end) override { output_->Receive(begin, end); }
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t) override {}

 private:
  LineReceiver* output_ = nullptr;
};

// Passes body lines through; the message's own framing is written by MessageWriter.
class MessageBodyWriter : public LineReceiver {
 public:
  void SetOutput(LineReceiver* output) { output_ = output; }
  void Begin(std::uint64_t) override {}
  void Receive(const char* begin, const char* end) override { output_->Receive(begin, end); }
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override { output_->LineBreak(breakStart, breakEnd); }
  void End(std::uint64_t) override {}

 private:
  LineReceiver* output_ = nullptr;
};

// Writes a message as lines: "name: value" header lines (every CR, LF or CR LF inside a value becomes
// a continuation line starting with a tab), an empty line, the body. Names are written unchanged but
// must be printable ASCII without ":" (BadHeaderName), so no value can smuggle in a field of its own.
class MessageWriter : public MessageReceiver {
 public:
  MessageWriter();
  explicit MessageWriter(LineReceiver& output) : MessageWriter() { SetOutput(output); }
  MessageReceiver& SetOutput(LineReceiver& output);

  void BeginMessage(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t offset, TextRange name) override;
  void EndHeader(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t offset) override;
  void EndMessage(std::uint64_t offset) override;

 private:
  LineReceiver* output_ = nullptr;
  LineMaker valueLines_;
  HeaderLineWriter headerLines_;
  MessageBodyWriter bodyLines_;
};

// Writes delimiter lines around the parts of a multipart body.
class MultipartBoundaryWriter : public MultipartBoundaryReceiver {
 public:
  void SetOutput(LineReceiver& output, TextRange boundary);
  void Begin(std::uint64_t offset) override { output_->Begin(offset); }
  void Receive(const char* begin, const char* end) override { output_->Receive(begin, end); }
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override { output_->LineBreak(breakStart, breakEnd); }
  void Boundary(std::uint64_t breakStart, std::uint64_t lineEnd) override;
  void ClosingBoundary(std::uint64_t breakStart, std::uint64_t lineEnd) override;
  void End(std::uint64_t offset) override { output_->End(offset); }

 private:
  LineReceiver* output_ = nullptr;
  ConstData<80> delimiter_;
};

// Checks each part line on its way to the boundary writer: no line breaks inside a line, and no
// line that a reader would take for a delimiter.
class MultipartPartValidator : public MultipartBoundaryReceiver {
 public:
  void Init(MultipartBoundaryReceiver& next, MultipartBoundaryText& boundary) {
    next_ = &next;
    boundary_ = &boundary;
  }
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override { next_->LineBreak(breakStart, breakEnd); }
  void Boundary(std::uint64_t, std::uint64_t) override;
  void ClosingBoundary(std::uint64_t, std::uint64_t) override;

 private:
  MultipartBoundaryReceiver* next_ = nullptr;
  MultipartBoundaryText* boundary_ = nullptr;
};

// Writes a multipart body with a fresh random boundary of 32 characters: an empty preamble line, a
// delimiter before each part, the closing delimiter and a line break at the end.
class MultipartWriter : public MultipartReceiver {
 public:
  MultipartWriter();
  TextRange Boundary() const { return boundary_.Range(); }
  // Binds the output (normally the enclosing message's body receiver); comes before Begin.
  MultipartReceiver& SetOutput(LineReceiver& lineOutput);

  void Begin(std::uint64_t offset) override;
  LineReceiver& Part(std::uint64_t partStart) override;
  void EndPart(std::uint64_t) override {}
  void End(std::uint64_t offset) override;

 private:
  MultipartBoundaryReceiver* output_ = nullptr;
  MultipartBoundaryText boundary_;
  MultipartBoundaryMaker partLines_;
  MultipartPartValidator validator_;
  MultipartBoundaryWriter boundaryWriter_;
};

class DataFilter;

// One header field each: Header, the value (Begin, bytes, End), EndHeader.
void WriteHeader(MessageReceiver& target, std::uint64_t offset, const char* name, TextRange value,
                 std::uint64_t endOffset);
void WriteSimpleHeader(MessageReceiver& target, const char* name, TextRange value);
void WriteHeaderString(MessageReceiver& target, const char* name, TextRange16 value);
void WriteHeaderNamed(MessageReceiver& target, TextRange name, TextRange value);
void WriteHeaderNamedRecord(MessageReceiver& target, TextRange name, const AutoUString<UTF8>& value);
void WriteHeaderOfRecord(MessageReceiver& target, const char* name, const AutoUString<UTF8>& value);
// The ranges one after the other, with nothing between them.
void WriteHeaderValues(MessageReceiver& target, const char* name, std::initializer_list<TextRange> values);
void WriteFilteredHeader(MessageReceiver& target, std::uint64_t offset, const char* name, TextRange value,
                         DataFilter& filter, std::uint64_t endOffset);
void WriteSimpleFilteredHeader(MessageReceiver& target, const char* name, TextRange value, DataFilter& filter);
