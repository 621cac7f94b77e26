#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "text/AutoUString.h"
#include "text/TextOperations.h"
#include "text/TextRange.h"

// The bound of a header map's size estimate. Nothing changes it.
inline constexpr std::uint32_t HttpHeadLimit = 4294967295u;

struct HeaderNameEqual {
  bool operator()(const AutoUString<UTF8>& a, const AutoUString<UTF8>& b) const noexcept {
    return EqualsIgnoreCaseAscii(a, b);
  }
};

// Request header fields: a name (ASCII case ignored; the first spelling is kept) with its values in
// the order they were inserted. The order of the names is the hash table's and is not defined.
class HTTPHeaderMap {
 public:
  using Values = boost::container::small_vector<AutoUString<UTF8>, 1>;
  using Map = boost::unordered_flat_map<AutoUString<UTF8>, Values, HeaderNameHash, HeaderNameEqual>;
  using const_iterator = Map::const_iterator;

  HTTPHeaderMap() = default;
  // A map with a lower bound than HttpHeadLimit, for callers that must hold less.
  explicit HTTPHeaderMap(std::uint64_t limit) : limit_(limit) {}

  // Appends a copy of the value to the name's list. Refuses with ExceptionPL, leaving the map as it
  // was, when the size estimate plus the lengths of name and value would exceed the limit.
  void Insert(TextRange name, TextRange value);

  // The values of a name, or nullptr.
  const Values* Find(TextRange name) const;

  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  void Clear();

  // The memory the map holds: a fixed cost per value, the bytes of every name and value, and the
  // storage of the hash table.
  std::uint64_t SizeEstimate() const;

 private:
  Map map_;
  std::uint64_t textBytes_ = 0;
  std::uint64_t valueCount_ = 0;
  std::uint64_t limit_ = HttpHeadLimit;
};
