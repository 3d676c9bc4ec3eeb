// A WebSocket client over TLS for tests, over loopback: trusts only the
// authority file it is given, so a certificate that is expired or signed by
// another authority fails its handshake. One thread per client; it owns its
// socket and its TLS session.
//
// It speaks OpenSSL and the WebSocket framing directly, on a non-blocking
// socket with poll(): the TLS tests check certificates and records, and the
// plain WsClient already holds the server to the protocol, so compiling a
// second set of Beast's WebSocket operations (over a TLS stream) for this
// client would only make the build longer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct ssl_session_st SSL_SESSION;

namespace quivane::testing {

class TlsWsClient {
 public:
  // Connects to 127.0.0.1:port, makes the TLS handshake trusting only the
  // certificates in `authorityFile`, and upgrades `target`. nullptr on any
  // failure, whose reason goes to `*error`.
  // With `resume`, a session of an earlier connection, the handshake
  // offers to resume it; with `suites`, only these TLS 1.3 cipher suites
  // are offered, in this order (OpenSSL's list form).
  static std::unique_ptr<TlsWsClient> Connect(uint16_t port, const std::string& target,
                                              const std::string& authorityFile,
                                              std::string* error = nullptr,
                                              std::shared_ptr<SSL_SESSION> resume = nullptr,
                                              const char* suites = nullptr);
  ~TlsWsClient();

  // The session to resume on a later connection (the server's ticket came
  // before its answer to the upgrade), and whether this connection resumed
  // one.
  std::shared_ptr<SSL_SESSION> Session();
  bool SessionReused();

  // The common name of the certificate the server showed.
  std::string PeerCommonName();
  // The cipher suite agreed (OpenSSL's name).
  std::string CipherSuite();

  // Sends one text message; false once the connection has failed.
  bool SendText(std::string_view text);
  // The next message, or nullopt when none came within `timeout` or the
  // connection ended (see closed()). A message cut short by the time limit
  // is continued by the next call. Pings are answered on the way.
  std::optional<std::string> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool closed() const { return closed_; }

  // A TLS 1.3 key update of ours, sent at once; with `askPeer`, the server
  // is asked to update its own. How many key updates came from the server.
  bool UpdateKeys(bool askPeer);
  int KeyUpdatesReceived() const { return keyUpdates_; }
  // How many session tickets (NewSessionTicket) came from the server.
  int TicketsReceived() const { return tickets_; }

  // Sends our close_notify (the connection stays readable).
  void SendCloseNotify();
  // Sends a WebSocket close frame with `code`.
  bool SendClose(uint16_t code);
  // Reads (dropping what comes) until the server ends the connection or
  // `timeout` passes: whether its close_notify came before the end.
  bool ReadToTheEnd(std::chrono::milliseconds timeout);
  // Writes `bytes` to the socket itself, past TLS (records of our own
  // making), then reads until the connection ends: the reason OpenSSL gave
  // for its end (an alert from the server names it), empty when none came
  // within `timeout`.
  std::string SendRawAndReadTheEnd(std::string_view bytes, std::chrono::milliseconds timeout);

  // Reads the TLS 1.3 records that follow straight from the socket,
  // without decrypting them, until they carry `plaintextBytes` in all (each
  // record's length less its 17 bytes of type and tag); how many records
  // that took, or 0 after `timeout`. Only after the upgrade, with nothing
  // read since: the TLS layer must not hold bytes of these records.
  size_t CountRecordsCarrying(size_t plaintextBytes, std::chrono::milliseconds timeout);

 private:
  using Deadline = std::chrono::steady_clock::time_point;
  explicit TlsWsClient(int fd);
  // Waits until the socket is ready for what OpenSSL asked (`sslError` is
  // SSL_ERROR_WANT_READ or _WANT_WRITE); false past `deadline`.
  bool WaitFor(int sslError, Deadline deadline);
  // Appends what TLS has to `received_`, waiting until `deadline`; false on
  // the end of the connection (closed_ then set) or the deadline.
  bool ReadMore(Deadline deadline);
  bool WriteAll(std::string_view bytes, Deadline deadline);

  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string received_;  // decrypted bytes not yet taken as frames
  std::string message_;   // fragments of a message not yet complete
  bool closed_ = false;
  std::string endReason_;  // OpenSSL's reason when the connection failed
  int keyUpdates_ = 0;
  int tickets_ = 0;
};

}  // namespace quivane::testing
