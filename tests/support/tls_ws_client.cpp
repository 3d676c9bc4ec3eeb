/*
 * A WebSocket client over TLS on one non-blocking socket, driven by OpenSSL. Connect does the TCP
 * connect, the TLS handshake and the HTTP upgrade under a single deadline and hands out a client
 * only when all three succeed. After that, an OpenSSL call that cannot go on reports what it
 * wants, WaitFor polls for it, and the call is made again. ReadMore appends decrypted bytes to
 * received_, from which Receive takes whole frames. closed_ marks a connection that is over, and
 * endReason_ keeps the TLS error that ended it, if there was one.
 */
#include "support/tls_ws_client.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <utility>

#include "net/ws/frames.h"
#include "support/raw_ws_client.h"

namespace quivane::testing {

namespace {

using namespace std::chrono_literals;

using net::ws::kBinary;
using net::ws::kClose;
using net::ws::kContinuation;
using net::ws::kPing;
using net::ws::kPong;
using net::ws::kText;

// Empties the thread's OpenSSL error queue, so that old errors do not turn up in a later report.
// Several are joined with "; ", and an empty queue gives "failed".
std::string OpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof(line));
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text.empty() ? "failed" : text;
}

// Whether the answer's header lines hold Sec-WebSocket-Accept (its name in
// any case) with exactly `value`.
bool HasAcceptValue(std::string_view answer, std::string_view value) {
  constexpr std::string_view kName = "sec-websocket-accept:";
  // Starting at the first line break skips the status line. The caller passes the answer with the
  // break after its last header, so that header is compared without stray characters.
  for (size_t start = answer.find("\r\n"); start != std::string_view::npos;) {
    start += 2;
    const size_t end = answer.find("\r\n", start);
    std::string_view line = answer.substr(start, end - start);
    if (line.size() > kName.size() && ::strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
      line.remove_prefix(kName.size());
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
      if (line == value) return true;
    }
    start = end;
  }
  return false;
}

}  // namespace

TlsWsClient::TlsWsClient(int fd) : fd_(fd) {}

// The SSL goes before its context. SSL_set_fd leaves the descriptor with its caller, so SSL_free
// does not close it and the destructor has to.
TlsWsClient::~TlsWsClient() {
  if (ssl_) {
    // Marked as shut down (nothing is sent), as a browser's connection that
    // ends keeps its session: OpenSSL would otherwise take the session for
    // a broken one and never offer it again.
    SSL_set_quiet_shutdown(ssl_, 1);
    SSL_shutdown(ssl_);
    SSL_free(ssl_);
  }
  if (context_) SSL_CTX_free(context_);
  ::close(fd_);
}

