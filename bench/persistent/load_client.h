// The benchmark's WebSocket clients over loopback: subscribers that count and
// check the numbered messages they receive, and one publisher that writes as
// fast as the connection takes them. All are coroutines on the benchmark's
// single io_context thread; the scenario that makes them owns them (a
// subscriber is also kept alive by its reader until the reader ends).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quivane::bench {

using Clock = std::chrono::steady_clock;
using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// Payloads: a kind letter, the sequence number in kSequenceDigits decimal
// digits, then 'x' up to the payload size. Warm-ups (kind 'w') only show that
// a subscription is in place; the measured messages are kind 'b'.
inline constexpr char kWarmUp = 'w';
inline constexpr char kMeasured = 'b';
inline constexpr size_t kSequenceDigits = 10;
inline constexpr size_t kMinPayloadBytes = 1 + kSequenceDigits;

// Writes the payload of `kind` and `sequence` into `out`, which keeps its
// size (at least kMinPayloadBytes), so a publisher reuses one buffer.
void WritePayload(std::string& out, char kind, uint64_t sequence);

struct ParsedPayload {
  char kind = 0;
  uint64_t sequence = 0;
};
// nullopt for a payload WritePayload did not make.
std::optional<ParsedPayload> ParsePayload(std::string_view payload);

// What one subscriber received of the measured messages, which it expects
// numbered 0, 1, 2, ... in order.
struct Tally {
  uint64_t received = 0;      // measured messages, duplicates included
  uint64_t nextExpected = 0;  // one past the highest in-order number
  uint64_t duplicates = 0;    // a number seen again, or out of order
  uint64_t skipped = 0;       // numbers jumped over
  uint64_t malformed = 0;     // payloads WritePayload did not make
  std::optional<Clock::time_point> first, last;
};

class Subscriber : public std::enable_shared_from_this<Subscriber> {
 public:
  Subscriber(boost::asio::any_io_executor executor, std::string id);

  // Connects to 127.0.0.1:port and upgrades /receive/<type>?subscriberId=<id>.
  boost::asio::awaitable<boost::beast::error_code> Connect(uint16_t port, const std::string& type);
  // Starts the reader, which runs until the connection ends.
  void StartReading();
  // Sends a close frame; the reader ends when the server answers.
  boost::asio::awaitable<void> Close();
  // Drops the connection at once.
  void Abort();

  const std::string& id() const { return id_; }
  const Tally& tally() const { return tally_; }
  // The highest warm-up number received so far.
  std::optional<uint64_t> lastWarmUp() const { return lastWarmUp_; }
  bool readerEnded() const { return readerEnded_; }

 private:
  boost::asio::awaitable<void> ReadLoop();
  void Count(std::string_view payload);

  std::string id_;
  WsStream ws_;
  boost::beast::flat_buffer buffer_;
  Tally tally_;
  std::optional<uint64_t> lastWarmUp_;
  bool readerEnded_ = false;
};

class Publisher {
 public:
  explicit Publisher(boost::asio::any_io_executor executor);

  // Connects to 127.0.0.1:port and upgrades /send/<type>.
  boost::asio::awaitable<boost::beast::error_code> Connect(uint16_t port, const std::string& type);
  // Sends one text message; completes once the kernel took it.
  boost::asio::awaitable<boost::beast::error_code> Send(std::string_view payload);
  void Abort();

  // The client end's port, to find the connection in the kernel's tables.
  uint16_t localPort() const;

 private:
  WsStream ws_;
};

}  // namespace quivane::bench
