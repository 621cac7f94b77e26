#pragma once

// Readers of bodies that hold further messages: the nested-part reader, the multipart splitters and
// their factories, the two parts of multipart/signed, transfer decoders of part bodies and "cid" URLs.

#include <cstdint>

#include "foundation/GrowableBlockArray.h"
#include "signing/MimeEvents.h"
#include "signing/MimeHeaders.h"
#include "text/AutoUString.h"
#include "text/Codecs.h"
#include "text/Transcoders.h"
#include "text/DataTee.h"

// The delimiter text of a multipart body: "--", the boundary cut to 78 bytes, then as much of the
// closing "--" as still fits in 80 bytes.
class MultipartDelimiter {
 public:
  static constexpr std::size_t kSize = 80;

  void Assign(TextRange boundary);
  const char* Text() const { return text_; }
  // Bytes of "--" and the boundary: a line that begins with them is a delimiter line.
  std::size_t DelimiterLength() const { return delimiterLength_; }
  // All stored bytes: a line that begins with them is the closing delimiter line.
  std::size_t ClosingLength() const { return closingLength_; }
  // Advances cursor over the bytes of [p, end) that go on matching; returns where matching stopped.
  const char* Match(const char* p, const char* end, std::size_t& cursor) const {
    while (p < end && cursor < closingLength_ && *p == text_[cursor]) ++p, ++cursor;
    return p;
  }

 private:
  char text_[kSize];
  std::size_t delimiterLength_ = 2;
  std::size_t closingLength_ = 2;
};

// Cuts a multipart body at its delimiter lines and feeds every part, one after the other, to one
// line receiver (Begin and End frame each part). Preamble and epilogue reach nobody; the line break
// before a delimiter line belongs to the delimiter. Missing delimiters are not an error.
class MultipartSplitter : public LineReceiver {
 public:
  MultipartSplitter() = default;
  MultipartSplitter(LineReceiver& partReceiver, TextRange boundary) { Reset(partReceiver, boundary); }
  void Reset(LineReceiver& partReceiver, TextRange boundary);

  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t offset) override;

 private:
  void ContentLine();
  void DelimiterLine(std::uint64_t lineEnd);

  MultipartDelimiter delimiter_;
  std::size_t cursor_ = 0;
  bool matching_ = true;
  bool delimiterBreakPending_ = true;
  std::uint8_t state_ = 0;  // 0 before the first delimiter, 1 inside a part, 2 after the closing one
  std::uint64_t pendingBreakStart_ = 0;
  std::uint64_t pendingBreakEnd_ = 0;
  LineReceiver* partReceiver_ = &IgnoreReceiverInstance();
  LineReceiver* current_ = &IgnoreReceiverInstance();
};

// The same delimiter rules as MultipartSplitter, reported as boundary events.
class MultipartBoundaryMaker : public LineReceiver {
 public:
  LineReceiver& Init(TextRange boundary, MultipartBoundaryReceiver& output);

  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t offset) override;

 private:
  void CheckLine(std::uint64_t lineEnd);
  void PassHeldBreak();

  MultipartBoundaryReceiver* output_ = nullptr;
  MultipartDelimiter delimiter_;
  std::size_t cursor_ = 0;
  std::uint64_t pendingBreakStart_ = 0;
  std::uint64_t pendingBreakEnd_ = 0;
  bool breakPending_ = false;
  bool lineDecided_ = false;
  bool closed_ = false;
};

// Reads a multipart body into a MultipartReceiver: one line receiver per part.
class MultipartMaker : public MultipartBoundaryReceiver {
 public:
  LineReceiver& Init(TextRange boundary, MultipartReceiver& target);

  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override { current_->Receive(begin, end); }
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override { current_->LineBreak(breakStart, breakEnd); }
  void Boundary(std::uint64_t breakStart, std::uint64_t lineEnd) override;
  void ClosingBoundary(std::uint64_t breakStart, std::uint64_t lineEnd) override;
  void End(std::uint64_t offset) override;

 private:
  MultipartReceiver* target_ = nullptr;
  MultipartBoundaryMaker boundaries_;
  bool inPart_ = false;
  LineReceiver* current_ = &IgnoreReceiverInstance();
};

// Reads a message/rfc822 body as one nested message.
class RFC822SplitterFactory : public MessageSplitterFactory {
 public:
  LineReceiver& MakeSplitter(MessageReceiver& receiver, ContentTypeReceiver& contentType) override;
  void ReleaseSplitter(LineReceiver& splitter) override;

 private:
  BlockPool<MessageMaker, 4> makers_;
};

// Reads every part of a multipart body as one nested message.
class DigestSplitterFactory : public MessageSplitterFactory {
 public:
  ~DigestSplitterFactory() override;
  LineReceiver& MakeSplitter(MessageReceiver& receiver, ContentTypeReceiver& contentType) override;
  void ReleaseSplitter(LineReceiver& splitter) override;