std::unique_ptr<TlsWsClient> TlsWsClient::Connect(uint16_t port, const std::string& target,
                                                  const std::string& authorityFile,
                                                  std::string* error,
                                                  std::shared_ptr<SSL_SESSION> resume,
                                                  const char* suites) {
  auto fail = [error](const std::string& what, const std::string& why) {
    if (error) *error = what + ": " + why;
    return nullptr;
  };
  // OpenSSL writes to the socket with write(): a server that has gone would
  // end the test program with SIGPIPE instead of failing a send.
  static std::once_flag ignorePipe;
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("connect", std::strerror(errno));
  // From here the client owns the descriptor, so each early return below also closes the socket
  // and frees whatever TLS objects exist by then.
  std::unique_ptr<TlsWsClient> client(new TlsWsClient(fd));
  const Deadline deadline = std::chrono::steady_clock::now() + 10s;
  if (ConnectToLoopback(fd, port) != 0) {
    // A non-blocking connect normally ends in EINPROGRESS. The socket turns writable both when the
    // connection stands and when it failed, and SO_ERROR tells which.
    if (errno != EINPROGRESS) return fail("connect", std::strerror(errno));
    if (!client->WaitFor(SSL_ERROR_WANT_WRITE, deadline)) return fail("connect", "timed out");
    int failure = 0;
    socklen_t size = sizeof(failure);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size);
    if (failure != 0) return fail("connect", std::strerror(failure));
  }

  client->context_ = SSL_CTX_new(TLS_client_method());
  if (!client->context_) return fail("tls context", OpenSslErrors());
  if (SSL_CTX_load_verify_locations(client->context_, authorityFile.c_str(), nullptr) != 1) {
    return fail("load_verify_file", OpenSslErrors());
  }
  SSL_CTX_set_verify(client->context_, SSL_VERIFY_PEER, nullptr);
  // This call sets the TLS 1.3 suites only; the ciphers for older versions stay at their defaults.
  if (suites && SSL_CTX_set_ciphersuites(client->context_, suites) != 1) {
    return fail("tls suites", OpenSslErrors());
  }
  client->ssl_ = SSL_new(client->context_);
  if (!client->ssl_ || SSL_set_fd(client->ssl_, fd) != 1) return fail("tls", OpenSslErrors());
  // Key updates and session tickets from the server are counted as they
  // are read.
  SSL_set_msg_callback_arg(client->ssl_, client.get());
  // Runs inside the OpenSSL calls that read, so the counts grow only while something reads. The
  // first byte of a handshake message is its type. The raw pointer to the client stays good
  // because the object remains at its heap address when the unique_ptr is moved out.
  SSL_set_msg_callback(client->ssl_, [](int written, int, int type, const void* data, size_t size,
                                        SSL*, void* self) {
    constexpr int kHandshake = 22, kNewSessionTicket = 4, kKeyUpdate = 24;
    if (written || type != kHandshake || size == 0) return;
    auto* owner = static_cast<TlsWsClient*>(self);
    const uint8_t message = static_cast<const uint8_t*>(data)[0];
    if (message == kKeyUpdate) ++owner->keyUpdates_;
    if (message == kNewSessionTicket) ++owner->tickets_;
  });
  // Must come before SSL_connect, which offers the session. The server may still choose a full
  // handshake, which is no error here; SessionReused tells the two apart.
  if (resume && SSL_set_session(client->ssl_, resume.get()) != 1) {
    return fail("tls session", OpenSslErrors());
  }
  for (;;) {
    const int done = SSL_connect(client->ssl_);
    if (done == 1) break;
    const int sslError = SSL_get_error(client->ssl_, done);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      if (!client->WaitFor(sslError, deadline)) return fail("tls handshake", "timed out");
      continue;
    }
    // A rejected certificate is reported with its own reason, such as an expired one, rather than
    // with the general handshake error.
    const long verified = SSL_get_verify_result(client->ssl_);
    if (verified != X509_V_OK)
      return fail("tls handshake", X509_verify_cert_error_string(verified));
    return fail("tls handshake", OpenSslErrors());
  }

  if (!client->WriteAll(UpgradeRequest(target), deadline))
    return fail("websocket handshake", "write failed");
  size_t end;
  // The answer may arrive in pieces, and the server's first frames may come right behind it. Only
  // the header is erased, so those frames wait in received_ for Receive. With the blank line found
  // at 120, answer takes 122 bytes and 124 are erased.
  while ((end = client->received_.find("\r\n\r\n")) == std::string::npos) {
    if (!client->ReadMore(deadline)) return fail("websocket handshake", "no answer");
  }
  const std::string answer = client->received_.substr(0, end + 2);
  client->received_.erase(0, end + 4);
  if (answer.compare(0, 12, "HTTP/1.1 101") != 0) {
    return fail("websocket handshake", answer.substr(0, answer.find("\r\n")));
  }
  if (!HasAcceptValue(answer, kUpgradeAccept)) {
    return fail("websocket handshake", "wrong Sec-WebSocket-Accept");
  }
  return client;
}

