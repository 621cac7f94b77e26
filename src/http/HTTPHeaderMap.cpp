/*
 * Stores header values under case-insensitive names and keeps running totals of text bytes and
 * values, so SizeEstimate needs no walk over the map.
 */
#include "http/HTTPHeaderMap.h"

#include "foundation/Exception.h"

void HTTPHeaderMap::Insert(TextRange name, TextRange value) {
  // The check comes before any change, so a refused insert leaves the map untouched.
  if (SizeEstimate() + name.size() + value.size() > limit_) {
    throw ExceptionPL(LiteralRange("The maximun allowed size for HTTP headers has been reached."));
  }
  const AutoUString<UTF8> key(name);
  auto found = map_.find(key);
  if (found == map_.end()) {
    found = map_.emplace(key, Values()).first;
    // A name's bytes count once, under its first spelling.
    textBytes_ += name.size();
  }
  found->second.emplace_back(value);
  textBytes_ += value.size();
  ++valueCount_;
}

const HTTPHeaderMap::Values* HTTPHeaderMap::Find(TextRange name) const {
  const auto found = map_.find(AutoUString<UTF8>(name));
  return found == map_.end() ? nullptr : &found->second;
}

void HTTPHeaderMap::Clear() {
  map_.clear();
  textBytes_ = 0;
  valueCount_ = 0;
}

std::uint64_t HTTPHeaderMap::SizeEstimate() const {
  return valueCount_ * sizeof(AutoUString<UTF8>) + textBytes_ +
         static_cast<std::uint64_t>(map_.bucket_count()) * sizeof(Map::value_type);
}
