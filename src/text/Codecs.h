#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Exception.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/DataStreams.h"
#include "text/LineMaker.h"
#include "text/TextRange.h"

// A character that is not a hexadecimal digit, or an odd number of digits at the end.
class InvalidHexDigit : public DebuggableException {};

// Standard Base64 with "=" padding and no line breaks.
class Base64Encoder : public DataFilter {
 public:
  void Filter(TextRange& input, OutputRange& output) override;
  bool IsFinished() const override { return bits_ == 0; }
  void Finish(OutputRange& output) override;

 private:
  std::uint32_t accumulator_ = 0;
  std::uint8_t bits_ = 0;
};

// Skips every byte outside the alphabet (padding, white space and line ends among them) and drops
// the bits of an incomplete last group.
class Base64Decoder : public DataFilter {
 public:
  void Filter(TextRange& input, OutputRange& output) override;
  void Reset() { accumulator_ = 0, bits_ = 0; }

 private:
  std::uint32_t accumulator_ = 0;
  std::uint8_t bits_ = 0;
};

// Lower-case digits, high nibble first.
class HexEncoder : public DataFilter {
 public:
  void Filter(TextRange& input, OutputRange& output) override;
  bool IsFinished() const override { return pending_ == 0; }
  void Finish(OutputRange& output) override;

 private:
  char pending_ = 0;
};

// Digits of either case; anything else raises InvalidHexDigit.
class HexDecoder : public DataFilter {
 public:
  void Filter(TextRange& input, OutputRange& output) override;
  bool IsFinished() const override { return pending_ == 0; }
  void Finish(OutputRange& output) override;
  void Reset() { pending_ = 0; }

 private:
  char pending_ = 0;
};

// Bytes of the safe set pass unchanged, every other byte becomes "%" and two lower-case digits.
class URLEncoder : public DataFilter {
 public:
  explicit URLEncoder(const AsciiCharSet& safeSet) : safeSet_(&safeSet) {}
  void Filter(TextRange& input, OutputRange& output) override;
  bool IsFinished() const override { return state_ == 0; }
  void Finish(OutputRange& output) override;

 private:
  const AsciiCharSet* safeSet_;
  std::uint8_t current_ = 0;
  std::uint8_t state_ = 0;  // 0 idle, 2 both digits pending, 1 the second digit pending
};

// "%" and two hex digits become the byte; a malformed escape passes through as text.
class URLDecoder : public DataFilter {
 public:
  void Filter(TextRange& input, OutputRange& output) override;
  bool IsFinished() const override { return state_ == 0; }
  void Finish(OutputRange& output) override;

 private:
  std::uint32_t state_ = 0;  // 0 normal, 1 after "%", 2 after "%" and a digit, 3 the held digit pending
  char held_ = 0;
};

// Base64-decodes the text of MIME lines into a target; line breaks are ignored, so a group may
// run across lines.
class Base64DecodingDataMaker : public LineReceiver {
 public:
  Base64DecodingDataMaker() = default;
  explicit Base64DecodingDataMaker(DataReceiver& target) : target_(&target) {}
  void SetTarget(DataReceiver& target) { target_ = &target; }
  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t, std::uint64_t) override {}
  void End(std::uint64_t offset) override;

 private:
  Base64Decoder decoder_;
  DataReceiver* target_ = nullptr;
};

std::string Base64EncodeRange(const char* begin, const char* end);
inline std::string Base64EncodeRange(TextRange r) { return Base64EncodeRange(r.begin(), r.end()); }
ByteVector Base64DecodeRange(TextRange range);
std::string HexEncodeRange(const char* begin, const char* end);
std::string HexDecodeRange(const char* begin, const char* end);

// The URL range operations run their filter once over an output sized for the whole result and
// do not finish it: an escape cut off at the end of the text is dropped.
std::string UrlEncodeToStdString(const char* begin, const char* end, const AsciiCharSet& safeSet);
AutoUString<UTF8> UrlEncodeToUString(TextRange range, const AsciiCharSet& safeSet);
// Converts the text to the named encoding first (action: the converter's invalid-character action).
AutoUString<UTF8> UrlEncodeWithSet(TextRange utf8, const IANANamedTextEncoding& encoding, const AsciiCharSet& safeSet,
                                   int action);
AutoUString<UTF8> UrlDecodeToUString(TextRange range);
AutoUString<IANANamedTextEncoding> UrlDecodeToBytes(const EncodedTextRange& encoded);
// Whether every byte below 0x80 is the ASCII character itself in the named encoding (UTF-8,
// US-ASCII, the ISO-8859 and Windows-125x families).
bool IsAsciiSupersetEncoding(TextRange name);
// Decodes, then converts from the named encoding to UTF-8; a conversion error raises CharacterSetResult.
AutoUString<UTF8> UrlDecodeWithEncoding(TextRange range, const IANANamedTextEncoding& encoding, int action);
std::size_t UrlEncodedLength(const char* begin, const char* end, const AsciiCharSet& safeSet);
std::size_t UrlDecodedLength(const char* begin, const char* end);

bool StartsWithSlash(TextRange range);
TextRange TextAfterSlash(TextRange range);
