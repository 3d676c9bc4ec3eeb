// The client message reader: frames are parsed out of one buffer that is
// refilled only when it holds no whole frame, so a busy publisher costs one
// read system call for many messages.
#include "net/ws/frame_reader.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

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

constexpr auto kFillTuple = asio::as_tuple(asio::use_awaitable);

// A frame announces its length before it arrives; room is made for at most
// this much of it ahead, so a forged length cannot claim memory up front.
constexpr size_t kMaxReserveAhead = 1 << 20;

// A compressed message is inflated this much at a time (well under a
// millisecond of work), the other connections served between slices.
constexpr size_t kInflateSlice = 256 * 1024;
// A message inflated this far is taken for a large one (see InflateSlice).
constexpr size_t kLargeInflated = 1 << 20;
// Bursts of inflating allowed at once: this long's worth of the rate.
constexpr auto kInflateBurst = std::chrono::milliseconds(250);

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

ClientReader::ClientReader(UpgradedStream& stream, const ReaderLimits& limits)
    : stream_(stream),
      capacity_(std::max(limits.initialBuffer, kMinBuffer)),
      maxCapacity_(std::max(limits.maxBuffer, capacity_)),
      maxMessageSize_(limits.maxMessageSize),
      inflate_(limits.inflate),
      inflateRate_(limits.inflateRate),
      budget_(limits.budget) {}

ClientReader::ClientReader(UpgradedStream& stream, size_t initialBuffer, size_t maxBuffer,
                           uint64_t maxMessageSize, bool inflate)
    : ClientReader(stream, ReaderLimits{initialBuffer, maxBuffer, maxMessageSize, inflate}) {}

ClientReader::~ClientReader() {
  if (budget_) budget_->Give(held_ + completedHeld_ + prepaid_, this);
  SpareBuffers::Give(std::move(buffer_), capacity_);
}

bool ClientReader::TakeRoom(uint64_t n) {
  if (!budget_ || n == 0) return true;
  if (prepaid_ >= n) {
    prepaid_ -= n;
    held_ += n;
    return true;
  }
  // A message begun may be given the overdraft (see ByteBudget).
  if (!budget_->TryTake(n, this)) {
    roomNeeded_ = n;
    return false;
  }
  held_ += n;
  return true;
}

void ClientReader::ReleaseMessage() {
  if (!budget_) return;
  budget_->Give(held_ + prepaid_, this);
  held_ = prepaid_ = 0;
}

void ClientReader::Taken() {
  if (!budget_ || completedHeld_ == 0) return;
  budget_->Give(completedHeld_, this);
  completedHeld_ = 0;
}

void ClientReader::WaitForRoom(asio::any_io_executor executor, ByteBudget::Granted granted) {
  // Only a reader holding part of a message may overdraw: one that has
  // begun nothing waits like any other.
  budget_->Wait(roomNeeded_, held_ > 0 ? this : nullptr, std::move(executor), std::move(granted));
}

bool ClientReader::Paused(ReadOutcome& outcome, ReadOutcome::Pause pause) {
  outcome = ReadOutcome{};
  outcome.kind = ReadOutcome::kPaused;
  outcome.pause = pause;
  outcome.resumeAt = inflateFreeAt_;
  return true;
}

