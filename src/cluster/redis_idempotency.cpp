// The cluster's Idempotency-Keys in Redis. One value per key: "~<claim>"
// while its first request publishes (with the claim's time limit), then
// the answer's JSON (with the window). Each script is safe to run twice,
// as the link may send it again on a new connection.
#include "cluster/redis_idempotency.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/sha.h>

#include <fmt/format.h>

#include <random>

#include "base/log.h"
#include "base/log_text.h"
#include "cluster/redis_scripts.h"

namespace quivane::cluster {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// ARGV: the key, our claim, the claim's time limit (ms). 1: the key is
// ours (claimed now, or by the same claim sent before); 0: another claim
// holds it; otherwise the answer kept.
constexpr const char* kClaimKeyLua = R"lua(
if redis.call('SET', ARGV[1], ARGV[2], 'NX', 'PX', ARGV[3]) then return 1 end
local held = redis.call('GET', ARGV[1])
if held == ARGV[2] then return 1 end
if held == false or string.sub(held, 1, 1) == '~' then return 0 end
return held
)lua";

// ARGV: the key, the answer, the window (ms).
constexpr const char* kKeepAnswerLua = R"lua(
redis.call('SET', ARGV[1], ARGV[2], 'PX', ARGV[3])
return 1
)lua";

enum KeyScript : size_t { kClaimKey = 0, kKeepAnswer = 1, kReleaseClaim = 2 };

// A claim held elsewhere is asked about again after this long.
constexpr auto kClaimAskAgain = 20ms;

std::string MillisText(std::chrono::nanoseconds duration) {
  return std::to_string(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
}

std::string NewKeysOrigin() {
  std::random_device random;
  return fmt::format("{:08x}{:08x}", random(), random());
}

}  // namespace

RedisIdempotencyKeys::RedisIdempotencyKeys(asio::any_io_executor executor, RedisEndpoint endpoint,
                                           RedisIdempotencyOptions options)
    : executor_(executor),
      options_(std::move(options)),
      origin_(NewKeysOrigin()),
      link_(std::make_shared<RedisLink>(
          executor, std::move(endpoint), options_.link, "idempotency keys",
          std::vector<std::string>{kClaimKeyLua, kKeepAnswerLua, kDeleteIfHeldLua})),
      local_(executor, options_.maxKeys, options_.window) {}

RedisIdempotencyKeys::~RedisIdempotencyKeys() { link_->Stop(); }

void RedisIdempotencyKeys::Stop() { link_->Stop(); }

asio::awaitable<Error> RedisIdempotencyKeys::Start() { co_return co_await link_->Start(); }

std::string RedisIdempotencyKeys::RedisKey(const std::string& key) const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  std::string name = options_.prefix + ":idempotency:";
  for (unsigned char byte : digest) name += fmt::format("{:02x}", byte);
  return name;
}

std::string RedisIdempotencyKeys::ClaimValue(const std::string& key) const {
  return "~" + origin_ + ":" + RedisKey(key);
}

asio::awaitable<pubsub::IdempotencyKeys::Claim> RedisIdempotencyKeys::Take(const std::string& key) {
  // This process first: a key it answered, or one of its requests holds.
  Claim claim = co_await local_.Take(key);
  if (claim.earlier || claim.unavailable) co_return claim;
  const auto deadline = std::chrono::steady_clock::now() + options_.claimLimit;
  auto refuse = [&](std::string text) -> asio::awaitable<Claim> {
    co_await local_.Release(key);
    Claim refused;
    refused.unavailable = std::move(text);
    co_return refused;
  };
  for (;;) {
    if (!link_->IsConnected()) co_return co_await refuse("Redis cannot be reached now");
    auto take =
        link_->Script(kClaimKey, {RedisKey(key), ClaimValue(key), MillisText(options_.claimLimit)});
    auto [reply, err] = co_await std::move(take);
    if (err || reply.IsError()) {
      Logf("cluster: an Idempotency-Key could not be claimed in Redis: {}",
           OwnText(err ? err.text() : reply.str));
      co_return co_await refuse("Redis cannot be reached now");
    }
    if (reply.kind == RedisReply::Kind::kInteger && reply.integer == 1) co_return Claim{};
    if (reply.kind == RedisReply::Kind::kString) {
      pubsub::KeptAnswer answer{reply.str};
      // Answered by another server: this one answers its retries too.
      co_await local_.Keep(key, answer);
      co_return Claim{answer, std::nullopt};
    }
    // Another server's request with this key is publishing: its answer is
    // this one's.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return co_await refuse("a request with this Idempotency-Key is still being answered");
    }
    asio::steady_timer pause(executor_);
    pause.expires_after(kClaimAskAgain);
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

asio::awaitable<void> RedisIdempotencyKeys::Keep(const std::string& key,
                                                 pubsub::KeptAnswer answer) {
  std::string body = answer.body;
  co_await local_.Keep(key, std::move(answer));
  auto keep =
      link_->Script(kKeepAnswer, {RedisKey(key), std::move(body), MillisText(options_.window)});
  auto [reply, err] = co_await std::move(keep);
  if (err || reply.IsError()) {
    // Published and answered: a retry on another server within the claim's
    // limit waits for it, then publishes again.
    Logf("cluster: an Idempotency-Key's answer could not be kept in Redis: {}",
         OwnText(err ? err.text() : reply.str));
  }
}

asio::awaitable<void> RedisIdempotencyKeys::Release(const std::string& key) {
  co_await local_.Release(key);
  auto release = link_->Script(kReleaseClaim, {RedisKey(key), ClaimValue(key)});
  co_await std::move(release);
}

}  // namespace quivane::cluster
