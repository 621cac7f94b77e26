#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "text/TextRange.h"

// Encoding tags. A text value is tagged by the encoding of its units.
struct UTF8 {
  using Unit = char;
};
struct UTF16 {
  using Unit = char16_t;
};
struct USAscii {
  using Unit = char;
};
struct Latin1 {
  using Unit = char;
};

// An owning, growable text: 64 units inline, one heap block beyond. No terminating NUL is kept.
template <class Enc>
class AutoUString {
 public:
  using Unit = typename Enc::Unit;
  using Range = BasicTextRange<Unit>;
  static constexpr std::uint32_t kInline = 64;

  AutoUString() noexcept : start_(inline_), end_(inline_) {}

  AutoUString(Range r) : start_(inline_), end_(inline_) { InitFrom(r.begin(), r.size()); }
  AutoUString(const Unit* b, const Unit* e) : AutoUString(Range(b, e)) {}
  explicit AutoUString(std::basic_string_view<Unit> v) : AutoUString(Range(v.data(), v.size())) {}
  template <std::size_t N>
  AutoUString(const Unit (&literal)[N]) : AutoUString(Range(literal, N - 1)) {}

  // A string of the given length whose content the caller fills; the capacity is
  // the largest of the hint, 64 and the length.
  AutoUString(std::uint32_t length, std::uint32_t capacityHint) : start_(inline_), end_(inline_) {
    const std::uint32_t cap = std::max({capacityHint, kInline, length});
    if (cap > kInline) {
      start_ = new Unit[cap];
      capacity_ = cap;
    }
    end_ = start_ + length;
  }

  AutoUString(const AutoUString& other) : start_(inline_), end_(inline_) {
    InitFrom(other.start_, other.Length());
  }

  AutoUString(AutoUString&& other) noexcept : start_(inline_), end_(inline_) { TakeFrom(other); }

  AutoUString& operator=(const AutoUString& other) {
    if (this != &other) Assign(other.Range_());
    return *this;
  }

  AutoUString& operator=(AutoUString&& other) noexcept {
    if (this != &other) {
      Release();
      TakeFrom(other);
    }
    return *this;
  }

  ~AutoUString() { Release(); }

  // Builds the new text first, so a range inside this string is safe.
  void Assign(Range r) {
    AutoUString fresh(r);
    *this = std::move(fresh);
  }
  void Copy(const AutoUString& other) { Assign(other.Range_()); }

  void Append(Range r) {
    const std::size_t n = r.size();
    if (n == 0) return;
    const std::size_t len = Length();
    const std::size_t total = len + n;
    if (total <= capacity_) {
      std::memmove(end_, r.begin(), n * sizeof(Unit));  // the range may lie inside this string
      end_ += n;
      return;
    }
    if (total > UINT32_MAX) throw std::length_error("AutoUString too long");
    const std::uint32_t cap = static_cast<std::uint32_t>(std::max<std::size_t>({total, 2 * len, kInline}));
    Unit* fresh = new Unit[cap];
    std::memcpy(fresh, start_, len * sizeof(Unit));
    std::memcpy(fresh + len, r.begin(), n * sizeof(Unit));
    Install(fresh, fresh + total, cap);
  }
  void Append(const AutoUString& other) { Append(other.Range_()); }
  void Append(Unit u) { Append(Range(&u, &u + 1)); }
  void Append(std::basic_string_view<Unit> v) { Append(Range(v.data(), v.size())); }
  template <std::size_t N>
  void Append(const Unit (&literal)[N]) {
    Append(Range(literal, N - 1));
  }

  // Moves the end anywhere in [start, start + capacity]; the caller wrote the units in between.
  void SetEnd(Unit* p) {
    if (p < start_ || p > start_ + capacity_) throw std::out_of_range("SetEnd out of range");
    end_ = p;
  }

  void Replace(std::size_t offset, std::size_t count, Range r) {
    const std::size_t len = Length();
    if (count == 0 || offset + count > len) return;
    const std::size_t n = r.size();
    if (count == 1 && n == 1) {
      start_[offset] = r[0];
      return;
    }
    const std::size_t newLen = len - count + n;
    if (newLen > capacity_) {
      const std::uint32_t cap = static_cast<std::uint32_t>(std::max<std::size_t>({newLen, 2 * len, kInline}));
      Unit* fresh = new Unit[cap];
      std::memcpy(fresh, start_, offset * sizeof(Unit));
      std::memcpy(fresh + offset, r.begin(), n * sizeof(Unit));
      std::memcpy(fresh + offset + n, start_ + offset + count, (len - offset - count) * sizeof(Unit));
      Install(fresh, fresh + newLen, cap);
      return;
    }
    // The range may lie inside this string: keep a copy before the tail moves.
    AutoUString keep(r);
    std::memmove(start_ + offset + n, start_ + offset + count, (len - offset - count) * sizeof(Unit));
    if (n) std::memcpy(start_ + offset, keep.start_, n * sizeof(Unit));
    SetEnd(start_ + newLen);
  }

