// The Redis side of persistent mode. With the prefix P:
//   P:msg:<n>      string: message number n's payload; expires after the TTL
//   P:seq          integer: the last message number handed out
//   P:incarnation  string: the name of this Redis's data set, written by the
//                  first connection that finds none; a run carries it to its
//                  acknowledgement
//   P:subs:<type>  set: the ids subscribed to <type> (never removed)
//   P:queue:<id>   list: the numbers of the messages waiting for <id>, oldest
//                  first; its expiry is renewed to the TTL by every append,
//                  so it vanishes with its newest message
//   P:lease:<id>   string: the token of the delivery that may deliver to <id>
//                  now; expires after the lease time unless renewed
//   P:stored:<origin>  string "<k>:<n>": the last group of events a server
//                  start stored (its k-th, whose last message number is n).
//                  A server stores one group at a time, so a script sent
//                  again after a lost reply sees its group here and does
//                  nothing. Expires a while after the server's last store
//                  (never before the messages), so a resend after a long
//                  outage still finds it
//   P:fanout       list: "<n>:<type>" per stored copy whose number has yet
//                  to be appended to the lists of the ids subscribed to its
//                  type, oldest first (a copy nobody subscribes to has none)
//   P:fanout:cursor  string: how far the SSCAN of the head copy's ids went
//   P:seen         sorted set, only with an idle-id limit: the ids, scored
//                  with the time (ms) from which the limit counts: the last
//                  time the id was connected, or when its list expires
//   P:types:<id>   set, only with an idle-id limit: the types <id> is
//                  subscribed to
//   P:wake         stream: one entry per fan-out step, a field "id" per id
//                  whose list was empty (of live numbers) before it received
//                  a copy; capped with MAXLEN ~
// A type may have any number of ids (clients choose them), so storing is
// split: one script numbers and saves a group's messages and queues their
// copies in P:fanout; then fan-out steps, each a script that appends to a
// bounded slice of ids, work through P:fanout strictly in order. Any server
// runs steps (its own group waits behind the copies before it), so the
// numbers in every id's list still only grow, whoever stored them; a step
// skips an id whose list already ends at or past the number, so a slice
// seen twice (SSCAN may return an id again) appends once.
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
#include "cluster/redis_scripts.h"
#include "cluster/shard_map.h"

