#pragma once

#include <cstdint>
#include <exception>

#include "text/TextRange.h"

// A bad position, count or length of a StringPL.
class StringPLOutOfBoundsException : public std::exception {
 public:
  const char* what() const noexcept override { return "StringPLOutOfBoundsException"; }
};

// The compact string of the portable layer: one pointer to the characters of a heap block that
// holds capacity, length, the characters and a NUL. Empty strings share one static block.
class StringPL {
 public:
  StringPL();
  StringPL(const char* text);
  StringPL(TextRange r);
  StringPL(const StringPL& other);
  StringPL& operator=(const StringPL& other);
  ~StringPL();

  std::int32_t Length() const;
  const char* CStr() const { return chars_; }
  TextRange Range() const { return TextRange(chars_, chars_ + Length()); }

  StringPL Substring(std::int32_t position, std::int32_t count) const;
  std::int32_t FindNoCase(TextRange needle, std::int32_t from) const;

  friend bool operator==(const StringPL& a, const StringPL& b);

 private:
  static char* Allocate(std::uint64_t length);
  static void Free(char* chars);
  char* chars_;
};
