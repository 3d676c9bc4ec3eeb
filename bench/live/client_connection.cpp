// The load tool's connections: handshake, publisher pump with its window,
// subscriber frame parsing with sequence and latency checks.
#include "client_connection.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

#define ZLIB_CONST
#include <netinet/in.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "machine_stats.h"

namespace quivane::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Fills exactly `width` characters from the right, zero-padded and without a terminator: 42 in
// width 6 gives 000042. Digits that do not fit are dropped from the front.
void PutDecimal(char* out, int width, uint64_t value) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// The subtraction is unsigned, so a character below '0' wraps to a huge number and the one
// comparison rejects both sides of the digit range. On false, `value` holds a partial result.
bool GetDecimal(const uint8_t* in, int width, uint64_t& value) {
  value = 0;
  for (int i = 0; i < width; ++i) {
    unsigned digit = static_cast<unsigned>(in[i]) - '0';
    if (digit > 9) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Reads start at this size and grow while reads fill them, so a busy
// subscriber parses many frames per read system call.
constexpr size_t kInitialRead = 8 * 1024;
// Growth for speed stops here; a single frame larger than this still enlarges the buffer in
// OnRead.
constexpr size_t kMaxRead = 256 * 1024;

// Shared by the connections of all worker threads, hence atomic; Fail prints only the first 20
// errors.
std::atomic<int> errorsLogged{0};

}  // namespace

// `resolved` sums over all subscribers, so the division gives their average progress. With window
// 64, 10 subscribers, 1000 resolved and 150 sent, the average is 100, the publisher is 50 ahead
// and may send 14 more. The min keeps the subtraction from going below zero.
uint64_t Publisher::Allowed() const {
  if (windowMessages == 0) return UINT64_MAX;
  uint64_t perSubscriber = resolved.load() / std::max<uint64_t>(1, subscribers);
  uint64_t ahead = sent.load() - std::min(sent.load(), perSubscriber);
  return ahead >= windowMessages ? 0 : windowMessages - ahead;
}

Connection::Connection(Worker& worker, Role role, Publisher* publisher, std::string target,
                       const Settings& settings, ConnectCounters& counters,
                       std::atomic<bool>& recording, std::atomic<bool>& shuttingDown, uint16_t port)
    : worker_(worker),
      socket_(worker.io),
      timer_(worker.io),
      role_(role),
      publisher_(publisher),
      target_(std::move(target)),
      settings_(settings),
      port_(port != 0 ? port : settings.port),
      counters_(counters),
      recording_(recording),
      shuttingDown_(shuttingDown) {
  in_.resize(kInitialRead);
  // One mask serves every frame of this connection, so AppendFrame needs no random number per
  // frame.
  uint32_t mask = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this) >> 4) * 2654435761u;
  std::memcpy(mask_, &mask, 4);
}

// The host must be a numeric address, since make_address throws on anything else. The handlers
// started from here capture `this`, so the connection has to outlive them.
void Connection::Start() {
  startNs_ = NowNs();
  tcp::endpoint endpoint(asio::ip::make_address(settings_.host), port_);
  if (settings_.sources > 1 && endpoint.address().is_v4()) {
    static std::atomic<uint32_t> nextSource{0};
    const uint32_t source = nextSource.fetch_add(1) % static_cast<uint32_t>(settings_.sources);
    boost::system::error_code bindError;
    socket_.open(tcp::v4(), bindError);
    // The port is chosen at connect, per destination, rather than at bind,
    // where each bound port would be kept from every other connection.
    const int one = 1;
    if (!bindError) {
      ::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    }
    if (!bindError) {
      socket_.bind(tcp::endpoint(asio::ip::address_v4(0x7f000001u + source), 0), bindError);
    }
    if (bindError) return Fail(bindError, "bind to a loopback source address");
  }
  socket_.async_connect(endpoint, [this](const boost::system::error_code& ec) {
    if (ec) return Fail(ec, "connect");
    boost::system::error_code ignored;
    // Small frames leave at once instead of waiting for earlier ones to be acknowledged. Failure
    // would only cost latency, so it is ignored.
    socket_.set_option(tcp::no_delay(true), ignored);
    if (settings_.tls == nullptr) return SendUpgrade();
    // The TLS stream only refers to socket_, so closing socket_ in Fail or Close ends the TLS
    // connection too.
    tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, *settings_.tls);
    // The certificate must name the address dialled; the context decides
    // whether it is checked at all.
    tls_->set_verify_callback(asio::ssl::host_name_verification(settings_.host));
    tls_->async_handshake(asio::ssl::stream_base::client,
                          [this](const boost::system::error_code& handshakeError) {
                            if (handshakeError) return Fail(handshakeError, "TLS handshake");
                            SendUpgrade();
                          });
  });
}

