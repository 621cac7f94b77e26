#pragma once

// A list of texts in the order they were added, with a hash index so that "add unless present"
// stays linear over a long list (a site's filter values, the file keys of every record).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "text/AutoUString.h"
#include "text/TextRange.h"

class TextList {
 public:
  using value_type = AutoUString<UTF8>;
  using const_iterator = std::vector<AutoUString<UTF8>>::const_iterator;

  // Appends unless an equal text (bytes compared) is in the list; true when it was appended.
  bool AddDistinct(TextRange text);
  // Appends even when an equal text is already there.
  void Append(TextRange text);
  bool Contains(TextRange text) const;

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const AutoUString<UTF8>& operator[](std::size_t index) const { return items_[index]; }
  void clear();

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept;
  };
  struct Equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
  };

  std::vector<AutoUString<UTF8>> items_;
  boost::unordered_flat_set<std::string, Hash, Equal> index_;
};
