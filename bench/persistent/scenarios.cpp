// The scenarios' steps. Every wait polls with a short timer against one
// deadline and also watches the server process, so a scenario ends within
// its limits whatever the server does; the subscribers' readers time each
// message as it arrives, so the polling step does not blur the figures.
#include "scenarios.h"

#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "load_client.h"
#include "socket_backlog.h"

namespace quivane::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With this token a co_await yields the error code as part of a tuple instead of throwing, so a
// timer wait that ends with an error simply lets the coroutine go on.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The message type every scenario publishes and subscribes to.
const std::string kType = "t";
// A server that does not listen within this long has failed to start.
constexpr std::chrono::seconds kStartLimit{30};
// Waits look this often; short against the seconds a phase takes.
constexpr std::chrono::milliseconds kPollStep{1};
// Warm-ups go out this often until every id shows it is subscribed: the
// subscription is written by the server after the upgrade, unseen by the
// client, and a message stored before it would never reach the id.
constexpr std::chrono::milliseconds kWarmUpEvery{20};
// Time for the server to end a departed subscriber's delivery task before
// the backlog is published, so the departure's clean-up is not measured.
constexpr std::chrono::milliseconds kDepartureSettle{300};
// Clients are dropped at the end; their readers end at once, this is a bound.
constexpr std::chrono::seconds kTeardownLimit{10};

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

// User plus system time of this whole process, over all its threads; child processes are not part
// of RUSAGE_SELF. One reading means little by itself: the callers subtract a reading taken before
// a phase from one taken after it.
double ClientCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Suspends only the calling coroutine, so the subscribers' readers and other coroutines on the
// executor keep running meanwhile. Blocking the thread instead would stop them from timing
// arrivals.
asio::awaitable<void> Sleep(Clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(kUseTuple);
}

// Polls `done` until it holds (true), the deadline passes or the server
// ends (false).
asio::awaitable<bool> WaitUntil(std::function<bool()> done, ServerChild& server,
                                Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The condition is tested before the deadline and the server, so one that already holds gives
  // true even if the time is up or the server has ended.
  while (!done()) {
    if (Clock::now() >= deadline || !server.IsRunning()) co_return false;
    timer.expires_after(kPollStep);
    co_await timer.async_wait(kUseTuple);
  }
  co_return true;
}

// Gives the ending of a failure text: nothing while the server runs, so that a plain timeout reads
// as such, and the end of its log once it has ended.
std::string ServerGone(ServerChild& server) {
  return server.IsRunning() ? std::string() : "; the server ended:\n" + server.LogTail();
}

// Sends warm-ups until every subscriber has received one, then waits until
// each has received the last one sent: from then on every id is subscribed
// and nothing of the warm-up is left on its way. Returns a failure text, or
// an empty one.
asio::awaitable<std::string> WarmUp(const ScenarioSettings& settings, ServerChild& server,
                                    Publisher& publisher,
                                    const std::vector<std::shared_ptr<Subscriber>>& subscribers) {
  // One deadline covers both stages, the sending and the catching up.
  const auto deadline = Clock::now() + settings.waitLimit;
  auto allHaveOne = [&] {
    return std::all_of(subscribers.begin(), subscribers.end(),
                       [](const auto& s) { return s->lastWarmUp().has_value(); });
  };
  std::string payload(settings.payloadBytes, 'x');
  uint64_t sent = 0;
  // With no subscribers the condition holds at once and nothing is sent. The number of the last
  // warm-up below then wraps round to the largest value, but there is no subscriber to compare it
  // with.
  while (!allHaveOne()) {
    if (Clock::now() >= deadline || !server.IsRunning()) {
      co_return "subscribers were not subscribed in time" + ServerGone(server);
    }
    WritePayload(payload, kWarmUp, sent);
    if (beast::error_code ec = co_await publisher.Send(payload)) {
      co_return fmt::format("sending a warm-up failed: {}", ec.message());
    }
    ++sent;
    co_await Sleep(kWarmUpEvery);
  }
  // Numbers start at 0, so after 5 warm-ups the last is 4. A subscriber whose first one was number
  // 2 must still get up to 4; otherwise the rest would arrive inside the measured phase and add to
  // its cost.
  const uint64_t last = sent - 1;
  auto caughtUp = [&] {
    return std::all_of(subscribers.begin(), subscribers.end(),
                       [last](const auto& s) { return s->lastWarmUp() == last; });
  };
  if (!co_await WaitUntil(std::move(caughtUp), server, deadline)) {
    co_return "warm-ups were not all delivered in time" + ServerGone(server);
  }
  co_return std::string();
}

