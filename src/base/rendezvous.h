// Rendezvous: an unbuffered channel between coroutines. A Send completes only
// once the receiver has taken the value, so every hand-over is a meeting point
// and carries back-pressure to the sender.
//
// All operations must run on one single-threaded executor (the server's I/O
// thread); the channel takes no lock. Any number of senders may wait; they are
// served in arrival order, so none is starved. One receiver at a time. The
// channel owns nothing but the handlers of its waiters.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <optional>
#include <utility>

namespace quivane {

template <typename T>
class Rendezvous {
 public:
  explicit Rendezvous(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Waiters still parked here are dropped without completing: at this point
  // their executor is being torn down with them.
  ~Rendezvous() {
    while (!senders_.empty()) {
      auto handler = std::move(*senders_.front()->handler);
      senders_.pop_front();
    }
    auto receiver = std::move(receiver_);
  }

  // Hands `value` over only if it can be taken at once, without waiting:
  // true when taken (value moved from); false leaves `value` untouched.
  // Costs no coroutine frame.
  bool TrySend(T& value) {
    if (closed_ || !senders_.empty()) return false;
    if (receiver_) {
      CompleteReceiver(std::optional<T>(std::move(value)));
      return true;
    }
    return false;
  }

  // Hands `value` over and returns true once the receiver has taken it.
  // Returns false, with the value not delivered, when the channel is closed
  // before or while this send waits.
  boost::asio::awaitable<bool> Send(T value) {
    if (closed_) co_return false;
    if (TrySend(value)) co_return true;
    SendWaiter waiter{&value, std::nullopt};
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                   void(bool)>(
        [this, &waiter](auto handler) {
          waiter.handler.emplace(std::move(handler));
          senders_.push_back(&waiter);
        },
        boost::asio::use_awaitable);
  }

  // Takes the next value, waiting for a sender if none waits. Returns nullopt
  // when the channel is closed, or when Interrupt() wakes this receive.
  boost::asio::awaitable<std::optional<T>> Receive() {
    if (std::optional<T> value = TryReceive()) co_return value;
    if (closed_) co_return std::nullopt;
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                   void(std::optional<T>)>(
        [this](auto handler) { receiver_.emplace(std::move(handler)); },
        boost::asio::use_awaitable);
  }

  // Takes a value only if a sender is already waiting.
  std::optional<T> TryReceive() {
    if (senders_.empty()) return std::nullopt;
    SendWaiter* waiter = senders_.front();
    senders_.pop_front();
    std::optional<T> value(std::move(*waiter->value));
    Post(std::move(*waiter->handler), true);
    return value;
  }

  // Wakes a waiting Receive with nullopt, leaving the channel open. Does
  // nothing when no receive waits: receivers check their own flags before
  // they wait, and nothing runs between that check and the wait.
  void Interrupt() {
    if (receiver_) CompleteReceiver(std::nullopt);
  }

  // Fails every waiting and later Send, and wakes the receiver with nullopt.
  // Closing twice is harmless.
  void Close() {
    if (closed_) return;
    closed_ = true;
    while (!senders_.empty()) {
      SendWaiter* waiter = senders_.front();
      senders_.pop_front();
      Post(std::move(*waiter->handler), false);
    }
    if (receiver_) CompleteReceiver(std::nullopt);
  }

  bool IsClosed() const { return closed_; }
  bool HasWaitingReceiver() const { return receiver_.has_value(); }
  size_t WaitingSenders() const { return senders_.size(); }

 private:
  struct SendWaiter {
    T* value;  // lives in the suspended Send's frame
    // Emplaced, never assigned: Boost 1.81's any_completion_handler move
    // assignment recurses without end.
    std::optional<boost::asio::any_completion_handler<void(bool)>> handler;
    SendWaiter* next = nullptr;
  };

  // The waiting senders in arrival order, linked through their waiters (which
  // live in the suspended Sends' frames): a channel with nobody waiting owns
  // no memory of its own, which matters with tens of thousands of idle
  // subscriber channels.
  class SenderQueue {
   public:
    bool empty() const { return first_ == nullptr; }
    size_t size() const { return size_; }
    SendWaiter* front() const { return first_; }
    void push_back(SendWaiter* waiter) {
      waiter->next = nullptr;
      (last_ ? last_->next : first_) = waiter;
      last_ = waiter;
      ++size_;
    }
    void pop_front() {
      first_ = first_->next;
      if (!first_) last_ = nullptr;
      --size_;
    }

   private:
    SendWaiter* first_ = nullptr;
    SendWaiter* last_ = nullptr;
    size_t size_ = 0;
  };

  void CompleteReceiver(std::optional<T> value) {
    auto handler = std::move(*receiver_);
    receiver_.reset();
    Post(std::move(handler), std::move(value));
  }

  // Completions are posted rather than called inline, so a hand-over never
  // resumes the other side on this coroutine's stack.
  template <typename Handler, typename Arg>
  void Post(Handler handler, Arg arg) {
    boost::asio::post(executor_, [handler = std::move(handler), arg = std::move(arg)]() mutable {
      std::move(handler)(std::move(arg));
    });
  }

  boost::asio::any_io_executor executor_;
  SenderQueue senders_;
  std::optional<boost::asio::any_completion_handler<void(std::optional<T>)>> receiver_;
  bool closed_ = false;
};

}  // namespace quivane
