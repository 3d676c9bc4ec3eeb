// The Redis side of persistent mode. With the prefix P:
//   P:msg:<n>      string: message number n's payload; expires after the TTL
//   P:seq          integer: the last message number handed out
//   P:subs:<type>  set: the ids subscribed to <type> (never removed)
//   P:queue:<id>   list: the numbers of the messages waiting for <id>, oldest
//                  first; its expiry is renewed to the TTL by every append,
//                  so it vanishes with its newest message
//   P:lease:<id>   string: the token of the delivery that may deliver to <id>
//                  now; expires after the lease time unless renewed
//   P:stored:<origin>:<k>  marker of a stored group of events (k-th of a
//                  server start),
//                  so a script sent again after a lost reply does nothing;
//                  expires with the message
//   P:wake         stream: one entry per stored group of events, a field
//                  "id" per id that received a copy; capped with MAXLEN ~
// Expired numbers are trimmed from the head of a list by the store script
// (every append trims up to 64 of them first) and by the delivery script, so
// a list holds live messages plus at most the expired ones since its last
// append, and disappears when its newest message expires.
#include "cluster/redis_store.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "base/log.h"
#include "base/log_text.h"

namespace quivane::cluster {

namespace asio = boost::asio;

namespace {

enum ScriptIndex : size_t { kStoreScript, kTakeRunScript, kAcknowledgeScript, kRenewScript, kReleaseScript,
                         kCountWaitingScript };

// ARGV: prefix, ttl ms, marker, wake-up stream cap, then per event its
// type and its payload. Each event is stored twice, under "all" and under its
// type, each copy with a number of its own, so an id subscribed to both gets
// both, as from the local store. One wake-up entry names every id that got
// a copy.
constexpr const char* kStoreLua = R"lua(
local p, ttl = ARGV[1], ARGV[2]
if not redis.call('SET', p .. ':stored:' .. ARGV[3], '1', 'NX', 'PX', ttl) then
  return -1
end
local msg = p .. ':msg:'
local woken, wake = {}, {}
local n
for e = 5, #ARGV - 1, 2 do
  for _, type in ipairs({'all', ARGV[e]}) do
    n = redis.call('INCR', p .. ':seq')
    redis.call('SET', msg .. n, ARGV[e + 1], 'PX', ttl)
    local ids = redis.call('SMEMBERS', p .. ':subs:' .. type)
    for _, id in ipairs(ids) do
      local queue = p .. ':queue:' .. id
      for _ = 1, 64 do
        local head = redis.call('LINDEX', queue, 0)
        if not head or redis.call('EXISTS', msg .. head) == 1 then break end
        redis.call('LPOP', queue)
      end
      redis.call('RPUSH', queue, n)
      redis.call('PEXPIRE', queue, ttl)
      if not woken[id] then
        woken[id] = true
        wake[#wake + 1] = 'id'
        wake[#wake + 1] = id
        if #wake >= 2000 then
          redis.call('XADD', p .. ':wake', 'MAXLEN', '~', ARGV[4], '*', unpack(wake))
          wake = {}
        end
      end
    end
  end
end
if #wake > 0 then
  redis.call('XADD', p .. ':wake', 'MAXLEN', '~', ARGV[4], '*', unpack(wake))
end
return n
)lua";

// ARGV: prefix, id, token, lease ms, run length. The numbers in an id's
// list only grow, so a run ends at its last number, and an acknowledgement
// can remove "everything up to n" without knowing what lies between.
constexpr const char* kTakeRunLua = R"lua(
local p, id, token = ARGV[1], ARGV[2], ARGV[3]
local lease = p .. ':lease:' .. id
local holder = redis.call('GET', lease)
if holder and holder ~= token then return {'busy'} end
local queue = p .. ':queue:' .. id
local msg = p .. ':msg:'
for _ = 1, 1000 do
  local head = redis.call('LINDEX', queue, 0)
  if not head then
    if holder then redis.call('DEL', lease) end
    return {'empty'}
  end
  if redis.call('EXISTS', msg .. head) == 1 then
    local numbers = redis.call('LRANGE', queue, 0, tonumber(ARGV[5]) - 1)
    local keys = {}
    for i, n in ipairs(numbers) do keys[i] = msg .. n end
    local data = redis.call('MGET', unpack(keys))
    local reply = {'run', numbers[#numbers]}
    for i, n in ipairs(numbers) do
      if data[i] then
        reply[#reply + 1] = n
        reply[#reply + 1] = data[i]
      end
    end
    redis.call('SET', lease, token, 'PX', ARGV[4])
    return reply
  end
  redis.call('LPOP', queue)
end
return {'stale'}
)lua";

// ARGV: prefix, id, last number delivered, token. Safe to run twice. Fenced
// by the lease: a delivery whose lease expired and went to another changes
// nothing (0), as the other may be delivering these keys now.
constexpr const char* kAcknowledgeLua = R"lua(
local p, id = ARGV[1], ARGV[2]
local queue = p .. ':queue:' .. id
local through = tonumber(ARGV[3])
local lease = p .. ':lease:' .. id
local holder = redis.call('GET', lease)
if holder and holder ~= ARGV[4] then return 0 end
while true do
  local head = redis.call('LINDEX', queue, 0)
  if not head or tonumber(head) > through then break end
  redis.call('LPOP', queue)
end
if holder then redis.call('DEL', lease) end
return 1
)lua";

// ARGV: lease key, token, lease ms.
constexpr const char* kRenewLua = R"lua(
if redis.call('GET', ARGV[1]) == ARGV[2] then
  redis.call('PEXPIRE', ARGV[1], ARGV[3])
  return 1
end
return 0
)lua";

// ARGV: lease key, token.
constexpr const char* kReleaseLua = R"lua(
if redis.call('GET', ARGV[1]) == ARGV[2] then redis.call('DEL', ARGV[1]) end
return 1
)lua";

// ARGV: cursor, MATCH pattern of the id lists, SCAN count. One SCAN step per
// script, so Redis is held only briefly; a key of another kind that matches
// the pattern is skipped.
constexpr const char* kCountWaitingLua = R"lua(
local step = redis.call('SCAN', ARGV[1], 'MATCH', ARGV[2], 'COUNT', ARGV[3])
local sum = 0
for _, key in ipairs(step[2]) do
  local n = redis.pcall('LLEN', key)
  if type(n) == 'number' then sum = sum + n end
end
return {step[1], sum}
)lua";

// The prefix as a literal part of a SCAN pattern.
std::string GlobEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// Redis refuses an expiry of 0 and one past its clock's range: a TTL of 0
// keeps a message for a millisecond, and a huge TTL is about 30,000 years.
std::string TtlMilliseconds(uint64_t ttlSeconds) {
  constexpr uint64_t kMaxMs = 1'000'000'000'000'000ULL;
  uint64_t ms = ttlSeconds > kMaxMs / 1000 ? kMaxMs : ttlSeconds * 1000;
  return std::to_string(std::max<uint64_t>(ms, 1));
}

}  // namespace

const Error errLeaseLost("the delivery lease was lost to another delivery");

std::string MakeOriginId() {
  std::random_device random;
  uint64_t bits = (uint64_t{random()} << 32) ^ random();
  return fmt::format("{:016x}.{}", bits, ::getpid());
}

RedisStore::RedisStore(asio::any_io_executor executor, RedisEndpoint endpoint, RedisStoreOptions options)
    : options_(std::move(options)),
      prefix_(options_.prefix),
      ttlMs_(TtlMilliseconds(options_.ttlSeconds)),
      leaseMs_(std::to_string(std::max<int64_t>(options_.leaseTime.count(), 1))),
      wakeMaxLength_(std::to_string(options_.wakeMaxLength)),
      origin_(MakeOriginId()),
      link_(std::make_shared<RedisLink>(
          executor, std::move(endpoint), options_.link, "store",
          std::vector<std::string>{kStoreLua, kTakeRunLua, kAcknowledgeLua, kRenewLua, kReleaseLua,
                                   kCountWaitingLua})),
      ping_(executor) {}

asio::awaitable<Error> RedisStore::Start() { co_return co_await link_->Start(); }

void RedisStore::Stop() { link_->Stop(); }

asio::awaitable<RedisStore::StoreOutcome> RedisStore::Store(const std::vector<TypedPayload>& events,
                                                            uint64_t group) {
  std::vector<std::string> args{prefix_, ttlMs_, fmt::format("{}:{}", origin_, group), wakeMaxLength_};
  args.reserve(args.size() + 2 * events.size());
  for (const TypedPayload& event : events) {
    args.push_back(event.type);
    args.push_back(*event.payload);
  }
  auto op = link_->Script(kStoreScript, std::move(args));
  auto [reply, err] = co_await std::move(op);
  if (err) co_return StoreOutcome{StoreOutcome::kStopped, err.text()};
  if (!reply.IsError()) co_return StoreOutcome{};
  if (reply.str.starts_with(RedisLink::kTooLargeReply)) {
    co_return StoreOutcome{StoreOutcome::kTooLarge, reply.str};
  }
  // The script's writes begin with the marker, so a refusal that comes
  // before it (BUSY, LOADING, OOM at the first write) left nothing behind.
  co_return StoreOutcome{IsTransientReply(reply.str) ? StoreOutcome::kNotNow : StoreOutcome::kRefused,
                         reply.str};
}

asio::awaitable<RedisStore::WaitingStep> RedisStore::CountWaiting(const std::string& cursor,
                                                                 size_t batch) {
  auto op = link_->Script(kCountWaitingScript,
                          {cursor, GlobEscaped(prefix_) + ":queue:*", std::to_string(std::max<size_t>(batch, 1))});
  auto [reply, err] = co_await std::move(op);
  WaitingStep step;
  if (err) {
    step.err = err;
  } else if (reply.kind != RedisReply::Kind::kArray || reply.elements.size() != 2) {
    step.err = FormatError("counting the waiting keys failed: {}",
                           reply.IsError() ? reply.str : "unexpected reply");
  } else {
    step.cursor = reply.elements[0].str;
    step.keys = static_cast<uint64_t>(std::max<long long>(reply.elements[1].integer, 0));
  }
  co_return step;
}

asio::awaitable<Error> RedisStore::Ping() {
  // A PING queued while Redis is away would wait for its return, one more
  // for every check meanwhile.
  if (std::string reason; !link_->IsConnected(&reason)) {
    co_return FormatError("no connection to Redis: {}", reason);
  }
  auto ping = [link = link_]() -> asio::awaitable<Error> {
    auto op = link->Command({"PING"});
    auto [reply, err] = co_await std::move(op);
    if (err) co_return err;
    if (reply.IsError()) co_return FormatError("PING failed: {}", reply.str);
    co_return Error();
  };
  co_return co_await ping_.Ask(std::move(ping));
}

asio::awaitable<Error> RedisStore::Subscribe(const std::string& id, const std::string& type) {
  auto op = link_->Command({"SADD", SubscriptionsKey(type), id});
  auto [reply, err] = co_await std::move(op);
  if (err) co_return err;
  if (reply.IsError()) co_return Error(reply.str);
  co_return Error();
}

asio::awaitable<RedisStore::Run> RedisStore::TakeRun(const std::string& id, const std::string& token,
                                                     size_t maxMessages) {
  auto op = link_->Script(kTakeRunScript,
                          {prefix_, id, token, leaseMs_, std::to_string(std::max<size_t>(maxMessages, 1))});
  auto [reply, err] = co_await std::move(op);
  Run run;
  if (err) {
    run.err = err;
    co_return run;
  }
  if (reply.IsError() || reply.kind != RedisReply::Kind::kArray || reply.elements.empty()) {
    run.err = FormatError("error retrieving next message id for subscriber {}: {}", ClientValue(id),
                          reply.IsError() ? reply.str : "unexpected reply");
    co_return run;
  }
  const std::string& kind = reply.elements[0].str;
  if (kind == "busy") {
    run.kind = Run::kBusy;
  } else if (kind == "stale") {
    run.kind = Run::kStale;
  } else if (kind == "run" && reply.elements.size() >= 2 && reply.elements.size() % 2 == 0) {
    run.kind = Run::kMessages;
    run.last = std::strtoull(reply.elements[1].str.c_str(), nullptr, 10);
    for (size_t i = 2; i + 1 < reply.elements.size(); i += 2) {
      run.messages.push_back({std::strtoull(reply.elements[i].str.c_str(), nullptr, 10),
                              MakeMessage(std::move(reply.elements[i + 1].str))});
    }
  }
  co_return run;
}

asio::awaitable<Error> RedisStore::AcknowledgeThrough(const std::string& id, uint64_t through,
                                                      const std::string& token) {
  auto op = link_->Script(kAcknowledgeScript, {prefix_, id, std::to_string(through), token});
  auto [reply, err] = co_await std::move(op);
  if (err) co_return err;
  if (reply.IsError()) {
    co_return FormatError("error removing delivered message id for subscriber {}: {}",
                          ClientValue(id), reply.str);
  }
  if (reply.kind == RedisReply::Kind::kInteger && reply.integer == 0) co_return errLeaseLost;
  co_return Error();
}

asio::awaitable<RedisStore::Renewal> RedisStore::RenewLease(const std::string& id,
                                                            const std::string& token) {
  auto op = link_->Script(kRenewScript, {LeaseKey(id), token, leaseMs_});
  auto [reply, err] = co_await std::move(op);
  if (err || reply.kind != RedisReply::Kind::kInteger) co_return Renewal::kUnknown;
  co_return reply.integer == 1 ? Renewal::kRenewed : Renewal::kLost;
}

asio::awaitable<void> RedisStore::ReleaseLease(const std::string& id, const std::string& token) {
  auto op = link_->Script(kReleaseScript, {LeaseKey(id), token});
  co_await std::move(op);
}

}  // namespace quivane::cluster
