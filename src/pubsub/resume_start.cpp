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

asio::awaitable<ResumeStart> ResolveResumeStart(const History& history, std::string text,
                                                const std::string& messageType,
                                                bool streamReadable) {
  ResumeStart resolved;
  if (text.empty()) co_return resolved;
  std::optional<Position> position = ParsePosition(text);
  if (!position) {
    resolved.refusal = "The 'after' query param is not a position";
  } else if (position->epoch != history.epoch() ||
             position->streamForm != history.streamPositions()) {
    resolved.start = ResumeFeed::Start::kUnknown;
  } else if (position->streamForm && position->marks.size() != 1) {
    resolved.start = ResumeFeed::Start::kUnknown;  // of a cluster with another number of streams
  } else if (position->streamForm) {
    // Given by another server of the cluster, it may lie a little ahead of
    // what this one has read: wait for it, briefly.
    const StreamMark& mark = position->marks.front();
    auto reached = WaitForStreamKey(history, mark.key);
    if (!co_await std::move(reached)) {
      resolved.refusal = kNotReached;
    } else if (std::optional<uint64_t> seq = history.SeqAtStreamKey(mark.key)) {
      resolved.start = ResumeFeed::Start::kAfter;
      resolved.after.seq = *seq;
      resolved.after.streamKey = mark.key;
      resolved.after.number = mark.count;
    } else if (streamReadable) {
      // Before what this server holds (it started later, or let go of it):
      // the stream holds what came after, or counts what it let go.
      resolved.start = ResumeFeed::Start::kAfter;
      resolved.after.unknownBefore = true;
      resolved.after.streamKey = mark.key;
      resolved.after.number = mark.count;
    } else {
      resolved.start = ResumeFeed::Start::kUnknown;  // before what this server remembers
    }
  } else {
    resolved.start = ResumeFeed::Start::kAfter;
    resolved.after.seq = position->offset;
    resolved.after.ordinal = position->ordinal;
    if (history.IsAhead(messageType == kAllType ? nullptr : &messageType, resolved.after)) {
      resolved.refusal = kNotReached;
    }
  }
  co_return resolved;
}

}  // namespace quivane::pubsub
