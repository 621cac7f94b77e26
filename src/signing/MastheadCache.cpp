/*
 * Keeps one process-wide list of mastheads, keyed by gather URL with ASCII case ignored. Get reads
 * a file and passes the result to Store. Store removes the entries under the same gather URL,
 * appends a copy and copies it into out. Every method takes the same recursive mutex, so Get can
 * call Store, and Store can call Contains and RemoveByKey, while the lock is held.
 */
#include "signing/MastheadCache.h"

#include <stdexcept>

#include "platform/FileLocation.h"

MastheadCache& MastheadCache::Instance() {
  static MastheadCache cache;
  return cache;
}

Masthead& MastheadCache::Get(const FileLocation& path, int allowedTypes, Masthead& out) {
  std::lock_guard guard(lock_);
  Masthead fresh;
  fresh.ReadFile(path, allowedTypes);
  Store(out, fresh);
  return out;
}

void MastheadCache::Store(Masthead& out, const Masthead& masthead) {
  std::lock_guard guard(lock_);
  const AutoUString<UTF8> key = masthead.Record().gatherURL;
  if (Contains(key.Range_())) RemoveByKey(key.Range_());
  if (entries_.size() >= entries_.max_size()) throw std::length_error("list too long");
  entries_.push_back(masthead);
  // count_ moves with every push_back here and every erase in RemoveByKey, so Count returns the
  // list's size without walking it.
  ++count_;
  out = masthead;
}

bool MastheadCache::Contains(TextRange gatherURL) {
  std::lock_guard guard(lock_);
  for (const Masthead& entry : entries_) {
    if (EqualsIgnoreCaseAscii(entry.Record().gatherURL.Range_(), gatherURL)) return true;
  }
  return false;
}

void MastheadCache::RemoveByKey(TextRange gatherURL) {
  std::lock_guard guard(lock_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (EqualsIgnoreCaseAscii(it->Record().gatherURL.Range_(), gatherURL)) {
      it = entries_.erase(it);
      --count_;
    } else {
      ++it;
    }
  }
}

std::size_t MastheadCache::Count() {
  std::lock_guard guard(lock_);
  return count_;
}
