// A bound on the bytes many connections hold together, whatever thread each
// lives on: publishers take room for what they read and give it back once
// the dispatcher (or the store) has taken the message. While there is room,
// taking and giving are an atomic add; a connection that finds none waits
// in a queue under a mutex (off the message path: only at the bound) and is
// granted room, in arrival order, by whoever gives some back.
//
// One holder at a time may go past the bound (an overdraft) to finish a
// message it has begun: without it, messages begun under the bound could
// each wait for room the others hold, for ever. So what is held stays under
// the limit plus one message. Owned by the server; any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace quivane {

class ByteBudget {
 public:
  // Granted(true) once the bytes are taken for the waiter, Granted(false)
  // when the budget closed first (nothing taken).
  using Granted = std::function<void(bool)>;

  explicit ByteBudget(uint64_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  uint64_t limit() const { return limit_; }
  // The bytes held now, and the most ever held.
  uint64_t held() const { return held_.load(); }
  uint64_t peak() const { return peak_.load(); }

  // Takes `n` bytes now, when they fit and nobody waits for room (or when
  // `holder` has the overdraft); false otherwise, and nothing is taken.
  bool TryTake(uint64_t n, const void* holder = nullptr);

  // Gives back `n` bytes taken before. With `holder`, also ends its
  // overdraft if it has it (its message is out of its hands).
  void Give(uint64_t n, const void* holder = nullptr);

  // Waits for `n` bytes; `granted` runs through `executor`, never inside
  // this call. `holder` (not null) holds part of a message it cannot finish
  // without these bytes: it may be given the overdraft.
  void Wait(uint64_t n, const void* holder, boost::asio::any_io_executor executor, Granted granted);

  // Fails every waiting and later Wait (the server's end), so that no
  // connection stays parked here.
  void Close();

  // Calls of Wait so far (each after a TryTake found no room).
  uint64_t waits() const { return waits_.load(); }

  // Room held by one task for as long as it lives (none: no budget).
  class Room {
   public:
    explicit Room(ByteBudget* budget) : budget_(budget) {}
    ~Room() {
      if (budget_ && bytes_ > 0) budget_->Give(bytes_);
    }
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

    // Takes `n` bytes more, waiting for them if need be (resuming through
    // `executor`): true once taken, false when the budget closed first.
    boost::asio::awaitable<bool> Take(uint64_t n, boost::asio::any_io_executor executor);
    // Whether a Take had to wait.
    bool waited() const { return waited_; }

   private:
    ByteBudget* budget_;
    uint64_t bytes_ = 0;
    bool waited_ = false;
  };

 private:
  struct Waiter {
    uint64_t bytes;
    const void* holder;
    boost::asio::any_io_executor executor;
    Granted granted;
  };

  void Add(uint64_t n);
  // Grants what fits to the waiters, oldest first, and the overdraft to the
  // oldest holder when nothing fits; under mutex_.
  void ServeLocked(std::deque<Waiter>& granted);
  static void Complete(std::deque<Waiter>& waiters, bool granted);

  const uint64_t limit_;
  std::atomic<uint64_t> held_{0};
  std::atomic<uint64_t> peak_{0};
  std::atomic<uint64_t> waits_{0};
  // Waiters queued: while any waits, TryTake takes nothing, so that a
  // stream of small takers cannot starve a large waiter.
  std::atomic<size_t> waiting_{0};
  std::atomic<const void*> overdraft_{nullptr};

  std::mutex mutex_;
  std::deque<Waiter> queue_;  // under mutex_
  bool closed_ = false;       // under mutex_
};

}  // namespace quivane
