/*
 * Implements Base64, hex and URL percent-escape codecs as DataFilter state machines: Filter reads
 * from the input and writes into an OutputRange, stops when the output fills, and keeps any
 * partial group or pending digit in members so the next Filter call picks it up. Finish writes
 * what state is left. CodecsFilterToString serves the Base64 and hex range helpers; the URL
 * helpers use CodecsRunOnce with an output sized in advance. Base64DecodingDataMaker pushes line
 * text through a Base64Decoder, 256 bytes at a time, into a DataReceiver.
 */
#include "text/Codecs.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace {

// The index of a character is its 6-bit value.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the alphabet; -1 marks every byte outside it, '=' included, which the decoder skips.
constexpr std::array<std::int8_t, 256> MakeBase64Values() {
  std::array<std::int8_t, 256> values{};
  for (auto& v : values) v = -1;
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}
constexpr std::array<std::int8_t, 256> kBase64Values = MakeBase64Values();

inline bool CodecsIsHexDigit(char c) { return HexDigitSet(c); }

inline unsigned CodecsHexValue(char c) {
  // Throws before returning, so a caller can check a digit by calling this and ignoring the
  // result.
  if (!HexDigitSet(c)) throw InvalidHexDigit();
  return HexDigitValue(static_cast<unsigned char>(c));
}

std::string CodecsFilterToString(TextRange input, DataFilter& filter) {
  return FilterRangeToStdString(input.begin(), input.end(), filter);
}

// One filter step over an output sized for the whole result.
template <class StringT>
void CodecsRunOnce(DataFilter& filter, TextRange input, std::size_t outputSize, StringT& out) {
  // Finish is never called here, so state still held by the filter after Process is lost.
  out = StringT(0, static_cast<std::uint32_t>(outputSize));
  OutputRange window(out.Start(), out.Start() + out.Capacity());
  filter.Process(input.begin(), input.end(), window);
  // The string's length becomes exactly what the filter wrote.
  out.SetEnd(window.cursor);
}

}  // namespace

// ---- Base64 ----

void Base64Encoder::Filter(TextRange& input, OutputRange& output) {
  const char* p = input.begin();
  const char* e = input.end();
  for (;;) {
    // The low bits_ bits of accumulator_ are not yet written; older bits above them are masked
    // off. For "M" (0x4D): bits_ becomes 8, (0x4D >> 2) & 63 = 19 gives 'T', leaving 2 bits.
    while (bits_ >= 6) {
      if (output.IsFull()) {
        input = TextRange(p, e);
        return;
      }
      bits_ -= 6;
      output.Put(kBase64Alphabet[(accumulator_ >> bits_) & 63]);
    }
    // No byte is taken while the output is full, so bits_ stays below 14.
    if (p >= e || output.IsFull()) break;
    accumulator_ = (accumulator_ << 8) | static_cast<unsigned char>(*p++);
    bits_ += 8;
  }
  input = TextRange(p, e);
}

void Base64Encoder::Finish(OutputRange& output) {
  // A full digit may remain if Filter stopped on a full output.
  if (bits_ >= 6) {
    bits_ -= 6;
    output.Put(kBase64Alphabet[(accumulator_ >> bits_) & 63]);
  }
  if (bits_ == 0) return;
  // Bytes add 8 bits and digits take 6, so count here is 2 or 4.
  const unsigned count = bits_;
  // Pads the last digit with zero bits: for "M", (0x4D << 4) & 63 = 16 gives 'Q', then "==" makes
  // "TQ==".
  accumulator_ <<= (6 - count);
  output.Put(kBase64Alphabet[accumulator_ & 63]);
  if (count == 2) {
    output.Put('=');
    output.Put('=');
  } else if (count == 4) {
    output.Put('=');
  }
  // Leaves IsFinished true.
  bits_ = 0;
}

void Base64Decoder::Filter(TextRange& input, OutputRange& output) {
  const char* p = input.begin();
  const char* e = input.end();
  while (p < e) {
    // Skipped bytes are consumed even when the output is full.
    const std::int8_t v = kBase64Values[static_cast<unsigned char>(*p)];
    if (v < 0) {
      ++p;
      continue;
    }
    // bits_ cycles through 0, 6, 4, 2; from 2 or more a digit completes a byte, so it is left in
    // the input until there is room.
    if (bits_ + 6 >= 8 && output.IsFull()) break;  // this byte would complete one: wait for room
    ++p;
    accumulator_ = (accumulator_ << 6) | static_cast<std::uint32_t>(v);
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      output.Put(static_cast<char>((accumulator_ >> bits_) & 0xFF));
      if (output.IsFull()) break;
    }
  }
  input = TextRange(p, e);
}

