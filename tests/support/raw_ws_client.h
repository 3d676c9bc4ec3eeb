// A WebSocket client that speaks raw bytes over loopback, for protocol
// tests: it makes the opening handshake by hand, then sends whatever bytes a
// test builds (well-formed frames or not) and reads the server's frames one
// at a time, telling a dropped connection from silence. One thread per
// client; it owns its socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace quivane::testing {

using namespace std::chrono_literals;

// The first header byte's final-fragment bit.
inline constexpr uint8_t kFin = 0x80;

// A client frame as a peer would send it. `first` is the first header byte
// (FIN, reserved bits, opcode). `lengthBits` picks the length's form: 0 the
// shortest, or 7, 16 or 64 to force one (a longer form than needed is what
// the protocol calls non-minimal). Masked unless told otherwise.
std::string ClientFrame(uint8_t first, std::string_view payload, int lengthBits = 0,
                        bool masked = true);

// A close frame's payload: the code, then the reason.
std::string ClosePayload(uint16_t code, std::string_view reason = "");

struct ServerFrame {
  uint8_t opcode = 0;
  bool fin = true;
  std::string payload;
  bool compressed = false;  // the first reserved bit
  bool operator==(const ServerFrame&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ServerFrame& frame);

// The whole server frame (never masked) at the front of `bytes`, taken off
// it; nullopt while the frame is not all there.
std::optional<ServerFrame> TakeServerFrame(std::string& bytes);

// The opening handshake's request for `target` on 127.0.0.1, with
// `extraHeaders` (whole lines, each ending in CRLF). Its key is the protocol's
// own example, whose accept value is kUpgradeAccept.
std::string UpgradeRequest(const std::string& target, const std::string& extraHeaders = "");
inline constexpr char kUpgradeAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Sets TCP_NODELAY on `fd` and connects it to 127.0.0.1:port, from the
// IPv4 address `source` when given (another loopback one, 127.0.0.2: a
// second client address): ::connect's result (errno says why it failed, or
// EINPROGRESS on a non-blocking socket), or -1 when `source` cannot be bound.
int ConnectToLoopback(int fd, uint16_t port, const char* source = nullptr);

class RawWsClient {
 public:
  // Connects to 127.0.0.1:port (from `source`, as ConnectToLoopback) and
  // upgrades `target`, with `extraHeaders` (whole lines, each ending in
  // CRLF) in the request; nullptr when that fails or the answer is not 101.
  static std::unique_ptr<RawWsClient> Connect(uint16_t port, const std::string& target,
                                              std::chrono::milliseconds timeout = 5s,
                                              const std::string& extraHeaders = "",
                                              const char* source = nullptr);

  // The server's 101 answer, its header lines included.
  const std::string& answer() const { return answer_; }
  ~RawWsClient();

  // Writes `bytes` in writes of at most `pieceBytes` (0: one write); false
  // once the server has gone.
  bool Send(std::string_view bytes, size_t pieceBytes = 0);

  struct Received {
    enum Kind { kFrame, kDropped, kSilent } kind = kSilent;
    ServerFrame frame;  // for kFrame
  };
  // The next whole frame from the server; kDropped when the connection ends
  // (closed or reset) first, kSilent when nothing whole came in `timeout`.
  Received Receive(std::chrono::milliseconds timeout = 5s);

 private:
  explicit RawWsClient(int fd) : fd_(fd) {}
  // Reads what the socket has, waiting until `deadline`; false on the end of
  // the connection (`*dropped`) or the deadline.
  bool ReadMore(std::chrono::steady_clock::time_point deadline, bool* dropped);

  int fd_;
  std::string buffer_;
  std::string answer_;
};

}  // namespace quivane::testing
