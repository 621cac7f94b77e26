#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "text/TextRange.h"

// An owning UTF-8 text in 16 bytes: up to 15 bytes inline, a longer text in one heap block of its
// exact size. For short texts kept once per item of a large collection (a site's name and list
// flag), where the 64 inline units of AutoUString would be most of the item. No terminating NUL.
class CompactText {
 public:
  CompactText() noexcept { SetInline(0); }
  CompactText(TextRange text) { Init(text); }
  template <std::size_t N>
  CompactText(const char (&literal)[N]) : CompactText(TextRange(literal, N - 1)) {}
  CompactText(const CompactText& other) { Init(other.Range_()); }
  CompactText(CompactText&& other) noexcept {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    other.SetInline(0);
  }
  CompactText& operator=(const CompactText& other) {
    if (this != &other) Assign(other.Range_());
    return *this;
  }
  CompactText& operator=(CompactText&& other) noexcept {
    if (this != &other) {
      Release();
      std::memcpy(bytes_, other.bytes_, sizeof bytes_);
      other.SetInline(0);
    }
    return *this;
  }
  ~CompactText() { Release(); }

  // Builds the new text first, so a range inside this text is safe.
  void Assign(TextRange text) {
    CompactText fresh(text);
    *this = std::move(fresh);
  }

  const char* data() const { return IsOnHeap() ? HeapData() : bytes_; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }
  std::size_t size() const { return IsOnHeap() ? HeapSize() : static_cast<std::size_t>(bytes_[kTag]); }
  std::size_t Length() const { return size(); }
  bool empty() const { return size() == 0; }
  bool IsEmpty() const { return empty(); }

  TextRange Range_() const { return TextRange(data(), size()); }
  operator TextRange() const { return Range_(); }
  std::string_view View() const { return std::string_view(data(), size()); }
  std::string Str() const { return std::string(View()); }

  friend bool operator==(const CompactText& a, const CompactText& b) { return a.View() == b.View(); }

 private:
  static constexpr std::size_t kInline = 15;
  static constexpr std::size_t kTag = 15;
  static constexpr char kOnHeap = static_cast<char>(0xFF);

  bool IsOnHeap() const { return bytes_[kTag] == kOnHeap; }
  void SetInline(std::size_t size) { bytes_[kTag] = static_cast<char>(size); }
  char* HeapData() const {
    char* p;
    std::memcpy(&p, bytes_, sizeof p);
    return p;
  }
  std::size_t HeapSize() const {
    std::uint32_t n;
    std::memcpy(&n, bytes_ + sizeof(char*), sizeof n);
    return n;
  }

  void Init(TextRange text) {
    const std::size_t n = text.size();
    if (n <= kInline) {
      if (n) std::memcpy(bytes_, text.begin(), n);
      SetInline(n);
      return;
    }
    if (n > UINT32_MAX) throw std::length_error("CompactText too long");
    char* p = new char[n];
    std::memcpy(p, text.begin(), n);
    const std::uint32_t size = static_cast<std::uint32_t>(n);
    std::memcpy(bytes_, &p, sizeof p);
    std::memcpy(bytes_ + sizeof p, &size, sizeof size);
    bytes_[kTag] = kOnHeap;
  }
  void Release() noexcept {
    if (IsOnHeap()) delete[] HeapData();
    SetInline(0);
  }

  // Inline: the text, and its length in the last byte. On the heap: the block's address, its
  // length (32 bits), and kOnHeap in the last byte.
  char bytes_[16];
};

static_assert(sizeof(CompactText) == 16);