// ---- hex ----

void HexEncoder::Filter(TextRange& input, OutputRange& output) {
  // A low digit held back when only one output slot was left goes out first.
  if (pending_) {
    if (output.IsFull()) return;
    output.Put(pending_);
    pending_ = 0;
  }
  const char* p = input.begin();
  const char* e = input.end();
  // Each input byte needs two output slots.
  const std::size_t whole = std::min(static_cast<std::size_t>(e - p), output.Room() / 2);
  for (std::size_t i = 0; i < whole; ++i) {
    const unsigned char c = static_cast<unsigned char>(*p++);
    output.Put(HexDigitChar(c >> 4));
    output.Put(HexDigitChar(c & 15));
  }
  // With one slot left, writes the high digit now and keeps the low one; HexDigitChar never gives
  // 0, so 0 in pending_ means nothing held. Room 5 and three bytes: two whole bytes, then the
  // third's high digit.
  if (p < e && output.Room() == 1) {
    const unsigned char c = static_cast<unsigned char>(*p++);
    output.Put(HexDigitChar(c >> 4));
    pending_ = HexDigitChar(c & 15);
  }
  input = TextRange(p, e);
}

void HexEncoder::Finish(OutputRange& output) {
  // Finish does not check for room.
  if (!pending_) return;
  output.Put(pending_);
  pending_ = 0;
}

void HexDecoder::Filter(TextRange& input, OutputRange& output) {
  const char* p = input.begin();
  const char* e = input.end();
  // pending_ keeps the raw first digit of a pair, checked before it is stored; its value is worked
  // out again when the pair completes.
  if (!pending_) {
    if (p >= e) return;
    CodecsHexValue(*p);
    pending_ = *p++;
  }
  while (!output.IsFull() && p < e) {
    // Each byte written uses the held first digit and this second one; the next first digit is
    // then loaded ahead.
    const unsigned second = CodecsHexValue(*p++);
    output.Put(static_cast<char>(HexDigitValue(static_cast<unsigned char>(pending_)) * 16 + second));
    if (p < e) {
      input = TextRange(p, e);  // the decoder's output so far stays written if the next digit is bad
      CodecsHexValue(*p);
      pending_ = *p++;
    } else {
      // Input ended on a pair boundary.
      pending_ = 0;
    }
  }
  input = TextRange(p, e);
}

void HexDecoder::Finish(OutputRange&) {
  // An odd number of digits; pending_ is cleared before throwing so the decoder can be used again.
  if (pending_) {
    pending_ = 0;
    throw InvalidHexDigit();
  }
}

// ---- URL ----

void URLEncoder::Filter(TextRange& input, OutputRange& output) {
  const char* p = input.begin();
  const char* e = input.end();
  for (;;) {
    // Resumes an escape whose digits did not fit: a space (0x20) outside the safe set writes '%',
    // then '2' and '0', across calls if the output fills.
    if (state_ == 2) {
      if (output.IsFull()) break;
      output.Put(HexDigitChar(current_ >> 4));
      state_ = 1;
    }
    if (state_ == 1) {
      if (output.IsFull()) break;
      output.Put(HexDigitChar(current_ & 15));
      state_ = 0;
    }
    if (p >= e || output.IsFull()) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    if (safeSet_->Contains(c)) {
      output.Put(static_cast<char>(c));
    } else {
      current_ = c;
      output.Put('%');
      state_ = 2;
    }
  }
  input = TextRange(p, e);
}

void URLEncoder::Finish(OutputRange& output) {
  // Writes only what fits; the rest stays pending and IsFinished stays false.
  if (state_ == 2 && !output.IsFull()) {
    output.Put(HexDigitChar(current_ >> 4));
    state_ = 1;
  }
  if (state_ == 1 && !output.IsFull()) {
    output.Put(HexDigitChar(current_ & 15));
    state_ = 0;
  }
}