// The reply is handled by OnRead. Flush pumps after any finished write if the publisher is active,
// without looking at ready_, so `active` belongs after the handshake.
void Connection::SendUpgrade() {
  const bool resume = settings_.resume && role_ == Role::kSubscriber;
  Queue("GET " + target_ + " HTTP/1.1\r\nHost: " + settings_.host + "\r\n" +
        "Upgrade: websocket\r\nConnection: Upgrade\r\n" +
        (resume ? std::string("Sec-WebSocket-Protocol: ") + kResumeProtocol + "\r\n" : "") +
        (settings_.compression
             ? "Sec-WebSocket-Extensions: permessage-deflate; client_no_context_takeover; "
               "server_no_context_takeover\r\n"
             : "") +
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  Read();
}

bool Connection::Inflate(const uint8_t* data, size_t size) {
  if (!inflater_) {
    // A zeroed z_stream makes zlib use its own allocator. The inflater is created on the first
    // compressed message, then reset and reused.
    inflater_ = std::unique_ptr<z_stream, void (*)(z_stream*)>(new z_stream{}, [](z_stream* z) {
      inflateEnd(z);
      delete z;
    });
    // Negative window bits select raw deflate, without zlib header or checksum, with a 32 KB
    // window.
    if (inflateInit2(inflater_.get(), -15) != Z_OK) return false;
  }
  // Each message is a deflate stream of its own (no context takeover), ended
  // by the empty stored block the sender stripped.
  static constexpr uint8_t kTail[4] = {0x00, 0x00, 0xFF, 0xFF};
  z_stream& z = *inflater_;
  inflateReset(&z);
  // A first guess at the output size, doubled below whenever it fills: 100 bytes in start with
  // room for at least 656.
  inflated_.resize(std::max<size_t>(inflated_.size(), size * 4 + 256));
  size_t out = 0;
  for (int part = 0; part < 2; ++part) {
    z.next_in = part == 0 ? data : kTail;
    z.avail_in = static_cast<uInt>(part == 0 ? size : sizeof kTail);
    // Until the input is taken and the output had room to spare (zlib may
    // hold more output when it filled the buffer exactly).
    for (;;) {
      if (out == inflated_.size()) inflated_.resize(inflated_.size() * 2);
      z.next_out = reinterpret_cast<Bytef*>(inflated_.data() + out);
      z.avail_out = static_cast<uInt>(inflated_.size() - out);
      int status = inflate(&z, Z_SYNC_FLUSH);
      out = inflated_.size() - z.avail_out;
      // Z_BUF_ERROR only says that no progress was possible, which is normal once the input is
      // used up.
      if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END) return false;
      if (z.avail_out > 0 && (z.avail_in == 0 || status != Z_OK)) break;
    }
    // Input left over means inflate stopped early, so the message is refused.
    if (z.avail_in > 0) return false;
  }
  // Trimmed to the real length, which InflateMessage compares with the payload size.
  inflated_.resize(out);
  return true;
}

