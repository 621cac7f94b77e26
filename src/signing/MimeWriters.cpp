/*
 * Produces MIME text. It makes random multipart boundaries checked against the boundary character
 * rules. MessageWriter writes each header as "name: " and its value, folds value line breaks into
 * continuation lines, and puts an empty line before the body. MultipartWriter writes a delimiter
 * line before every part and a closing one at the end. Each part's lines go through partLines_,
 * which is set up with the boundary and MultipartPartValidator, so content that reads as a
 * delimiter, or a piece holding CR or LF, throws. SetOutput has to come before Begin or
 * BeginMessage, which otherwise throw NoDataTarget.
 */
#include "signing/MimeWriters.h"

#include <openssl/rand.h>

#include "signing/CryptoRandom.h"
#include "text/Transcoders.h"

namespace {

// 73 characters, all of them in kMimeBoundarySet; space and '-' are not among them.
constexpr char kBoundaryAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,./:=?";
static_assert(sizeof(kBoundaryAlphabet) - 1 == 73);

constexpr AsciiCharSet MakeMimeBoundarySet() {
  AsciiCharSet set;
  set.AddRange('0', '9').AddRange('a', 'z').AddRange('A', 'Z');
  // Besides letters and digits the set allows space and 12 punctuation marks, and a boundary may
  // use only these.
  for (unsigned char c : {' ', '\'', '(', ')', '+', '_', ',', '-', '.', '/', ':', '=', '?'}) set.Add(c);
  return set;
}
constexpr AsciiCharSet kMimeBoundarySet = MakeMimeBoundarySet();

constexpr std::size_t kMaxBoundaryLength = 70;

void WriteLineBytes(LineReceiver& output, TextRange a, TextRange b = TextRange()) {
  output.Receive(a.begin(), a.end());
  if (!b.empty()) output.Receive(b.begin(), b.end());
}

}  // namespace

void MakeMultipartBoundary(MultipartBoundaryText& buffer, TextRange prefix, bool addRandom) {
  constexpr std::size_t kCapacity = MultipartBoundaryText::Capacity();
  char* text = buffer.Buffer();
  // A prefix longer than the capacity is cut to fit; the length check below can still reject it.
  std::size_t length = prefix.size() < kCapacity ? prefix.size() : kCapacity;
  if (length) std::memcpy(text, prefix.begin(), length);
  if (addRandom) {
    if (length) {
      // A prefix that fills the buffer leaves no room for the separating space, so asking for
      // random text then throws DataOverflow.
      if (length == kCapacity) throw DataOverflow();
      text[length++] = ' ';
    }
    // At most 32 random characters, fewer if the prefix leaves less room. Each random byte picks
    // one alphabet character by its remainder modulo 73.
    const std::size_t n = kCapacity - length < 32 ? kCapacity - length : 32;
    unsigned char random[32];
    // RAND_bytes returns 1 on success and any other result throws; when n is 0 the call is
    // skipped.
    if (n && RAND_bytes(random, static_cast<int>(n)) != 1) throw RAND_bytesFailed();
    for (std::size_t i = 0; i < n; ++i) text[length++] = kBoundaryAlphabet[random[i] % 73];
  }
  // The length is stored before validation, so a buffer that fails the checks still holds the
  // rejected text.
  buffer.SetLength(static_cast<std::uint32_t>(length));
  // A boundary must be 1 to 70 characters and must not end in a space. An empty prefix with random
  // text gives up to 32 alphabet characters, which pass whenever there is room for any.
  if (length == 0 || length > kMaxBoundaryLength || text[length - 1] == ' ') throw BadMultipartBoundary();
  for (std::size_t i = 0; i < length; ++i) {
    if (!kMimeBoundarySet(text[i])) throw BadMultipartBoundary();
  }
}

// ---- MessageWriter

void HeaderLineWriter::LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) {
  output_->LineBreak(breakStart, breakEnd);
  // Each break inside a header value is followed by a tab, which makes the next line a folded
  // continuation of the header.
  output_->Receive("\t", "\t" + 1);
}

// Header values flow through valueLines_ into headerLines_, which folds them onto the output.
MessageWriter::MessageWriter() { valueLines_.SetTarget(&headerLines_); }

MessageReceiver& MessageWriter::SetOutput(LineReceiver& output) {
  output_ = &output;
  headerLines_.SetOutput(&output);
  bodyLines_.SetOutput(&output);
  return *this;
}

void MessageWriter::BeginMessage(std::uint64_t offset) {
  if (!output_) throw NoDataTarget();
  output_->Begin(offset);
}

DataReceiver& MessageWriter::Header(std::uint64_t, TextRange name) {
  // A field name must be one or more bytes from 33 to 126, other than ':'.
  if (name.empty()) throw BadHeaderName();
  for (const char c : name.View()) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 33 || byte > 126 || byte == ':') throw BadHeaderName();
  }
  // The name and ": " begin the header line; the value is written through the returned receiver.
  WriteLineBytes(*output_, name, LiteralRange(": "));
  return valueLines_;
}

void MessageWriter::EndHeader(std::uint64_t) { output_->LineBreak(0, 0); }

LineReceiver& MessageWriter::Body(std::uint64_t) {
  // Following the last header's own break, this second break writes the empty line between header
  // and body.
  output_->LineBreak(0, 0);
  return bodyLines_;
}

void MessageWriter::EndMessage(std::uint64_t offset) { output_->End(offset); }

// ---- Multipart writers