void URLDecoder::Filter(TextRange& input, OutputRange& output) {
  const char* p = input.begin();
  const char* e = input.end();
  for (;;) {
    if (state_ == 0) {
      if (p >= e || output.IsFull()) break;
      const char c = *p++;
      if (c == '%')
        state_ = 1;
      else
        output.Put(c);
    } else if (state_ == 1) {
      if (p >= e) break;
      // A '%' not followed by a digit is written as text and the character after it, not consumed,
      // is read again in state 0.
      if (!CodecsIsHexDigit(*p)) {
        if (output.IsFull()) break;
        output.Put('%');
        state_ = 0;
      } else {
        held_ = *p++;
        state_ = 2;
      }
    } else if (state_ == 2) {
      if (p >= e) break;
      // "%41" gives 'A'.
      if (CodecsIsHexDigit(*p)) {
        if (output.IsFull()) break;
        output.Put(static_cast<char>(HexDigitValue(static_cast<unsigned char>(held_)) * 16 +
                                     HexDigitValue(static_cast<unsigned char>(*p))));
        ++p;
        state_ = 0;
      } else {
        // For "%4z": '%' here, the held '4' in state 3, then 'z' as ordinary text.
        if (output.IsFull()) break;
        output.Put('%');
        state_ = 3;
      }
    } else {
      if (output.IsFull()) break;
      output.Put(held_);
      state_ = 0;
    }
  }
  input = TextRange(p, e);
}

void URLDecoder::Finish(OutputRange& output) {
  // An escape cut off at the end of the stream is written back as its text, as far as room allows.
  if (state_ == 1 && !output.IsFull()) {
    output.Put('%');
    state_ = 0;
  }
  if (state_ == 2 && !output.IsFull()) {
    output.Put('%');
    state_ = 3;
  }
  if (state_ == 3 && !output.IsFull()) {
    output.Put(held_);
    state_ = 0;
  }
}

// ---- Base64 lines ----

void Base64DecodingDataMaker::Begin(std::uint64_t) {
  // Every entry point throws NoDataTarget until a target is set.
  if (!target_) throw NoDataTarget();
  // Clears bits left from an earlier stream so they do not join the first group of this one.
  decoder_.Reset();
  target_->Begin();
}

void Base64DecodingDataMaker::Receive(const char* begin, const char* end) {
  if (!target_) throw NoDataTarget();
  TextRange input(begin, end);
  char buffer[256];
  // Each pass decodes into at most 256 bytes; the decoder consumes input on every pass, so the
  // loop ends.
  while (!input.empty()) {
    OutputRange window(buffer, sizeof buffer);
    decoder_.Filter(input, window);
    // Empty windows, from input made only of skipped bytes, are not forwarded.
    if (window.cursor != buffer) target_->Receive(buffer, window.cursor);
  }
}

void Base64DecodingDataMaker::End(std::uint64_t) {
  if (!target_) throw NoDataTarget();
  // Bits of an incomplete last group are dropped; the decoder has no Finish.
  target_->End();
}

// ---- range operations ----

std::string Base64EncodeRange(const char* begin, const char* end) {
  Base64Encoder encoder;
  return CodecsFilterToString(TextRange(begin, end), encoder);
}

ByteVector Base64DecodeRange(TextRange range) {
  ByteVector bytes;
  // Upper bound: four characters give at most three bytes; 10 characters reserve 9 bytes for at
  // most 7.
  bytes.reserve(range.size() / 4 * 3 + 3);
  VectorAppender appender(&bytes);
  Base64Decoder decoder;
  FilterDataRange(appender, range.begin(), range.end(), decoder);
  return bytes;
}

std::string HexEncodeRange(const char* begin, const char* end) {
  HexEncoder encoder;
  return CodecsFilterToString(TextRange(begin, end), encoder);
}

std::string HexDecodeRange(const char* begin, const char* end) {
  HexDecoder decoder;
  return CodecsFilterToString(TextRange(begin, end), decoder);
}

std::size_t UrlEncodedLength(const char* begin, const char* end, const AsciiCharSet& safeSet) {
  std::size_t n = 0;
  // Each byte outside the set takes 3, the size of '%' and two digits.
  for (const char c : TextRange(begin, end).View()) n += safeSet(c) ? 1 : 3;
  return n;
}