// Connects the subscribers s0 .. s<count-1> and starts their readers.
asio::awaitable<std::string> ConnectSubscribers(ServerChild& server, int count,
                                                std::vector<std::shared_ptr<Subscriber>>& out) {
  // Connects one at a time and stops at the first failure. Those already connected stay in `out`,
  // which belongs to the caller, so that Teardown can still drop them.
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < count; ++i) {
    auto subscriber = std::make_shared<Subscriber>(executor, fmt::format("s{}", i));
    if (beast::error_code ec = co_await subscriber->Connect(server.port(), kType)) {
      co_return fmt::format("subscriber {} could not connect: {}", subscriber->id(), ec.message());
    }
    subscriber->StartReading();
    out.push_back(std::move(subscriber));
  }
  co_return std::string();
}

// Publishes `count` measured messages, then waits until the server has read
// every byte of them; returns a failure text, or an empty one.
asio::awaitable<std::string> PublishAndWaitTaken(const ScenarioSettings& settings,
                                                 ServerChild& server, Publisher& publisher,
                                                 uint64_t count) {
  std::string payload(settings.payloadBytes, 'x');
  for (uint64_t sequence = 0; sequence < count; ++sequence) {
    // The measured messages count from 0 again, under a kind of their own that sets them apart
    // from warm-ups. Check relies on this when it compares a tally's next expected number with the
    // count published.
    WritePayload(payload, kMeasured, sequence);
    if (beast::error_code ec = co_await publisher.Send(payload)) {
      co_return fmt::format("publishing failed at message {}: {}", sequence, ec.message());
    }
  }
  const uint16_t clientPort = publisher.localPort();
  const uint16_t serverPort = server.port();
  // A finished send shows only that this side's kernel took the bytes, so the connection's unread
  // bytes are looked up by its two ports. No answer from the lookup counts as not yet taken, and
  // the polling goes on.
  auto taken = [clientPort, serverPort] {
    std::optional<uint64_t> unread = UnreadBytes(clientPort, serverPort);
    return unread && *unread == 0;
  };
  // The limit starts after the last send, so it bounds this wait and not the publishing before it.
  if (!co_await WaitUntil(std::move(taken), server, Clock::now() + settings.waitLimit)) {
    co_return "the server did not read every published message in time" + ServerGone(server);
  }
  co_return std::string();
}

// Sums the tallies of all given subscribers. Missing messages are the gaps a reader noticed plus
// the tail that did not arrive: with 100 expected, 2 skipped and 90 as the next number, 2 + (100 -
// 90) = 12. The min keeps the unsigned subtraction from wrapping when a tally is already past the
// expected count.
DeliveryCheck Check(const std::vector<std::shared_ptr<Subscriber>>& subscribers,
                    uint64_t expected) {
  DeliveryCheck check;
  for (const auto& subscriber : subscribers) {
    const Tally& tally = subscriber->tally();
    check.delivered += tally.received;
    check.duplicates += tally.duplicates;
    check.malformed += tally.malformed;
    check.missing += tally.skipped + (expected - std::min(expected, tally.nextExpected));
  }
  return check;
}

