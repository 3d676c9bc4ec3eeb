// One loopback WebSocket connection of the load tool, publisher or
// subscriber, with its own client framing (masked frames out, many frames
// parsed per read in): the tool must cost far less per delivery than the
// server it measures. A connection lives on one worker thread and is touched
// only there; publishers and subscribers of a type meet through the atomic
// counters of their Publisher.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "latency_histogram.h"

struct z_stream_s;  // zlib's inflater, kept out of this header

namespace quivane::bench {

struct Settings {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  size_t payload = 64;          // bytes per message, at least kMinPayload
  uint64_t batch = 32;          // messages per write at most
  double ratePerPublisher = 0;  // messages/s; 0 = as fast as the window allows
  // Subscribers ask for the resume subprotocol: every message then comes in
  // a JSON envelope, which they unwrap.
  bool resume = false;
  // wss://: every connection speaks TLS with this context (its trust and
  // verification set by the caller); null = plain, today's path untouched.
  boost::asio::ssl::context* tls = nullptr;
  // Offer permessage-deflate without context takeover either way;
  // subscribers inflate what comes compressed and check its size.
  bool compression = false;
  // Filler after the payload's fixed head; empty = 'x' up to the size (a
  // JSON-like filler compresses as real application messages do).
  std::string filler;
  // IPv4 loopback only: connections bind to 127.0.0.1 .. 127.0.0.N in turn
  // before connecting, so more than one address's ephemeral ports serve.
  int sources = 1;
};

inline constexpr const char* kResumeProtocol = "quivane.resume.v1";

// Payload layout: publisher (6 digits), blank, sequence (12), blank, send
// time in ns of CLOCK_MONOTONIC (19), blank, padding.
inline constexpr size_t kMinPayload = 40;

// A worker thread with its own io_context; what its connections measured.
struct Worker {
  boost::asio::io_context io{1};
  std::thread thread;
  LatencyHistogram latency;
  LatencyHistogram connectTime;
  uint64_t gaps = 0, dups = 0, foreign = 0;
  // Subscribers' WebSocket bytes in (frames, after TLS), compressed messages
  // among their deliveries, and those that inflated to a wrong size.
  uint64_t bytesIn = 0, compressedIn = 0, badInflates = 0;
};

// A publisher and the bookkeeping its subscribers share with it.
struct Publisher {
  int id = 0;
  std::string type;
  class Connection* connection = nullptr;
  uint64_t subscribers = 0;     // ready subscribers, set before publishing
  uint64_t windowMessages = 0;  // how far ahead of its subscribers it may be; 0 = no limit
  uint64_t maxMessages = UINT64_MAX;
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> received{0};  // deliveries counted by its subscribers
  std::atomic<uint64_t> resolved{0};  // received + messages found missing
  std::atomic<bool> waiting{false};   // its window is shut; a subscriber wakes it
  std::atomic<uint64_t> stalls{0};
  // Its worker thread only:
  bool active = false;
  bool forceOnce = false;
  uint64_t startNs = 0;

  // Messages it may still send before its subscribers catch up.
  uint64_t Allowed() const;
};

// Counters of the connect phase, over all workers.
struct ConnectCounters {
  std::atomic<int> inFlight{0};
  std::atomic<uint64_t> ready{0}, failed{0}, disconnects{0};
};

class Connection {
 public:
  enum class Role { kSubscriber, kPublisher };

  // `port` 0: the settings' port (a cluster run puts some subscribers on a
  // second server).
  Connection(Worker& worker, Role role, Publisher* publisher, std::string target,
             const Settings& settings, ConnectCounters& counters, std::atomic<bool>& recording,
             std::atomic<bool>& shuttingDown, uint16_t port = 0);

  // Worker thread only, from here on.
  void Start();
  void Pump();      // publisher: sends what the window and the rate allow
  void RateTick();  // publisher at a fixed rate: pumps every half millisecond
  void Close();

  Worker& worker() { return worker_; }
  bool ready() const { return ready_; }

  // Resuming subscribers: keep the position of the last frame (set before
  // Start; read once the connection is idle).
  bool keepPosition = false;
  std::string position;
  std::atomic<uint64_t> frames{0};  // frames received, notices included

 private:
  void Fail(const boost::system::error_code& ec, const char* where);
  void SendUpgrade();
  // False when the bytes are no deflate stream; fills inflated_.
  bool Inflate(const uint8_t* data, size_t size);
  void SetReady();
  void Queue(const std::string& bytes);
  void Flush();
  void AppendFrame(std::string& out, uint8_t opcode, std::string_view payload);
  void AppendMessage(std::string& out, uint64_t sequence, uint64_t nowNs);
  void Read();
  void OnRead(const boost::system::error_code& ec, size_t n);
  void OnMessage(const uint8_t* payload, size_t size, uint64_t nowNs);
  // A data frame of a compressed message (its first frame has RSV1 set).
  // False when the connection failed.
  [[gnu::noinline]] bool OnCompressedFrame(int opcode, bool fin, const uint8_t* payload,
                                           size_t size, uint64_t nowNs);
  // False when the connection failed on a bad deflate stream.
  bool InflateMessage(const uint8_t* payload, size_t size, uint64_t nowNs);
  void Account();

  Worker& worker_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  boost::asio::steady_timer timer_;
  Role role_;
  Publisher* publisher_;
  std::string target_;
  const Settings& settings_;
  uint16_t port_;
  ConnectCounters& counters_;
  std::atomic<bool>& recording_;
  std::atomic<bool>& shuttingDown_;

  std::vector<uint8_t> in_;
  size_t inLength_ = 0;
  bool handshakeDone_ = false;
  bool ready_ = false;
  bool dead_ = false;
  std::string fragments_;
  bool inFragments_ = false;
  bool fragmentsCompressed_ = false;
  bool deflate_ = false;  // the server took the offer
  std::unique_ptr<::z_stream_s, void (*)(::z_stream_s*)> inflater_{nullptr, nullptr};
  std::string inflated_;

  std::string writing_, pending_;
  bool writeInFlight_ = false;
  uint8_t mask_[4];

  uint64_t startNs_ = 0;
  uint64_t expected_ = 0;  // next sequence number from the publisher
  uint64_t batchReceived_ = 0, batchMissing_ = 0;
};

}  // namespace quivane::bench
