// An allocator that asks the heap for exactly what is needed, for the
// handlers of operations that stay pending for a connection's whole life.
// Asio's default reuses the thread's last freed handler blocks, which after
// a handshake are often several times larger than a small wait needs: fine
// for short operations, slack multiplied by every idle connection for the
// long ones. Stateless; any thread.
#pragma once

#include <cstddef>
#include <new>

namespace quivane {

template <typename T>
struct ExactAllocator {
  using value_type = T;

  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) {}

  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }

  template <typename U>
  bool operator==(const ExactAllocator<U>&) const {
    return true;
  }
};

}  // namespace quivane