 private:
  BlockPool<MessageMaker, 4> makers_;
  BlockPool<MultipartSplitter, 4> splitters_;
};

// The general reader of nested MIME: parses each message's Content-Type and lets its client split
// bodies into nested messages, to a depth of kMaxDepth messages.
class MessagePartMaker : public MessageReceiver {
 public:
  static constexpr std::uint32_t kMaxDepth = 32;

  MessagePartMaker();
  void SetClient(MessagePartReceiver* client) { client_ = client; }
  // Gives back every splitter still open after a read that ended by an exception.
  void Reset();

  void BeginMessage(std::uint64_t offset) override;
  DataReceiver& Header(std::uint64_t lineStart, TextRange name) override;
  void EndHeader(std::uint64_t offset) override;
  LineReceiver& Body(std::uint64_t bodyStart) override;
  void EndMessage(std::uint64_t offset) override;

  const ContentTypeReceiver& ContentType() const { return contentType_; }
  std::uint32_t Depth() const { return savedTypes_.Count(); }

 private:
  struct OpenSplitter {
    MessageSplitterFactory* factory;
    LineReceiver* splitter;
  };

  GrowableBlockArray openSplitters_;
  GrowableBlockArray savedTypes_;
  StructuredFieldMaker fieldMaker_;
  DataTee2 tee_;
  bool split_ = false;
  ContentTypeReceiver contentType_;
  MessagePartReceiver* client_ = nullptr;
  ContentTypeCode currentType_ = ContentTypes::kMessageRfc822;
  OpenSplitter openStorage_[8];
  ContentTypeCode savedStorage_[8];
};

// Part receiver of a multipart/signed body: the first part goes to the signed-part receiver and,
// with CR LF line breaks, to the digests; every later part goes to the signature receiver.
class SignatureSplitter : public LineReceiver {
 public:
  SignatureSplitter() = default;
  SignatureSplitter(LineReceiver& signedPart, DataReceiver& digests, LineReceiver& signatures) {
    Init(signedPart, digests, signatures);
  }
  // Sets the receivers and starts over at the first part.
  LineReceiver& Init(LineReceiver& signedPart, DataReceiver& digests, LineReceiver& signatures) {
    signedPart_ = &signedPart;
    digests_ = &digests;
    signatures_ = &signatures;
    firstPart_ = true;
    return *this;
  }

  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t offset) override;

  std::uint64_t FirstPartStart() const { return firstStart_; }
  std::uint64_t FirstPartEnd() const { return firstEnd_; }

 private:
  LineReceiver* signedPart_ = nullptr;
  DataReceiver* digests_ = nullptr;
  LineReceiver* signatures_ = nullptr;
  std::uint64_t firstStart_ = 0;
  std::uint64_t firstEnd_ = 0;
  bool firstPart_ = true;
};

// Part receiver that passes on the first part and drops the rest.
class SignatureRemover : public LineReceiver {
 public:
  explicit SignatureRemover(LineReceiver& target) { Init(target); }
  // Sets the target and starts over at the first part.
  LineReceiver& Init(LineReceiver& target) {
    target_ = &target;
    firstPart_ = true;
    return *this;
  }

  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t offset) override;

  std::uint64_t FirstPartStart() const { return firstStart_; }
  std::uint64_t FirstPartEnd() const { return firstEnd_; }

 private:
  LineReceiver* target_;
  std::uint64_t firstStart_ = 0;
  std::uint64_t firstEnd_ = 0;
  bool firstPart_ = true;
};

// Decodes the lines of a part body by its Content-Transfer-Encoding. As a LineReceiver it is the
// quoted-printable decoder: escapes become bytes, trailing blanks of a line vanish, lines are never
// joined (an "=" at the end of a line stays).
class QuotedPrintableLineMaker : public LineReceiver {
 public:
  static constexpr std::size_t kBlankSize = 80;

  QuotedPrintableLineMaker();
  // The receiver of the body's lines: "base64" and "quoted-printable" (exactly so) decode, every
  // other name passes the lines through; the bytes reach target with CR LF line ends.
  LineReceiver& SelectTransferDecoder(TextRange encodingName, DataReceiver& target);

  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t offset) override;

 private:
  void PassEscape();
  void Decode(const char* begin, const char* end);

  LineReceiver* output_ = nullptr;
  char escape_[3];
  std::size_t escapeLength_ = 0;
  char blanks_[kBlankSize];
  std::size_t blankLength_ = 0;
  Base64DecodingDataMaker base64_;
  LineFlattener flattener_;
};

// "cid:" URLs name a part by its content ID.
bool IsCidURL(TextRange url);
// Percent-decodes what follows "cid:" into the buffer; what does not fit is dropped.
void CidURLContentID(TextRange url, OutputRange& buffer);
void URLDecodeInto(TextRange range, OutputRange& buffer);
AutoUString<UTF8> URLDecodeText(TextRange range);
