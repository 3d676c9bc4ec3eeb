// The client message reader: frames are parsed out of one buffer that is
// refilled only when it holds no whole frame, so a busy publisher costs one
// read system call for many messages.
#include "net/ws/frame_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

#include "net/ws/deflate.h"
#include "net/ws/frames.h"

namespace quivane::net::ws {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A frame announces its length before it arrives; room is made for at most
// this much of it ahead, so a forged length cannot claim memory up front.
constexpr size_t kMaxReserveAhead = 1 << 20;

// Whether the TLS layer holds a whole record not yet read, as plaintext or
// as ciphertext that came in with an earlier one (so reading it does not
// wait on the network). Looks at the layer's input without taking any.
bool HoldsWholeRecord(TlsStream& tls) {
  constexpr int kRecordHeader = 5;
  SSL* ssl = tls.native_handle();
  if (SSL_pending(ssl) > 0) return true;
  BIO* input = SSL_get_rbio(ssl);
  if (BIO_ctrl_pending(input) < kRecordHeader) return false;
  char* data = nullptr;
  const int contiguous = BIO_nread0(input, &data);
  if (contiguous < kRecordHeader) return false;
  const int length = (static_cast<uint8_t>(data[3]) << 8) | static_cast<uint8_t>(data[4]);
  return contiguous >= kRecordHeader + length;
}

// Read buffers not in use, kept by the thread that reads: a connection takes
// one when bytes arrive and gives it back once it has parsed them all, so
// idle connections own none and a busy one does not pay an allocation per
// read. A few are kept, of the sizes readers ask for.
class SpareBuffers {
 public:
  static std::unique_ptr<uint8_t[]> Take(size_t capacity) {
    auto& spares = Spares();
    for (size_t i = spares.size(); i-- > 0;) {
      if (spares[i].capacity != capacity) continue;
      std::unique_ptr<uint8_t[]> buffer = std::move(spares[i].buffer);
      spares.erase(spares.begin() + static_cast<std::ptrdiff_t>(i));
      return buffer;
    }
    return std::make_unique_for_overwrite<uint8_t[]>(capacity);
  }

  static void Give(std::unique_ptr<uint8_t[]> buffer, size_t capacity) {
    if (!buffer) return;
    auto& spares = Spares();
    if (spares.size() >= kKept) spares.erase(spares.begin());
    spares.push_back({capacity, std::move(buffer)});
  }

 private:
  static constexpr size_t kKept = 8;
  struct Spare {
    size_t capacity;
    std::unique_ptr<uint8_t[]> buffer;
  };
  static std::vector<Spare>& Spares() {
    thread_local std::vector<Spare> spares;
    return spares;
  }
};

}  // namespace

ClientReader::ClientReader(UpgradedStream& stream, size_t initialBuffer, size_t maxBuffer,
                           uint64_t maxMessageSize, bool inflate)
    : stream_(stream),
      capacity_(std::max(initialBuffer, kMinBuffer)),
      maxCapacity_(std::max(maxBuffer, capacity_)),
      maxMessageSize_(maxMessageSize),
      inflate_(inflate) {}

bool ClientReader::Fail(ReadOutcome& outcome, boost::system::error_code error) {
  ReadOutcome failure;
  failure.kind = ReadOutcome::kFailed;
  failure.error = error;
  failure.begun = messageBegun_;
  failure.payload = std::move(payload_);
  failure_ = failure;
  outcome = std::move(failure);
  return true;
}

