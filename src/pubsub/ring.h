// A first-in first-out sequence in one block whose size is a power of two:
// pushed at the back, taken from the front, read anywhere by index. The
// block doubles when full and halves when three quarters are free, so what
// it holds and what it costs stay in proportion, and a ring that holds
// nothing costs nothing (std::deque keeps a 512-byte block and its map even
// for one element, which is most of what many small queues cost). Its cost
// is known exactly (Cost), for owners that count their memory. Not thread
// safe; owns its elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/allocation.h"

namespace quivane::pubsub {

template <typename T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
  Ring(Ring&& other) noexcept { Swap(other); }
  Ring& operator=(Ring&& other) noexcept {
    Ring moved(std::move(other));
    Swap(moved);
    return *this;
  }
  ~Ring() {
    Clear();
    Release();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return slots_[(head_ + i) & mask_]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) & mask_]; }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T value) {
    if (size_ == capacity()) Resize(capacity() == 0 ? 1 : capacity() * 2);
    new (&slots_[(head_ + size_) & mask_]) T(std::move(value));
    ++size_;
  }

  void pop_front() {
    slots_[head_].~T();
    head_ = (head_ + 1) & mask_;
    --size_;
    if (size_ == 0) {
      Release();
    } else if (size_ <= capacity() / 4) {
      Resize(capacity() / 2);
    }
  }

  void Clear() {
    while (size_ > 0) {
      slots_[head_].~T();
      head_ = (head_ + 1) & mask_;
      --size_;
    }
    Release();
  }

  // Keeps the elements for which `keep` is true, in order.
  template <typename Keep>
  void Retain(Keep keep) {
    Ring kept;
    for (size_t i = 0; i < size_; ++i) {
      if (keep((*this)[i])) kept.push_back(std::move((*this)[i]));
    }
    Swap(kept);
  }

  // The index of the first element for which `before` is false, the
  // elements being those for which it is true first (a binary search).
  template <typename Before>
  size_t PartitionPoint(Before before) const {
    size_t low = 0, high = size_;
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      if (before((*this)[middle])) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  }

  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  // What its block takes from the allocator.
  size_t Cost() const { return platform::AllocationCost(capacity() * sizeof(T)); }

 private:
  void Resize(size_t capacity) {
    T* slots = std::allocator<T>().allocate(capacity);
    for (size_t i = 0; i < size_; ++i) {
      T& from = (*this)[i];
      new (&slots[i]) T(std::move(from));
      from.~T();
    }
    if (slots_) std::allocator<T>().deallocate(slots_, mask_ + 1);
    slots_ = slots;
    head_ = 0;
    mask_ = static_cast<uint32_t>(capacity - 1);
  }
  void Release() {
    if (slots_) std::allocator<T>().deallocate(slots_, mask_ + 1);
    slots_ = nullptr;
    head_ = 0;
    mask_ = 0;
  }
  void Swap(Ring& other) {
    std::swap(slots_, other.slots_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
    std::swap(mask_, other.mask_);
  }

  // (32-bit counts: a ring is bounded by the memory its owner counts.)
  T* slots_ = nullptr;
  uint32_t head_ = 0;
  uint32_t size_ = 0;
  uint32_t mask_ = 0;  // capacity - 1 while a block is held
};

}  // namespace quivane::pubsub