// Drops all connections without a closing exchange and waits for the readers to finish, up to the
// limit. It runs after a failed measurement too, so it must cope with clients in any state, and it
// reports nothing.
asio::awaitable<void> Teardown(Publisher& publisher,
                               const std::vector<std::shared_ptr<Subscriber>>& subscribers) {
  publisher.Abort();
  for (const auto& subscriber : subscribers) subscriber->Abort();
  const auto deadline = Clock::now() + kTeardownLimit;
  while (Clock::now() < deadline && !std::all_of(subscribers.begin(), subscribers.end(),
                                                 [](const auto& s) { return s->readerEnded(); })) {
    // The readers need the executor to notice that they were dropped, so this loop has to yield
    // between its checks.
    co_await Sleep(kPollStep);
  }
}

// Closes every subscriber's connection and waits until the server has
// answered each close and had time to end their delivery tasks.
asio::awaitable<std::string> DepartAll(
    const ScenarioSettings& settings, ServerChild& server,
    const std::vector<std::shared_ptr<Subscriber>>& subscribers) {
  for (const auto& subscriber : subscribers) co_await subscriber->Close();
  // A reader's end is taken as the sign that its close is complete, which is why the readers must
  // have been started before this is called.
  auto gone = [&subscribers] {
    return std::all_of(subscribers.begin(), subscribers.end(),
                       [](const auto& s) { return s->readerEnded(); });
  };
  if (!co_await WaitUntil(std::move(gone), server, Clock::now() + settings.waitLimit)) {
    co_return "the subscribers' closes were not answered in time" + ServerGone(server);
  }
  co_await Sleep(kDepartureSettle);
  co_return std::string();
}

// Expects subscribers, messages and idsAway already set in `figures` and fills in the rest.
// Returns a failure text or an empty one. The clients it connects go into the caller's objects, so
// the caller can tear them down whichever way this ends.
asio::awaitable<std::string> MeasureLive(const ScenarioSettings& settings, ServerChild& server,
                                         Publisher& publisher,
                                         std::vector<std::shared_ptr<Subscriber>>& subscribers,
                                         LiveFigures& figures) {
  if (beast::error_code ec = co_await publisher.Connect(server.port(), kType)) {
    co_return fmt::format("the publisher could not connect: {}", ec.message());
  }
  std::string failure = co_await ConnectSubscribers(server, figures.subscribers, subscribers);
  if (!failure.empty()) co_return failure;
  failure = co_await WarmUp(settings, server, publisher, subscribers);
  if (!failure.empty()) co_return failure;
  // The ids leave only after the warm-up has shown that they are subscribed; the messages
  // published next are then for ids that exist but have no connection.
  if (figures.idsAway) {
    failure = co_await DepartAll(settings, server, subscribers);
    if (!failure.empty()) co_return failure;
  }

  // The baselines are read here so that connecting, the warm-up and any departure stay out of the
  // figures.
  const ServerCpu serverBefore = server.Cpu();
  const double clientBefore = ClientCpuSeconds();
  const auto start = Clock::now();
  failure = co_await PublishAndWaitTaken(settings, server, publisher, figures.messages);
  if (!failure.empty()) co_return failure;
  figures.publishSeconds = Seconds(Clock::now() - start);
  // Nobody is connected to receive anything, so there is no delivery to wait for or check: the CPU
  // figures end where the server has read the last message.
  if (figures.idsAway) {
    figures.serverCpu = server.Cpu() - serverBefore;
    figures.clientCpu = ClientCpuSeconds() - clientBefore;
    co_return std::string();
  }

  const uint64_t messages = figures.messages;
  auto allDelivered = [&subscribers, messages] {
    return std::all_of(subscribers.begin(), subscribers.end(),
                       [messages](const auto& s) { return s->tally().received >= messages; });
  };
  // The result is kept for later instead of returning at once, so that the CPU figures and the
  // delivery check are filled in even when messages are late or lost.
  const bool delivered =
      co_await WaitUntil(std::move(allDelivered), server, Clock::now() + settings.waitLimit);
  figures.serverCpu = server.Cpu() - serverBefore;
  figures.clientCpu = ClientCpuSeconds() - clientBefore;
  figures.check = Check(subscribers, messages);
  if (!delivered) co_return "not every message was delivered in time" + ServerGone(server);
  // The end is the latest arrival noted by any reader, not the moment the polling noticed it. The
  // tallies' times are read only after every subscriber has reached the full count; without
  // subscribers the result is 0 seconds.
  Clock::time_point last = start;
  for (const auto& subscriber : subscribers) last = std::max(last, *subscriber->tally().last);
  figures.deliverySeconds = Seconds(last - start);
  co_return std::string();
}

