/*
 * Builds and parses WebSocket bytes by hand and moves them over a blocking loopback socket. What
 * the socket delivers goes through ReadMore into one buffer: Connect cuts the handshake answer off
 * its front, and Receive then takes frames off it with TakeServerFrame. Each cut removes just the
 * bytes it used, so a frame split over several reads, or several frames in one read, still come
 * out whole and in order. Pings and close frames reach the caller like other frames; nothing is
 * answered automatically.
 */
#include "support/raw_ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quivane::testing {

namespace {

// A fixed mask, so the same arguments to ClientFrame give the same bytes on every run.
constexpr char kMask[4] = {0x37, 0x0F, 0x5A, 0x71};

}  // namespace

std::string ClientFrame(uint8_t first, std::string_view payload, int lengthBits, bool masked) {
  std::string frame(1, static_cast<char>(first));
  const uint8_t maskBit = masked ? 0x80 : 0;
  const uint64_t size = payload.size();
  // The 7-bit form ends at 125, because 126 and 127 in that field announce a 2-byte or 8-byte
  // length after it.
  if (lengthBits == 0) lengthBits = size < 126 ? 7 : size <= 0xFFFF ? 16 : 64;
  if (lengthBits == 7) {
    frame += static_cast<char>(maskBit | size);
  } else {
    const int bytes = lengthBits == 16 ? 2 : 8;
    frame += static_cast<char>(maskBit | (bytes == 2 ? 126 : 127));
    // Most significant byte first: a masked payload of 300 bytes (0x012C) gets the length bytes FE
    // 01 2C.
    for (int i = bytes - 1; i >= 0; --i) frame += static_cast<char>((size >> (8 * i)) & 0xFF);
  }
  if (masked) frame.append(kMask, 4);
  for (size_t i = 0; i < payload.size(); ++i) {
    frame += masked ? static_cast<char>(payload[i] ^ kMask[i % 4]) : payload[i];
  }
  return frame;
}

std::string ClosePayload(uint16_t code, std::string_view reason) {
  // The code goes in network byte order: 1000 (0x03E8) becomes 03 E8. The casts are needed because
  // a braced list refuses to narrow int to char.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  payload += reason;
  return payload;
}

std::ostream& operator<<(std::ostream& out, const ServerFrame& frame) {
  // Without int{} the opcode would print as a character, since uint8_t is a character type to
  // streams.
  out << "{opcode " << int{frame.opcode} << (frame.fin ? "" : ", not final")
      << (frame.compressed ? ", compressed" : "") << ", " << frame.payload.size() << " bytes";
  if (frame.payload.size() <= 40) {
    out << " \"";
    // Unsigned, so that a byte from 0x80 up gives a kHex index of 8 to 15 and not a negative one.
    for (unsigned char c : frame.payload) {
      if (c >= 0x20 && c < 0x7F) {
        out << c;
      } else {
        static const char kHex[] = "0123456789abcdef";
        out << "\\x" << kHex[c >> 4] << kHex[c & 0xF];
      }
    }
    out << "\"";
  }
  return out << "}";
}

// Leaves `bytes` untouched until the whole frame is there, so a caller can append more and try
// again. With 81 7E 01 2C at the front, the header is 4 bytes and the length 300, so it waits for
// 304 bytes.
std::optional<ServerFrame> TakeServerFrame(std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  uint64_t length = byte(1) & 0x7F;
  size_t header = 2;
  if (length >= 126) {
    header += length == 126 ? 2 : 8;
    if (bytes.size() < header) return std::nullopt;
    length = 0;
    for (size_t i = 2; i < header; ++i) length = (length << 8) | byte(i);
  }
  // Subtracts instead of adding header and length, which could wrap for a huge 64-bit length; the
  // first test keeps the subtraction from going below zero.
  if (bytes.size() < header || bytes.size() - header < length) return std::nullopt;
  ServerFrame frame;
  frame.fin = (byte(0) & 0x80) != 0;
  frame.compressed = (byte(0) & 0x40) != 0;
  frame.opcode = byte(0) & 0x0F;
  frame.payload = bytes.substr(header, length);
  bytes.erase(0, header + length);
  return frame;
}

std::string UpgradeRequest(const std::string& target, const std::string& extraHeaders) {
  return "GET " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         extraHeaders + "\r\n";
}

int ConnectToLoopback(int fd, uint16_t port, const char* source) {
  // With Nagle's algorithm off, small writes such as Send's pieces are not held back to be joined
  // with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (source != nullptr) {
    // The port stays 0, so the system picks a free one on `source`.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
}

std::unique_ptr<RawWsClient> RawWsClient::Connect(uint16_t port, const std::string& target,
                                                  std::chrono::milliseconds timeout,
                                                  const std::string& extraHeaders,
                                                  const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // The client owns the socket from here on, so each early return below closes it.
  std::unique_ptr<RawWsClient> client(new RawWsClient(fd));
  if (ConnectToLoopback(fd, port, source) != 0) return nullptr;
  if (!client->Send(UpgradeRequest(target, extraHeaders))) return nullptr;
  // The timeout covers the wait for the answer only; connecting and sending come before it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = client->buffer_.find("\r\n\r\n")) == std::string::npos) {
    bool dropped = false;
    if (!client->ReadMore(deadline, &dropped)) return nullptr;
  }
  if (client->buffer_.compare(0, 12, "HTTP/1.1 101") != 0) return nullptr;
  client->answer_ = client->buffer_.substr(0, end + 4);
  // The server may send its first frames right behind the answer; they stay in the buffer for
  // Receive.
  client->buffer_.erase(0, end + 4);
  return client;
}

RawWsClient::~RawWsClient() { ::close(fd_); }

bool RawWsClient::Send(std::string_view bytes, size_t pieceBytes) {
  if (pieceBytes == 0) pieceBytes = bytes.size();
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The last piece takes what is left: 10 bytes with pieceBytes 4 go out as 4, 4 and 2.
    const size_t piece = std::min(pieceBytes, bytes.size() - sent);
    size_t pieceSent = 0;
    while (pieceSent < piece) {
      // The kernel may take less than asked, hence the inner loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; otherwise SIGPIPE would end the test process.
      ssize_t n = ::send(fd_, bytes.data() + sent + pieceSent, piece - pieceSent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      pieceSent += static_cast<size_t>(n);
    }
    sent += piece;
  }
  return true;
}

bool RawWsClient::ReadMore(std::chrono::steady_clock::time_point deadline, bool* dropped) {
  for (;;) {
    // Worked out anew on each turn, so an interrupted wait does not extend the deadline. With 0 ms
    // left, poll still picks up data that is already there.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd watched{fd_, POLLIN, 0};
    int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *dropped = true;  // an orderly end, or a reset
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

RawWsClient::Received RawWsClient::Receive(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer comes first: a frame that is already whole is returned without touching the
    // socket, even after the server has closed. A partial frame stays buffered when the call times
    // out, and the next call completes it.
    if (auto frame = TakeServerFrame(buffer_)) {
      Received received;
      received.kind = Received::kFrame;
      received.frame = std::move(*frame);
      return received;
    }
    bool dropped = false;
    if (!ReadMore(deadline, &dropped)) {
      Received received;
      received.kind = dropped ? Received::kDropped : Received::kSilent;
      return received;
    }
  }
}

}  // namespace quivane::testing