bool TlsWsClient::WaitFor(int sslError, Deadline deadline) {
  pollfd watched{fd_, static_cast<short>(sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    // Worked out again on each turn, so an interrupted poll does not extend the deadline. Rounding
    // up makes 0.4 ms left a poll of 1 ms instead of an early timeout.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    return ready > 0;
  }
}

// Returns true once at least one byte of application data has come. Records without any, such as
// session tickets, only lead to another turn. A timeout leaves closed_ false, so the caller may
// read again later; an end or error sets it.
bool TlsWsClient::ReadMore(Deadline deadline) {
  for (;;) {
    char chunk[65536];
    const int n = SSL_read(ssl_, chunk, sizeof(chunk));
    if (n > 0) {
      received_.append(chunk, static_cast<size_t>(n));
      return true;
    }
    const int sslError = SSL_get_error(ssl_, n);
    if (sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) {
      if (!WaitFor(sslError, deadline)) return false;
      continue;
    }
    // SSL_ERROR_ZERO_RETURN means the peer sent close_notify, an orderly end that leaves
    // endReason_ as it was.
    if (sslError != SSL_ERROR_ZERO_RETURN) endReason_ = OpenSslErrors();
    closed_ = true;
    return false;
  }
}

bool TlsWsClient::UpdateKeys(bool askPeer) {
  if (closed_) return false;
  // This only schedules the update, and SSL_do_handshake below sends it. With askPeer the server's
  // own update is counted when a later read meets it.
  if (SSL_key_update(ssl_, askPeer ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED) !=
      1) {
    return false;
  }
  const Deadline deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const int done = SSL_do_handshake(ssl_);
    if (done == 1) return true;
    const int sslError = SSL_get_error(ssl_, done);
    if ((sslError != SSL_ERROR_WANT_READ && sslError != SSL_ERROR_WANT_WRITE) ||
        !WaitFor(sslError, deadline)) {
      return false;
    }
  }
}

void TlsWsClient::SendCloseNotify() { SSL_shutdown(ssl_); }

bool TlsWsClient::SendClose(uint16_t code) {
  // The code goes out high byte first: 1000 is 0x03E8, sent as 0x03 0xE8. The length is given
  // explicitly below because either byte may be zero.
  const char payload[] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return WriteAll(ClientFrame(kFin | kClose, std::string_view(payload, 2)),
                  std::chrono::steady_clock::now() + 10s);
}

// Throws away what it reads. A bare end of the TCP connection gives false, as does a timeout: true
// needs an end announced at the TLS level. Once closed_ is set, nothing more is read.
bool TlsWsClient::ReadToTheEnd(std::chrono::milliseconds timeout) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_ && ReadMore(deadline)) received_.clear();
  return closed_ && (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) != 0;
}

std::string TlsWsClient::SendRawAndReadTheEnd(std::string_view bytes,
                                              std::chrono::milliseconds timeout) {
  // Goes past OpenSSL straight to the socket, so the server meets these bytes where it expects a
  // TLS record. The result is empty if the server closes in order or the timeout passes first.
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
    return "send failed";
  }
  ReadToTheEnd(timeout);
  return endReason_;
}

bool TlsWsClient::WriteAll(std::string_view bytes, Deadline deadline) {
  while (!bytes.empty()) {
    const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    const int sslError = SSL_get_error(ssl_, n);
    // Retried with the same bytes, as OpenSSL asks.
    if ((sslError == SSL_ERROR_WANT_READ || sslError == SSL_ERROR_WANT_WRITE) &&
        WaitFor(sslError, deadline)) {
      continue;
    }
    // After a failed write the server may hold part of a frame, and nothing sensible can follow
    // it, so a timeout also ends the connection here.
    closed_ = true;
    return false;
  }
  return true;
}

bool TlsWsClient::SendText(std::string_view text) {
  if (closed_) return false;
  // Far longer than any test's write needs: only a server that stopped
  // reading for good gets there.
  return WriteAll(ClientFrame(kFin | kText, text), std::chrono::steady_clock::now() + 60s);
}