// Subscribes one id, lets it leave, publishes the backlog while it is away and then times its
// return. `figures.backlog` must be set beforehand. Publishing and replay get separate CPU
// figures, each from its own baseline.
asio::awaitable<std::string> MeasureReplay(const ScenarioSettings& settings, ServerChild& server,
                                           Publisher& publisher,
                                           std::vector<std::shared_ptr<Subscriber>>& subscribers,
                                           ReplayFigures& figures) {
  auto executor = co_await asio::this_coro::executor;
  if (beast::error_code ec = co_await publisher.Connect(server.port(), kType)) {
    co_return fmt::format("the publisher could not connect: {}", ec.message());
  }
  auto away = std::make_shared<Subscriber>(executor, "replay");
  // Added before connecting, so that Teardown reaches this client even if the connection fails.
  subscribers.push_back(away);
  if (beast::error_code ec = co_await away->Connect(server.port(), kType)) {
    co_return fmt::format("the subscriber could not connect: {}", ec.message());
  }
  away->StartReading();
  std::string failure = co_await WarmUp(settings, server, publisher, subscribers);
  if (!failure.empty()) co_return failure;
  failure = co_await DepartAll(settings, server, subscribers);
  if (!failure.empty()) co_return failure;

  const ServerCpu publishBefore = server.Cpu();
  const auto start = Clock::now();
  failure = co_await PublishAndWaitTaken(settings, server, publisher, figures.backlog);
  if (!failure.empty()) co_return failure;
  figures.publishSeconds = Seconds(Clock::now() - start);
  figures.publishCpu = server.Cpu() - publishBefore;

  const ServerCpu replayBefore = server.Cpu();
  const double clientBefore = ClientCpuSeconds();
  // Taken before the connection is made, so both replay times include connecting and not just the
  // flow of messages.
  const auto reconnectAt = Clock::now();
  // The same id but a new object, whose tally belongs to this connection alone. Clearing the list
  // drops the departed client, so Check below looks at the returned one only; with both in the
  // list, the departed one's tally would be counted too.
  auto back = std::make_shared<Subscriber>(executor, "replay");
  subscribers.clear();
  subscribers.push_back(back);
  if (beast::error_code ec = co_await back->Connect(server.port(), kType)) {
    co_return fmt::format("the subscriber could not reconnect: {}", ec.message());
  }
  back->StartReading();
  const uint64_t backlog = figures.backlog;
  auto allReplayed = [&back, backlog] { return back->tally().received >= backlog; };
  const bool replayed =
      co_await WaitUntil(std::move(allReplayed), server, Clock::now() + settings.waitLimit);
  figures.replayCpu = server.Cpu() - replayBefore;
  figures.replayClientCpu = ClientCpuSeconds() - clientBefore;
  figures.check = Check(subscribers, backlog);
  if (!replayed) co_return "the backlog was not replayed in time" + ServerGone(server);
  // Both times come from the reader's own notes and are read only once the replay is complete; on
  // failure they keep their defaults.
  figures.firstMessageSeconds = Seconds(*back->tally().first - reconnectAt);
  figures.replaySeconds = Seconds(*back->tally().last - reconnectAt);
  co_return std::string();
}

}  // namespace

