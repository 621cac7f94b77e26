/*
 * Converts text between UTF-16 and either UTF-8 or the ANSI code page through the WindowsPlatform
 * code-page calls. It also routes a named-encoding byte stream to UTF-8 and flattens lines into
 * one byte stream. Each string conversion goes through WideToMultiByteString or
 * MultiByteToWideString, which size the output, allocate it, convert into it and mark the written
 * length. Each platform result passes TranscodeCheck, which records the error code as the last
 * Windows error and hands it to a raise function chosen by the public entry point. Callers
 * therefore see either WindowsCharacterSetResult with the conversion's name or Windows::Error.
 */
#include "text/Transcoders.h"

#include "platform/WindowsError.h"
#include "text/Utf8Utf16.h"

namespace {

// A platform call's count, or the raise of its failure through the given function.
template <class Raise>
std::size_t TranscodeCheck(const WindowsPlatform::CodePageCall& call, Raise raise) {
  // A nonzero error wins over any count. The raise functions passed in this file all throw, so a
  // count is returned only for a call without error.
  if (call.error) {
    SetLastWindowsError(call.error);
    raise(call.error);
  }
  return call.count;
}

[[noreturn]] void RaiseWindowsConversionError(std::uint32_t code) { throw Windows::Error(code); }

std::uint32_t TranscodeUnits(std::size_t n) {
  // The output capacity is 32-bit, so a larger size throws instead of being truncated.
  if (n > UINT32_MAX) throw std::length_error("AutoUString too long");
  return static_cast<std::uint32_t>(n);
}

template <class Raise>
AutoUString<UTF8> WideToMultiByteString(std::uint32_t codePage, std::uint32_t flags, TextRange16 range, Raise raise) {
  // Empty input returns an empty string without a platform call.
  if (range.empty()) return AutoUString<UTF8>();
  // UTF-8 has a small bound on its length: one pass into storage of that size instead of a
  // counting pass first.
  const std::size_t n =
      codePage == WindowsPlatform::CP_UTF8
          ? range.size() * kMaxUtf8BytesPerUtf16Unit
          : TranscodeCheck(WindowsPlatform::WideCharToMultiByte(codePage, flags, range, nullptr, 0), raise);
  // Room for n units; the write call may use less, above all under the UTF-8 bound. SetEnd then
  // trims the string to the count actually written.
  AutoUString<UTF8> out(0, TranscodeUnits(n));
  const std::size_t written =
      TranscodeCheck(WindowsPlatform::WideCharToMultiByte(codePage, flags, range, out.Start(), out.Capacity()), raise);
  out.SetEnd(out.Start() + written);
  return out;
}

template <class Raise>
AutoUString<UTF16> MultiByteToWideString(std::uint32_t codePage, std::uint32_t flags, TextRange range, Raise raise) {
  if (range.empty()) return AutoUString<UTF16>();
  // Same sizing as the other direction: a fixed bound for UTF-8, otherwise a counting call with no
  // output buffer.
  const std::size_t n =
      codePage == WindowsPlatform::CP_UTF8
          ? range.size() * kMaxUtf16UnitsPerUtf8Byte
          : TranscodeCheck(WindowsPlatform::MultiByteToWideChar(codePage, flags, range, nullptr, 0), raise);
  AutoUString<UTF16> out(0, TranscodeUnits(n));
  const std::size_t written =
      TranscodeCheck(WindowsPlatform::MultiByteToWideChar(codePage, flags, range, out.Start(), out.Capacity()), raise);
  out.SetEnd(out.Start() + written);
  return out;
}


}  // namespace

void StreamTranscoder<UTF8, IANANamedTextEncoding>::Begin(const IANANamedTextEncoding& encoding) {
  // Only these three names are routed. Any other encoding throws before route_ changes, so a
  // previous route stays in place.
  if (encoding == IANANamedTextEncoding("utf-8"))
    route_ = Route::PassThrough;
  else if (encoding == IANANamedTextEncoding("iso-8859-1"))
    route_ = Route::Latin1;
  else if (encoding == IANANamedTextEncoding("us-ascii"))
    route_ = Route::Ascii;
  else
    throw EncodingUnknownToSimpleIANATranscoder();
  // The pass-through route begins the target directly with the UTF-8 encoding held by
  // GenericTranscoder. The other routes begin their inner transcoder, which was built on the same
  // target and begins it.
  switch (route_) {
    case Route::Latin1: latin1_.Begin(Latin1()); break;
    case Route::Ascii: ascii_.Begin(USAscii()); break;
    default: target_->Begin(encoding_); break;
  }
}

void StreamTranscoder<UTF8, IANANamedTextEncoding>::Receive(const char* begin, const char* end) {
  // Before a successful Begin the route is None, so received bytes and End are dropped.
  switch (route_) {
    case Route::Latin1: latin1_.Receive(begin, end); break;
    case Route::Ascii: ascii_.Receive(begin, end); break;
    case Route::PassThrough: target_->Receive(begin, end); break;
    case Route::None: break;
  }
}

