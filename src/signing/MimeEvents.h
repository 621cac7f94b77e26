#pragma once

// The event interfaces through which MIME messages are read and written, their null objects, and
// the makers that turn lines into message events. Offsets are unsigned 64-bit byte counts from the
// first byte after the LineMaker's Begin. Ranges are valid only during the call that passes them.

#include <cstdint>

#include "foundation/Exception.h"
#include "text/DataStreams.h"
#include "text/LineMaker.h"
#include "text/TextRange.h"

class Interruptor;
class ContentTypeReceiver;
class FileLocation;

// Malformed MIME structure that the reader cannot go on with (a bad Content-Type, nesting too deep).
OSTREL_EXCEPTION(InvalidMIMEData, DebuggableException);

// The header section of one message holds more fields or bytes than HeaderMaker takes: far beyond
// any real message, so it is taken as damaged.
class MessageHeaderTooLarge : public InvalidMIMEData {
 public:
  const char* what() const noexcept override;
  TextRange Text() const override;
};

// Content-type codes: type number * 4096 + subtype number.
using ContentTypeCode = std::int32_t;

class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;
  virtual void BeginMessage(std::uint64_t offset) = 0;
  // A field starts at lineStart; the name arrives lower-cased. The value is written to the returned
  // receiver (Begin, Receive as often as needed, End).
  virtual DataReceiver& Header(std::uint64_t lineStart, TextRange name) = 0;
  // The field whose Header came last ends.
  virtual void EndHeader(std::uint64_t valueEnd) = 0;
  // The body's lines go to the returned receiver (Begin, lines, End).
  virtual LineReceiver& Body(std::uint64_t bodyStart) = 0;
  virtual void EndMessage(std::uint64_t offset) = 0;
};

class IgnoreMessageReceiver : public MessageReceiver {
 public:
  void BeginMessage(std::uint64_t) override {}
  DataReceiver& Header(std::uint64_t, TextRange) override { return NullDataReceiver(); }
  void EndHeader(std::uint64_t) override {}
  LineReceiver& Body(std::uint64_t) override { return IgnoreReceiverInstance(); }
  void EndMessage(std::uint64_t) override {}
};

// The tokens of a structured header field. The base reads a quoted string like an atom and drops
// everything else.
class StructuredFieldReceiver {
 public:
  explicit StructuredFieldReceiver(const AsciiCharSet* fieldSpecials);
  virtual ~StructuredFieldReceiver() = default;
  virtual void BeginField() {}
  virtual void Special(char) {}
  virtual DataReceiver& Atom() { return NullDataReceiver(); }
  virtual DataReceiver& QuotedString() { return Atom(); }
  virtual DataReceiver& DomainLiteral() { return NullDataReceiver(); }
  virtual DataReceiver& Comment() { return NullDataReceiver(); }
  virtual void EndField() {}

  // Bytes that end an atom and are reported as specials, besides the RFC 822 specials.
  const AsciiCharSet& FieldSpecials() const { return *fieldSpecials_; }

 private:
  const AsciiCharSet* fieldSpecials_;
};

class MessageSplitterFactory;

// The client of MessagePartMaker: besides the message events it decides which bodies are split into
// nested messages, and by which factory.
class MessagePartReceiver : public MessageReceiver {
 public:
  virtual bool SplitsBody(std::uint64_t bodyStart, ContentTypeCode contentType) = 0;
  // Stands in for EndMessage for a message whose body was split.
  virtual void EndSplitMessage(std::uint64_t offset, ContentTypeCode contentType) = 0;
  virtual MessageSplitterFactory& SplitterFactory(ContentTypeCode contentType) = 0;
  virtual ContentTypeCode DefaultPartType(ContentTypeCode parentType) = 0;
};

// Makes the line receiver that cuts a body into nested messages for a receiver, and takes it back.
class MessageSplitterFactory {
 public:
  virtual LineReceiver& MakeSplitter(MessageReceiver& receiver, ContentTypeReceiver& contentType) = 0;
  virtual void ReleaseSplitter(LineReceiver& splitter) = 0;
  virtual ~MessageSplitterFactory() = default;
};