// Sets up a server with a directory of its own, runs MeasureLive and cleans up. The directory
// tells the variants apart: 10 subscribers give live-10, or live-10-away when the ids leave.
// Failures come back in the `failure` field together with whatever was measured.
asio::awaitable<LiveFigures> RunLive(const ScenarioSettings& settings, int subscribers,
                                     uint64_t messages, bool idsAway) {
  LiveFigures figures;
  figures.subscribers = subscribers;
  figures.messages = messages;
  figures.idsAway = idsAway;
  const fs::path dir =
      settings.scratch / fmt::format("live-{}{}", subscribers, idsAway ? "-away" : "");
  // Empties Redis before the server starts, so no queue of an earlier run is found there. A null
  // pointer means the run does not use Redis.
  if (settings.redis != nullptr) settings.redis->Flush();
  std::unique_ptr<ServerChild> server = ServerChild::Start(settings.binary, dir, settings.redis);
  if (!server->WaitUntilListening(kStartLimit)) {
    figures.failure = "the server did not start:\n" + server->LogTail();
    co_return figures;
  }
  Publisher publisher(co_await asio::this_coro::executor);
  std::vector<std::shared_ptr<Subscriber>> clients;
  figures.failure = co_await MeasureLive(settings, *server, publisher, clients, figures);
  // The order matters: the clients are dropped while the server still exists, then the server
  // object is destroyed, and only then is the directory it worked in removed.
  co_await Teardown(publisher, clients);
  server.reset();
  // The overload with an error code does not throw, so a directory that cannot be removed does not
  // cost the figures already taken.
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  co_return figures;
}

// The same frame as RunLive around MeasureReplay, with one fixed directory name, so two replays
// must not run at once on the same scratch path.
asio::awaitable<ReplayFigures> RunReplay(const ScenarioSettings& settings, uint64_t backlog) {
  ReplayFigures figures;
  figures.backlog = backlog;
  const fs::path dir = settings.scratch / "replay";
  if (settings.redis != nullptr) settings.redis->Flush();
  std::unique_ptr<ServerChild> server = ServerChild::Start(settings.binary, dir, settings.redis);
  if (!server->WaitUntilListening(kStartLimit)) {
    figures.failure = "the server did not start:\n" + server->LogTail();
    co_return figures;
  }
  Publisher publisher(co_await asio::this_coro::executor);
  std::vector<std::shared_ptr<Subscriber>> clients;
  figures.failure = co_await MeasureReplay(settings, *server, publisher, clients, figures);
  co_await Teardown(publisher, clients);
  server.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  co_return figures;
}

}  // namespace quivane::bench

