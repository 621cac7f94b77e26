/*
 * Stores the texts of a TextList in a vector, which keeps their order and serves index access, and
 * in a hash set of their bytes, which answers lookups. Both live in one state object that is
 * allocated on the first add and released by clear. Copies duplicate the state deeply and moves
 * hand the pointer over, so a moved-from list reads as empty.
 */
#include "history/TextList.h"

#include <functional>
#include <string>
#include <string_view>

#include <boost/unordered/unordered_flat_set.hpp>

namespace {

// Transparent hashing and equality let the set be searched with a std::string_view, so Contains
// does not build a std::string for each lookup.
struct TextListHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>()(text); }
};
struct TextListEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

}  // namespace

// The set holds each distinct text once, while the vector may hold repeats added by Append.
struct TextList::State {
  std::vector<AutoUString<UTF8>> items;
  boost::unordered_flat_set<std::string, TextListHash, TextListEqual> index;
};

TextList::TextList() = default;
TextList::TextList(const TextList& other) : state_(other.state_ ? std::make_unique<State>(*other.state_) : nullptr) {}
TextList::TextList(TextList&& other) noexcept = default;
TextList& TextList::operator=(const TextList& other) {
  if (this != &other) state_ = other.state_ ? std::make_unique<State>(*other.state_) : nullptr;
  return *this;
}
TextList& TextList::operator=(TextList&& other) noexcept = default;
TextList::~TextList() = default;

const std::vector<AutoUString<UTF8>>& TextList::Items() const {
  // A list with no state yet answers with this shared empty vector, so reading an empty list never
  // allocates.
  static const std::vector<AutoUString<UTF8>> kNone;
  return state_ ? state_->items : kNone;
}

TextList::State& TextList::Made() {
  if (!state_) state_ = std::make_unique<State>();
  return *state_;
}

bool TextList::AddDistinct(TextRange text) {
  State& state = Made();
  // The set decides the duplicate test, and only a new text reaches the vector, which keeps the
  // two in step.
  if (!state.index.emplace(text.View()).second) return false;
  state.items.emplace_back(text);
  return true;
}

void TextList::Append(TextRange text) {
  State& state = Made();
  // The set ignores a repeat, so Contains stays right while the vector keeps every copy.
  state.index.emplace(text.View());
  state.items.emplace_back(text);
}

bool TextList::Contains(TextRange text) const { return state_ && state_->index.contains(text.View()); }

// Both containers go at once; the next add makes a fresh state.
void TextList::clear() { state_.reset(); }