// Closing the socket makes pending operations complete with an error, and their handlers come back
// here; dead_ makes those later calls do nothing. A connection that never got ready counts as
// failed, a ready one as a disconnect, unless the run is shutting down.
void Connection::Fail(const boost::system::error_code& ec, const char* where) {
  if (dead_) return;
  dead_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
  timer_.cancel();
  if (!ready_) {
    ++counters_.failed;
    --counters_.inFlight;
  } else if (!shuttingDown_) {
    ++counters_.disconnects;
  } else {
    return;
  }
  if (errorsLogged.fetch_add(1) < 20) {
    std::fprintf(stderr, "loadgen: %s on %s: %s\n", where, target_.c_str(), ec.message().c_str());
  }
}

// The time recorded runs from Start to the upgrade reply, TLS handshake included.
void Connection::SetReady() {
  ready_ = true;
  worker_.connectTime.Add(NowNs() - startNs_);
  ++counters_.ready;
  --counters_.inFlight;
}

// Setting dead_ first keeps the aborted handlers from being counted or logged by Fail.
void Connection::Close() {
  dead_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
}

void Connection::Queue(const std::string& bytes) {
  pending_ += bytes;
  Flush();
}

// Only one write may be under way on a stream, and writing_ must stay untouched until it
// completes; bytes queued meanwhile gather in pending_. The swap lets both strings keep their
// capacity.
void Connection::Flush() {
  if (dead_ || writeInFlight_ || pending_.empty()) return;
  std::swap(writing_, pending_);
  pending_.clear();
  writeInFlight_ = true;
  auto written = [this](const boost::system::error_code& ec, size_t) {
    writeInFlight_ = false;
    if (ec) return Fail(ec, "write");
    // Queued bytes such as a pong go first; the publisher is pumped after a write that leaves
    // nothing pending. This chain keeps it sending at full speed until Pump finds nothing to send;
    // then Account or RateTick must restart it.
    if (!pending_.empty()) {
      Flush();
    } else if (role_ == Role::kPublisher && publisher_->active) {
      Pump();
    }
  };
  if (tls_) {
    asio::async_write(*tls_, asio::buffer(writing_), std::move(written));
  } else {
    asio::async_write(socket_, asio::buffer(writing_), std::move(written));
  }
}

// The top bit of the first byte marks a complete message, that of the second a masked one. A
// 64-byte payload has its length in the second byte; 300 bytes give 126 followed by 0x01 0x2C.
void Connection::AppendFrame(std::string& out, uint8_t opcode, std::string_view payload) {
  out += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i)
      out += static_cast<char>((uint64_t{payload.size()} >> (8 * i)) & 0xFF);
  }
  out.append(reinterpret_cast<const char*>(mask_), 4);
  size_t at = out.size();
  out += payload;
  // Masked in the output copy, so the caller's payload stays readable.
  for (size_t i = 0; i < payload.size(); ++i) out[at + i] ^= static_cast<char>(mask_[i & 3]);
}

// The offsets here (0, 7 and 20) are the ones OnMessage parses, so both must change together.
void Connection::AppendMessage(std::string& out, uint64_t sequence, uint64_t nowNs) {
  char text[kMinPayload];
  PutDecimal(text, 6, static_cast<uint64_t>(publisher_->id));
  text[6] = ' ';
  PutDecimal(text + 7, 12, sequence);
  text[19] = ' ';
  PutDecimal(text + 20, 19, nowNs);
  text[39] = ' ';
  std::string payload(text, kMinPayload);
  if (settings_.filler.empty()) {
    payload.resize(std::max(settings_.payload, kMinPayload), 'x');
  } else {
    // append stops at the filler's end, so the filler needs at least payload size minus 40 bytes
    // (24 for a 64-byte message) or the message comes out short.
    payload.append(settings_.filler, 0, std::max(settings_.payload, kMinPayload) - kMinPayload);
  }
  AppendFrame(out, 0x1, payload);
}

