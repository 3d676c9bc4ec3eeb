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
// A read of the cluster's stream asks for this many entries (of every type:
// a subscriber of one type may keep few of them); the relay may give fewer.
constexpr size_t kRecoveryBatch = 256;

// A message's number in the stream, 0 when unknown (every entry's is 1 or
// more).
std::optional<uint64_t> NumberOf(uint64_t number) {
  return number != 0 ? std::optional<uint64_t>(number) : std::nullopt;
}

}  // namespace

ResumeFeed::ResumeFeed(asio::any_io_executor executor, asio::any_io_executor historyExecutor,
                       std::shared_ptr<History> history, std::string type, bool allTypes,
                       std::shared_ptr<SubscriberWriter> writer, Start start, HistoryCursor after,
                       ResumeFraming framing, std::shared_ptr<MessageRelay> relay)
    : executor_(std::move(executor)),
      historyExecutor_(std::move(historyExecutor)),
      history_(std::move(history)),
      type_(std::move(type)),
      allTypes_(allTypes),
      writer_(std::move(writer)),
      start_(start),
      framing_(framing),
      relay_(std::move(relay)),
      cursor_(after) {
  if (start_ == Start::kUnknown) {
    cursor_ = HistoryCursor{};
    cursor_.unknownBefore = true;
    foreignStart_ = true;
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
                                     uint64_t streamKey, std::optional<uint64_t> number) const {
  Position position;
  position.epoch = form.epoch;
  if (form.streamPositions) {
    position.streamForm = true;
    position.marks.push_back(StreamMark{streamKey, number});
  } else {
    position.offset = seq;
    if (!allTypes_) position.ordinal = ordinal;
  }
  return FormatPosition(position);
}

std::string ResumeFeed::PositionText(const Form& form, const HistoryCursor& cursor) const {
  return PositionText(form, cursor.seq, cursor.ordinal.value_or(0), cursor.streamKey,
                      cursor.number);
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
                                         event.ordinal, event.streamKey, NumberOf(event.number)),
                            event.type, event.data);
  }
  Message given = envelope;
  switch (writer_->TryHandOver(given)) {
    case HandOverResult::kTaken:
      cursor_.seq = event.seq;
      cursor_.ordinal = event.ordinal;
      cursor_.streamKey = event.streamKey;
      cursor_.number = NumberOf(event.number);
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

asio::awaitable<ResumeFeed::StepRead> ResumeFeed::ReadStep(HistoryCursor cursor, bool startNotice,
                                                           bool recoverable) {
  // On the history's thread: the feed's own state is not touched here.
  StepRead read;
  const Form form{history_->epoch(), history_->streamPositions()};
  if (startNotice) {
    read.steps.push_back(Step{StartFrame(PositionText(form, cursor)), false, cursor});
  }
  std::optional<std::optional<uint64_t>> missed;
  size_t bytes = 0;
  std::vector<Step> messages;
  const std::string* type = allTypes_ ? nullptr : &type_;
  const HistoryCursor before = cursor;
  history_->Read(type, cursor, kStepMessages, &missed, [&](const HistoryItem& item) {
    HistoryCursor after = cursor;
    after.seq = item.seq;
    after.ordinal = item.ordinal;
    after.streamKey = item.streamKey;
    after.number = NumberOf(item.number);
    messages.push_back(Step{MessageFrame(PositionText(form, item.seq, item.ordinal, item.streamKey,
                                                      NumberOf(item.number)),
                                         item.type, item.data),
                            true, after});
    bytes += item.data->size();
    return bytes < kStepBytes;
  });
  if (missed && recoverable && relay_ && form.streamPositions) {
    read.steps.push_back(Step{Message(), false, cursor, true, before, *missed, form});
  } else if (missed) {
    read.steps.push_back(Step{GapFrame(PositionText(form, cursor), *missed), false, cursor});
  }
  for (Step& step : messages) read.steps.push_back(std::move(step));
  read.cursor = cursor;
  co_return read;
}

asio::awaitable<void> ResumeFeed::CatchUp(std::shared_ptr<ResumeFeed> self) {
  bool ended = false;  // the writer takes nothing more
  while (!ended && !writer_->stopped()) {
    const bool startNotice = startNoticeDue_;
    startNoticeDue_ = false;
    auto reading = ReadStep(cursor_, startNotice, !foreignStart_);
    auto hop = asio::co_spawn(historyExecutor_, std::move(reading), asio::use_awaitable);
    StepRead read = co_await std::move(hop);
    cursor_ = read.cursor;
    foreignStart_ = false;  // from here on the cursor is of this history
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
      if (step.recover) {
        auto recover = Recover(step);
        if (!co_await std::move(recover)) {
          ended = true;
          break;
        }
        continue;
      }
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

asio::awaitable<bool> ResumeFeed::Give(Message frame) {
  HandOverResult result = writer_->TryHandOver(frame);
  if (result == HandOverResult::kFull) {
    auto handOver = writer_->HandOver(std::move(frame));
    result = co_await std::move(handOver) ? HandOverResult::kTaken : HandOverResult::kClosed;
  }
  co_return result == HandOverResult::kTaken;
}

std::unique_ptr<RelayCursor> ResumeFeed::ReaderAfter(const HistoryCursor& cursor) {
  return relay_->ReadAfter(cursor.streamKey, cursor.number);
}

asio::awaitable<RelayCursor::Batch> ResumeFeed::NextBatch(RelayCursor& reader) {
  // The relay's objects live on its thread (the dispatcher's).
  auto next = [&reader]() -> asio::awaitable<RelayCursor::Batch> {
    auto read = reader.Next(kRecoveryBatch);
    co_return co_await std::move(read);
  };
  auto hop = asio::co_spawn(historyExecutor_, next(), asio::use_awaitable);
  co_return co_await std::move(hop);
}

asio::awaitable<std::optional<uint64_t>> ResumeFeed::CountInStream(const HistoryCursor& before,
                                                                   const HistoryCursor& after) {
  std::unique_ptr<RelayCursor> reader = ReaderAfter(before);
  if (!reader) co_return std::nullopt;
  uint64_t count = 0;
  for (;;) {
    auto next = NextBatch(*reader);
    RelayCursor::Batch batch = co_await std::move(next);
    if (batch.failed) co_return std::nullopt;
    if (batch.messages.empty()) co_return count;
    for (const RelayedMessage& message : batch.messages) {
      if (message.key > after.streamKey) co_return count;
      if (allTypes_ || message.type == type_) ++count;
    }
  }
}

asio::awaitable<bool> ResumeFeed::Recover(const Step& step) {
  const HistoryCursor& before = step.before;
  const HistoryCursor& after = step.after;
  const std::optional<uint64_t> missed = step.missed;
  std::unique_ptr<RelayCursor> reader = ReaderAfter(before);
  if (!reader) co_return co_await Give(GapFrame(PositionText(step.form, after), missed));
  // Of what lies between, as the history counts it: given from the stream,
  // and told missing.
  uint64_t given = 0, told = 0;
  bool unknownTold = false;
  // The place of the last frame given, for a notice's position.
  HistoryCursor at = before;
  auto tell = [&](std::optional<uint64_t> count) -> asio::awaitable<bool> {
    if (count && *count == 0) co_return true;
    if (count) {
      told += *count;
    } else {
      unknownTold = true;
    }
    co_return co_await Give(GapFrame(PositionText(step.form, at), count));
  };
  bool failed = false, reached = false;
  for (bool first = true; !reached; first = false) {
    auto next = NextBatch(*reader);
    RelayCursor::Batch batch = co_await std::move(next);
    if (batch.failed) {
      failed = true;
      break;
    }
    if (batch.lostBefore) {
      // The stream let go of entries right after the last one read. Before
      // the next message comes the count of those of the subscriber's
      // type(s) up to the history's next: from the entries' numbers for
      // every type, otherwise from the history's count less what the
      // stream still holds.
      std::optional<uint64_t> count;
      const uint64_t nextNumber = batch.messages.empty() ? 0 : batch.messages.front().number;
      if (allTypes_ && *batch.lostBefore && nextNumber > **batch.lostBefore && after.number) {
        const uint64_t firstLost = nextNumber - **batch.lostBefore;
        const uint64_t lastLost = std::min(nextNumber - 1, *after.number);
        count = lastLost >= firstLost ? lastLost - firstLost + 1 : 0;
      } else if (first && missed) {
        auto held = CountInStream(before, after);
        if (std::optional<uint64_t> inStream = co_await std::move(held)) {
          count = *missed - std::min(*missed, *inStream);
        }
      }
      if (!batch.messages.empty() && batch.messages.front().key <= after.streamKey) {
        at.streamKey = batch.messages.front().key - 1;
        at.number = NumberOf(nextNumber);
        if (at.number) --*at.number;
      } else {
        at = after;
      }
      if (!co_await tell(count)) co_return false;
    }
    if (batch.messages.empty()) break;  // the end of the stream
    for (RelayedMessage& message : batch.messages) {
      if (message.key > after.streamKey) {
        reached = true;  // the history has the rest
        break;
      }
      if (!allTypes_ && message.type != type_) continue;
      Message frame =
          MessageFrame(PositionText(step.form, 0, 0, message.key, NumberOf(message.number)),
                       message.type, message.data);
      if (!co_await Give(std::move(frame))) co_return false;
      ++given;
      at.streamKey = message.key;
      at.number = NumberOf(message.number);
    }
  }
  // What neither came nor was told (the stream could not be read, or held
  // less than the history counted) is missing right before the history's
  // next message.
  at = after;
  if (unknownTold) co_return true;
  if (missed && *missed > given + told) co_return co_await tell(*missed - given - told);
  if (!missed && failed) co_return co_await tell(std::nullopt);
  co_return true;
}

}  // namespace quivane::pubsub
