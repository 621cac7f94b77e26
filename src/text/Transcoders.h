#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/Exception.h"
#include "platform/CodePages.h"
#include "text/AutoUString.h"
#include "text/CharacterSets.h"
#include "text/DataStreams.h"
#include "text/LineMaker.h"
#include "text/TextRange.h"

// Non-ASCII input to a US-ASCII transcoder.
class InvalidTextEncoding : public DebuggableException {};
// A named encoding other than UTF-8, Latin-1 and US-ASCII (or their aliases) given to the simple
// named transcoder.
class EncodingUnknownToSimpleIANATranscoder : public DebuggableException {};

// A text sink tagged with the encoding of the units it accepts. The base is the null sink.
template <class Enc>
class UTextReceiver {
 public:
  using Unit = typename Enc::Unit;

  virtual ~UTextReceiver() = default;
  virtual void Begin(const Enc&) {}
  virtual void Receive(const Unit*, const Unit*) {}
  virtual void End() {}
  // The number of units the sink would hold after receiving the range.
  virtual std::size_t LengthWith(const Unit*, const Unit*) { return 0; }

  void ReceiveText(BasicTextRange<Unit> r) { Receive(r.begin(), r.end()); }
};

// Builds a string from what it receives, reserving its size hint once at Begin. The units are
// stored as received; the result is moved out after End.
template <class Enc>
class UStringBuilder : public UTextReceiver<Enc> {
 public:
  using Unit = typename Enc::Unit;

  explicit UStringBuilder(std::uint32_t sizeHint = 0) : sizeHint_(sizeHint) {}
  void SetSizeHint(std::uint32_t sizeHint) { sizeHint_ = sizeHint; }

  void Begin(const Enc& encoding) override {
    result_ = AutoUString<Enc>(0, sizeHint_);
    if constexpr (std::is_same_v<Enc, IANANamedTextEncoding>) result_.SetEncoding(encoding);
  }
  void Receive(const Unit* begin, const Unit* end) override { result_.Append(BasicTextRange<Unit>(begin, end)); }
  void End() override {}
  std::size_t LengthWith(const Unit* begin, const Unit* end) override {
    return result_.Length() + BasicTextRange<Unit>(begin, end).size();
  }

  const AutoUString<Enc>& Result() const { return result_; }
  AutoUString<Enc> TakeResult() { return std::move(result_); }

 private:
  std::uint32_t sizeHint_;
  AutoUString<Enc> result_;
};

template <class T>
struct UStringReceiverTag;
template <>
struct UStringReceiverTag<AutoUString<UTF8>> {
  using Enc = UTF8;
};
template <>
struct UStringReceiverTag<AutoUString<IANANamedTextEncoding>> {
  using Enc = IANANamedTextEncoding;
};

// Builds a string and stores it into the caller's target at End.
template <class T>
class UStringReceiver : public UTextReceiver<typename UStringReceiverTag<T>::Enc> {
 public:
  using Enc = typename UStringReceiverTag<T>::Enc;
  using Unit = typename Enc::Unit;

  explicit UStringReceiver(T& target, std::uint32_t sizeHint = 0) : builder_(sizeHint), target_(&target) {}
  void Begin(const Enc& encoding) override { builder_.Begin(encoding); }
  void Receive(const Unit* begin, const Unit* end) override { builder_.Receive(begin, end); }
  void End() override {
    builder_.End();
    *target_ = builder_.TakeResult();
  }

 private:
  UStringBuilder<Enc> builder_;
  T* target_;
};

// Forwards only the text, so several texts can be fed into one open receiver as one text.
template <class Enc>
class UTextConcatenator;
template <>
class UTextConcatenator<UTF8> : public UTextReceiver<UTF8> {
 public:
  explicit UTextConcatenator(UTextReceiver<UTF8>& inner) : inner_(&inner) {}
  void Receive(const char* begin, const char* end) override { inner_->Receive(begin, end); }

 private:
  UTextReceiver<UTF8>* inner_;
};

// A byte sink that labels its bytes with an encoding and hands them to a text receiver.
template <class Enc>
class TextEncodingDataLabeller : public DataReceiver {
 public:
  TextEncodingDataLabeller(const Enc& encoding, UTextReceiver<Enc>& target) : encoding_(encoding), target_(&target) {}
  TextEncodingDataLabeller(UTextReceiver<Enc>& target) : target_(&target) {}
  void SetTarget(UTextReceiver<Enc>& target) { target_ = &target; }
  void SetEncoding(const Enc& encoding) { encoding_ = encoding; }

  void Begin() override { target_->Begin(encoding_); }
  void Receive(const char* begin, const char* end) override { target_->Receive(begin, end); }
  void End() override { target_->End(); }

 private:
  Enc encoding_{};
  UTextReceiver<Enc>* target_;
};

// A UTF-8 text sink that passes its bytes on to a byte sink.
template <class Enc>
class TextEncodingDataRemover;
template <>
class TextEncodingDataRemover<UTF8> : public UTextReceiver<UTF8> {
 public:
  explicit TextEncodingDataRemover(DataReceiver& target) : target_(&target) {}
  void Begin(const UTF8&) override { target_->Begin(); }
  void Receive(const char* begin, const char* end) override { target_->Receive(begin, end); }
  void End() override { target_->End(); }

 private:
  DataReceiver* target_;
};

// The target side of a stream transcoder.
template <class To, class From>
class GenericTranscoder {
 public:
  explicit GenericTranscoder(UTextReceiver<To>& target, const To& encoding = To()) : target_(&target), encoding_(encoding) {}
  void SetTarget(UTextReceiver<To>& target) { target_ = &target; }

 protected:
  UTextReceiver<To>* target_;
  To encoding_;
};

