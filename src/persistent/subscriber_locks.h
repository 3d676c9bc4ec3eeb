// SubscriberLocks: one asynchronous lock per subscriber id, so that two
// deliveries to the same id (two connections under one id) take turns and a
// message never goes to both, while different ids never wait on each other.
// Owned by the persistent engine's deliveries (persistent/persistent_engine.h,
// one per engine); may be used from coroutines on any
// executors; a waiter is resumed on its own executor, in arrival order.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quivane {

class SubscriberLocks {
 public:
  // Holds one id's lock until destroyed (or moved from).
  class Guard {
   public:
    Guard() = default;
    Guard(SubscriberLocks* owner, std::string id) : owner_(owner), id_(std::move(id)) {}
    Guard(Guard&& other) noexcept : owner_(other.owner_), id_(std::move(other.id_)) {
      other.owner_ = nullptr;
    }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->Release(id_);
    }

   private:
    SubscriberLocks* owner_ = nullptr;
    std::string id_;
  };

  SubscriberLocks() = default;
  SubscriberLocks(const SubscriberLocks&) = delete;
  SubscriberLocks& operator=(const SubscriberLocks&) = delete;

  // Waits until `id`'s lock is free and takes it. A coroutine destroyed while
  // it waits simply never takes it. Every Guard must be gone before this
  // object is.
  boost::asio::awaitable<Guard> Lock(std::string id);

  // Test hook: whether someone holds `id`'s lock.
  bool TEST_IsHeld(const std::string& id);

 private:
  struct Waiter {
    // Where the waiting coroutine resumes.
    boost::asio::any_io_executor executor;
    boost::asio::any_completion_handler<void()> handler;
  };

  // Hands the lock to the next waiter, or frees it.
  void Release(const std::string& id);

  std::mutex mutex_;
  // An id is locked while it has an entry; the entry holds who waits next.
  std::unordered_map<std::string, std::deque<Waiter>> held_;
};

}  // namespace quivane
