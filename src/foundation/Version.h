#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/Lexer.h"
#include "text/AutoUString.h"
#include "text/DataStreams.h"
#include "text/IntegerMaker.h"
#include "text/TextRange.h"

// A version of up to four numeric parts ("11.0.7.61"). Equality and order look only at the parts
// present in both values, so "1.2" equals "1.2.3.4": right for version checks, but not an order a
// sorted container can use. Containers and sorts use VersionTotalOrder.
struct Version {
  std::uint32_t parts[4] = {0, 0, 0, 0};
  std::uint32_t count = 4;

  // Parts up to 65,535 separated by "." or ","; a failed parse gives 0.0.0.0 with the flag cleared.
  static Version Parse(TextRange text, bool& success);
  static Version Parse(const char* text, std::size_t length);

  AutoUString<UTF8> Format() const;

  bool LessOrEqual(const Version& other) const;
  bool operator<(const Version& other) const { return !other.LessOrEqual(*this); }
  friend bool operator==(const Version& a, const Version& b);
  friend bool operator!=(const Version& a, const Version& b) { return !(a == b); }
};

// Total order: missing parts count as 0, then the value with fewer parts comes first.
int CompareVersionsTotal(const Version& a, const Version& b);
struct VersionTotalOrder {
  bool operator()(const Version& a, const Version& b) const { return CompareVersionsTotal(a, b) < 0; }
};

// Ordered containers of versions take the total order unless told otherwise.
template <>
struct std::less<Version> : VersionTotalOrder {};

// 128 counters written as a comma-separated list of numbers.
struct ManyVersion {
  static constexpr std::size_t kComponents = 128;
  std::uint32_t component[kComponents] = {};

  // Copies every word.
  void Assign(const ManyVersion& other) { *this = other; }
};

bool ManyVersionEquals(const ManyVersion& a, const ManyVersion& b);
// Lexicographic less-or-equal.
bool ManyVersionNotAfter(const ManyVersion& a, const ManyVersion& b);
// Every component of a is at least b's.
bool ManyVersionDominates(const ManyVersion& a, const ManyVersion& b);
bool ManyVersionStrictlyDominates(const ManyVersion& a, const ManyVersion& b);
ManyVersion ManyVersionMax(const ManyVersion& a, const ManyVersion& b);

// A ManyVersion in no more words than it has up to its last non-zero component. The entries of a
// large file list carry two each, most with one or no component set: up to two words live in the
// object itself, so such an entry makes no allocation for its versions.
class PackedManyVersion {
 public:
  PackedManyVersion() = default;
  explicit PackedManyVersion(const ManyVersion& v) { *this = v; }
  PackedManyVersion(const PackedManyVersion& other) { CopyFrom(other); }
  PackedManyVersion(PackedManyVersion&& other) noexcept : storage_(other.storage_), count_(other.count_) {
    other.count_ = 0;
  }
  ~PackedManyVersion() { Release(); }
  PackedManyVersion& operator=(const PackedManyVersion& other) {
    if (this != &other) CopyFrom(other);
    return *this;
  }
  PackedManyVersion& operator=(PackedManyVersion&& other) noexcept {
    if (this != &other) {
      Release();
      storage_ = other.storage_;
      count_ = other.count_;
      other.count_ = 0;
    }
    return *this;
  }
  PackedManyVersion& operator=(const ManyVersion& v);
  // The first `count` components (at most 128), the rest zero; trailing zeros take no room.
  void Assign(const std::uint32_t* words, std::size_t count);

  std::uint32_t Component(std::size_t i) const { return i < count_ ? Words()[i] : 0; }
  void SetComponent(std::size_t i, std::uint32_t value);
  // Components up to the last non-zero one.
  std::size_t Count() const { return count_; }
  bool IsZero() const { return count_ == 0; }
  ManyVersion Unpack() const;

 private:
  static constexpr std::uint32_t kInlineWords = 2;

  const std::uint32_t* Words() const { return count_ <= kInlineWords ? storage_.inlineWords : storage_.heap; }
  void CopyFrom(const PackedManyVersion& other) { Store(other.Words(), other.count_); }
  void Store(const std::uint32_t* words, std::size_t count);
  void Release() noexcept {
    if (count_ > kInlineWords) delete[] storage_.heap;
    count_ = 0;
  }

  union Storage {
    std::uint32_t inlineWords[kInlineWords];
    std::uint32_t* heap;
  } storage_{};
  std::uint32_t count_ = 0;
};

bool ManyVersionEquals(const PackedManyVersion& a, const PackedManyVersion& b);
bool ManyVersionDominates(const ManyVersion& a, const PackedManyVersion& b);
bool ManyVersionDominates(const PackedManyVersion& a, const PackedManyVersion& b);
bool ManyVersionStrictlyDominates(const ManyVersion& a, const PackedManyVersion& b);

class ManyVersionLexer : public Lexer {
 public:
  ManyVersionLexer(EndLexemeAcceptor& endAcceptor, NumeralLexemeAcceptor& numerals, CharacterLexemeAcceptor& characters,
                   TextLexemeAcceptor& text);

 protected:
  Lexeme& LexemeFor(unsigned char first) override;

 private:
  NumeralLexeme numerals_;
  CharacterLexeme characters_;
  IgnoredTextLexeme whitespace_;
  TextLexeme rest_;
};

// Fills a ManyVersion from streamed text; never raises and never writes beyond the 128 components.
class ManyVersionMaker : public NumeralLexemeAcceptor,
                         public CharacterLexemeAcceptor,
                         public TextLexemeAcceptor,
                         public EndLexemeAcceptor {
 public:
  ManyVersionMaker() : lexer_(*this, *this, *this, *this) {}
  ManyVersionMaker(const ManyVersionMaker&) = delete;
  ManyVersionMaker& operator=(const ManyVersionMaker&) = delete;

  // Sets the destination and gives the receiver to stream the text into.
  DataReceiver& Start(ManyVersion* destination);

  void Numeral(std::uint32_t start, std::uint32_t end, const UInt128& value) override;
  void NumeralTooLarge(std::uint32_t start, std::uint32_t end) override;
  void Character(std::uint32_t, std::uint32_t, char) override {}
  void Text(std::uint32_t, std::uint32_t, const char*, const char*) override {}
  void TextEnd(std::uint32_t, std::uint32_t) override {}
  void Begin() override;
  void End(std::uint32_t position) override;

 private:
  void Store(std::uint32_t value);

  std::uint32_t* destination_ = nullptr;
  std::size_t write_ = 0;
  ManyVersionLexer lexer_;
};

// Reads a number from a streamed header value and reports how it compares with an expected one:
// 1 below, 2 equal, 3 above.
class VersionComparisonMaker : public DataReceiver {
 public:
  DataReceiver& Prepare(std::uint32_t expected, std::int32_t* result);

  void Begin() override;
  void Receive(const char* begin, const char* end) override;
  void End() override;

 private:
  std::uint32_t expected_ = 0;
  std::int32_t* result_ = nullptr;
  IntegerMaker reader_;
};
