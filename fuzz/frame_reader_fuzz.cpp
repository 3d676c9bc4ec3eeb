// A stream of client frames through the real reader over a local socket,
// against a plain model of message assembly: the reader either refuses the
// stream where the model does, or yields the same pings, closes and
// messages, each message the concatenation of its frames' unmasked
// payloads. The first two input bytes choose the reader's buffer sizes, so
// frames straddle reads and buffer growth.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "net/ws/frame_reader.h"
#include "net/ws/frames.h"

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using namespace quivane::net::ws;

namespace {

// What the reader must report for the whole stream, then its end.
std::vector<ReadOutcome> Model(const uint8_t* data, size_t size) {
  std::vector<ReadOutcome> outcomes;
  bool begun = false;
  std::string payload;
  auto fail = [&](boost::system::error_code error) {
    ReadOutcome failure;
    failure.error = error;
    failure.begun = begun;
    failure.payload = payload;
    outcomes.push_back(failure);
    return outcomes;
  };
  size_t at = 0;
  for (;;) {
    FrameHeader header;
    boost::system::error_code error;
    ParseOutcome parsed = ParseClientHeader(data + at, size - at, header, &error);
    if (parsed == ParseOutcome::kNeedMore) return fail(asio::error::eof);
    if (parsed == ParseOutcome::kProtocolError) return fail(error);
    at += header.headerLength;
    uint64_t available = size - at;
    bool whole = header.length <= available;
    size_t length = static_cast<size_t>(whole ? header.length : available);
    std::string unmasked(length, '\0');
    for (size_t i = 0; i < length; ++i)
      unmasked[i] = static_cast<char>(data[at + i] ^ header.mask[i % 4]);
    if (header.opcode >= kClose) {
      if (!whole) return fail(asio::error::eof);
      at += length;
      if (header.opcode == kPong) continue;
      ReadOutcome outcome;
      if (header.opcode == kPing) {
        outcome.kind = ReadOutcome::kPing;
        outcome.payload = unmasked;
      } else {
        if (length == 1) return fail(websocket::error::bad_close_size);
        outcome.kind = ReadOutcome::kClose;
        if (length >= 2) {
          uint16_t code = static_cast<uint16_t>((uint8_t(unmasked[0]) << 8) | uint8_t(unmasked[1]));
          if (!IsValidCloseCode(code)) return fail(websocket::error::bad_close_code);
          // The reason after the code must be UTF-8.
          if (!quivane::IsValidUtf8(std::string_view(unmasked).substr(2))) {
            return fail(websocket::error::bad_close_payload);
          }
          outcome.closeCode = code;
        }
      }
      outcomes.push_back(outcome);
      continue;
    }
    if (header.opcode == kContinuation) {
      if (!begun) return fail(websocket::error::bad_continuation);
    } else {
      if (begun) return fail(websocket::error::bad_data_frame);
      begun = true;
    }
    payload += unmasked;
    at += length;
    if (!whole) return fail(asio::error::eof);
    if (header.fin) {
      ReadOutcome message;
      message.kind = ReadOutcome::kMessage;
      message.payload = std::move(payload);
      payload.clear();
      begun = false;
      outcomes.push_back(message);
    }
  }
}

std::vector<ReadOutcome> ReadAll(const uint8_t* data, size_t size, size_t initialBuffer,
                                 size_t maxBuffer) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  // The whole stream fits the socket's buffer, so it is written before
  // reading starts; the closed end then reads as the end of the stream.
  int sndbuf = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  size_t written = 0;
  while (written < size) {
    ssize_t n = write(fds[1], data + written, size - written);
    FUZZ_CHECK(n > 0);
    written += static_cast<size_t>(n);
  }
  close(fds[1]);

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  quivane::net::UpgradedStream stream(std::move(socket));
  std::vector<ReadOutcome> outcomes;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // No size limit: the model assembles messages of any size (the
        // limit's refusals have tests of their own).
        ClientReader reader(stream, initialBuffer, maxBuffer, std::numeric_limits<uint64_t>::max());
        for (;;) {
          ReadOutcome outcome = co_await reader.Next();
          bool failed = outcome.kind == ReadOutcome::kFailed;
          outcomes.push_back(std::move(outcome));
          if (failed) break;
        }
        // A finished reader keeps its failure.
        ReadOutcome again = co_await reader.Next();
        FUZZ_CHECK(again.kind == ReadOutcome::kFailed && again.error == outcomes.back().error);
      },
      asio::detached);
  io.run();
  return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1 << 18)) return 0;
  size_t initialBuffer = ClientReader::kMinBuffer + size_t{data[0]} * 4;
  size_t maxBuffer = initialBuffer << (data[1] & 7);
  data += 2;
  size -= 2;
  std::vector<ReadOutcome> expected = Model(data, size);
  std::vector<ReadOutcome> actual = ReadAll(data, size, initialBuffer, maxBuffer);
  FUZZ_CHECK(actual.size() == expected.size());
  for (size_t i = 0; i < actual.size(); ++i) {
    FUZZ_CHECK(actual[i].kind == expected[i].kind);
    FUZZ_CHECK(actual[i].payload == expected[i].payload);
    FUZZ_CHECK(actual[i].closeCode == expected[i].closeCode);
    FUZZ_CHECK(actual[i].error == expected[i].error);
    FUZZ_CHECK(actual[i].begun == expected[i].begun);
  }
  return 0;
}