void StreamTranscoder<UTF8, IANANamedTextEncoding>::End() {
  switch (route_) {
    case Route::Latin1: latin1_.End(); break;
    case Route::Ascii: ascii_.End(); break;
    case Route::PassThrough: target_->End(); break;
    case Route::None: break;
  }
}

void LineFlattener::Begin(std::uint64_t) { target_->Begin(); }

void LineFlattener::Receive(const char* begin, const char* end) { target_->Receive(begin, end); }

void LineFlattener::LineBreak(std::uint64_t, std::uint64_t) {
  // Line positions are ignored; each break, whatever its length, becomes one copy of the
  // separator.
  target_->Receive(separator_.begin(), separator_.end());
}

void LineFlattener::End(std::uint64_t) {
  // The target is detached before its End runs, so the flattener keeps no pointer to it after the
  // stream; a new stream needs Init or SetTarget first.
  DataReceiver* target = target_;
  target_ = nullptr;
  target->End();
}

AutoUString<UTF8> FlattenLines(TextRange text) {
  // Data flows through LineMaker, which reports text and breaks, then the flattener, which writes
  // a space per break, then a collector appending to flat. The result copies flat once the whole
  // range has been sent.
  std::string flat;
  StdStringAppender collector(flat);
  LineFlattener flattener(LiteralRange(" "), collector);
  LineMaker lines(flattener);
  SendDataRange(lines, text);
  return AutoUString<UTF8>(StringRange(flat));
}

AutoUString<UTF8> TranscodeU16ToU8(TextRange16 range, std::uint32_t flags) {
  // A failure throws WindowsCharacterSetResult naming this conversion, whatever flags the caller
  // chose.
  return WideToMultiByteString(WindowsPlatform::CP_UTF8, flags, range, [](std::uint32_t code) {
    throw WindowsCharacterSetResult(code, "TranscodeU16ToU8");
  });
}

AutoUString<UTF16> TranscodeU8ToU16(TextRange range, std::uint32_t flags) {
  return MultiByteToWideString(WindowsPlatform::CP_UTF8, flags, range, [](std::uint32_t code) {
    throw WindowsCharacterSetResult(code, "TranscodeU8ToU16");
  });
}

AutoUString<UTF8> WideToUtf8(TextRange16 range) {
  // Flags 0, and Windows::Error on failure: the lenient counterpart of TranscodeU16ToU8.
  return WideToMultiByteString(WindowsPlatform::CP_UTF8, 0, range, RaiseWindowsConversionError);
}

AutoUString<UTF16> Utf8ToWide(TextRange range) {
  return MultiByteToWideString(WindowsPlatform::CP_UTF8, 0, range, RaiseWindowsConversionError);
}

AutoUString<UTF16> AnsiToWide(TextRange range) {
  // CP_ACP selects the system's active ANSI code page, so the result depends on that machine
  // setting.
  return MultiByteToWideString(WindowsPlatform::CP_ACP, 0, range, RaiseWindowsConversionError);
}

AutoUString<UTF8> WideToAnsi(TextRange16 range) {
  return WideToMultiByteString(WindowsPlatform::CP_ACP, 0, range, RaiseWindowsConversionError);
}

std::string WideToAnsiStdString(TextRange16 range) {
  // Empty input returns here without building an intermediate AutoUString.
  if (range.empty()) return std::string();
  return WideToAnsi(range).Str();
}

std::u16string WideFromCodePage(TextRange bytes, std::uint32_t codePage, std::uint32_t flags) {
  // Takes any code page and flags; an empty range gives an empty string, and a failing call raises
  // Windows::Error.
  return MultiByteToWideString(codePage, flags, bytes, RaiseWindowsConversionError).Str();
}

std::u16string WideFromCodePage(const std::string& bytes, std::uint32_t codePage, std::uint32_t flags) {
  return WideFromCodePage(StringRange(bytes), codePage, flags);
}

std::size_t MultiByteToWide(std::uint32_t codePage, std::uint32_t flags, TextRange in, char16_t* out,
                            std::size_t room) {
  // An empty input returns 0 without a platform call, whatever out and room are.
  if (in.empty()) return 0;
  // With out null the platform call reports the units needed; otherwise room caps what it writes.
  return TranscodeCheck(WindowsPlatform::MultiByteToWideChar(codePage, flags, in, out, room),
                        RaiseWindowsConversionError);
}

std::size_t WideToMultiByte(std::uint32_t codePage, std::uint32_t flags, TextRange16 in, char* out,
                            std::size_t room) {
  if (in.empty()) return 0;
  return TranscodeCheck(WindowsPlatform::WideCharToMultiByte(codePage, flags, in, out, room),
                        RaiseWindowsConversionError);
}