// Sends one batch, cut down by the message limit, the rate and the window in turn. During a write
// it returns at once, because the write's completion calls it again.
void Connection::Pump() {
  Publisher& p = *publisher_;
  if (dead_ || !p.active || writeInFlight_) return;
  uint64_t sent = p.sent.load(std::memory_order_relaxed);
  uint64_t count = settings_.batch;
  if (p.maxMessages != UINT64_MAX)
    count = std::min(count, p.maxMessages - std::min(p.maxMessages, sent));
  uint64_t now = NowNs();
  if (settings_.ratePerPublisher > 0) {
    // The 1 makes the first message due at time zero: at 1000 messages/s, 5 ms after the start, 6
    // are due in total. Lateness is made up because the count starts from startNs, not from the
    // last call.
    auto due = static_cast<uint64_t>(static_cast<double>(now - p.startNs) *
                                     settings_.ratePerPublisher / 1e9) +
               1;
    count = std::min(count, due > sent ? due - sent : 0);
  }
  // Skips the window for one call; batch, message limit and rate still hold.
  if (p.forceOnce) {
    p.forceOnce = false;
  } else if (p.windowMessages) {
    uint64_t allowed = p.Allowed();
    if (allowed == 0) {
      // Announce the wait, then look again: a subscriber that counted in
      // between has seen the flag.
      p.waiting = true;
      allowed = p.Allowed();
      if (allowed == 0) return;
      // If a subscriber already took the flag and posted a Pump, that extra call just runs these
      // checks again.
      p.waiting = false;
    }
    count = std::min(count, allowed);
  }
  if (count == 0) return;
  // 16 bytes per message cover the largest frame header, 10 bytes plus the 4-byte mask.
  pending_.reserve(count * (settings_.payload + 16));
  // The whole batch carries one send time, so latency includes the wait behind earlier messages of
  // the batch.
  for (uint64_t i = 0; i < count; ++i) AppendMessage(pending_, sent + i, now);
  p.sent.store(sent + count, std::memory_order_relaxed);
  Flush();
}

// Needed at a fixed rate because the write chain ends whenever no message is due. It stops by
// itself once the publisher is inactive or the timer is cancelled.
void Connection::RateTick() {
  if (dead_ || !publisher_->active) return;
  Pump();
  timer_.expires_after(std::chrono::microseconds(500));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) RateTick();
  });
}

// Appends behind the unparsed bytes. OnRead must leave free room, since a read into an empty
// buffer completes at once with nothing, and in_ may not be resized while a read is pending.
void Connection::Read() {
  if (dead_) return;
  auto buffer = asio::buffer(in_.data() + inLength_, in_.size() - inLength_);
  auto done = [this](const boost::system::error_code& ec, size_t n) { OnRead(ec, n); };
  if (tls_) {
    tls_->async_read_some(buffer, std::move(done));
  } else {
    socket_.async_read_some(buffer, std::move(done));
  }
}