// Receives text in From and writes it in To to its target, through a fixed buffer so the target
// gets few, large ranges.
template <class To, class From>
class StreamTranscoder : public GenericTranscoder<To, From>, public UTextReceiver<From> {
  static_assert((std::is_same_v<To, UTF8> || std::is_same_v<To, UTF16>) &&
                    (std::is_same_v<From, USAscii> || std::is_same_v<From, Latin1>),
                "the named form has its own class");

 public:
  using ToUnit = typename To::Unit;
  static constexpr std::size_t kBufferUnits = std::is_same_v<To, UTF16> ? 2048 : 4096;
  // A Latin-1 byte takes up to 2 output bytes; a flush leaves room for the widest character.
  static constexpr std::size_t kFlushRoom = std::is_same_v<To, UTF16> ? 2 : 4;

  using GenericTranscoder<To, From>::GenericTranscoder;

  void Begin(const From&) override { this->target_->Begin(this->encoding_); }
  void Receive(const char* begin, const char* end) override {
    std::size_t used = 0;
    for (const char* p = begin; p < end; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if constexpr (std::is_same_v<From, USAscii>) {
        if (c >= 0x80) throw InvalidTextEncoding();
        buffer_[used++] = static_cast<ToUnit>(c);
      } else if (c < 0x80) {
        buffer_[used++] = static_cast<ToUnit>(c);
      } else {
        buffer_[used++] = static_cast<ToUnit>(0xC0 | (c >> 6));
        buffer_[used++] = static_cast<ToUnit>(0x80 | (c & 0x3F));
      }
      if (kBufferUnits - used < kFlushRoom) {
        this->target_->Receive(buffer_, buffer_ + used);
        used = 0;
      }
    }
    if (used) this->target_->Receive(buffer_, buffer_ + used);
  }
  void End() override { this->target_->End(); }

 private:
  ToUnit buffer_[kBufferUnits];
};

// Routes named text to UTF-8: "utf-8" passes unchanged (unchecked), "iso-8859-1" through the
// Latin-1 transcoder, "us-ascii" through the US-ASCII one (aliases in any letter case).
template <class To>
class SimpleIANATranscoder;
template <>
class SimpleIANATranscoder<UTF8> : public GenericTranscoder<UTF8, IANANamedTextEncoding> {
 public:
  explicit SimpleIANATranscoder(UTextReceiver<UTF8>& target)
      : GenericTranscoder(target), latin1_(target), ascii_(target) {}

 protected:
  enum class Route { None, PassThrough, Latin1, Ascii };
  Route route_ = Route::None;
  StreamTranscoder<UTF8, Latin1> latin1_;
  StreamTranscoder<UTF8, USAscii> ascii_;
};

template <>
class StreamTranscoder<UTF8, IANANamedTextEncoding> : public SimpleIANATranscoder<UTF8>,
                                                      public UTextReceiver<IANANamedTextEncoding> {
 public:
  explicit StreamTranscoder(UTextReceiver<UTF8>& target) : SimpleIANATranscoder(target) {}
  void Begin(const IANANamedTextEncoding& encoding) override;
  void Receive(const char* begin, const char* end) override;
  void End() override;
};

// A line receiver that writes each line's bytes unchanged and a separator for each line break.
class LineFlattener : public LineReceiver {
 public:
  LineFlattener() : separator_(), target_(nullptr) {}
  LineFlattener(TextRange separator, DataReceiver& target) : separator_(separator), target_(&target) {}
  // Sets the line end and the target for the next stream.
  LineReceiver& Init(TextRange lineEnd, DataReceiver& target) {
    separator_ = lineEnd;
    target_ = &target;
    return *this;
  }
  void SetTarget(DataReceiver* target) { target_ = target; }
  void Begin(std::uint64_t offset) override;
  void Receive(const char* begin, const char* end) override;
  void LineBreak(std::uint64_t breakStart, std::uint64_t breakEnd) override;
  void End(std::uint64_t offset) override;

 private:
  TextRange separator_;
  DataReceiver* target_;
};

// The text with every line end (CR LF, CR or LF) replaced by one space.
AutoUString<UTF8> FlattenLines(TextRange text);

// Strict forms pass WindowsPlatform::WC_ERR_INVALID_CHARS / MB_ERR_INVALID_CHARS as flags; a
// failure raises WindowsCharacterSetResult with the Windows code and the conversion's name.
AutoUString<UTF8> TranscodeU16ToU8(TextRange16 range, std::uint32_t flags = WindowsPlatform::WC_ERR_INVALID_CHARS);
AutoUString<UTF16> TranscodeU8ToU16(TextRange range, std::uint32_t flags = WindowsPlatform::MB_ERR_INVALID_CHARS);

// Lenient conversions: invalid input becomes U+FFFD (or the code page's "?"); a failing platform
// call raises Windows::Error.
AutoUString<UTF8> WideToUtf8(TextRange16 range);
AutoUString<UTF16> Utf8ToWide(TextRange range);
AutoUString<UTF16> AnsiToWide(TextRange range);
AutoUString<UTF8> WideToAnsi(TextRange16 range);
std::string WideToAnsiStdString(TextRange16 range);
std::u16string WideFromCodePage(TextRange bytes, std::uint32_t codePage, std::uint32_t flags);
std::u16string WideFromCodePage(const std::string& bytes, std::uint32_t codePage, std::uint32_t flags);

// Thin wrappers of the platform calls; nothing for an empty input, Windows::Error on failure.
// Return the number of units written (or needed when out is null).
std::size_t MultiByteToWide(std::uint32_t codePage, std::uint32_t flags, TextRange in, char16_t* out, std::size_t room);
std::size_t WideToMultiByte(std::uint32_t codePage, std::uint32_t flags, TextRange16 in, char* out, std::size_t room);
