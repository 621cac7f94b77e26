/*
 * Keeps each string as one malloc'd block: a header holding capacity and length, then the
 * characters and a NUL. The object itself holds only a pointer to the characters, and HeaderOf
 * steps back from that pointer to reach the header. Every empty string points into one static
 * block laid out the same way, so Length and CStr need no special case. Only Allocate and Free
 * tell the static block from a heap one.
 */
#include "text/StringPL.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct StringPLHeader {
  std::uint32_t capacity;
  std::int32_t length;
};

// The one block shared by every empty string; never freed.
struct EmptyStringPLBlock {
  StringPLHeader header{0, 0};
  char chars[4] = {0, 0, 0, 0};
};
EmptyStringPLBlock kEmptyStringPL;

StringPLHeader* HeaderOf(const char* chars) {
  return reinterpret_cast<StringPLHeader*>(const_cast<char*>(chars) - sizeof(StringPLHeader));
}

}  // namespace

// Capacity counts the NUL: length 5 gives capacity 6, length 5 and a zero at chars[5]. The bound
// keeps length + 1 within the uint32 capacity.
char* StringPL::Allocate(std::uint64_t length) {
  if (length == 0) return kEmptyStringPL.chars;
  if (length + 1 > 0xFFFFFFF7u) throw StringPLOutOfBoundsException();
  auto* block = static_cast<char*>(std::malloc(sizeof(StringPLHeader) + length + 1));
  if (!block) throw std::bad_alloc();
  auto* header = reinterpret_cast<StringPLHeader*>(block);
  header->capacity = static_cast<std::uint32_t>(length + 1);
  header->length = static_cast<std::int32_t>(length);
  char* chars = block + sizeof(StringPLHeader);
  chars[length] = 0;
  return chars;
}

void StringPL::Free(char* chars) {
  if (chars != kEmptyStringPL.chars) std::free(HeaderOf(chars));
}

StringPL::StringPL() : chars_(kEmptyStringPL.chars) {}

StringPL::StringPL(const char* text) : StringPL(CStringRangeOrEmpty(text)) {}

StringPL::StringPL(TextRange r) : chars_(Allocate(r.size())) {
  if (!r.empty()) std::memcpy(chars_, r.begin(), r.size());
}

StringPL::StringPL(const StringPL& other) : chars_(kEmptyStringPL.chars) {
  const std::int32_t n = other.Length();
  if (n < 0) throw StringPLOutOfBoundsException();
  chars_ = Allocate(static_cast<std::uint64_t>(n));
  if (n) std::memcpy(chars_, other.chars_, static_cast<std::size_t>(n));
}

// The copy is made first, then swapped in. If the copy throws, this string is unchanged; the old
// characters are freed by the copy's destructor.
StringPL& StringPL::operator=(const StringPL& other) {
  if (this != &other) {
    StringPL copy(other);
    std::swap(chars_, copy.chars_);
  }
  return *this;
}

StringPL::~StringPL() { Free(chars_); }

std::int32_t StringPL::Length() const { return HeaderOf(chars_)->length; }

StringPL StringPL::Substring(std::int32_t position, std::int32_t count) const {
  const std::int32_t length = Length();
  if (position < 0 || position > length || count < 0) throw StringPLOutOfBoundsException();
  // Count is clamped to what remains: length 5, position 3, count 10 gives two characters. A
  // position equal to the length gives an empty string.
  if (count > length - position) count = length - position;
  return StringPL(TextRange(chars_ + position, chars_ + position + count));
}

std::int32_t StringPL::FindNoCase(TextRange needle, std::int32_t from) const {
  const std::int32_t length = Length();
  const auto n = static_cast<std::int32_t>(needle.size());
  // A needle longer than the string makes length - n negative, so the loop never runs and -1 is
  // returned. An empty needle matches at the clamped start when that start is within the string.
  for (std::int32_t i = from < 0 ? 0 : from; i <= length - n; ++i) {
    if (EqualsIgnoreCaseAscii(TextRange(chars_ + i, chars_ + i + n), needle)) return i;
  }
  return -1;
}

bool operator==(const StringPL& a, const StringPL& b) { return std::strcmp(a.chars_, b.chars_) == 0; }