void Connection::OnRead(const boost::system::error_code& ec, size_t n) {
  if (ec) return Fail(ec, ready_ ? "read" : "handshake");
  inLength_ += n;
  worker_.bytesIn += n;
  size_t at = 0;
  if (!handshakeDone_) {
    const char* begin = reinterpret_cast<const char*>(in_.data());
    const char* end = begin + inLength_;
    static constexpr char kEnd[] = "\r\n\r\n";
    const char* found = std::search(begin, end, kEnd, kEnd + 4);
    if (found == end) {
      // The buffer does not grow during the handshake, so reply headers are limited to 8 KB.
      if (inLength_ == in_.size()) return Fail(asio::error::message_size, "handshake");
      return Read();
    }
    if (inLength_ < 12 || std::memcmp(begin, "HTTP/1.1 101", 12) != 0) {
      return Fail(asio::error::connection_refused, "handshake refused");
    }
    handshakeDone_ = true;
    // Frames may follow the headers in the same read; parsing goes on right behind the blank line.
    at = static_cast<size_t>(found - begin) + 4;
    if (settings_.compression) {
      static constexpr char kDeflate[] = "permessage-deflate";
      deflate_ = std::search(begin, found, kDeflate, kDeflate + sizeof kDeflate - 1) != found;
    }
    SetReady();
  }
  // One clock reading stands for all frames of this read.
  uint64_t now = NowNs();
  batchReceived_ = batchMissing_ = 0;
  while (inLength_ - at >= 2) {
    const uint8_t* frame = in_.data() + at;
    size_t available = inLength_ - at;
    bool fin = frame[0] & 0x80;
    int opcode = frame[0] & 0x0F;
    uint64_t length = frame[1] & 0x7F;
    size_t header = 2;
    if (length == 126) {
      if (available < 4) break;
      length = (uint64_t{frame[2]} << 8) | frame[3];
      header = 4;
    } else if (length == 127) {
      if (available < 10) break;
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | frame[2 + i];
      header = 10;
    }
    // An incomplete frame waits for the next read. The resize invalidates `frame`, so the loop
    // must end right after it.
    if (available < header + length) {
      if (header + length > in_.size()) in_.resize(header + length + 4096);
      break;
    }
    const uint8_t* payload = frame + header;
    if (opcode == 0x1 || opcode == 0x2 || opcode == 0x0) {
      // Compressed messages leave the plain path as it always was.
      if ((frame[0] & 0x40) != 0 || fragmentsCompressed_) [[unlikely]] {
        if (!OnCompressedFrame(opcode, fin, payload, length, now)) return;
      } else if (opcode != 0x0 && fin) {
        OnMessage(payload, length, now);
      } else {
        if (opcode != 0x0) fragments_.clear();
        fragments_.append(reinterpret_cast<const char*>(payload), length);
        if (fin) {
          OnMessage(reinterpret_cast<const uint8_t*>(fragments_.data()), fragments_.size(), now);
          fragments_.clear();
        }
      }
    } else if (opcode == 0x8) {
      if (!shuttingDown_) return Fail(asio::error::connection_reset, "close frame");
    } else if (opcode == 0x9) {
      std::string pong;
      AppendFrame(pong, 0xA, std::string_view(reinterpret_cast<const char*>(payload), length));
      Queue(pong);
    }
    at += header + length;
  }
  if (at > 0) {
    // The unfinished frame moves to the front, where the next read continues it.
    std::memmove(in_.data(), in_.data() + at, inLength_ - at);
    inLength_ -= at;
  }
  // A full buffer must grow or the next read would have no room. One that a single read filled
  // doubles, 8 KB to 16 KB and so on up to 256 KB.
  if (inLength_ == in_.size() || (n == in_.size() && in_.size() < kMaxRead)) {
    in_.resize(
        std::min(std::max(in_.size() * 2, inLength_ + 4096), std::max(kMaxRead, inLength_ + 4096)));
  }
  if (batchReceived_ || batchMissing_) Account();
  Read();
}

bool Connection::OnCompressedFrame(int opcode, bool fin, const uint8_t* payload, size_t size,
                                   uint64_t nowNs) {
  if (!deflate_) {
    Fail(asio::error::invalid_argument, "compressed frame not agreed");
    return false;
  }
  if (opcode != 0x0 && fin) return InflateMessage(payload, size, nowNs);
  if (opcode != 0x0) fragments_.clear();
  fragmentsCompressed_ = true;
  fragments_.append(reinterpret_cast<const char*>(payload), size);
  if (!fin) return true;
  // Cleared before inflating, so the next message's frames are again judged by their own bits.
  fragmentsCompressed_ = false;
  bool ok =
      InflateMessage(reinterpret_cast<const uint8_t*>(fragments_.data()), fragments_.size(), nowNs);
  fragments_.clear();
  return ok;
}

