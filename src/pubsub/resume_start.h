// Where a resuming subscriber starts, from the position it came back with
// (a WebSocket subscriber's `after`, an event stream's Last-Event-ID): a
// position of this history, one of another process or cluster (a gap of
// unknown size first), or a refusal. I/O thread only (the history's).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pubsub/history.h"
#include "pubsub/resume_feed.h"

namespace quivane::pubsub {

struct ResumeStart {
  ResumeFeed::Start start = ResumeFeed::Start::kNew;
  // For kAfter: a cursor per stream followed.
  std::vector<HistoryCursor> after;
  // Set: the text of a 400, when that is no position this server could
  // have given out.
  std::optional<std::string> refusal;
};

// `histories`: the server's, one per stream; the subscriber follows
// `streams` of them. `text` empty: a new subscriber. A position of the
// cluster's stream a little ahead of this server's reading is waited for,
// briefly; one before what this server's history covers starts after it
// all the same when `streamReadable` (the relay reads the stream back, see
// ResumeFeed).
boost::asio::awaitable<ResumeStart> ResolveResumeStart(
    const std::vector<std::shared_ptr<History>>& histories, std::vector<size_t> streams,
    std::string text, const std::string& messageType, bool streamReadable);

}  // namespace quivane::pubsub
