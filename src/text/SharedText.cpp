/*
 * Implements a lock-guarded reference count and a text whose heap block is shared among its
 * copies. Copies of a SharedText point at one block and one count, with both sides marked
 * borrowed. LetGo runs before every reassignment and in the destructor: the last holder releases
 * the block, and any other holder moves to a fresh count of its own. Append always builds a new
 * block instead of writing into a shared one.
 */
#include "text/SharedText.h"

LockedRefCount::LockedRefCount() : record_(new Record) {}

LockedRefCount::LockedRefCount(const LockedRefCount& other) : record_(other.record_) { AddRef(record_); }

LockedRefCount& LockedRefCount::operator=(const LockedRefCount& other) {
  // Adding before releasing means self-assignment never drops the count to zero and deletes the
  // record still in use.
  AddRef(other.record_);
  ReleaseRecord(record_);
  record_ = other.record_;
  return *this;
}

LockedRefCount::~LockedRefCount() { ReleaseRecord(record_); }

bool LockedRefCount::IsUnique() const {
  std::lock_guard guard(record_->lock);
  return record_->count == 1;
}

std::int32_t LockedRefCount::Count() const {
  std::lock_guard guard(record_->lock);
  return record_->count;
}

void LockedRefCount::AddRef(Record* r) {
  std::lock_guard guard(r->lock);
  ++r->count;
}

void LockedRefCount::ReleaseRecord(Record* r) {
  bool last;
  {
    std::lock_guard guard(r->lock);
    last = --r->count == 0;
  }
  if (last) delete r;  // outside the lock it guards
}

void SharedText::LetGo() {
  if (count_.IsUnique()) {
    text_.borrowed_ = false;
    text_.Release();
  } else {
    text_.borrowed_ = true;  // another holder frees the block
    text_.Release();
    LockedRefCount fresh;
    count_ = fresh;
  }
}

SharedText::SharedText(const SharedText& other) { *this = other; }

SharedText& SharedText::operator=(const SharedText& other) {
  if (this == &other) return *this;
  LetGo();
  // An inline text is copied, not shared.
  if (other.text_.IsInline()) {
    text_.Assign(other.text_.Range_());
  } else {
    auto& source = const_cast<AutoUString<UTF8>&>(other.text_);
    text_.start_ = source.start_;
    text_.end_ = source.end_;
    text_.capacity_ = source.capacity_;
    text_.borrowed_ = true;
    source.borrowed_ = true;
  }
  count_ = other.count_;
  return *this;
}

SharedText& SharedText::operator=(AutoUString<UTF8>&& s) {
  LetGo();
  text_ = std::move(s);
  return *this;
}

SharedText::~SharedText() { LetGo(); }

void SharedText::Append(TextRange r) {
  if (r.empty()) return;
  const std::size_t len = text_.Length();
  // Capacity is the largest of the needed size, twice the length, and 64: length 10 plus 5 gives
  // 64, and length 100 plus 5 gives 200.
  AutoUString<UTF8> fresh(static_cast<std::uint32_t>(len),
                          static_cast<std::uint32_t>(std::max<std::size_t>({len + r.size(), 2 * len, 64})));
  if (len) std::memcpy(fresh.Start(), text_.Start(), len);
  fresh.Append(r);
  // The old block is released only after its bytes are copied, so r may point into this text's own
  // block.
  LetGo();
  text_ = std::move(fresh);
}
