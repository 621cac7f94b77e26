#include "history/TextList.h"

#include <functional>

std::size_t TextList::Hash::operator()(std::string_view text) const noexcept {
  return std::hash<std::string_view>()(text);
}

bool TextList::AddDistinct(TextRange text) {
  if (!index_.emplace(text.View()).second) return false;
  items_.emplace_back(text);
  return true;
}

void TextList::Append(TextRange text) {
  index_.emplace(text.View());
  items_.emplace_back(text);
}

bool TextList::Contains(TextRange text) const { return index_.contains(text.View()); }

void TextList::clear() {
  items_.clear();
  index_.clear();
}