bool Connection::InflateMessage(const uint8_t* payload, size_t size, uint64_t nowNs) {
  if (!Inflate(payload, size)) {
    Fail(asio::error::invalid_argument, "inflate");
    return false;
  }
  ++worker_.compressedIn;
  // Plain subscribers get the published bytes exactly; enveloped ones a
  // JSON wrapper around them, checked by OnMessage's parsing instead.
  if (role_ == Role::kSubscriber && !settings_.resume && inflated_.size() != settings_.payload) {
    // A wrong size is only counted; the message is still parsed and accounted.
    ++worker_.badInflates;
  }
  OnMessage(reinterpret_cast<const uint8_t*>(inflated_.data()), inflated_.size(), nowNs);
  return true;
}

void Connection::OnMessage(const uint8_t* payload, size_t size, uint64_t nowNs) {
  if (role_ != Role::kSubscriber) return;
  if (settings_.resume) {
    // {"pos":"<pos>","type":"<type>","text":"<payload>"}, or a notice; the
    // load's payloads are plain ASCII, so nothing in them is escaped.
    std::string_view frame(reinterpret_cast<const char*>(payload), size);
    if (keepPosition && frame.rfind(R"({"pos":")", 0) == 0) {
      // Takes what lies between the 8-character prefix and the next quote.
      position.assign(frame.substr(8, frame.find('"', 8) - 8));
    }
    frames.fetch_add(1);  // after the position: a reader of frames sees it
    static constexpr std::string_view kText = R"(","text":")";
    size_t at = frame.find(kText);
    if (at == std::string_view::npos || size < at + kText.size() + 2) return;  // a notice
    payload += at + kText.size();
    // The extra 2 are the closing quote and brace of the envelope.
    size -= at + kText.size() + 2;
  }
  uint64_t publisherId, sequence, sentNs;
  if (size < kMinPayload || !GetDecimal(payload, 6, publisherId) ||
      !GetDecimal(payload + 7, 12, sequence) || !GetDecimal(payload + 20, 19, sentNs)) {
    ++worker_.foreign;
    return;
  }
  if (recording_.load(std::memory_order_relaxed))
    worker_.latency.Add(nowNs > sentNs ? nowNs - sentNs : 0);
  if (publisherId != static_cast<uint64_t>(publisher_->id)) {
    ++worker_.foreign;
    return;
  }
  ++batchReceived_;
  // Numbers start at 0. If 5 is expected and 8 arrives, 3 count as missing and 9 is expected next;
  // a 6 arriving later counts as a dup.
  if (sequence == expected_) {
    ++expected_;
  } else if (sequence > expected_) {
    worker_.gaps += sequence - expected_;
    batchMissing_ += sequence - expected_;
    expected_ = sequence + 1;
  } else {
    ++worker_.dups;
  }
}

// Runs once per read, on the subscriber's thread. Missing messages are resolved too, or a loss
// would narrow the publisher's window for good.
void Connection::Account() {
  Publisher& p = *publisher_;
  p.received.fetch_add(batchReceived_, std::memory_order_relaxed);
  // Sequentially consistent, unlike `received`: Pump sets `waiting` and then reads `resolved`,
  // this does the reverse, so at least one side sees the other and no wake-up is lost.
  p.resolved.fetch_add(batchReceived_ + batchMissing_);
  if (!p.waiting.load()) return;
  // Wake the publisher once half its window is open again, not per message.
  uint64_t enough = std::max<uint64_t>(1, std::min(settings_.batch, p.windowMessages / 2));
  // Several subscribers may get here together; the exchange lets just one post the wake-up. It is
  // posted because Pump may run only on the publisher's own thread.
  if (p.Allowed() >= enough && p.waiting.exchange(false)) {
    Connection* publisherConnection = p.connection;
    asio::post(publisherConnection->worker().io,
               [publisherConnection] { publisherConnection->Pump(); });
  }
}

}  // namespace quivane::bench
