/*
 * Holds zero or one T in a unique_ptr: copying clones the held value into a fresh allocation,
 * copying an empty holder gives an empty one, and moves hand over the pointer.
 */
#pragma once

#include <memory>
#include <utility>

// An optional value owned on the heap: either nothing or one T, freed with the holder.
template <class T>
class NullOr {
 public:
  NullOr() = default;
  NullOr(const T& value) : value_(std::make_unique<T>(value)) {}
  NullOr(T&& value) : value_(std::make_unique<T>(std::move(value))) {}
  NullOr(const NullOr& other) : value_(other.value_ ? std::make_unique<T>(*other.value_) : nullptr) {}
  // A moved-from holder is left null, so IsNull then reports true.
  NullOr(NullOr&&) noexcept = default;
  NullOr& operator=(const NullOr& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    return *this;
  }
  NullOr& operator=(NullOr&&) noexcept = default;
  ~NullOr() = default;

  bool IsNull() const { return !value_; }
  explicit operator bool() const { return static_cast<bool>(value_); }
  // Precondition: not null; no check is made before the dereference.
  const T& Value() const { return *value_; }
  T& Value() { return *value_; }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  void Clear() { value_.reset(); }

 private:
  std::unique_ptr<T> value_;
};
