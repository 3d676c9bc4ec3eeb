// Liveness of upgraded connections: every read of a connection marks it as
// heard from; one that has been silent for pingAfter is pinged, one silent
// for closeAfter is ended. One table serves all connections of the I/O
// thread with a single timer: connections wait in two lists ordered by when
// they were last heard (not yet pinged, and pinged), so the fronts are always
// the next due, and an idle connection costs its list links and nothing
// else. The table is owned by the server and outlives every watch; each
// watch is a member of its connection's session. I/O thread only.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace quivane::pubsub {

class LivenessTable;

// One connection's place in the table. The session derives from it (or
// holds a class that does) and answers the two calls.
class LivenessWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // `table` null: no watch at all (Start, Heard and Stop do nothing).
  explicit LivenessWatch(LivenessTable* table) : table_(table) {}
  ~LivenessWatch() { Stop(); }
  LivenessWatch(const LivenessWatch&) = delete;
  LivenessWatch& operator=(const LivenessWatch&) = delete;

  // Begins the watch; the connection counts as heard from now.
  void Start();

  // The peer sent something.
  void Heard();

  // Ends the watch (the connection ended otherwise). Twice is harmless.
  void Stop();

 protected:
  // Silent for pingAfter: send a ping (once per silence).
  virtual void PingDue() = 0;
  // Silent for closeAfter: end the connection. The watch is over already.
  virtual void SilentTooLong() = 0;

 private:
  friend class LivenessTable;
  LivenessTable* const table_;
  LivenessWatch* prev_ = nullptr;
  LivenessWatch* next_ = nullptr;
  Clock::time_point lastHeard_;
  bool watched_ = false;
  bool pinged_ = false;  // pinged since lastHeard_
};

class LivenessTable {
 public:
  using Clock = LivenessWatch::Clock;

  // `pingAfter` at or beyond `closeAfter`: no pings, only the close.
  LivenessTable(boost::asio::any_io_executor executor, std::chrono::nanoseconds pingAfter,
                std::chrono::nanoseconds closeAfter);
  ~LivenessTable();
  LivenessTable(const LivenessTable&) = delete;
  LivenessTable& operator=(const LivenessTable&) = delete;

  size_t size() const { return size_; }

 private:
  friend class LivenessWatch;

  // A list of watches ordered by lastHeard_, oldest first.
  struct List {
    LivenessWatch* first = nullptr;
    LivenessWatch* last = nullptr;
  };

  void Append(List& list, LivenessWatch& watch);
  void Unlink(LivenessWatch& watch);
  // Puts a watch heard just now at the end of the fresh list.
  void Refresh(LivenessWatch& watch);
  void Leave(LivenessWatch& watch);
  // Makes sure the timer fires no later than `due`.
  void WakeBy(Clock::time_point due);
  void OnTimer();
  // The earliest moment a watch could be due, if any is watched.
  bool NextDue(Clock::time_point& due) const;

  boost::asio::steady_timer timer_;
  const std::chrono::nanoseconds pingAfter_;
  const std::chrono::nanoseconds closeAfter_;
  // Silence after which a fresh watch is looked at: its ping, or its end.
  const std::chrono::nanoseconds firstDue_;
  List fresh_;   // not pinged since last heard
  List pinged_;  // pinged, waiting for the close
  size_t size_ = 0;
  bool armed_ = false;
  Clock::time_point armedFor_;
};

}  // namespace quivane::pubsub