bool ClientReader::InflateSlice(ReadOutcome& outcome) {
  const auto now = std::chrono::steady_clock::now();
  if (inflateRate_ > 0) {
    if (inflateFreeAt_ > now) return Paused(outcome, ReadOutcome::Pause::kRate);
    inflateFreeAt_ = std::max(inflateFreeAt_, now - kInflateBurst);
  }
  const size_t room =
      static_cast<size_t>(std::min<uint64_t>(kInflateSlice, maxMessageSize_ + 1 - payload_.size()));
  if (!TakeRoom(room)) return Paused(outcome, ReadOutcome::Pause::kRoom);
  if (payload_.size() >= kLargeInflated && payload_.capacity() <= maxMessageSize_) {
    // Room up to the limit at once (address space; pages are touched only
    // as slices fill them), so that no later slice copies megabytes to grow
    // the string while the other connections wait.
    payload_.reserve(static_cast<size_t>(maxMessageSize_) + 1);
  }
  const size_t before = payload_.size();
  const MessageInflater::Step step = inflater_.Inflate(payload_, room);
  const size_t produced = payload_.size() - before;
  if (budget_ && produced < room) {
    budget_->Give(room - produced);
    held_ -= room - produced;
  }
  if (inflateRate_ > 0) {
    inflateFreeAt_ += std::chrono::nanoseconds(static_cast<int64_t>(
        static_cast<double>(produced) * 1e9 / static_cast<double>(inflateRate_)));
  }
  if (payload_.size() > maxMessageSize_) {
    const uint64_t inflated = payload_.size();
    inflater_.Reset();
    payload_ = std::string();
    Fail(outcome, websocket::error::message_too_big);
    failure_->refusedSize = outcome.refusedSize = inflated;
    return true;
  }
  if (step == MessageInflater::Step::kCorrupt) {
    // What was read of it is what the sender sent.
    inflater_.Reset();
    payload_ = std::move(compressed_);
    return Fail(outcome, websocket::error::bad_frame_payload);
  }
  if (step == MessageInflater::Step::kMore) return Paused(outcome, ReadOutcome::Pause::kSlice);
  // Inflated: the compressed form is let go, and its room with it.
  if (budget_) {
    budget_->Give(compressed_.size());
    held_ -= compressed_.size();
  }
  compressed_ = std::string();
  return Completed(outcome);
}

bool ClientReader::Completed(ReadOutcome& outcome) {
  outcome = ReadOutcome{};
  outcome.kind = ReadOutcome::kMessage;
  outcome.payload = std::move(payload_);
  payload_ = std::string();
  messageBegun_ = false;
  completedHeld_ += held_;
  held_ = 0;
  return true;
}

bool ClientReader::Fail(ReadOutcome& outcome, boost::system::error_code error) {
  ReadOutcome failure;
  failure.kind = ReadOutcome::kFailed;
  failure.error = error;
  failure.begun = messageBegun_;
  failure.payload = std::move(payload_);
  failure_ = failure;
  outcome = std::move(failure);
  compressed_ = std::string();
  ReleaseMessage();
  return true;
}

bool ClientReader::Parse(ReadOutcome& outcome) {
  if (failure_) {
    outcome = *failure_;
    return true;
  }
  if (inflater_.busy()) return InflateSlice(outcome);
  for (;;) {
    if (inFrame_) {
      size_t available = end_ - begin_;
      size_t take = static_cast<size_t>(std::min<uint64_t>(frameRemaining_, available));
      if (take > 0) {
        if (!TakeRoom(take)) return Paused(outcome, ReadOutcome::Pause::kRoom);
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
        compressed_ = std::move(payload_);
        payload_ = std::string();
        inflater_.Begin(compressed_);
        return InflateSlice(outcome);
      }
      return Completed(outcome);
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
  // Under TLS one call decrypts every whole record that has come, so a
  // burst of small messages is parsed and handed on together, as from a
  // plain socket, and goes out to subscribers in shared writes.
  const net::IoResult read = stream_.ReadNow(buffer_.get() + end_, room);
  if (read.bytes > 0) {
    Filled(read.bytes, room);
    return FillResult::kFilled;
  }
  if (read.error != asio::error::would_block) {
    Fail(outcome, read.error);
    return FillResult::kFailed;
  }
  // Nothing unparsed: wait without a buffer.
  if (end_ == 0) SpareBuffers::Give(std::move(buffer_), capacity_);
  return FillResult::kWouldBlock;
}

asio::awaitable<bool> ClientReader::Fill(ReadOutcome& outcome) {
  // Tried at once, as a busy connection usually has more, and waited for
  // only when there is nothing.
  for (;;) {
    switch (FillNow(outcome)) {
      case FillResult::kFilled:
        co_return true;
      case FillResult::kFailed:
        co_return false;
      case FillResult::kWouldBlock:
        break;
    }
    auto [ec] =
        co_await asio::async_initiate<decltype(kFillTuple), void(boost::system::error_code)>(
            [this](auto handler) { stream_.AsyncWaitReadable(std::move(handler)); }, kFillTuple);
    if (ec) {
      Fail(outcome, ec);
      co_return false;
    }
  }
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