bool ClientReader::Parse(ReadOutcome& outcome) {
  if (failure_) {
    outcome = *failure_;
    return true;
  }
  for (;;) {
    if (inFrame_) {
      size_t available = end_ - begin_;
      size_t take = static_cast<size_t>(std::min<uint64_t>(frameRemaining_, available));
      if (take > 0) {
        size_t at = payload_.size();
        payload_.resize(at + take);
        Unmask(reinterpret_cast<uint8_t*>(payload_.data()) + at, buffer_.get() + begin_, take,
               frameMask_, frameOffset_);
        begin_ += take;
        frameRemaining_ -= take;
        frameOffset_ += take;
      }
      if (frameRemaining_ > 0) return false;
      inFrame_ = false;
      if (!frameFin_) continue;
      if (messageCompressed_) {
        std::string inflated;
        switch (InflateMessage(payload_, maxMessageSize_, inflated)) {
          case InflateOutcome::kInflated:
            payload_ = std::move(inflated);
            break;
          case InflateOutcome::kTooBig:
            payload_ = std::string();
            Fail(outcome, websocket::error::message_too_big);
            failure_->refusedSize = outcome.refusedSize = inflated.size();
            return true;
          case InflateOutcome::kCorrupt:
            return Fail(outcome, websocket::error::bad_frame_payload);
        }
      }
      outcome = ReadOutcome{};
      outcome.kind = ReadOutcome::kMessage;
      outcome.payload = std::move(payload_);
      payload_ = std::string();
      messageBegun_ = false;
      return true;
    }

    FrameHeader header;
    boost::system::error_code error;
    const uint8_t* data = buffer_ ? buffer_.get() + begin_ : nullptr;
    ParseOutcome parsed = ParseClientHeader(data, end_ - begin_, header, &error, inflate_);
    if (parsed == ParseOutcome::kNeedMore) return false;
    if (parsed == ParseOutcome::kProtocolError) return Fail(outcome, error);

    if (header.opcode >= kClose) {
      // Control frames are short; they are handled once whole.
      if (end_ - begin_ < header.headerLength + header.length) return false;
      uint8_t* payload = buffer_.get() + begin_ + header.headerLength;
      size_t length = static_cast<size_t>(header.length);
      Unmask(payload, payload, length, header.mask, 0);
      begin_ += header.headerLength + length;
      if (header.opcode == kPong) continue;
      outcome = ReadOutcome{};
      if (header.opcode == kPing) {
        outcome.kind = ReadOutcome::kPing;
        outcome.payload.assign(reinterpret_cast<const char*>(payload), length);
        return true;
      }
      boost::system::error_code closeError;
      std::optional<uint16_t> code =
          ParseClosePayload({reinterpret_cast<const char*>(payload), length}, &closeError);
      if (closeError) return Fail(outcome, closeError);
      outcome.kind = ReadOutcome::kClose;
      outcome.closeCode = code;
      return true;
    }

    if (header.opcode == kContinuation) {
      if (!messageBegun_) return Fail(outcome, websocket::error::bad_continuation);
    } else {
      if (messageBegun_) return Fail(outcome, websocket::error::bad_data_frame);
    }
    if (header.length > maxMessageSize_ - payload_.size()) {
      // Refused from the header: nothing of this payload is read, and what
      // the message held so far is let go.
      const uint64_t refusedSize =
          payload_.size() + std::min<uint64_t>(header.length, UINT64_MAX - payload_.size());
      payload_ = std::string();
      Fail(outcome, websocket::error::message_too_big);
      failure_->refusedSize = outcome.refusedSize = refusedSize;
      return true;
    }
    if (header.opcode != kContinuation) messageCompressed_ = header.compressed;
    messageBegun_ = true;
    begin_ += header.headerLength;
    inFrame_ = true;
    frameFin_ = header.fin;
    frameRemaining_ = header.length;
    frameOffset_ = 0;
    std::memcpy(frameMask_, header.mask, 4);
    uint64_t ahead = std::min<uint64_t>(header.length, kMaxReserveAhead);
    payload_.reserve(payload_.size() + static_cast<size_t>(ahead));
  }
}

void ClientReader::Compact() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
}

ClientReader::FillResult ClientReader::FillNow(ReadOutcome& outcome) {
  Compact();
  if (!buffer_) buffer_ = SpareBuffers::Take(capacity_);
  const size_t room = capacity_ - end_;
  ssize_t n;
  do {
    n = ::recv(stream_.socket().native_handle(), buffer_.get() + end_, room, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    Filled(static_cast<size_t>(n), room);
    return FillResult::kFilled;
  }
  if (n == 0) {
    Fail(outcome, asio::error::eof);
    return FillResult::kFailed;
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    Fail(outcome, boost::system::error_code(errno, boost::system::system_category()));
    return FillResult::kFailed;
  }
  // Nothing unparsed: wait without a buffer.
  if (end_ == 0) SpareBuffers::Give(std::move(buffer_), capacity_);
  return FillResult::kWouldBlock;
}

asio::awaitable<bool> ClientReader::Fill(ReadOutcome& outcome) {
  // The plain socket is read directly, as the hot path it is: tried at
  // once, as a busy connection usually has more, and waited for only when
  // it has nothing.
  if (!stream_.tls()) {
    for (;;) {
      switch (FillNow(outcome)) {
        case FillResult::kFilled:
          co_return true;
        case FillResult::kFailed:
          co_return false;
        case FillResult::kWouldBlock:
          break;
      }
      auto [ec] = co_await stream_.socket().async_wait(tcp::socket::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) {
        Fail(outcome, ec);
        co_return false;
      }
    }
  }
  Compact();
  if (!buffer_) buffer_ = SpareBuffers::Take(capacity_);
  const size_t room = capacity_ - end_;
  TlsStream& tls = *stream_.tls();
  auto [ec, n] = co_await tls.async_read_some(asio::buffer(buffer_.get() + end_, room),
                                              asio::as_tuple(asio::use_awaitable));
  // A TLS read gives one record. Records that came with it are read now
  // too, so that a burst of small messages is parsed and handed on
  // together, as from a plain socket, and goes out to subscribers in
  // shared writes instead of one write per message.
  while (!ec && n < room && HoldsWholeRecord(tls)) {
    auto [moreEc, more] = co_await tls.async_read_some(
        asio::buffer(buffer_.get() + end_ + n, room - n), asio::as_tuple(asio::use_awaitable));
    if (moreEc) break;  // the next read sees it again
    n += more;
  }
  if (ec) {
    Fail(outcome, ec);
    co_return false;
  }
  Filled(n, room);
  co_return true;
}

void ClientReader::Filled(size_t n, size_t room) {
  end_ += n;
  // A read that filled all the room says more is waiting: read more at once
  // next time.
  if (n == room && capacity_ < maxCapacity_) {
    size_t grown = std::min(capacity_ * 2, maxCapacity_);
    auto larger = SpareBuffers::Take(grown);
    std::memcpy(larger.get(), buffer_.get(), end_);
    SpareBuffers::Give(std::move(buffer_), capacity_);
    buffer_ = std::move(larger);
    capacity_ = grown;
  }
}

asio::awaitable<ReadOutcome> ClientReader::Next() {
  ReadOutcome outcome;
  while (!Parse(outcome)) {
    if (!co_await Fill(outcome)) break;
  }
  co_return outcome;
}

}  // namespace quivane::net::ws
