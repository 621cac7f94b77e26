#pragma once

// A list of texts in the order they were added, with a hash index so that "add unless present"
// stays linear over a long list (a site's filter values, the file keys of every record).

#include <cstddef>
#include <memory>
#include <vector>

#include "text/AutoUString.h"
#include "text/TextRange.h"

class TextList {
 public:
  using value_type = AutoUString<UTF8>;
  using const_iterator = std::vector<AutoUString<UTF8>>::const_iterator;

  TextList();
  TextList(const TextList& other);
  TextList(TextList&& other) noexcept;
  TextList& operator=(const TextList& other);
  TextList& operator=(TextList&& other) noexcept;
  ~TextList();

  // Appends unless an equal text (bytes compared) is in the list; true when it was appended.
  bool AddDistinct(TextRange text);
  // Appends even when an equal text is already there.
  void Append(TextRange text);
  bool Contains(TextRange text) const;

  const_iterator begin() const { return Items().begin(); }
  const_iterator end() const { return Items().end(); }
  std::size_t size() const { return Items().size(); }
  bool empty() const { return Items().empty(); }
  const AutoUString<UTF8>& operator[](std::size_t index) const { return Items()[index]; }
  void clear();

 private:
  struct State;
  const std::vector<AutoUString<UTF8>>& Items() const;
  State& Made();

  // Made on the first text: most lists (a site's filter values, a list per site) stay empty, and
  // an empty one takes one pointer.
  std::unique_ptr<State> state_;
};
