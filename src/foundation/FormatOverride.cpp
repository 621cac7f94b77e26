/*
 * Keeps override tables in a doubly linked list inside a context, newest at the head, and picks
 * the context every message uses: the one installed through InstallFormatOverrideContext, else a
 * default with no tables. Lookups walk the list under the context's mutex and ask each table's
 * binary search for the key. AddTable, RemoveTable and the destructor keep each entry's list
 * pointer naming the context that holds it. ResolveFormatOverride keeps the default text as the
 * binding text and takes only the expansion from the context.
 */
#include "foundation/FormatOverride.h"

#include <algorithm>

namespace {

bool FormatOverridePairLess(const FormatOverridePair& a, const FormatOverridePair& b) {
  // Ordering by text within a key matches the tables' sort, so lower_bound also works on tables
  // with repeated keys.
  const int byKey = CompareBytes(a.key, b.key);
  return byKey != 0 ? byKey < 0 : CompareBytes(a.text, b.text) < 0;
}

// Owns the installed context until process exit.
struct InstalledFormatOverrideContext {
  std::atomic<FormatOverrideContext*> current{nullptr};
  std::unique_ptr<FormatOverrideContext> owner;
  // Members are destroyed after this body, so current is cleared before owner frees the context it
  // names.
  ~InstalledFormatOverrideContext() { current.store(nullptr); }
};

InstalledFormatOverrideContext& InstalledFormatOverride() {
  static InstalledFormatOverrideContext installed;
  return installed;
}

}  // namespace

const FormatOverridePair* FormatOverrideTable::Find(TextRange key) const {
  // The probe's empty text sorts no later than any text of the same key, so the search lands on
  // the first pair with that key.
  const auto it = std::lower_bound(pairs_.begin(), pairs_.end(), FormatOverridePair{key, TextRange()},
                                   FormatOverridePairLess);
  return it != pairs_.end() && Equals(it->key, key) ? &*it : nullptr;
}

bool FormatOverrideTable::Has(TextRange key) const { return Find(key) != nullptr; }

TextRange FormatOverrideTable::Get(TextRange key) const {
  if (const FormatOverridePair* pair = Find(key)) return pair->text;
  throw FormatOverrideNotFound();
}

FormatOverrideContext::~FormatOverrideContext() {
  std::lock_guard guard(lock_);
  for (FormatOverrideTableEntry* e = head_; e != nullptr;) {
    FormatOverrideTableEntry* next = e->next;
    // With list cleared, a later AddTable or RemoveTable on this entry never reaches the destroyed
    // context.
    e->previous = e->next = nullptr;
    e->list = nullptr;
    e = next;
  }
  head_ = tail_ = nullptr;
}

bool FormatOverrideContext::Has(TextRange key) const {
  // Pairs with the release store in AddTable; the flag is never cleared, so after the last
  // RemoveTable lookups still take the lock.
  if (!hasTables_.load(std::memory_order_acquire)) return false;
  std::lock_guard guard(lock_);
  for (const FormatOverrideTableEntry* e = head_; e != nullptr; e = e->next) {
    if (e->table->Has(key)) return true;
  }
  return false;
}

TextRange FormatOverrideContext::Lookup(TextRange key) const { return Lookup(key, key); }

TextRange FormatOverrideContext::Lookup(TextRange key, TextRange defaultText) const {
  if (!hasTables_.load(std::memory_order_acquire)) return defaultText;
  std::lock_guard guard(lock_);
  for (const FormatOverrideTableEntry* e = head_; e != nullptr; e = e->next) {
    // Has has just found the key under the same lock, so Get does not raise here.
    if (e->table->Has(key)) return e->table->Get(key);
  }
  return defaultText;
}

void FormatOverrideContext::AddTable(FormatOverrideTableEntry& entry) {
  // An entry held by any context, this one included, is unlinked first, so adding it again moves
  // it to the front.
  if (entry.list != nullptr) entry.list->RemoveTable(entry);
  std::lock_guard guard(lock_);
  entry.previous = nullptr;
  entry.next = head_;
  if (head_ != nullptr) head_->previous = &entry;
  head_ = &entry;
  if (tail_ == nullptr) tail_ = &entry;
  entry.list = this;
  hasTables_.store(true, std::memory_order_release);
}

void FormatOverrideContext::RemoveTable(FormatOverrideTableEntry& entry) {
  std::lock_guard guard(lock_);
  if (entry.list != this) return;
  (entry.previous ? entry.previous->next : head_) = entry.next;
  (entry.next ? entry.next->previous : tail_) = entry.previous;
  entry.previous = entry.next = nullptr;
  entry.list = nullptr;
}

bool FormatOverrideContext::IsPerThread() const { return false; }

std::unique_ptr<FormatOverrideContext> FormatOverrideContext::Create() const {
  return std::make_unique<FormatOverrideContext>();
}

FormatOverrideContext& CurrentFormatOverrideContext() {
  static FormatOverrideContext defaultContext;
  FormatOverrideContext* installed = InstalledFormatOverride().current.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : defaultContext;
}

void InstallFormatOverrideContext(std::unique_ptr<FormatOverrideContext> context) {
  InstalledFormatOverrideContext& installed = InstalledFormatOverride();
  // The pointer is published before ownership moves; the assignment below then destroys the
  // previous context.
  installed.current.store(context.get(), std::memory_order_release);
  installed.owner = std::move(context);
}

FormatArgs ResolveFormatOverride(TextRange defaultText) {
  FormatArgs args;
  args.binding = defaultText;
  args.expansion = CurrentFormatOverrideContext().Lookup(defaultText, defaultText);
  return args;
}