namespace quivane::cluster {

namespace asio = boost::asio;

namespace {

enum ScriptIndex : size_t {
  kStoreScript,
  kFanOutScript,
  kTakeRunScript,
  kAcknowledgeScript,
  kRenewScript,
  kReleaseScript,
  kCountWaitingScript,
  kSeenScript,
  kForgetScript
};

// A server's store marker outlives its last store by this much at least: a
// group sent again after an outage that long is still found stored.
constexpr uint64_t kMarkerMinMs = 30ULL * 24 * 3600 * 1000;

// Appends (and expired numbers trimmed) by one fan-out step: a few
// milliseconds of Redis's time, however many ids a type has; more per step
// would save round trips and wake-up entries.
constexpr size_t kFanOutIdsPerStep = 1024;

// ARGV: prefix, ttl ms, origin, group, marker ms, then per event its type
// and its payload. Each event is stored twice, under "all" and under its
// type, each copy with a number of its own, so an id subscribed to both gets
// both, as from the local store; a copy no id of this Redis is subscribed to
// would never be read, so it is not kept (with shards, each shard keeps only
// what its own ids need). Returns the group's last number (0: none kept); a
// group stored before returns what it returned then.
constexpr const char* kStoreLua = R"lua(
local p, ttl = ARGV[1], ARGV[2]
local marker = p .. ':stored:' .. ARGV[3]
local group = tonumber(ARGV[4])
local prior = redis.call('GET', marker)
if prior then
  local colon = string.find(prior, ':', 1, true)
  if colon and tonumber(string.sub(prior, 1, colon - 1)) >= group then
    return tonumber(string.sub(prior, colon + 1))
  end
end
local msg = p .. ':msg:'
-- Whether a type has ids, asked once per type and group.
local hasIds = {}
local copies = {}
for e = 6, #ARGV - 1, 2 do
  for _, type in ipairs({'all', ARGV[e]}) do
    local known = hasIds[type]
    if known == nil then
      known = redis.call('SCARD', p .. ':subs:' .. type) > 0
      hasIds[type] = known
    end
    if known then
      copies[#copies + 1] = e
      copies[#copies + 1] = type
    end
  end
end
local n = 0
if #copies > 0 then
  -- The group's numbers at once, then one SET per copy and its fan-out
  -- jobs in as few RPUSHes as the argument limit allows.
  local count = #copies / 2
  n = redis.call('INCRBY', p .. ':seq', count) - count
  local jobs = {}
  for i = 1, #copies, 2 do
    n = n + 1
    redis.call('SET', msg .. n, ARGV[copies[i] + 1], 'PX', ttl)
    jobs[#jobs + 1] = n .. ':' .. copies[i + 1]
  end
  for at = 1, #jobs, 4000 do
    redis.call('RPUSH', p .. ':fanout', unpack(jobs, at, math.min(at + 3999, #jobs)))
  end
end
redis.call('SET', marker, group .. ':' .. n, 'PX', ARGV[5])
return n
)lua";

// ARGV: prefix, ttl ms, wake-up stream cap, ids per step. Appends the head
// copies' numbers to the lists of their types' ids, then names the ids whose
// list held nothing live in one wake-up entry. Returns the number of the copy
// at the head afterwards (0: none waits).
//
// While the head copies' types have small sets of ids, a step takes as many
// copies as its budget allows and appends to each id's list once, all its
// numbers in one RPUSH: an id's cost (its tail, its head, its expiry) is paid
// once per step instead of once per copy. A type with many ids is scanned
// in slices (SSCAN, resumed from `P:fanout:cursor`), one copy at a time, so
// no step holds Redis for long however many ids there are. A step's budget
// B bounds its work: in slices, B appends (and expired numbers trimmed); for
// small sets, B / 4 ids touched (each a few commands) and 8 B numbers
// appended (each an argument of an RPUSH).
constexpr const char* kFanOutLua = R"lua(
local p, ttl = ARGV[1], ARGV[2]
local budget = tonumber(ARGV[4])
local fanout, cursorKey = p .. ':fanout', p .. ':fanout:cursor'
local msg = p .. ':msg:'
local woken, wake = {}, {}

-- Appends the increasing `numbers` to the id's list, but those it has
-- already (a step run again after a lost reply); returns the expired
-- numbers trimmed from its head.
local function append(id, numbers)
  local queue = p .. ':queue:' .. id
  local tail = redis.pcall('LINDEX', queue, -1)
  -- A key of another kind under that name is no id's list; the copies
  -- behind must not wait for it.
  if type(tail) == 'table' and tail.err then return 0 end
  local fresh = numbers
  if tail then
    local last = tonumber(tail)
    fresh = {}
    for _, n in ipairs(numbers) do
      if n > last then fresh[#fresh + 1] = n end
    end
    if #fresh == 0 then return 0 end
  end
  local trimmed = 0
  for _ = 1, 64 do
    local head = redis.call('LINDEX', queue, 0)
    if not head or redis.call('EXISTS', msg .. head) == 1 then break end
    redis.call('LPOP', queue)
    trimmed = trimmed + 1
  end
  -- Only a list that held nothing live can have an idle delivery: one
  -- that found messages takes runs until it finds none.
  local idle = trimmed == 64 or redis.call('LLEN', queue) == 0
  for at = 1, #fresh, 4000 do
    redis.call('RPUSH', queue, unpack(fresh, at, math.min(at + 3999, #fresh)))
  end
  redis.call('PEXPIRE', queue, ttl)
  if idle and not woken[id] then
    woken[id] = true
    wake[#wake + 1] = 'id'
    wake[#wake + 1] = id
  end
  return trimmed
end

-- Small sets: the head copies together, each id's numbers gathered.
local taken = 0
if redis.call('EXISTS', cursorKey) == 0 then
  local jobs = redis.call('LRANGE', fanout, 0, 511)
  local members, perId, order = {}, {}, {}
  local maxIds, maxNumbers = math.floor(budget / 4), budget * 8
  local idCount, numberCount = 0, 0
  for _, job in ipairs(jobs) do
    local colon = string.find(job, ':', 1, true)
    local n = tonumber(string.sub(job, 1, colon - 1))
    local copyType = string.sub(job, colon + 1)
    local ids = members[copyType]
    if not ids then
      local subs = p .. ':subs:' .. copyType
      if redis.call('SCARD', subs) > maxIds then break end
      ids = redis.call('SMEMBERS', subs)
      members[copyType] = ids
    end
    -- A message that expired while it waited goes to nobody.
    if #ids > 0 and redis.call('EXISTS', msg .. n) == 1 then
      local newIds = 0
      for _, id in ipairs(ids) do
        if not perId[id] then newIds = newIds + 1 end
      end
      if taken > 0 and (idCount + newIds > maxIds or numberCount + #ids > maxNumbers) then
        break
      end
      idCount, numberCount = idCount + newIds, numberCount + #ids
      for _, id in ipairs(ids) do
        local numbers = perId[id]
        if not numbers then
          numbers = {}
          perId[id] = numbers
          order[#order + 1] = id
        end
        numbers[#numbers + 1] = n
      end
    end
    taken = taken + 1
  end
  for _, id in ipairs(order) do append(id, perId[id]) end
  if taken > 0 then redis.call('LTRIM', fanout, taken, -1) end
end

-- A large set at the head: a slice of its ids per step.
while taken == 0 and budget > 0 do
  local job = redis.call('LINDEX', fanout, 0)
  if not job then break end
  local colon = string.find(job, ':', 1, true)
  local n = tonumber(string.sub(job, 1, colon - 1))
  local copyType = string.sub(job, colon + 1)
  local cursor = redis.call('GET', cursorKey) or '0'
  local step = {'0', {}}
  if redis.call('EXISTS', msg .. n) == 1 then
    step = redis.call('SSCAN', p .. ':subs:' .. copyType, cursor, 'COUNT', budget)
  end
  for _, id in ipairs(step[2]) do budget = budget - append(id, {n}) end
  budget = budget - math.max(#step[2], 1)
  if step[1] == '0' then
    redis.call('LPOP', fanout)
    redis.call('DEL', cursorKey)
    -- The next copy may be of a small set again: the next step takes it.
    break
  else
    redis.call('SET', cursorKey, step[1])
  end
end
for at = 1, #wake, 2000 do
  redis.call('XADD', p .. ':wake', 'MAXLEN', '~', ARGV[3], '*', unpack(wake, at, math.min(at + 1999, #wake)))
end
local head = redis.call('LINDEX', fanout, 0)
if not head then return 0 end
return tonumber(string.sub(head, 1, string.find(head, ':', 1, true) - 1))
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
    local reply = {'run', numbers[#numbers], redis.call('GET', p .. ':incarnation') or ''}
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
-- A run of a data set this Redis no longer holds (it lost its data since)
-- has nothing here: its numbers may name other messages now.
if ARGV[5] ~= '' and redis.call('GET', p .. ':incarnation') ~= ARGV[5] then return 2 end
local holder = redis.call('GET', lease)
if holder and holder ~= ARGV[4] then return 0 end
-- The numbers only grow: the delivered ones are a prefix of the list,
-- removed a slice at a time (not one LPOP per message).
while true do
  local heads = redis.call('LRANGE', queue, 0, 255)
  local delivered = 0
  for _, n in ipairs(heads) do
    if tonumber(n) > through then break end
    delivered = delivered + 1
  end
  if delivered > 0 then redis.call('LTRIM', queue, delivered, -1) end
  if delivered < 256 then break end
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

// ARGV: prefix, type, id, subscribe (1: also add the id to the type's set,
// and the type to the id's). Marks the id as seen now, by Redis's clock
// (one clock for every server).
constexpr const char* kSeenLua = R"lua(
local p, type, id = ARGV[1], ARGV[2], ARGV[3]
if ARGV[4] == '1' then
  redis.call('SADD', p .. ':subs:' .. type, id)
  redis.call('SADD', p .. ':types:' .. id, type)
end
local t = redis.call('TIME')
redis.call('ZADD', p .. ':seen', t[1] * 1000 + math.floor(t[2] / 1000), id)
return 1
)lua";

// ARGV: prefix, limit ms, batch. Unsubscribes up to `batch` ids not seen
// for the limit whose list is gone, from each of their types; one whose
// list still lives is looked at again when it expires. Returns
// {subscriptions removed, ids looked at}.
constexpr const char* kForgetLua = R"lua(
local p, limit = ARGV[1], tonumber(ARGV[2])
local seen = p .. ':seen'
local t = redis.call('TIME')
local now = t[1] * 1000 + math.floor(t[2] / 1000)
local due = redis.call('ZRANGEBYSCORE', seen, '-inf', now - limit, 'LIMIT', 0, tonumber(ARGV[3]))
local removed = 0
for _, id in ipairs(due) do
  local left = redis.call('PTTL', p .. ':queue:' .. id)
  if left == -2 then
    local types = p .. ':types:' .. id
    for _, type in ipairs(redis.call('SMEMBERS', types)) do
      removed = removed + redis.call('SREM', p .. ':subs:' .. type, id)
    end
    redis.call('DEL', types)
    redis.call('ZREM', seen, id)
  else
    redis.call('ZADD', seen, now - limit + math.max(left, 1000), id)
  end
end
return {removed, #due}
)lua";

// ARGV: prefix, a new data set's name, a floor for message numbers, the
// name of the data set this server saw here last ("" at its first
// connection). Names this Redis's data set (`P:incarnation`, set by the
// first connection that finds none) and returns the name it has. A Redis
// that lost its data lost its name too: the numbers it hands out from then
// on start above the floor, above the numbers of the data set before it
// this server knows and above the time in ms times 32 (which passes a data
// set that used fewer than 32 numbers a millisecond since the last loss),
// so that numbers seldom come again. That alone cannot be exact (a server
// that starts then may store first, from 1): an acknowledgement carries the
// name of the data set its run came from, and removes nothing from another.
// (Lua writes numbers of up to 14 digits exactly: the floor stays below
// 10^14 until the year 2067.)
constexpr const char* kIncarnationLua = R"lua(
local p = ARGV[1]
local prior = redis.call('SET', p .. ':incarnation', ARGV[2], 'NX', 'GET')
if ARGV[4] ~= '' and prior ~= ARGV[4] then
  local seq = tonumber(redis.call('GET', p .. ':seq') or '0')
  if seq < tonumber(ARGV[3]) then redis.call('SET', p .. ':seq', ARGV[3]) end
end
return prior or ARGV[2]
)lua";

// Before a script's first step, on a Redis Cluster: every key it touches
// shares the slot of ARGV[1] (the prefix, or a key, with its part's hash
// tag), and a script is never cut in half by a migration, but it may run
// where the slot is not, or not wholly, served: moved away, or being
// migrated key by key (a key missing here may be on the importing node
// already). Either way Redis refuses access to a key it does not have here,
// which is what a probe for a key that never exists finds out before
// anything is written; the answer then is MOVED, so the connection is made
// anew through a fresh slot map (during a migration, until it ends). A
// Redis that is not a cluster answers 0.
std::string Probed(const char* script) {
  return std::string(R"lua(
local probe = redis.pcall('EXISTS', ARGV[1] .. ':probe')
if type(probe) == 'table' then
  return redis.error_reply('MOVED this slot is not wholly served here now: ' .. tostring(probe.err))
end
)lua") + script;
}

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
const Error errRedisNotNow("Redis cannot do it now (busy, loading...): ask again");

std::string MakeOriginId() {
  std::random_device random;
  uint64_t bits = (uint64_t{random()} << 32) ^ random();
  return fmt::format("{:016x}.{}", bits, ::getpid());
}

RedisStore::RedisStore(asio::any_io_executor executor, RedisEndpoint endpoint,
                       RedisStoreOptions options)
    : options_(std::move(options)),
      prefix_(options_.prefix),
      ttlMs_(TtlMilliseconds(options_.ttlSeconds)),
      markerMs_(std::to_string(std::max<uint64_t>(std::stoull(ttlMs_), kMarkerMinMs))),
      leaseMs_(std::to_string(std::max<int64_t>(options_.leaseTime.count(), 1))),
      wakeMaxLength_(std::to_string(options_.wakeMaxLength)),
      origin_(MakeOriginId()),
      where_(endpoint.Describe()),
      link_(std::make_shared<RedisLink>(
          executor, std::move(endpoint), options_.link, "store",
          std::vector<std::string>{Probed(kStoreLua), Probed(kFanOutLua), Probed(kTakeRunLua),
                                   Probed(kAcknowledgeLua), Probed(kRenewLua),
                                   Probed(kDeleteIfHeldLua), kCountWaitingLua, Probed(kSeenLua),
                                   Probed(kForgetLua)})),
      ping_(executor) {
  link_->SetConnectStep([this](RedisConnection& connection) { return NameDataSet(connection); });
}

asio::awaitable<Error> RedisStore::NameDataSet(RedisConnection& connection) {
  const std::string candidate = MakeOriginId();
  const uint64_t nowMs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
  const uint64_t floor = std::max(highestNumber_ + 1, nowMs * 32);
  auto op = connection.Command(
      {"EVAL", Probed(kIncarnationLua), "0", prefix_, candidate, std::to_string(floor), dataSet_},
      options_.link.replyLimit);
  auto [reply, err] = co_await std::move(op);
  if (err) co_return err;
  if (reply.IsError()) co_return FormatError("naming the data set failed: {}", reply.str);
  const std::string named = reply.str;
  const bool lost = !dataSet_.empty() && named != dataSet_;
  dataSet_ = named;
  if (lost && dataLost_) dataLost_();
  co_return Error();
}

asio::awaitable<RedisStore::ReplicaCount> RedisStore::WaitForReplica(
    std::chrono::milliseconds limit) {
  auto op = link_->Command({"WAIT", "1", std::to_string(limit.count())}, limit);
  auto [reply, err] = co_await std::move(op);
  if (err) co_return ReplicaCount{0, err};
  if (reply.IsError()) co_return ReplicaCount{0, Error(reply.str)};
  co_return ReplicaCount{reply.integer, Error()};
}

asio::awaitable<Error> RedisStore::Start() {
  auto start = link_->Start();
  if (Error err = co_await std::move(start)) co_return err;
  // A server given another list of shards would look for ids elsewhere.
  auto op = link_->Command(
      {"SET", ShardKey(), ShardRecordText(options_.shardIndex, options_.shardCount), "NX", "GET"});
  auto [reply, err] = co_await std::move(op);
  if (err) co_return err;
  co_return CheckShardRecord(reply, options_.shardIndex, options_.shardCount, ShardKey(), where_);
}

void RedisStore::Stop() { link_->Stop(); }

asio::awaitable<RedisStore::StoreOutcome> RedisStore::Store(const std::vector<TypedPayload>& events,
                                                            uint64_t group) {
  std::vector<std::string> args{prefix_, ttlMs_, origin_, std::to_string(group), markerMs_};
  args.reserve(args.size() + 2 * events.size());
  for (const TypedPayload& event : events) {
    args.push_back(event.type);
    args.push_back(*event.payload);
  }
  auto op = link_->Script(kStoreScript, std::move(args));
  auto [reply, err] = co_await std::move(op);
  if (err) co_return StoreOutcome{StoreOutcome::kStopped, err.text()};
  if (!reply.IsError()) {
    StoreOutcome stored;
    stored.last = static_cast<uint64_t>(std::max<long long>(reply.integer, 0));
    highestNumber_ = std::max(highestNumber_, stored.last);
    co_return stored;
  }
  if (reply.str.starts_with(RedisLink::kTooLargeReply)) {
    co_return StoreOutcome{StoreOutcome::kTooLarge, reply.str};
  }
  // The script's writes begin with the marker, so a refusal that comes
  // before it (BUSY, LOADING, OOM at the first write) left nothing behind.
  co_return StoreOutcome{
      IsTransientReply(reply.str) ? StoreOutcome::kNotNow : StoreOutcome::kRefused, reply.str};
}

asio::awaitable<RedisStore::FanOutStep> RedisStore::FanOut() {
  auto op = link_->Script(kFanOutScript,
                          {prefix_, ttlMs_, wakeMaxLength_, std::to_string(kFanOutIdsPerStep)});
  auto [reply, err] = co_await std::move(op);
  FanOutStep step;
  if (err) {
    step.err = err;
  } else if (reply.IsError() || reply.kind != RedisReply::Kind::kInteger) {
    step.err = FormatError("appending stored messages to the ids' lists failed: {}",
                           reply.IsError() ? reply.str : "unexpected reply");
  } else {
    step.head = static_cast<uint64_t>(std::max<long long>(reply.integer, 0));
  }
  co_return step;
}

asio::awaitable<RedisStore::WaitingStep> RedisStore::CountWaiting(const std::string& cursor,
                                                                  size_t batch) {
  auto op = link_->Script(kCountWaitingScript, {cursor, GlobEscaped(prefix_) + ":queue:*",
                                                std::to_string(std::max<size_t>(batch, 1))});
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

asio::awaitable<Error> RedisStore::Seen(const std::string& id, const std::string& type,
                                        bool subscribe) {
  auto op = link_->Script(kSeenScript, {prefix_, type, id, subscribe ? "1" : "0"});
  auto [reply, err] = co_await std::move(op);
  if (err) co_return err;
  if (reply.IsError()) co_return Error(reply.str);
  co_return Error();
}

asio::awaitable<RedisStore::Forgetting> RedisStore::ForgetIdle(std::chrono::milliseconds limit,
                                                               size_t batch) {
  auto op =
      link_->Script(kForgetScript, {prefix_, std::to_string(std::max<int64_t>(limit.count(), 1)),
                                    std::to_string(std::max<size_t>(batch, 1))});
  auto [reply, err] = co_await std::move(op);
  Forgetting result;
  if (err) {
    result.err = err;
  } else if (reply.kind != RedisReply::Kind::kArray || reply.elements.size() != 2) {
    result.err = FormatError("unsubscribing idle ids failed: {}",
                             reply.IsError() ? reply.str : "unexpected reply");
  } else {
    result.forgotten = static_cast<uint64_t>(std::max<long long>(reply.elements[0].integer, 0));
    result.lookedAt = static_cast<uint64_t>(std::max<long long>(reply.elements[1].integer, 0));
  }
  co_return result;
}

asio::awaitable<Error> RedisStore::Subscribe(const std::string& id, const std::string& type) {
  auto op = link_->Command({"SADD", SubscriptionsKey(type), id});
  auto [reply, err] = co_await std::move(op);
  if (err) co_return err;
  if (reply.IsError()) co_return Error(reply.str);
  co_return Error();
}

asio::awaitable<RedisStore::Run> RedisStore::TakeRun(const std::string& id,
                                                     const std::string& token, size_t maxMessages) {
  auto op = link_->Script(kTakeRunScript, {prefix_, id, token, leaseMs_,
                                           std::to_string(std::max<size_t>(maxMessages, 1))});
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
  } else if (kind == "run" && reply.elements.size() >= 3 && reply.elements.size() % 2 == 1) {
    run.kind = Run::kMessages;
    run.last = std::strtoull(reply.elements[1].str.c_str(), nullptr, 10);
    run.dataSet = std::move(reply.elements[2].str);
    highestNumber_ = std::max(highestNumber_, run.last);
    for (size_t i = 3; i + 1 < reply.elements.size(); i += 2) {
      run.messages.push_back({std::strtoull(reply.elements[i].str.c_str(), nullptr, 10),
                              MakeMessage(std::move(reply.elements[i + 1].str))});
    }
  }
  co_return run;
}

asio::awaitable<Error> RedisStore::AcknowledgeThrough(const std::string& id, uint64_t through,
                                                      const std::string& token,
                                                      const std::string& dataSet) {
  auto op =
      link_->Script(kAcknowledgeScript, {prefix_, id, std::to_string(through), token, dataSet});
  auto [reply, err] = co_await std::move(op);
  if (err) co_return err;
  if (reply.IsError() && IsTransientReply(reply.str)) co_return errRedisNotNow;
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