class MultipartReceiver {
 public:
  virtual ~MultipartReceiver() = default;
  virtual void Begin(std::uint64_t offset) = 0;
  virtual LineReceiver& Part(std::uint64_t partStart) = 0;
  virtual void EndPart(std::uint64_t partEnd) = 0;
  virtual void End(std::uint64_t offset) = 0;
};

// Lines of a multipart body with its delimiter lines reported apart. Every event does nothing unless
// a subclass says otherwise.
class MultipartBoundaryReceiver {
 public:
  virtual ~MultipartBoundaryReceiver() = default;
  virtual void Begin(std::uint64_t) {}
  virtual void Receive(const char*, const char*) {}
  virtual void LineBreak(std::uint64_t, std::uint64_t) {}
  virtual void Boundary(std::uint64_t, std::uint64_t) {}
  virtual void ClosingBoundary(std::uint64_t, std::uint64_t) {}
  virtual void End(std::uint64_t) {}
};

// Cuts the header section into fields for a MessageReceiver. Names are copied lower-cased into a
// 48-byte buffer; a name that fills it drops its field. Values go out in the pieces they arrive in.
// A header section of more than kMaxFields fields (dropped ones included) or kMaxBytes bytes (line
// breaks included) raises MessageHeaderTooLarge, so that what a message's fields are kept in stays
// bounded.
class HeaderMaker : public LineReceiver {
 public:
  static constexpr std::size_t kNameSize = 48;
  static constexpr std::uint32_t kMaxFields = 65536;
  static constexpr std::uint64_t kMaxBytes = std::uint64_t{64} << 20;

  void SetReceiver(MessageReceiver* receiver) { receiver_ = receiver; }
  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t offset) override;

 private:
  enum class State : std::uint8_t { LineStart, Name, SkipBlanks, Value };
  void EndField();

  MessageReceiver* receiver_ = nullptr;
  State state_ = State::LineStart;
  char name_[kNameSize];
  std::size_t nameLength_ = 0;
  DataReceiver* value_ = &NullDataReceiver();
  std::uint64_t lastBreakStart_ = 0;
  std::uint64_t lineStart_ = 0;
  std::uint64_t firstOffset_ = 0;
  std::uint64_t lineBytes_ = 0;
  std::uint32_t fieldCount_ = 0;
  bool fieldOpen_ = false;
};

// Turns lines into message events: the lines up to the first empty line are header fields, the
// rest is the body. Every message gets a Body call, an empty one when there is no empty line.
class MessageMaker : public LineReceiver {
 public:
  MessageMaker() = default;
  explicit MessageMaker(MessageReceiver& receiver) : receiver_(&receiver) {}

  LineReceiver& SetReceiver(MessageReceiver& receiver) {
    receiver_ = &receiver;
    return *this;
  }
  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t offset) override;

 private:
  MessageReceiver* receiver_ = nullptr;
  HeaderMaker headers_;
  bool atLineStart_ = true;
  bool inHeaders_ = true;
  LineReceiver* current_ = &headers_;
};

// Asks an interruptor before passing each event on, so that a long read can be cancelled.
class InterruptibleReceiver : public DataReceiver {
 public:
  InterruptibleReceiver() = default;
  void SetTarget(DataReceiver* target) { target_ = target; }
  void SetInterruptor(Interruptor* interruptor) { interruptor_ = interruptor; }
  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  DataReceiver* target_ = nullptr;
  Interruptor* interruptor_ = nullptr;
};

// Reads the whole range as one message into the receiver: LineMaker over MessageMaker.
void ReadMessageFromRange(TextRange message, MessageReceiver& receiver);
// A stored MIME document (masthead, content digest): its lines through a MessageMaker into the
// receiver's message events.
void ReadMessageFile(const FileLocation& location, MessageReceiver& receiver, std::uint64_t start = 0);