void MultipartBoundaryWriter::SetOutput(LineReceiver& output, TextRange boundary) {
  output_ = &output;
  // The delimiter is "--" plus the boundary cut to 78 bytes, copied into delimiter_, so later
  // changes to the boundary buffer do not reach it until SetOutput runs again.
  char text[80] = {'-', '-'};
  const std::size_t n = boundary.size() < sizeof text - 2 ? boundary.size() : sizeof text - 2;
  std::memcpy(text + 2, boundary.begin(), n);
  delimiter_.Assign(TextRange(text, text + 2 + n));
}

void MultipartBoundaryWriter::Boundary(std::uint64_t, std::uint64_t) {
  // Each delimiter line gets its own preceding break, the break a reader assigns to the delimiter.
  // As a result, output begins with an empty line before the first delimiter.
  output_->LineBreak(0, 0);
  WriteLineBytes(*output_, delimiter_.Range());
  output_->LineBreak(0, 0);
}

void MultipartBoundaryWriter::ClosingBoundary(std::uint64_t, std::uint64_t) {
  output_->LineBreak(0, 0);
  WriteLineBytes(*output_, delimiter_.Range(), LiteralRange("--"));
  output_->LineBreak(0, 0);
}

void MultipartPartValidator::Receive(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p) {
    // A piece may not hold CR or LF; line ends have to arrive as LineBreak calls.
    if (*p == '\r' || *p == '\n') throw LineContainsLineBreak();
  }
  next_->Receive(begin, end);
}

void MultipartPartValidator::Boundary(std::uint64_t, std::uint64_t) {
  // A part line reads as a delimiter of the current boundary. The shared boundary text is replaced
  // by a new random one before the throw, while boundaryWriter_ keeps the delimiter it copied.
  MakeMultipartBoundary(*boundary_, TextRange(), true);
  throw PartContainsPartBoundary();
}

void MultipartPartValidator::ClosingBoundary(std::uint64_t breakStart, std::uint64_t lineEnd) {
  Boundary(breakStart, lineEnd);
}

MultipartWriter::MultipartWriter() {
  // Each writer starts with a boundary of up to 32 random characters and no prefix.
  MakeMultipartBoundary(boundary_, TextRange(), true);
  // The validator is tied to boundaryWriter_ and to boundary_, which it regenerates when a part
  // contains the boundary.
  validator_.Init(boundaryWriter_, boundary_);
}

MultipartReceiver& MultipartWriter::SetOutput(LineReceiver& lineOutput) {
  // The current boundary is copied into the writer's delimiter here.
  boundaryWriter_.SetOutput(lineOutput, boundary_.Range());
  output_ = &boundaryWriter_;
  return *this;
}

void MultipartWriter::Begin(std::uint64_t offset) {
  if (!output_) throw NoDataTarget();
  output_->Begin(offset);
}

LineReceiver& MultipartWriter::Part(std::uint64_t) {
  // Every part, the first included, is preceded by a delimiter line.
  output_->Boundary(0, 0);
  // The same partLines_ is set up again for each part, with the boundary to look for and the
  // validator as its receiver.
  return partLines_.Init(boundary_.Range(), validator_);
}

void MultipartWriter::End(std::uint64_t offset) {
  // The closing delimiter is written even when no part was.
  output_->ClosingBoundary(0, 0);
  output_->End(offset);
}

// ---- Header routines

void WriteHeader(MessageReceiver& target, std::uint64_t offset, const char* name, TextRange value,
                 std::uint64_t endOffset) {
  // The whole value goes to the receiver that Header returns, and EndHeader then finishes the
  // header line.
  SendDataRange(target.Header(offset, CStringRange(name)), value);
  target.EndHeader(endOffset);
}

void WriteSimpleHeader(MessageReceiver& target, const char* name, TextRange value) {
  WriteHeader(target, 0, name, value, 0);
}

void WriteHeaderNamed(MessageReceiver& target, TextRange name, TextRange value) {
  SendDataRange(target.Header(0, name), value);
  target.EndHeader(0);
}

void WriteHeaderString(MessageReceiver& target, const char* name, TextRange16 value) {
  // The UTF-16 value is transcoded to UTF-8, and that copy lives until the header has been
  // written.
  const AutoUString<UTF8> utf8 = TranscodeU16ToU8(value);
  WriteHeaderNamed(target, CStringRange(name), utf8.Range_());
}

void WriteHeaderNamedRecord(MessageReceiver& target, TextRange name, const AutoUString<UTF8>& value) {
  WriteHeaderNamed(target, name, value.Range_());
}

void WriteHeaderOfRecord(MessageReceiver& target, const char* name, const AutoUString<UTF8>& value) {
  WriteHeaderNamed(target, CStringRange(name), value.Range_());
}

void WriteHeaderValues(MessageReceiver& target, const char* name, std::initializer_list<TextRange> values) {
  SendDataRanges(target.Header(0, CStringRange(name)), values.begin(), values.end());
  target.EndHeader(0);
}

void WriteFilteredHeader(MessageReceiver& target, std::uint64_t offset, const char* name, TextRange value,
                         DataFilter& filter, std::uint64_t endOffset) {
  // The value passes through filter on its way to the header's receiver.
  FilterDataRange(target.Header(offset, CStringRange(name)), value.begin(), value.end(), filter);
  target.EndHeader(endOffset);
}

void WriteSimpleFilteredHeader(MessageReceiver& target, const char* name, TextRange value, DataFilter& filter) {
  WriteFilteredHeader(target, 0, name, value, filter, 0);
}
