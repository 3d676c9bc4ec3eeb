// The resume feed: the live hand-over in the dispatcher's turn, and the
// catch-up task that reads the history in steps and hands each step to the
// writer, waiting for room. The switch back to live happens in the same
// synchronous stretch that finds the history read to its end, so no message
// can come between.
#include "pubsub/resume_feed.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/spawn.h"
#include "pubsub/event.h"
#include "pubsub/envelope.h"
#include "pubsub/sse.h"

namespace quivane::pubsub {

namespace asio = boost::asio;

namespace {

// One catch-up step reads at most this many messages, or this many payload
// bytes (at least one message): about what the writer's outbox takes, so a
// step's envelopes are a short stay in memory.
constexpr size_t kStepMessages = 64;
constexpr size_t kStepBytes = 256 * 1024;

}  // namespace

ResumeFeed::ResumeFeed(asio::any_io_executor executor, asio::any_io_executor historyExecutor,
                       std::shared_ptr<History> history, std::string type, bool allTypes,
                       std::shared_ptr<SubscriberWriter> writer, Start start, HistoryCursor after,
                       ResumeFraming framing)
    : executor_(std::move(executor)),
      historyExecutor_(std::move(historyExecutor)),
      history_(std::move(history)),
      type_(std::move(type)),
      allTypes_(allTypes),
      writer_(std::move(writer)),
      start_(start),
      framing_(framing),
      cursor_(after) {
  if (start_ == Start::kUnknown) {
    cursor_ = HistoryCursor{};
    cursor_.unknownBefore = true;
  }
}

Message ResumeFeed::MessageFrame(const std::string& position, std::string_view type,
                                 const Message& data) const {
  if (framing_ == ResumeFraming::kEvents) return MakeSseMessage(position, type, data, allTypes_);
  return MakeEnvelope(position, type, data);
}

Message ResumeFeed::StartFrame(const std::string& position) const {
  Message notice = MakeStartNotice(position);
  return framing_ == ResumeFraming::kEvents ? MakeSseNotice(position, "start", notice) : notice;
}

Message ResumeFeed::GapFrame(const std::string& position, std::optional<uint64_t> missed) const {
  Message notice = MakeGapNotice(position, missed);
  return framing_ == ResumeFraming::kEvents ? MakeSseNotice(position, "gap", notice) : notice;
}

void ResumeFeed::OnRegistered(const HistoryCursor& tail) {
  if (start_ != Start::kNew) return;
  cursor_ = tail;
  startNoticeDue_ = true;
}

void ResumeFeed::Begin() {
  began_ = true;
  StartCatchUp();
}

std::string ResumeFeed::PositionText(const Form& form, uint64_t seq, uint64_t ordinal,
                                     uint64_t streamKey) const {
  Position position;
  position.epoch = form.epoch;
  if (form.streamPositions) {
    position.offset = streamKey;
    position.streamForm = true;
  } else {
    position.offset = seq;
    if (!allTypes_) position.ordinal = ordinal;
  }
  return FormatPosition(position);
}

void ResumeFeed::Offer(const HandedEvent& handed, EnvelopeCache& cache) {
  const Event& event = handed.event;
  // Catching up, the task will read it from the history; at or before the
  // cursor, it was handed over already (a message of the type "all" meets
  // a subscriber of "all" twice in a fan-out).
  if (!live_) {
    offeredWhileBehind_ = std::max(offeredWhileBehind_, event.seq);
    return;
  }
  if (event.seq <= cursor_.seq) return;
  // Messages of the cluster were lost since the cursor: the catch-up says so.
  if (handed.lastLossSeq > cursor_.seq) {
    live_ = false;
    offeredWhileBehind_ = event.seq;
    StartCatchUp();
    return;
  }
  Message& envelope = framing_ == ResumeFraming::kEvents
                          ? (allTypes_ ? cache.eventForAll : cache.eventForType)
                          : (allTypes_ ? cache.forAll : cache.forType);
  if (!envelope) {
    envelope = MessageFrame(PositionText(Form{handed.epoch, handed.streamPositions}, event.seq,
                                         event.ordinal, event.streamKey),
                            event.type, event.data);
  }
  Message given = envelope;
  switch (writer_->TryHandOver(given)) {
    case HandOverResult::kTaken:
      cursor_.seq = event.seq;
      cursor_.ordinal = event.ordinal;
      cursor_.streamKey = event.streamKey;
      break;
    case HandOverResult::kFull:
      live_ = false;
      offeredWhileBehind_ = event.seq;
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

asio::awaitable<ResumeFeed::StepRead> ResumeFeed::ReadStep(HistoryCursor cursor, bool startNotice) {
  // On the history's thread: the feed's own state is not touched here.
  StepRead read;
  const Form form{history_->epoch(), history_->streamPositions()};
  auto text = [&](const HistoryCursor& at) {
    return PositionText(form, at.seq, at.ordinal.value_or(0), at.streamKey);
  };
  if (startNotice) read.steps.push_back(Step{StartFrame(text(cursor)), false, cursor});
  std::optional<std::optional<uint64_t>> missed;
  size_t bytes = 0;
  std::vector<Step> messages;
  const std::string* type = allTypes_ ? nullptr : &type_;
  history_->Read(type, cursor, kStepMessages, &missed, [&](const HistoryItem& item) {
    HistoryCursor after = cursor;
    after.seq = item.seq;
    after.ordinal = item.ordinal;
    after.streamKey = item.streamKey;
    messages.push_back(Step{MessageFrame(PositionText(form, item.seq, item.ordinal, item.streamKey),
                                         item.type, item.data),
                            true, after});
    bytes += item.data->size();
    return bytes < kStepBytes;
  });
  if (missed) read.steps.push_back(Step{GapFrame(text(cursor), *missed), false, cursor});
  for (Step& step : messages) read.steps.push_back(std::move(step));
  read.cursor = cursor;
  co_return read;
}

asio::awaitable<void> ResumeFeed::CatchUp(std::shared_ptr<ResumeFeed> self) {
  bool ended = false;  // the writer takes nothing more
  while (!ended && !writer_->stopped()) {
    const bool startNotice = startNoticeDue_;
    startNoticeDue_ = false;
    auto reading = ReadStep(cursor_, startNotice);
    auto hop = asio::co_spawn(historyExecutor_, std::move(reading), asio::use_awaitable);
    StepRead read = co_await std::move(hop);
    cursor_ = read.cursor;
    if (read.steps.empty()) {
      // Read to the end: what the fan-out offers from now on comes after
      // it, unless one came while the step was being read; then read again.
      if (offeredWhileBehind_ > cursor_.seq) {
        offeredWhileBehind_ = 0;
        continue;
      }
      live_ = true;
      break;
    }
    for (Step& step : read.steps) {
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