std::size_t UrlDecodedLength(const char* begin, const char* end) {
  const TextRange r(begin, end);
  const std::size_t size = r.size();
  std::size_t n = 0, i = 0;
  while (i < size) {
    // Only a complete escape counts as one byte; "a%4" counts 3.
    if (r[i] == '%' && i + 2 < size && CodecsIsHexDigit(r[i + 1]) && CodecsIsHexDigit(r[i + 2])) {
      i += 3;
    } else {
      ++i;
    }
    ++n;
  }
  return n;
}

// The output is sized from UrlEncodedLength before encoding.
AutoUString<UTF8> UrlEncodeToUString(TextRange range, const AsciiCharSet& safeSet) {
  URLEncoder encoder(safeSet);
  AutoUString<UTF8> out;
  CodecsRunOnce(encoder, range, UrlEncodedLength(range.begin(), range.end(), safeSet), out);
  return out;
}

std::string UrlEncodeToStdString(const char* begin, const char* end, const AsciiCharSet& safeSet) {
  return UrlEncodeToUString(TextRange(begin, end), safeSet).Str();
}

AutoUString<UTF8> UrlEncodeWithSet(TextRange utf8, const IANANamedTextEncoding& encoding, const AsciiCharSet& safeSet,
                                   int action) {
  // The conversion from UTF-8 to the named encoding comes first; a failed conversion throws its
  // CharacterSetResult, and the encoding's bytes are escaped afterwards.
  ICUConverter converter(encoding.Name(), action, true);
  AutoUString<UTF8> bytes;
  const CharacterSetResult r = converter.FromUtf8(utf8, bytes);
  if (!r.IsSuccess()) throw r;
  return UrlEncodeToUString(bytes.Range_(), safeSet);
}

AutoUString<UTF8> UrlDecodeToUString(TextRange range) {
  URLDecoder decoder;
  AutoUString<UTF8> out;
  // Decoding never lengthens text: an escape shrinks 3 bytes to 1 and a malformed one keeps its
  // count, so the input size is enough.
  CodecsRunOnce(decoder, range, range.size(), out);
  return out;
}

AutoUString<IANANamedTextEncoding> UrlDecodeToBytes(const EncodedTextRange& encoded) {
  URLDecoder decoder;
  AutoUString<IANANamedTextEncoding> out;
  CodecsRunOnce(decoder, encoded.Range(), encoded.Range().size(), out);
  // The bytes are tagged with the source's encoding, unconverted.
  out.SetEncoding(encoded.encoding);
  return out;
}

bool IsAsciiSupersetEncoding(TextRange name) {
  const struct {
    std::string_view text;
    bool prefix;
  } kNames[] = {{"utf-8", false}, {"us-ascii", false}, {"iso-8859-", true}, {"windows-125", true}};
  for (const auto& known : kNames) {
    // The first two names must match in full; the family names only as a prefix, so "ISO-8859-1"
    // and "Windows-1252" match.
    if (name.size() < known.text.size() || (!known.prefix && name.size() != known.text.size())) continue;
    bool same = true;
    for (std::size_t i = 0; i < known.text.size() && same; ++i)
      same = (name[i] >= 'A' && name[i] <= 'Z' ? static_cast<char>(name[i] + 32) : name[i]) == known.text[i];
    if (same) return true;
  }
  return false;
}

AutoUString<UTF8> UrlDecodeWithEncoding(TextRange range, const IANANamedTextEncoding& encoding, int action) {
  const AutoUString<UTF8> bytes = UrlDecodeToUString(range);
  // Plain ASCII reads the same in these encodings: no converter needed (opening one per call was
  // most of the cost of reading a large file list).
  const TextRange decoded = bytes.Range_();
  if (std::all_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
      IsAsciiSupersetEncoding(encoding.Name()))
    return bytes;
  // Non-ASCII bytes, or an encoding not known to agree with ASCII, go through the converter.
  ICUConverter converter(encoding.Name(), action, true);
  AutoUString<UTF8> out;
  const CharacterSetResult r = converter.ToUtf8(EncodedTextRange(encoding, bytes.Range_()), out);
  if (!r.IsSuccess()) throw r;
  return out;
}

bool StartsWithSlash(TextRange range) { return !range.empty() && range[0] == '/'; }

// An empty range, or one not starting with '/', comes back unchanged.
TextRange TextAfterSlash(TextRange range) { return StartsWithSlash(range) ? range.Sub(1) : range; }