namespace quivane::bench {
namespace {

// The shard-down scenario's bookkeeping: a sample every kSampleEvery of what
// has been sent and what each group of ids has received.
constexpr std::chrono::milliseconds kSampleEvery{10};
// The first wait (a group waits for a shard this long) and a margin: the
// "during" window starts this long after the shard went down, the "after"
// window this long after it came back.
constexpr std::chrono::seconds kSettle{2};

// The counts are running totals, not amounts per interval, so rates and stalls come from comparing
// two samples. The sampler appends them in time order, and the functions below depend on that.
struct Sample {
  Clock::time_point at;
  uint64_t sent = 0;
  uint64_t healthy = 0;  // received by the healthy ids, summed
  uint64_t down = 0;     // received by the down shard's ids, summed
  // The first message some healthy id has not received yet.
  uint64_t healthyNext = 0;
};

// FNV-1a (64 bits) of the id, modulo the shards: where the server keeps the
// id's queue.
size_t ShardOfId(std::string_view id, size_t shards) {
  // The result must agree with the server's own choice, because MeasureShardDown sorts its ids
  // into healthy and down by it. The bytes are taken as unsigned so that values above 127 are not
  // sign-extended, and the multiplication wraps at 64 bits as the hash requires.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : id) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return static_cast<size_t>(hash % shards);
}

uint64_t Received(const std::vector<std::shared_ptr<Subscriber>>& ids) {
  uint64_t total = 0;
  for (const auto& id : ids) total += id->tally().received;
  return total;
}

// Messages a second per id between the samples nearest to `from` and `to`.
double PerIdRate(const std::vector<Sample>& samples, Clock::time_point from, Clock::time_point to,
                 uint64_t Sample::*field, size_t ids) {
  // Uses the first sample at or after `from` and the last at or before `to`, so both lie inside
  // the window. A count going from 1000 to 5000 in 2 seconds over 4 ids gives 500. The rate is 0
  // for an empty group or a window without two samples at different times.
  const Sample* first = nullptr;
  const Sample* last = nullptr;
  for (const Sample& s : samples) {
    if (first == nullptr && s.at >= from) first = &s;
    if (s.at <= to) last = &s;
  }
  if (first == nullptr || last == nullptr || last->at <= first->at || ids == 0) return 0;
  return static_cast<double>((*last).*field - (*first).*field) / Seconds(last->at - first->at) /
         static_cast<double>(ids);
}

// The longest time within [from, to) the healthy ids received nothing.
double LongestStall(const std::vector<Sample>& samples, Clock::time_point from,
                    Clock::time_point to) {
  // `since` is the sample at which the count last changed. Samples at 0, 10, 20 and 30 ms with
  // counts 5, 5, 5 and 8 give 20 ms, so the result is only as fine as the sampling step. A stall
  // already under way at `from` counts from the first sample inside the window.
  double longest = 0;
  std::optional<Clock::time_point> since;
  uint64_t count = 0;
  for (const Sample& s : samples) {
    if (s.at < from || s.at >= to) continue;
    if (!since || s.healthy != count) {
      since = s.at;
      count = s.healthy;
      continue;
    }
    longest = std::max(longest, Seconds(s.at - *since));
  }
  return longest;
}

// The lowest next expected number in the group, so the slowest id decides. An empty group gives
// the largest value, which the search for the longest wait treats as nobody lacking anything.
uint64_t FirstMissing(const std::vector<std::shared_ptr<Subscriber>>& ids) {
  uint64_t first = UINT64_MAX;
  for (const auto& id : ids) first = std::min(first, id->tally().nextExpected);
  return first;
}

// Sends numbered messages at `rate` a second (0: as fast as they are taken)
// until `stop`, noting when each was handed to the kernel in `sentAt`.
asio::awaitable<void> PublishSteadily(Publisher& publisher, size_t payloadBytes, uint64_t rate,
                                      const bool& stop, std::vector<Clock::time_point>& sentAt,
                                      bool& ended) {
  // The coroutine keeps references to `stop`, `sentAt` and `ended`, so these must outlive it;
  // `ended` tells the caller that it has finished with them.
  uint64_t sent = 0;
  std::string payload(payloadBytes, 'x');
  const auto start = Clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!stop) {
    // The target follows from the whole time elapsed, not from the last round: at 1000 a second,
    // 2500 messages are due after 2.5 seconds. A publisher that was held up therefore catches up
    // in a burst. With rate 0 the target stays 64 ahead, and sending runs in rounds of 64.
    const uint64_t due =
        rate == 0
            ? sent + 64
            : static_cast<uint64_t>(Seconds(Clock::now() - start) * static_cast<double>(rate));
    while (sent < due && !stop) {
      WritePayload(payload, kMeasured, sent);
      if (beast::error_code ec = co_await publisher.Send(payload)) {
        std::fprintf(stderr, "  publishing failed at message %llu: %s\n",
                     static_cast<unsigned long long>(sent), ec.message().c_str());
        // Set on failure as well; otherwise the caller would wait out its whole limit for a
        // publisher that has already returned.
        ended = true;
        co_return;
      }
      ++sent;
      // Entry n is the time of message n, and the size of the vector is the number sent. The
      // sampler and the longest-wait figure rely on both, so there must be exactly one entry per
      // successful send.
      sentAt.push_back(Clock::now());
    }
    if (rate != 0) {
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(kUseTuple);
    }
  }
  ended = true;
}

// Publishes steadily to ids on both shards, takes one shard away for a while and brings it back,
// and works out the figures afterwards from the samples taken throughout. `figures.plan` must be
// set, and settings.redis must have two shards, which RunShardDown checks.
asio::awaitable<std::string> MeasureShardDown(const ScenarioSettings& settings, ServerChild& server,
                                              Publisher& publisher,
                                              std::vector<std::shared_ptr<Subscriber>>& all,
                                              ShardDownFigures& figures) {
  auto executor = co_await asio::this_coro::executor;
  const ShardDownPlan& plan = figures.plan;
  constexpr size_t kDownShard = 1;
  RedisChild& downShard = settings.redis->shard(kDownShard);
  if (beast::error_code ec = co_await publisher.Connect(server.port(), kType)) {
    co_return fmt::format("the publisher could not connect: {}", ec.message());
  }
  std::vector<std::shared_ptr<Subscriber>> healthy, down;
  // Tries s0, s1, s2 and so on until both groups have idsPerShard members. An id whose group is
  // already full is passed over without connecting, so the numbers in use can have gaps: with 2
  // per shard, 4 clients connect, though perhaps not s0 to s3.
  for (int i = 0; static_cast<int>(healthy.size() + down.size()) < 2 * plan.idsPerShard; ++i) {
    const std::string id = fmt::format("s{}", i);
    auto& group = ShardOfId(id, settings.redis->size()) == kDownShard ? down : healthy;
    if (static_cast<int>(group.size()) == plan.idsPerShard) continue;
    auto subscriber = std::make_shared<Subscriber>(executor, id);
    if (beast::error_code ec = co_await subscriber->Connect(server.port(), kType)) {
      co_return fmt::format("subscriber {} could not connect: {}", id, ec.message());
    }
    subscriber->StartReading();
    group.push_back(subscriber);
    all.push_back(std::move(subscriber));
  }
  std::string failure = co_await WarmUp(settings, server, publisher, all);
  if (!failure.empty()) co_return failure;

  // These variables are shared with the two coroutines started below, without any locking, so the
  // executor has to run all three one at a time.
  bool stop = false, publisherEnded = false, samplerEnded = false;
  std::vector<Clock::time_point> sentAt;
  std::vector<Sample> samples;
  asio::co_spawn(
      executor,
      PublishSteadily(publisher, settings.payloadBytes, plan.rate, stop, sentAt, publisherEnded),
      asio::detached);
  // The lambda itself is handed over, not the result of calling it: co_spawn then keeps the
  // closure, with its captured references, for as long as the coroutine runs.
  asio::co_spawn(
      executor,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        while (!stop) {
          samples.push_back({Clock::now(), sentAt.size(), Received(healthy), Received(down),
                             FirstMissing(healthy)});
          timer.expires_after(kSampleEvery);
          co_await timer.async_wait(kUseTuple);
        }
        samplerEnded = true;
      },
      asio::detached);

