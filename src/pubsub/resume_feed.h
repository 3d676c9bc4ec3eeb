// What a resuming subscriber (one that asked for the resume subprotocol)
// receives, in order and once each: messages in envelopes with their
// positions, and notices. It is either live, when its thread's fan-out
// hands it each new message, or catching up, when a task of its own reads
// the history after its cursor at the pace its socket allows; no fan-out
// ever waits for it. It catches up at the start (a new subscriber, or one
// that gave a position) and whenever its writer has no room for a live
// message: that message, and every one after it, then comes from the
// history, so a slow subscriber costs the others nothing and loses nothing
// the history still holds. A message at or before the cursor is never
// handed over again, which is what keeps the seam between the two modes
// free of gaps and duplicates.
// In cluster mode what the history lacks (a server that started after the
// subscriber's position, or whose limits let go of it) is read from the
// cluster's stream instead, told missing only where the stream lacks it too.
// The subscriber's I/O thread; each catch-up step reads the history (and
// each read of the stream runs) on the dispatcher's thread and comes back.
// Owned by the subscriber session, shared with its thread's fan-out and the
// catch-up task; owns its cursor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/message.h"
#include "pubsub/event.h"
#include "pubsub/history.h"
#include "pubsub/message_relay.h"
#include "pubsub/position.h"
#include "pubsub/subscriber_writer.h"

namespace quivane::pubsub {

// The name of the WebSocket subprotocol a subscriber offers to resume.
inline constexpr const char* kResumeProtocol = "quivane.resume.v1";

// The envelopes of one event, made at most once per fan-out for all the
// resuming subscribers it reaches (those of one type, those of every type).
struct EnvelopeCache {
  Message forType;
  Message forAll;
  // The same as Server-Sent Events.
  Message eventForType;
  Message eventForAll;
};

// What a resuming subscriber's frames are: JSON envelopes (a WebSocket's
// text frames), or Server-Sent Events (pubsub/sse.h).
enum class ResumeFraming { kEnvelopes, kEvents };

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
  // `executor`: the subscriber's thread; the history is read on
  // `historyExecutor` (the dispatcher's), and so is `relay` (cluster mode),
  // from which what the history lacks is read.
  ResumeFeed(boost::asio::any_io_executor executor, boost::asio::any_io_executor historyExecutor,
             std::shared_ptr<History> history, std::string type, bool allTypes,
             std::shared_ptr<SubscriberWriter> writer, Start start, HistoryCursor after = {},
             ResumeFraming framing = ResumeFraming::kEnvelopes,
             std::shared_ptr<MessageRelay> relay = nullptr);

  // Once the dispatcher has taken the registration: `tail` is the history's
  // end at that turn, where a new subscriber starts.
  void OnRegistered(const HistoryCursor& tail);

  // Once the writer has its socket: begins with the catch-up.
  void Begin();

  // In its thread's fan-out: hands the event over if live and its writer
  // has room, else leaves it to the catch-up. Never waits.
  void Offer(const HandedEvent& handed, EnvelopeCache& cache);

  // Tests: whether the dispatcher feeds it.
  bool TEST_Live() const { return live_; }

 private:
  // What the history and a position's text need of the history: its epoch
  // and form.
  struct Form {
    uint64_t epoch = 0;
    bool streamPositions = false;
  };
  std::string PositionText(const Form& form, uint64_t seq, uint64_t ordinal, uint64_t streamKey,
                           std::optional<uint64_t> number) const;
  std::string PositionText(const Form& form, const HistoryCursor& cursor) const;
  // One step of a catch-up, read on the history's thread.
  struct Step {
    Message frame;
    bool isMessage = false;
    HistoryCursor after;  // the cursor once it is handed over
    // Cluster mode: instead of a gap notice, what the history lacks from
    // `before` to `after` is read from the stream (`missed`: the history's
    // count of it, when known).
    bool recover = false;
    HistoryCursor before{};
    std::optional<uint64_t> missed{};
    Form form{};
  };
  struct StepRead {
    std::vector<Step> steps;
    HistoryCursor cursor;  // past a gap the step reports
  };
  // `recoverable`: a gap is read from the stream rather than told.
  boost::asio::awaitable<StepRead> ReadStep(HistoryCursor cursor, bool startNotice,
                                            bool recoverable);
  // Hands over `frame`, waiting for room; false once the writer takes
  // nothing more.
  boost::asio::awaitable<bool> Give(Message frame);
  // Gives what the stream holds of the subscriber's type(s) after `before`
  // up to `after` (the history's next message), and tells of what it no
  // longer holds by a gap notice where that is missing (`missed`: the
  // history's count of what lies between, when known). False once the
  // writer takes nothing more.
  boost::asio::awaitable<bool> Recover(const Step& step);
  // How many messages of the subscriber's type(s) the stream holds after
  // `before` up to `after`; nullopt when it cannot be read.
  boost::asio::awaitable<std::optional<uint64_t>> CountInStream(const HistoryCursor& before,
                                                                const HistoryCursor& after);
  // The next batch of `reader`, read on the relay's thread.
  boost::asio::awaitable<RelayCursor::Batch> NextBatch(RelayCursor& reader);
  std::unique_ptr<RelayCursor> ReaderAfter(const HistoryCursor& cursor);
  // The frames in this feed's framing (any thread: they read only
  // constants).
  Message MessageFrame(const std::string& position, std::string_view type,
                       const Message& data) const;
  Message StartFrame(const std::string& position) const;
  Message GapFrame(const std::string& position, std::optional<uint64_t> missed) const;
  void StartCatchUp();
  boost::asio::awaitable<void> CatchUp(std::shared_ptr<ResumeFeed> self);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const boost::asio::any_io_executor historyExecutor_;
  const std::shared_ptr<History> history_;  // read on historyExecutor_ only
  const std::string type_;
  const bool allTypes_;
  const std::shared_ptr<SubscriberWriter> writer_;
  const Start start_;
  const ResumeFraming framing_;
  const std::shared_ptr<MessageRelay> relay_;  // used on historyExecutor_ only

  // Owned by the subscriber's thread: its fan-out and the catch-up task.
  HistoryCursor cursor_;
  // The latest number offered while not live: a catch-up that read to the
  // end before it must read again.
  uint64_t offeredWhileBehind_ = 0;
  bool live_ = false;
  bool began_ = false;
  bool catchingUp_ = false;  // the task runs
  bool startNoticeDue_ = false;
  // Until the first step: the cursor is of another process or cluster.
  bool foreignStart_ = false;
};

}  // namespace quivane::pubsub
