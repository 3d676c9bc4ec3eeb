// Client halves of the benchmark's connections. Errors come back as values
// (as_tuple): an ending connection is an outcome the scenario reads, never an
// exception.
#include "load_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>
#include <cstdio>

namespace quivane::bench {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Each co_await with this token yields a tuple that starts with the error code, where plain
// use_awaitable would throw.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// The publisher's send buffer. Small, so that the kernel holds little of what
// was written and the publisher is held back by the server's reading early;
// UnreadBytes still tells the rest.
constexpr int kPublisherSendBufferBytes = 16 * 1024;

// Connects, then upgrades, and returns the first error. A socket that is already open is connected
// as it is, so options set beforehand stay in force.
asio::awaitable<beast::error_code> ConnectAndUpgrade(WsStream& ws, uint16_t port,
                                                     const std::string& target) {
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  auto [connectEc] = co_await ws.next_layer().async_connect(endpoint, kUseTuple);
  if (connectEc) co_return connectEc;
  beast::error_code ignored;
  ws.next_layer().set_option(tcp::no_delay(true), ignored);
  const std::string host = fmt::format("127.0.0.1:{}", port);
  auto [ec] = co_await ws.async_handshake(host, target, kUseTuple);
  co_return ec;
}

}  // namespace

// Fills the digits from the right: kind 'b' and sequence 42 give "b0000000042", then 'x' to the
// end. A shorter buffer grows to the minimum, a longer one keeps its length. Only the last ten
// digits of a sequence fit.
void WritePayload(std::string& out, char kind, uint64_t sequence) {
  if (out.size() < kMinPayloadBytes) out.resize(kMinPayloadBytes);
  out[0] = kind;
  for (size_t i = kSequenceDigits; i > 0; --i) {
    out[i] = static_cast<char>('0' + sequence % 10);
    sequence /= 10;
  }
  for (size_t i = kMinPayloadBytes; i < out.size(); ++i) out[i] = 'x';
}

std::optional<ParsedPayload> ParsePayload(std::string_view payload) {
  if (payload.size() < kMinPayloadBytes) return std::nullopt;
  ParsedPayload parsed{payload[0], 0};
  if (parsed.kind != kWarmUp && parsed.kind != kMeasured) return std::nullopt;
  const char* begin = payload.data() + 1;
  const char* end = begin + kSequenceDigits;
  // from_chars stops without an error at a non-digit, so the stop != end test is what rejects
  // "b00000x0042". Ten digits cannot overflow the uint64_t.
  auto [stop, ec] = std::from_chars(begin, end, parsed.sequence);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return parsed;
}

Subscriber::Subscriber(asio::any_io_executor executor, std::string id)
    : id_(std::move(id)), ws_(std::move(executor)) {}

asio::awaitable<beast::error_code> Subscriber::Connect(uint16_t port, const std::string& type) {
  const std::string target = fmt::format("/receive/{}?subscriberId={}", type, id_);
  co_return co_await ConnectAndUpgrade(ws_, port, target);
}

// The object must already be held by a shared_ptr, as ReadLoop calls shared_from_this. The handler
// copies the id because the reader's reference may have been the last one.
void Subscriber::StartReading() {
  asio::co_spawn(ws_.get_executor(), ReadLoop(), [id = id_](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "subscriber %s: reader failed: %s\n", id.c_str(), e.what());
    }
  });
}

asio::awaitable<void> Subscriber::ReadLoop() {
  // Keeps the subscriber alive across the awaits, even when the scenario lets go of it first.
  auto self = shared_from_this();
  for (;;) {
    // async_read appends to the buffer; without clearing, each message would be parsed with the
    // earlier ones in front of it.
    buffer_.clear();
    auto [ec, bytes] = co_await ws_.async_read(buffer_, kUseTuple);
    if (ec) break;
    const auto data = buffer_.cdata();
    Count(std::string_view(static_cast<const char*>(data.data()), data.size()));
  }
  readerEnded_ = true;
}

// Sorts one message into the tally. With nextExpected at 3, number 5 adds 2 to skipped and moves
// nextExpected to 6; a late 4 then counts as a duplicate, and skipped is not lowered again.
void Subscriber::Count(std::string_view payload) {
  std::optional<ParsedPayload> parsed = ParsePayload(payload);
  if (!parsed) {
    ++tally_.malformed;
    return;
  }
  if (parsed->kind == kWarmUp) {
    if (!lastWarmUp_ || parsed->sequence > *lastWarmUp_) lastWarmUp_ = parsed->sequence;
    return;
  }
  // Only measured messages move the times, so warm-ups and malformed payloads do not stretch the
  // span from first to last.
  const auto now = Clock::now();
  if (!tally_.first) tally_.first = now;
  tally_.last = now;
  ++tally_.received;
  if (parsed->sequence < tally_.nextExpected) {
    ++tally_.duplicates;
    return;
  }
  tally_.skipped += parsed->sequence - tally_.nextExpected;
  tally_.nextExpected = parsed->sequence + 1;
}

// When the close handshake fails, the socket is dropped, so that a read still pending in ReadLoop
// fails and the reader ends.
asio::awaitable<void> Subscriber::Close() {
  auto [ec] = co_await ws_.async_close(websocket::close_code::normal, kUseTuple);
  if (ec) Abort();
}

void Subscriber::Abort() {
  beast::error_code ignored;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
}

Publisher::Publisher(asio::any_io_executor executor) : ws_(std::move(executor)) {}

asio::awaitable<beast::error_code> Publisher::Connect(uint16_t port, const std::string& type) {
  const std::string target = fmt::format("/send/{}", type);
  // Set before connecting: a fixed size also turns off the kernel's growing
  // of the buffer.
  beast::error_code ec;
  // The socket is opened by hand because the option needs an open socket; ConnectAndUpgrade then
  // connects this same one.
  ws_.next_layer().open(tcp::v4(), ec);
  if (ec) co_return ec;
  ws_.next_layer().set_option(asio::socket_base::send_buffer_size(kPublisherSendBufferBytes), ec);
  if (ec) co_return ec;
  ec = co_await ConnectAndUpgrade(ws_, port, target);
  if (!ec) ws_.text(true);
  co_return ec;
}

// The payload is not copied here: its bytes must stay unchanged until the await completes, and a
// second Send must wait for that too.
asio::awaitable<beast::error_code> Publisher::Send(std::string_view payload) {
  auto [ec, bytes] =
      co_await ws_.async_write(asio::buffer(payload.data(), payload.size()), kUseTuple);
  co_return ec;
}

void Publisher::Abort() {
  beast::error_code ignored;
  ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  ws_.next_layer().close(ignored);
}

// Returns 0 when the socket has no local address, for example after Abort.
uint16_t Publisher::localPort() const {
  beast::error_code ec;
  auto endpoint = ws_.next_layer().local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace quivane::bench
