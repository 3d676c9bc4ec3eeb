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
// A cluster of several shards has an order, and a history, per shard's
// stream: a subscriber of one type follows its type's, one of "all" every
// one, with a cursor in each, and its positions carry a place in each.
// In cluster mode what a history lacks (a server that started after the
// subscriber's position, or whose limits let go of it) is read from the
// cluster's stream instead, told missing only where the stream lacks it too.
// The subscriber's I/O thread; each catch-up step reads the histories (and
// each read of a stream runs) on the dispatcher's thread and comes back.
// Owned by the subscriber session, shared with its thread's fan-out and the
// catch-up task; owns its cursors.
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
    kAfter,    // after a position of these histories
    kUnknown,  // after a position of another process or cluster
  };

  // `histories`: every history of the server, one per stream; the feed
  // follows `streams` of them (its type's, or every one for "all").
  // `allTypes`: a subscriber of "all" (positions without ordinals, every
  // type in its catch-up). `after`, for kAfter, has a cursor per stream
  // followed. `executor`: the subscriber's thread; the histories are read
  // on `historyExecutor` (the dispatcher's), and so is `relay` (cluster
  // mode), from which what a history lacks is read.
  ResumeFeed(boost::asio::any_io_executor executor, boost::asio::any_io_executor historyExecutor,
             std::vector<std::shared_ptr<History>> histories, std::vector<size_t> streams,
             std::string type, bool allTypes, std::shared_ptr<SubscriberWriter> writer, Start start,
             std::vector<HistoryCursor> after = {},
             ResumeFraming framing = ResumeFraming::kEnvelopes,
             std::shared_ptr<MessageRelay> relay = nullptr);

  // Once the dispatcher has taken the registration: `tails` are the ends
  // of the streams followed at that turn, where a new subscriber starts.
  void OnRegistered(const std::vector<HistoryCursor>& tails);

  // Once the writer has its socket: begins with the catch-up.
  void Begin();

  // In its thread's fan-out: hands the event over if live and its writer
  // has room, else leaves it to the catch-up. Never waits.
  void Offer(const HandedEvent& handed, EnvelopeCache& cache);

  // Tests: whether the dispatcher feeds it.
  bool TEST_Live() const { return live_; }

 private:
  // What a position's text needs of the histories: their epoch and form.
  struct Form {
    uint64_t epoch = 0;
    bool streamPositions = false;
  };
  // The position of `cursors` (one per stream followed).
  std::string PositionText(const Form& form, const std::vector<HistoryCursor>& cursors) const;
  // The same with the cursor of the `index`-th stream followed at a message.
  std::string PositionText(const Form& form, std::vector<HistoryCursor> cursors, size_t index,
                           uint64_t seq, uint64_t ordinal, uint64_t streamKey,
                           std::optional<uint64_t> number) const;
  // One frame of a catch-up, read on the history's thread.
  struct Step {
    Message frame;
    bool isMessage = false;
    size_t index = 0;     // the stream followed it is of
    HistoryCursor after;  // that stream's cursor once it is handed over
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
    // Past a gap each stream's read reports (applied as its frames go).
    std::vector<HistoryCursor> cursors;
  };
  // `recoverable`: a gap is read from the stream rather than told.
  boost::asio::awaitable<StepRead> ReadStep(std::vector<HistoryCursor> cursors, bool startNotice,
                                            bool recoverable);
  // The frames in this feed's framing (any thread: they read only
  // constants).
  Message MessageFrame(const std::string& position, std::string_view type,
                       const Message& data) const;
  Message StartFrame(const std::string& position) const;
  Message GapFrame(const std::string& position, std::optional<uint64_t> missed) const;
  // Which of the streams followed `stream` is (npos: none).
  size_t IndexOf(uint32_t stream) const;
  void StartCatchUp();
  boost::asio::awaitable<void> CatchUp(std::shared_ptr<ResumeFeed> self);
  // Hands over `frame`, waiting for room; false once the writer takes
  // nothing more.
  boost::asio::awaitable<bool> Give(Message frame);
  // Gives what the stream of `step.index` holds of the subscriber's
  // type(s) after `before` up to `after` (the history's next message), and
  // tells of what it no longer holds by a gap notice where that is missing.
  // False once the writer takes nothing more.
  boost::asio::awaitable<bool> Recover(const Step& step);
  // How many messages of the subscriber's type(s) that stream holds after
  // `before` up to `after`; nullopt when it cannot be read.
  boost::asio::awaitable<std::optional<uint64_t>> CountInStream(size_t index,
                                                                const HistoryCursor& before,
                                                                const HistoryCursor& after);
  // The next batch of `reader`, read on the relay's thread.
  boost::asio::awaitable<RelayCursor::Batch> NextBatch(RelayCursor& reader);

  // Constant after construction.
  boost::asio::any_io_executor executor_;
  const boost::asio::any_io_executor historyExecutor_;
  // Read on historyExecutor_ only.
  const std::vector<std::shared_ptr<History>> histories_;
  const std::vector<size_t> streams_;
  const std::string type_;
  const bool allTypes_;
  const std::shared_ptr<SubscriberWriter> writer_;
  const Start start_;
  const ResumeFraming framing_;
  // Its readers read on historyExecutor_ only (making one touches nothing).
  const std::shared_ptr<MessageRelay> relay_;

  // Owned by the subscriber's thread: its fan-out and the catch-up task.
  // A cursor per stream followed.
  std::vector<HistoryCursor> cursors_;
  // Per stream, the latest number offered while not live: a catch-up that
  // read to the end before it must read again.
  std::vector<uint64_t> offeredWhileBehind_;
  bool live_ = false;
  bool began_ = false;
  bool catchingUp_ = false;  // the task runs
  bool startNoticeDue_ = false;
  // Until the first step: the cursors are of another process or cluster.
  bool foreignStart_ = false;
};

}  // namespace quivane::pubsub
