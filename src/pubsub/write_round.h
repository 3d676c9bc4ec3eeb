// One I/O thread's writes to its subscribers' sockets, taken in turn: a
// writer with something new to write joins the round once, and the round
// writes a few writers per handler, going back to the end of the thread's
// queue in between. Whatever reaches a writer before its place comes (the
// events of the next hand-over to the thread, the next publisher's turn)
// goes out in the same write: under load each socket gets one write per
// round, however many messages that round brought it. Owned by the server,
// one per I/O thread (shared with the handler under way); that thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <deque>
#include <memory>

namespace quivane::pubsub {

class SubscriberWriter;

class WriteRound : public std::enable_shared_from_this<WriteRound> {
 public:
  explicit WriteRound(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  WriteRound(const WriteRound&) = delete;
  WriteRound& operator=(const WriteRound&) = delete;

  // `writer` writes what it holds at its place in the round. Once per
  // writer until its place comes (the writer keeps track).
  void Join(std::shared_ptr<SubscriberWriter> writer);

 private:
  // Enough to spread the cost of a handler, few enough that a hand-over
  // coming meanwhile reaches the writers still waiting.
  static constexpr size_t kWritersPerHandler = 32;

  void Post();
  void Run();

  const boost::asio::any_io_executor executor_;
  std::deque<std::shared_ptr<SubscriberWriter>> waiting_;
  bool posted_ = false;
};

}  // namespace quivane::pubsub