  // The plan's durations can be fractions of a second; this turns them into the clock's own ticks.
  auto phase = [](double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  const auto start = Clock::now();
  co_await Sleep(phase(plan.beforeSeconds));
  // Read before the shard is touched, so the time that freezing or stopping takes belongs to the
  // down phase. The same holds for `backAt`, which puts a restart's duration into the catch-up
  // time.
  const auto downAt = Clock::now();
  if (plan.how == ShardDownHow::kFreeze) {
    downShard.Freeze();
  } else {
    downShard.Stop();
  }
  co_await Sleep(phase(plan.downSeconds));
  // Marks the backlog: the down shard has caught up once its ids have received as many messages as
  // had been sent at this point.
  const uint64_t sentBeforeBack = sentAt.size();
  const auto backAt = Clock::now();
  if (plan.how == ShardDownHow::kFreeze) {
    downShard.Thaw();
  } else {
    downShard.Restart();
  }
  co_await Sleep(phase(plan.afterSeconds));
  const auto endAt = Clock::now();
  stop = true;
  // The publisher may be in the middle of a send when `stop` is set. The number published is read
  // only after this wait, because `sentAt` can still grow until the publisher has ended.
  co_await WaitUntil([&] { return publisherEnded && samplerEnded; }, server,
                     Clock::now() + settings.waitLimit);
  const uint64_t published = sentAt.size();
  figures.published = published;

  auto allDelivered = [&all, published] {
    return std::all_of(all.begin(), all.end(),
                       [published](const auto& s) { return s->tally().received >= published; });
  };
  const bool delivered =
      co_await WaitUntil(std::move(allDelivered), server, Clock::now() + settings.waitLimit);
  // Both checks and all the figures below are filled in before a late delivery is reported, so a
  // failed run still shows how far each group got.
  figures.healthyCheck = Check(healthy, published);
  figures.downCheck = Check(down, published);

  const size_t h = healthy.size(), d = down.size();
  // Leaves out the first second of publishing, so beforeSeconds must be more than 1 or the rate
  // comes out as 0. In the same way the "during" and "after" windows need phases longer than
  // kSettle: a shard down for 10 seconds is measured from second 2 to second 10.
  figures.healthyBefore =
      PerIdRate(samples, start + std::chrono::seconds(1), downAt, &Sample::healthy, h);
  figures.healthyDuring = PerIdRate(samples, downAt + kSettle, backAt, &Sample::healthy, h);
  figures.healthyAfter = PerIdRate(samples, backAt + kSettle, endAt, &Sample::healthy, h);
  figures.downBefore =
      PerIdRate(samples, start + std::chrono::seconds(1), downAt, &Sample::down, d);
  figures.downDuring = PerIdRate(samples, downAt + kSettle, backAt, &Sample::down, d);
  // The down phase is split at kSettle: the first figure shows the stall when the shard goes away,
  // the second whether stalls continue after that.
  figures.firstStall = LongestStall(samples, downAt, downAt + kSettle);
  figures.laterStall = LongestStall(samples, downAt + kSettle, backAt);
  // How long the oldest message some healthy id lacked had been sent, at its
  // worst while the shard was down: the publisher's hold plus the delivery.
  for (const Sample& s : samples) {
    // A sample counts only if some healthy id is behind what was sent, which also keeps the index
    // inside `sentAt`. With 500 sent and number 480 the first one lacking, the wait is the
    // sample's time minus the time message 480 was sent.
    if (s.at < downAt || s.at >= backAt || s.healthyNext >= s.sent) continue;
    figures.longestWait = std::max(figures.longestWait, Seconds(s.at - sentAt[s.healthyNext]));
  }
  for (const Sample& s : samples) {
    // The down ids' count is a sum, so the mark is multiplied by their number: 20000 messages sent
    // and 4 ids need 80000. Sampling ends with the "after" phase, so if the mark is reached later
    // than that, downCaughtUp keeps its default.
    if (s.at >= backAt && s.down >= sentBeforeBack * d) {
      figures.downCaughtUp = Seconds(s.at - backAt);
      break;
    }
  }
  if (!delivered) co_return "not every message was delivered in time" + ServerGone(server);
  co_return std::string();
}

}  // namespace

