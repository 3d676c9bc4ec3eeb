// What a resuming subscriber (one that asked for the resume subprotocol)
// receives, in order and once each: messages in envelopes with their
// positions, and notices. It is either live, when the dispatcher hands it
// each new message as it fans out, or catching up, when a task of its own
// reads the history after its cursor at the pace its socket allows; the
// dispatcher never waits for it. It catches up at the start (a new
// subscriber, or one that gave a position) and whenever its writer has no
// room for a live message: that message, and every one after it, then comes
// from the history, so a slow subscriber costs the others nothing and loses
// nothing the history still holds. A message at or before the cursor is
// never handed over again, which is what keeps the seam between the two
// modes free of gaps and duplicates.
// I/O thread only; owned by the subscriber session, shared with the
// dispatcher's registry and the catch-up task; owns its cursor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "base/message.h"
#include "pubsub/history.h"
#include "pubsub/position.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

struct Event;

// The name of the WebSocket subprotocol a subscriber offers to resume.
inline constexpr const char* kResumeProtocol = "quivane.resume.v1";

// The envelopes of one event, made at most once per fan-out for all the
// resuming subscribers it reaches (those of one type, those of every type).
struct EnvelopeCache {
  Message forType;
  Message forAll;
};

class ResumeFeed : public std::enable_shared_from_this<ResumeFeed> {
 public:
  // How a subscriber starts.
  enum class Start {
    kNew,      // from the moment it registers
    kAfter,    // after a position of this history
    kUnknown,  // after a position of another process or cluster
  };

  // `allTypes`: a subscriber of "all" (positions without ordinals, every
  // type in its catch-up). `after` is the position's cursor for kAfter.
  ResumeFeed(boost::asio::any_io_executor executor, std::shared_ptr<History> history,
             std::string type, bool allTypes, std::shared_ptr<SubscriberWriter> writer, Start start,
             HistoryCursor after = {});

  // In the dispatcher's turn that registers the subscriber: a new one
  // starts at the history's end as it is now.
  void OnRegistered();

  // Once the writer has its socket: begins with the catch-up.
  void Begin();

  // In the dispatcher's fan-out: hands `event` over if live and its writer
  // has room, else leaves it to the catch-up. Never waits.
  void Offer(const Event& event, EnvelopeCache& cache);

  // Tests: whether the dispatcher feeds it.
  bool TEST_Live() const { return live_; }

 private:
  std::string PositionText(const HistoryCursor& cursor) const;
  std::string PositionText(uint64_t seq, uint64_t ordinal, uint64_t streamKey) const;
  void StartCatchUp();
  boost::asio::awaitable<void> CatchUp(std::shared_ptr<ResumeFeed> self);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const std::shared_ptr<History> history_;
  const std::string type_;
  const bool allTypes_;
  const std::shared_ptr<SubscriberWriter> writer_;
  const Start start_;

  // Owned by the I/O thread: the dispatcher's turns and the catch-up task.
  HistoryCursor cursor_;
  bool live_ = false;
  bool began_ = false;
  bool catchingUp_ = false;  // the task runs
  bool startNoticeDue_ = false;
};

}  // namespace quivane::pubsub
