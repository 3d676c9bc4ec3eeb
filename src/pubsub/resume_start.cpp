#include "pubsub/resume_start.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pubsub/event.h"
#include "pubsub/position.h"

namespace quivane::pubsub {

namespace asio = boost::asio;

namespace {

// A server of a cluster reads the stream a little after the others: a
// position one of them gave out comes within this long, or was never given.
constexpr auto kStreamLagLimit = std::chrono::seconds(2);
constexpr auto kStreamLagPoll = std::chrono::milliseconds(10);

constexpr const char* kNotReached =
    "The 'after' query param is a position this server has not reached";

asio::awaitable<bool> WaitForStreamKey(const History& history, uint64_t key) {
  asio::steady_timer poll(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + kStreamLagLimit;
  while (history.lastStreamKey() < key) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    poll.expires_after(kStreamLagPoll);
    co_await poll.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

}  // namespace

asio::awaitable<ResumeStart> ResolveResumeStart(
    const std::vector<std::shared_ptr<History>>& histories, std::vector<size_t> streams,
    std::string text, const std::string& messageType, bool streamReadable) {
  ResumeStart resolved;
  if (text.empty()) co_return resolved;
  std::optional<Position> position = ParsePosition(text);
  std::vector<uint64_t> epochs;
  for (const auto& history : histories) epochs.push_back(history->epoch());
  const History& first = *histories.front();
  if (!position) {
    resolved.refusal = "The 'after' query param is not a position";
    co_return resolved;
  }
  if (position->epoch != CombinedEpoch(epochs) || position->streamForm != first.streamPositions()) {
    resolved.start = ResumeFeed::Start::kUnknown;
    co_return resolved;
  }
  if (!position->streamForm) {
    HistoryCursor after;
    after.seq = position->offset;
    after.ordinal = position->ordinal;
    if (first.IsAhead(messageType == kAllType ? nullptr : &messageType, after)) {
      resolved.refusal = kNotReached;
    }
    resolved.start = ResumeFeed::Start::kAfter;
    resolved.after.push_back(after);
    co_return resolved;
  }
  // A place in every stream (one of every type's), or in the one followed.
  std::vector<StreamMark> marks;
  if (position->marks.size() == histories.size()) {
    for (size_t stream : streams) marks.push_back(position->marks[stream]);
  } else if (position->marks.size() == 1 && streams.size() == 1) {
    marks = position->marks;
  } else {
    resolved.start = ResumeFeed::Start::kUnknown;  // of a cluster with other shards
    co_return resolved;
  }
  resolved.start = ResumeFeed::Start::kAfter;
  for (size_t i = 0; i < streams.size(); ++i) {
    const History& history = *histories[streams[i]];
    const StreamMark& mark = marks[i];
    // Given by another server of the cluster, it may lie a little ahead of
    // what this one has read: wait for it, briefly.
    auto reached = WaitForStreamKey(history, mark.key);
    if (!co_await std::move(reached)) {
      resolved.refusal = kNotReached;
      co_return resolved;
    }
    HistoryCursor after;
    after.streamKey = mark.key;
    after.number = mark.count;
    if (std::optional<uint64_t> seq = history.SeqAtStreamKey(mark.key)) {
      after.seq = *seq;
    } else if (streamReadable) {
      // Before what this server holds (it started later, or let go of it):
      // the stream holds what came after, or counts what it let go.
      after.unknownBefore = true;
    } else {
      resolved.start = ResumeFeed::Start::kUnknown;  // before what this server remembers
      resolved.after.clear();
      co_return resolved;
    }
    resolved.after.push_back(after);
  }
  co_return resolved;
}

}  // namespace quivane::pubsub