  void Clear() { end_ = start_; }

  // Capacity for at least n units, keeping the text.
  void Reserve(std::size_t n) {
    if (n <= capacity_) return;
    if (n > UINT32_MAX) throw std::length_error("AutoUString too long");
    const std::size_t len = Length();
    Unit* fresh = new Unit[n];
    std::memcpy(fresh, start_, len * sizeof(Unit));
    Install(fresh, fresh + len, static_cast<std::uint32_t>(n));
  }

  Unit* Start() { return start_; }
  const Unit* Start() const { return start_; }
  Unit* End() { return end_; }
  const Unit* End() const { return end_; }
  const Unit* begin() const { return start_; }
  const Unit* end() const { return end_; }
  const Unit* data() const { return start_; }
  std::size_t Length() const { return static_cast<std::size_t>(end_ - start_); }
  std::size_t size() const { return Length(); }
  bool IsEmpty() const { return end_ == start_; }
  bool empty() const { return IsEmpty(); }
  std::uint32_t Capacity() const { return capacity_; }
  bool IsInline() const { return start_ == inline_; }
  bool IsBorrowed() const { return borrowed_; }
  Unit operator[](std::size_t i) const { return start_[i]; }
  Unit& operator[](std::size_t i) { return start_[i]; }

  Range Range_() const { return Range(start_, end_); }
  operator Range() const { return Range_(); }
  std::basic_string_view<Unit> View() const { return std::basic_string_view<Unit>(start_, Length()); }
  std::basic_string<Unit> Str() const { return std::basic_string<Unit>(View()); }

  friend bool operator==(const AutoUString& a, const AutoUString& b) { return a.View() == b.View(); }
  friend bool operator<(const AutoUString& a, const AutoUString& b) { return a.View() < b.View(); }

 protected:
  friend class SharedText;  // the only holder that borrows another's storage

  void InitFrom(const Unit* p, std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("AutoUString too long");
    if (n > kInline) {
      start_ = new Unit[n];
      capacity_ = static_cast<std::uint32_t>(n);
    }
    if (n) std::memcpy(start_, p, n * sizeof(Unit));
    end_ = start_ + n;
  }

  void TakeFrom(AutoUString& other) noexcept {
    if (other.start_ == other.inline_) {
      const std::size_t n = other.Length();
      if (n) std::memcpy(inline_, other.inline_, n * sizeof(Unit));
      start_ = inline_;
      end_ = inline_ + n;
      capacity_ = kInline;
    } else {
      start_ = other.start_;
      end_ = other.end_;
      capacity_ = other.capacity_;
    }
    borrowed_ = false;
    other.start_ = other.end_ = other.inline_;
    other.capacity_ = kInline;
    other.borrowed_ = false;
  }

  void Install(Unit* fresh, Unit* freshEnd, std::uint32_t cap) noexcept {
    if (start_ != inline_ && !borrowed_) delete[] start_;
    start_ = fresh;
    end_ = freshEnd;
    capacity_ = cap;
    borrowed_ = false;
  }

  void Release() noexcept {
    if (start_ != inline_ && !borrowed_) delete[] start_;
    start_ = end_ = inline_;
    capacity_ = kInline;
    borrowed_ = false;
  }

  Unit* start_;
  Unit* end_;
  std::uint32_t capacity_ = kInline;
  bool borrowed_ = false;
  Unit inline_[kInline];
};

using UString = AutoUString<UTF8>;
// A stored copy of a UTF-8 text, as kept in lists of name and value pairs.
using CopiedUString = AutoUString<UTF8>;

inline TextRange RangeOf(const AutoUString<UTF8>& s) { return s.Range_(); }
inline TextRange16 RangeOf(const AutoUString<UTF16>& s) { return s.Range_(); }

template <class Enc>
inline AutoUString<Enc> MakeAutoUString(BasicTextRange<typename Enc::Unit> r) {
  return AutoUString<Enc>(r);
}

inline void AssignStringRange(AutoUString<UTF8>& target, TextRange r) { target.Assign(r); }

// A UTF-16 copy with a 0 unit kept after the text, for operating-system calls. When
// includesTerminator is set, the range's last unit is the terminator already.
AutoUString<UTF16> MakeTerminatedUtf16(TextRange16 range, bool includesTerminator);
AutoUString<UTF16> TerminateUtf16(AutoUString<UTF16> string, bool includesTerminator);
