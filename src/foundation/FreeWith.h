#pragma once

// Stateless deleter that releases a C-library object with the library's own release function, so a
// std::unique_ptr<T, FreeWith<&T_free>> owns the object from the line that makes it.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};
