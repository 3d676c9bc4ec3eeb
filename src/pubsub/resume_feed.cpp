// The resume feed: the live hand-over in the dispatcher's turn, and the
// catch-up task that reads the histories in steps and hands each step to the
// writer, waiting for room. The switch back to live happens in the same
// synchronous stretch that finds every history read to its end, so no
// message can come between; in cluster mode a gap in a history is first
// looked for in its stream.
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

// One catch-up step reads at most this many messages of each stream, or
// this many payload bytes (at least one message): about what the writer's
// outbox takes, so a step's envelopes are a short stay in memory.
constexpr size_t kStepMessages = 64;
constexpr size_t kStepBytes = 256 * 1024;
// A read of the cluster's stream asks for this many entries (of every type:
// a subscriber of one type may keep few of them); the relay may give fewer.
constexpr size_t kRecoveryBatch = 256;
constexpr size_t kNoIndex = static_cast<size_t>(-1);

// A message's number in the stream, 0 when unknown (every entry's is 1 or
// more).
std::optional<uint64_t> NumberOf(uint64_t number) {
  return number != 0 ? std::optional<uint64_t>(number) : std::nullopt;
}

}  // namespace

ResumeFeed::ResumeFeed(asio::any_io_executor executor, asio::any_io_executor historyExecutor,
                       std::vector<std::shared_ptr<History>> histories, std::vector<size_t> streams,
                       std::string type, bool allTypes, std::shared_ptr<SubscriberWriter> writer,
                       Start start, std::vector<HistoryCursor> after, ResumeFraming framing,
                       std::shared_ptr<MessageRelay> relay)
    : executor_(std::move(executor)),
      historyExecutor_(std::move(historyExecutor)),
      histories_(std::move(histories)),
      streams_(std::move(streams)),
      type_(std::move(type)),
      allTypes_(allTypes),
      writer_(std::move(writer)),
      start_(start),
      framing_(framing),
      relay_(std::move(relay)),
      cursors_(std::move(after)),
      offeredWhileBehind_(streams_.size(), 0) {
  cursors_.resize(streams_.size());
  if (start_ == Start::kUnknown) {
    for (HistoryCursor& cursor : cursors_) {
      cursor = HistoryCursor{};
      cursor.unknownBefore = true;
    }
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

void ResumeFeed::OnRegistered(const std::vector<HistoryCursor>& tails) {
  if (start_ != Start::kNew) return;
  for (size_t i = 0; i < cursors_.size() && i < tails.size(); ++i) cursors_[i] = tails[i];
  startNoticeDue_ = true;
}

void ResumeFeed::Begin() {
  began_ = true;
  StartCatchUp();
}

size_t ResumeFeed::IndexOf(uint32_t stream) const {
  if (streams_.size() == 1) return streams_.front() == stream ? 0 : kNoIndex;
  return stream < streams_.size() ? stream : kNoIndex;
}

std::string ResumeFeed::PositionText(const Form& form,
                                     const std::vector<HistoryCursor>& cursors) const {
  Position position;
  position.epoch = form.epoch;
  if (form.streamPositions) {
    position.streamForm = true;
    for (const HistoryCursor& cursor : cursors) {
      position.marks.push_back(StreamMark{cursor.streamKey, cursor.number});
    }
  } else if (!cursors.empty()) {
    position.offset = cursors.front().seq;
    if (!allTypes_) position.ordinal = cursors.front().ordinal.value_or(0);
  }
  return FormatPosition(position);
}

std::string ResumeFeed::PositionText(const Form& form, std::vector<HistoryCursor> cursors,
                                     size_t index, uint64_t seq, uint64_t ordinal,
                                     uint64_t streamKey, std::optional<uint64_t> number) const {
  HistoryCursor& at = cursors[index];
  at.seq = seq;
  at.ordinal = ordinal;
  at.streamKey = streamKey;
  at.number = number;
  return PositionText(form, cursors);
}

void ResumeFeed::Offer(const HandedEvent& handed, EnvelopeCache& cache) {
  const Event& event = handed.event;
  const size_t index = IndexOf(event.stream);
  if (index == kNoIndex) return;
  // Catching up, the task will read it from the history; at or before the
  // cursor, it was handed over already (a message of the type "all" meets
  // a subscriber of "all" twice in a fan-out).
  if (!live_) {
    offeredWhileBehind_[index] = std::max(offeredWhileBehind_[index], event.seq);
    return;
  }
  HistoryCursor& cursor = cursors_[index];
  if (event.seq <= cursor.seq) return;
  // Messages of the cluster were lost since the cursor: the catch-up says so.
  if (handed.lastLossSeq > cursor.seq) {
    live_ = false;
    offeredWhileBehind_[index] = event.seq;
    StartCatchUp();
    return;
  }
  // With several streams a position holds this subscriber's place in each:
  // an envelope of its own.
  Message own;
  Message& envelope = cursors_.size() > 1 ? own
                      : framing_ == ResumeFraming::kEvents
                          ? (allTypes_ ? cache.eventForAll : cache.eventForType)
                          : (allTypes_ ? cache.forAll : cache.forType);
  if (!envelope) {
    envelope = MessageFrame(
        PositionText(Form{handed.epoch, handed.streamPositions}, cursors_, index, event.seq,
                     event.ordinal, event.streamKey, NumberOf(event.number)),
        event.type, event.data);
  }
  Message given = envelope;
  switch (writer_->TryHandOver(given)) {
    case HandOverResult::kTaken:
      cursor.seq = event.seq;
      cursor.ordinal = event.ordinal;
      cursor.streamKey = event.streamKey;
      cursor.number = NumberOf(event.number);
      break;
    case HandOverResult::kFull:
      live_ = false;
      offeredWhileBehind_[index] = event.seq;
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

asio::awaitable<ResumeFeed::StepRead> ResumeFeed::ReadStep(std::vector<HistoryCursor> cursors,
                                                           bool startNotice, bool recoverable) {
  // On the history's thread: the feed's own state is not touched here.
  StepRead read;
  std::vector<uint64_t> epochs;
  for (const auto& history : histories_) epochs.push_back(history->epoch());
  const Form form{CombinedEpoch(epochs), histories_.front()->streamPositions()};
  if (startNotice) {
    read.steps.push_back(
        Step{StartFrame(PositionText(form, cursors)), false, kNoIndex, cursors.front()});
  }
  const std::string* type = allTypes_ ? nullptr : &type_;
  if (!recoverable) {
    // A position of another process or cluster: one notice of an unknown
    // gap for every stream, its place past each one's.
    bool unknown = false;
    for (size_t index = 0; index < streams_.size(); ++index) {
      std::optional<std::optional<uint64_t>> missed;
      histories_[streams_[index]]->Read(type, cursors[index], 0, &missed,
                                        [](const HistoryItem&) { return false; });
      unknown = unknown || missed.has_value();
    }
    if (unknown) {
      read.steps.push_back(
          Step{GapFrame(PositionText(form, cursors), std::nullopt), false, kNoIndex, cursors[0]});
    }
  }
  // The cursors as the frames made so far leave them, for the next frame's
  // position.
  std::vector<HistoryCursor> running = cursors;
  size_t bytes = 0;
  const bool shareFrames = streams_.size() == 1;
  const uint8_t frameKind =
      static_cast<uint8_t>((framing_ == ResumeFraming::kEvents ? 2 : 0) + (allTypes_ ? 1 : 0));
  for (size_t index = 0; index < streams_.size() && bytes < kStepBytes; ++index) {
    History& history = *histories_[streams_[index]];
    HistoryCursor& cursor = cursors[index];
    const HistoryCursor before = cursor;
    std::optional<std::optional<uint64_t>> missed;
    std::vector<Step> messages;
    history.Read(type, cursor, kStepMessages, &missed, [&](const HistoryItem& item) {
      HistoryCursor after = cursor;
      after.seq = item.seq;
      after.ordinal = item.ordinal;
      after.streamKey = item.streamKey;
      after.number = NumberOf(item.number);
      running[index] = after;
      // Following one stream, the frame is the same for every subscriber
      // of this kind that reads the message: made once, shared by all.
      Message frame;
      if (shareFrames) {
        if (const Message* kept = history.FindFrame(item.seq, form.epoch, frameKind)) frame = *kept;
      }
      if (!frame) {
        frame = MessageFrame(PositionText(form, running), item.type, item.data);
        if (shareFrames) history.KeepFrame(item.seq, form.epoch, frameKind, frame);
      }
      messages.push_back(Step{std::move(frame), true, index, after});
      bytes += item.data->size();
      return bytes < kStepBytes;
    });
    if (missed && recoverable && relay_ && form.streamPositions) {
      read.steps.push_back(Step{Message(), false, index, cursor, true, before, *missed, form});
    } else if (missed) {
      std::vector<HistoryCursor> atGap = running;
      atGap[index] = cursor;
      read.steps.push_back(
          Step{GapFrame(PositionText(form, atGap), *missed), false, index, cursor});
    }
    for (Step& step : messages) read.steps.push_back(std::move(step));
  }
  read.cursors = std::move(cursors);
  co_return read;
}

asio::awaitable<void> ResumeFeed::CatchUp(std::shared_ptr<ResumeFeed> self) {
  bool ended = false;  // the writer takes nothing more
  while (!ended && !writer_->stopped()) {
    const bool startNotice = startNoticeDue_;
    startNoticeDue_ = false;
    auto reading = ReadStep(cursors_, startNotice, !foreignStart_);
    auto hop = asio::co_spawn(historyExecutor_, std::move(reading), asio::use_awaitable);
    StepRead read = co_await std::move(hop);
    foreignStart_ = false;  // from here on the cursors are of these histories
    if (read.steps.empty()) {
      cursors_ = read.cursors;
      // Read to the end: what the fan-out offers from now on comes after
      // it, unless one came while the step was being read; then read again.
      bool offered = false;
      for (size_t i = 0; i < cursors_.size(); ++i) {
        if (offeredWhileBehind_[i] > cursors_[i].seq) offered = true;
        offeredWhileBehind_[i] = 0;
      }
      if (offered) continue;
      live_ = true;
      break;
    }
    // A stream's cursor moves past what its read found missing once the
    // notice goes (or what was missing came from its stream), not before: a
    // position given meanwhile must not skip it.
    std::vector<bool> moved(cursors_.size(), false);
    auto move = [&](size_t index) {
      if (!moved[index]) cursors_[index] = read.cursors[index];
      moved[index] = true;
    };
    for (Step& step : read.steps) {
      if (step.recover) {
        auto recover = Recover(step);
        if (!co_await std::move(recover)) {
          ended = true;
          break;
        }
        move(step.index);
        continue;
      }
      if (step.index != kNoIndex) move(step.index);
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
      if (step.isMessage) cursors_[step.index] = step.after;
    }
    if (!ended) {
      for (size_t i = 0; i < cursors_.size(); ++i) move(i);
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

asio::awaitable<RelayCursor::Batch> ResumeFeed::NextBatch(RelayCursor& reader) {
  // The relay's objects live on its thread (the dispatcher's).
  auto next = [&reader]() -> asio::awaitable<RelayCursor::Batch> {
    auto read = reader.Next(kRecoveryBatch);
    co_return co_await std::move(read);
  };
  auto hop = asio::co_spawn(historyExecutor_, next(), asio::use_awaitable);
  co_return co_await std::move(hop);
}

asio::awaitable<std::optional<uint64_t>> ResumeFeed::CountInStream(size_t index,
                                                                   const HistoryCursor& before,
                                                                   const HistoryCursor& after) {
  std::unique_ptr<RelayCursor> reader =
      relay_->ReadAfter(streams_[index], before.streamKey, before.number);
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
  // Positions: this stream's place as the frames go, the others' as they
  // are.
  std::vector<HistoryCursor> running = cursors_;
  running[step.index] = before;
  auto textAt = [&](const HistoryCursor& at) {
    running[step.index] = at;
    return PositionText(step.form, running);
  };
  std::unique_ptr<RelayCursor> reader =
      relay_->ReadAfter(streams_[step.index], before.streamKey, before.number);
  if (!reader) co_return co_await Give(GapFrame(textAt(after), missed));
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
    co_return co_await Give(GapFrame(textAt(at), count));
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
        auto held = CountInStream(step.index, before, after);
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
      at.streamKey = message.key;
      at.number = NumberOf(message.number);
      Message frame = MessageFrame(textAt(at), message.type, message.data);
      if (!co_await Give(std::move(frame))) co_return false;
      ++given;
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