std::optional<std::string> TlsWsClient::Receive(std::chrono::milliseconds timeout) {
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    // Frames already buffered are handled before the socket is read. message_ is a member, so a
    // message whose parts straddle a timeout is completed by the next call: "ab" without fin, a
    // ping, then "cd" with fin gives "abcd".
    while (auto frame = TakeServerFrame(received_)) {
      switch (frame->opcode) {
        case kText:
        case kBinary:
          message_ = std::move(frame->payload);
          break;
        case kContinuation:
          message_ += frame->payload;
          break;
        case kPing:
          // The extra 5 s let the pong go out even when the caller's timeout has nearly run out.
          if (!WriteAll(ClientFrame(kFin | kPong, frame->payload), deadline + 5s)) {
            return std::nullopt;
          }
          continue;
        case kClose:
          // Echoes just the status code, the first two bytes; an empty close payload is answered
          // with an empty one.
          WriteAll(ClientFrame(kFin | kClose, frame->payload.substr(0, 2)), deadline + 5s);
          closed_ = true;
          return std::nullopt;
        default:  // a pong
          continue;
      }
      if (frame->fin) return std::exchange(message_, {});
    }
    if (!ReadMore(deadline)) return std::nullopt;
  }
  return std::nullopt;
}

size_t TlsWsClient::CountRecordsCarrying(size_t plaintextBytes, std::chrono::milliseconds timeout) {
  if (SSL_version(ssl_) != TLS1_3_VERSION) return 0;
  const Deadline deadline = std::chrono::steady_clock::now() + timeout;
  // Reads exactly `n` bytes from the socket, within the deadline.
  auto readExactly = [&](size_t n, std::string& into) {
    into.resize(n);
    size_t got = 0;
    while (got < n) {
      const ssize_t read = ::recv(fd_, into.data() + got, n - got, 0);
      if (read > 0) {
        got += static_cast<size_t>(read);
      } else if (read == 0 || (errno != EAGAIN && errno != EINTR)) {
        return false;
      } else if (errno == EAGAIN && !WaitFor(SSL_ERROR_WANT_READ, deadline)) {
        return false;
      }
    }
    return true;
  };
  constexpr size_t kRecordHeader = 5;
  constexpr size_t kRecordOverhead = 17;  // inner content type and AEAD tag
  size_t records = 0;
  size_t carried = 0;
  std::string header, body;
  while (carried < plaintextBytes) {
    if (!readExactly(kRecordHeader, header)) return 0;
    // The length is two bytes, high one first: 0x40 0x11 is 16401, which carries 16401 - 17 =
    // 16384 bytes of plaintext. For 20000 bytes, a second record of length 3633 adds 3616 and the
    // result is 2.
    const size_t length = (static_cast<uint8_t>(header[3]) << 8) | static_cast<uint8_t>(header[4]);
    if (!readExactly(length, body)) return 0;
    if (header[0] != 23 || length < kRecordOverhead) continue;  // not application data
    ++records;
    carried += length - kRecordOverhead;
  }
  return records;
}

// SSL_get1_session adds a reference that the shared_ptr gives back, so the session can outlive
// this client and be passed to another Connect. TLS 1.3 tickets arrive after the handshake, so
// read something first if the session is to be resumed.
std::shared_ptr<SSL_SESSION> TlsWsClient::Session() {
  return std::shared_ptr<SSL_SESSION>(SSL_get1_session(ssl_), SSL_SESSION_free);
}

bool TlsWsClient::SessionReused() { return SSL_session_reused(ssl_) == 1; }

std::string TlsWsClient::CipherSuite() {
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  return cipher ? SSL_CIPHER_get_name(cipher) : "";
}

std::string TlsWsClient::PeerCommonName() {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return "";
  // Zeroed, so a certificate without a common name gives an empty string; a name over 255 bytes is
  // cut.
  char name[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof(name));
  X509_free(cert);
  return name;
}

}  // namespace quivane::testing