// Needs exactly two shards, because the measurement splits its ids into one healthy and one down
// group. Any other setup is turned away before a server is started, with the reason in `failure`.
asio::awaitable<ShardDownFigures> RunShardDown(const ScenarioSettings& settings,
                                               const ShardDownPlan& plan) {
  ShardDownFigures figures;
  figures.plan = plan;
  if (settings.redis == nullptr || settings.redis->size() != 2) {
    figures.failure = "needs the Redis store on two shards (--stores redis --shards 2)";
    co_return figures;
  }
  const fs::path dir = settings.scratch / "shard-down";
  settings.redis->Flush();
  std::unique_ptr<ServerChild> server = ServerChild::Start(settings.binary, dir, settings.redis);
  if (!server->WaitUntilListening(kStartLimit)) {
    figures.failure = "the server did not start:\n" + server->LogTail();
    co_return figures;
  }
  Publisher publisher(co_await asio::this_coro::executor);
  std::vector<std::shared_ptr<Subscriber>> clients;
  figures.failure = co_await MeasureShardDown(settings, *server, publisher, clients, figures);
  co_await Teardown(publisher, clients);
  // The end of the log is added to every failure here, and it has to be read before the reset
  // below destroys the server object.
  if (!figures.failure.empty()) figures.failure += "\n" + server->LogTail();
  server.reset();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  co_return figures;
}

}  // namespace quivane::bench
