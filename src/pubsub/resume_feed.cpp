// The resume feed: the live hand-over in the dispatcher's turn, and the
// catch-up task that reads the history in steps and hands each step to the
// writer, waiting for room. The switch back to live happens in the same
// synchronous stretch that finds the history read to its end, so no message
// can come between.
#include "pubsub/resume_feed.h"

#include "base/spawn.h"
#include "pubsub/event.h"
#include "pubsub/envelope.h"

namespace quivane::pubsub {

namespace asio = boost::asio;

namespace {

// One catch-up step reads at most this many messages, or this many payload
// bytes (at least one message): about what the writer's outbox takes, so a
// step's envelopes are a short stay in memory.
constexpr size_t kStepMessages = 64;
constexpr size_t kStepBytes = 256 * 1024;

}  // namespace

ResumeFeed::ResumeFeed(asio::any_io_executor executor, std::shared_ptr<History> history,
                       std::string type, bool allTypes, std::shared_ptr<SubscriberWriter> writer,
                       Start start, HistoryCursor after)
    : executor_(std::move(executor)),
      history_(std::move(history)),
      type_(std::move(type)),
      allTypes_(allTypes),
      writer_(std::move(writer)),
      start_(start),
      cursor_(after) {
  if (start_ == Start::kUnknown) {
    cursor_ = HistoryCursor{};
    cursor_.unknownBefore = true;
  }
}

void ResumeFeed::OnRegistered() {
  if (start_ != Start::kNew) return;
  cursor_ = history_->Tail(allTypes_ ? nullptr : &type_);
  startNoticeDue_ = true;
}

void ResumeFeed::Begin() {
  began_ = true;
  StartCatchUp();
}

std::string ResumeFeed::PositionText(uint64_t seq, uint64_t ordinal, uint64_t streamKey) const {
  Position position;
  position.epoch = history_->epoch();
  if (history_->streamPositions()) {
    position.offset = streamKey;
    position.streamForm = true;
  } else {
    position.offset = seq;
    if (!allTypes_) position.ordinal = ordinal;
  }
  return FormatPosition(position);
}

std::string ResumeFeed::PositionText(const HistoryCursor& cursor) const {
  return PositionText(cursor.seq, cursor.ordinal.value_or(0), cursor.streamKey);
}

void ResumeFeed::Offer(const Event& event, EnvelopeCache& cache) {
  // Catching up, the task will read it from the history; at or before the
  // cursor, it was handed over already (a message of the type "all" meets
  // a subscriber of "all" twice in a fan-out).
  if (!live_ || event.seq <= cursor_.seq) return;
  // Messages of the cluster were lost since the cursor: the catch-up says so.
  if (history_->lastLossSeq() > cursor_.seq) {
    live_ = false;
    StartCatchUp();
    return;
  }
  Message& envelope = allTypes_ ? cache.forAll : cache.forType;
  if (!envelope) {
    envelope = MakeEnvelope(PositionText(event.seq, event.ordinal, event.streamKey), event.type,
                            event.data);
  }
  Message handed = envelope;
  switch (writer_->TryHandOver(handed)) {
    case HandOverResult::kTaken:
      cursor_.seq = event.seq;
      cursor_.ordinal = event.ordinal;
      cursor_.streamKey = event.streamKey;
      break;
    case HandOverResult::kFull:
      live_ = false;
      StartCatchUp();
      break;
    case HandOverResult::kClosed:
      live_ = false;
      break;
  }
}

void ResumeFeed::StartCatchUp() {
  if (catchingUp_ || !began_ || writer_->stopped()) return;
  catchingUp_ = true;
  // (The task holds the feed: its frame is made here, while the feed lives.)
  auto task = CatchUp(shared_from_this());
  SpawnLogged(executor_, std::move(task), "catch-up");
}

asio::awaitable<void> ResumeFeed::CatchUp(std::shared_ptr<ResumeFeed> self) {
  struct Step {
    Message frame;
    bool isMessage;
    HistoryCursor after;  // the cursor once it is handed over
  };
  std::vector<Step> steps;
  const std::string* type = allTypes_ ? nullptr : &type_;
  bool ended = false;  // the writer takes nothing more
  while (!ended && !writer_->stopped()) {
    steps.clear();
    if (startNoticeDue_) {
      startNoticeDue_ = false;
      steps.push_back(Step{MakeStartNotice(PositionText(cursor_)), false, cursor_});
    }
    std::optional<std::optional<uint64_t>> missed;
    size_t bytes = 0;
    std::vector<Step> messages;
    history_->Read(type, cursor_, kStepMessages, &missed, [&](const HistoryItem& item) {
      HistoryCursor after = cursor_;
      after.seq = item.seq;
      after.ordinal = item.ordinal;
      after.streamKey = item.streamKey;
      messages.push_back(Step{
          MakeEnvelope(PositionText(item.seq, item.ordinal, item.streamKey), item.type, item.data),
          true, after});
      bytes += item.data->size();
      return bytes < kStepBytes;
    });
    if (missed)
      steps.push_back(Step{MakeGapNotice(PositionText(cursor_), *missed), false, cursor_});
    for (Step& step : messages) steps.push_back(std::move(step));
    if (steps.empty()) {
      // Read to the end in this very turn: the dispatcher's next message
      // comes after it.
      live_ = true;
      break;
    }
    for (Step& step : steps) {
      Message frame = std::move(step.frame);
      HandOverResult result = writer_->TryHandOver(frame);
      if (result == HandOverResult::kFull) {
        auto handOver = writer_->HandOver(std::move(frame));
        result = co_await std::move(handOver) ? HandOverResult::kTaken : HandOverResult::kClosed;
      }
      if (result == HandOverResult::kClosed) {
        ended = true;
        break;
      }
      if (step.isMessage) cursor_ = step.after;
    }
  }
  catchingUp_ = false;
}

}  // namespace quivane::pubsub
