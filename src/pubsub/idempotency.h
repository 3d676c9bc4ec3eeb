// The answers of HTTP publishes that named an Idempotency-Key, kept for a
// window (a time and a count), so that a retry of the same request gets the
// first answer again and publishes nothing. A key is taken (Claim) before
// its request publishes, so that two requests with one key that come at
// once publish once: the second waits for the first one's answer. The
// in-process table below serves one server; a cluster shares one in Redis
// (cluster/). I/O thread only; a table owns its keys and answers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace quivane::pubsub {

// A publish's answer as it went out (always a 200: refusals publish
// nothing, so a retry is tried anew).
struct KeptAnswer {
  std::string body;  // the JSON answer
};

class IdempotencyKeys {
 public:
  virtual ~IdempotencyKeys() = default;

  // The outcome of a claim.
  struct Claim {
    // Set: a request with this key was answered within the window; its
    // answer, to be sent again.
    std::optional<KeptAnswer> earlier;
    // Set: the keys cannot be reached now (Redis away): nothing may be
    // published, the request is refused with 503 and this text.
    std::optional<std::string> unavailable;
    // Neither: the key is the caller's, who publishes, then calls Keep.
  };
  virtual boost::asio::awaitable<Claim> Take(const std::string& key) = 0;

  // The answer of the request that took `key`; from now on a claim of it
  // gets this answer, until the window passes.
  virtual boost::asio::awaitable<void> Keep(const std::string& key, KeptAnswer answer) = 0;

  // The request that took `key` publishes nothing after all (refused before
  // anything was handed over): the key is free again.
  virtual boost::asio::awaitable<void> Release(const std::string& key) = 0;
};

// One process's keys: at most `maxKeys` answers, none older than `window`
// (the oldest goes first when the count is reached).
class LocalIdempotencyKeys final : public IdempotencyKeys {
 public:
  LocalIdempotencyKeys(boost::asio::any_io_executor executor, size_t maxKeys,
                       std::chrono::nanoseconds window);
  ~LocalIdempotencyKeys() override;

  boost::asio::awaitable<Claim> Take(const std::string& key) override;
  boost::asio::awaitable<void> Keep(const std::string& key, KeptAnswer answer) override;
  boost::asio::awaitable<void> Release(const std::string& key) override;

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::optional<KeptAnswer> answer;  // none while its request publishes
    std::chrono::steady_clock::time_point kept;
    // Requests with the same key wait on it while the first one publishes
    // (cancelled when it keeps its answer or lets the key go).
    std::shared_ptr<boost::asio::steady_timer> settled;
  };
  void Expire();

  boost::asio::any_io_executor executor_;
  const size_t maxKeys_;
  const std::chrono::nanoseconds window_;
  std::unordered_map<std::string, Entry> entries_;
  // Kept answers, oldest first.
  std::list<std::string> order_;
};

}  // namespace quivane::pubsub
