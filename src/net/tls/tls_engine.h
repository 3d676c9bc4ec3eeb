// One connection's TLS, over its non-blocking socket: OpenSSL through a BIO
// of our own for the handshake, which reads the records this thread
// received and writes the records OpenSSL makes into buffers the I/O thread
// owns and shares among its connections. Once a TLS 1.3 handshake is done
// the engine takes the traffic secrets from OpenSSL, frees OpenSSL's state
// for the connection (some 16 KiB) and protects the records itself
// (Tls13Records): key updates and alerts included. TLS 1.2 connections stay
// with OpenSSL to their end, with SSL_MODE_RELEASE_BUFFERS. So the
// connection itself holds, besides its keys, only what must outlive a call:
// the start of a record that has not all arrived, plaintext of a record
// that did not fit the reader's room, and records the socket has not taken
// yet. Records are only ever opened whole, so a peer that sends half a
// record costs what it sent, not a record buffer. The SSL object is made
// when the first bytes arrive (Start), so a connection that never sends any
// costs none. No call waits: each says when the socket must be readable or
// writable first. Owned by the connection's stream, shared with the
// handlers of the waits under way; I/O thread only (the thread's buffers
// and cipher contexts are touched only inside a call).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/tls/tls13_records.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace quivane::net {

// The outcome of a read or write without waiting: `bytes` read or taken, or
// an error; would_block means the socket must become readable (reads) or
// writable (writes) first, eof that the peer has closed the connection.
struct IoResult {
  size_t bytes = 0;
  boost::system::error_code error;
};

class TlsEngine {
 public:
  explicit TlsEngine(boost::asio::ip::tcp::socket socket);
  // One past its handshake, with `records` (for the fuzzer).
  TlsEngine(boost::asio::ip::tcp::socket socket, std::unique_ptr<Tls13Records> records)
      : socket_(std::move(socket)), records_(std::move(records)) {}
  ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Makes the SSL object, a server's, with `context` (which it keeps while
  // it lives). Once only; false when OpenSSL cannot make it.
  bool Start(SSL_CTX* context);
  bool started() const { return ssl_ != nullptr || records_ != nullptr; }

  // Goes on with the handshake with what has arrived: done (no error),
  // would_block (wait: for writability when HasPendingOutput(), else for
  // readability), or the failure.
  boost::system::error_code Handshake();

  // Reads plaintext into `into`: what is already here first (decrypted, or
  // whole records held), then what one read of the socket brings. The end
  // of the connection (the peer's close_notify or its FIN) reads as eof
  // once everything before it has been read.
  IoResult Read(uint8_t* into, size_t room);

  // Encrypts up to one record's worth (16 KiB) of the pieces, in order, and
  // sends it; whatever the socket does not take stays held (see
  // HasPendingOutput), and the plaintext counts as taken. would_block, with
  // nothing taken, while earlier output still waits.
  IoResult Write(const iovec* pieces, size_t count);

  // Sends what output waits; would_block while some still does.
  boost::system::error_code Flush();

  // Whether encrypted bytes wait for the socket.
  bool HasPendingOutput() const { return outputSent_ < outputSize_; }
  // Whether a Read would return bytes without the socket: decrypted ones,
  // or a whole record held.
  bool HasBufferedInput() const;

  // Whether the peer resumed a session (after the handshake).
  bool SessionReused() const;

  // Sends close_notify, once, as far as the socket takes it now: this side
  // is about to close the connection.
  void CloseNotify();

  // The server contexts' key log callback (SSL_CTX_set_keylog_callback):
  // takes a TLS 1.3 connection's application traffic secrets for its
  // engine.
  static void OnKeyLog(const SSL* ssl, const char* line);

 private:
  enum class Step { kHandshake, kRead };
  // Gives OpenSSL the whole records at the front of data[0, size) and runs
  // `step` over them (a read fills into[0, room)): sets `*used` to the bytes
  // it took and `*outcome` to OpenSSL's, notes the peer's close or the
  // failure, and sends what OpenSSL wrote. Returns the bytes read.
  size_t Run(Step step, const uint8_t* data, size_t size, size_t* used, uint8_t* into, size_t room,
             int* outcome);
  // After a TLS 1.3 handshake: takes the secrets, frees the SSL object.
  // False (OpenSSL keeps the connection) when something is missing.
  bool HandOver();
  // Under our own records: opens the whole records at the front of
  // data[0, size) in place while the room lasts, copying plaintext into
  // into[0, room) (the rest of a record's into plain_); handles alerts and
  // key updates. Sets `*used` to the bytes of records taken; returns the
  // plaintext bytes copied.
  size_t OpenRecords(uint8_t* data, size_t size, size_t* used, uint8_t* into, size_t room);
  // Takes one post-handshake handshake record's bytes (only KeyUpdate is
  // one a client may send); false once failed.
  bool TakeHandshake(const uint8_t* data, size_t size);
  // Seals `size` bytes at the thread output's [kTls13Header...) as a record of `type` and
  // sends it behind what waits.
  void SealAndSend(uint8_t type, size_t size);
  // Sends the alert (and fails the connection with it unless close_notify).
  void SendAlert(TlsAlert alert);
  IoResult ReadRecords(uint8_t* into, size_t room);
  IoResult WriteRecords(const iovec* pieces, size_t count);
  // Reads the socket once, into the thread's input after the held partial
  // record, which moves there too: then those bytes are all this has, in
  // *received and *size, and true. False when nothing came: `*wait` is would_block,
  // or the end or the failure is noted.
  bool Receive(uint8_t** received, size_t* size, boost::system::error_code* wait);
  // Keeps data[0, size) as the held input (which must be empty).
  void Hold(const uint8_t* data, size_t size);
  // Drops the first `used` bytes of the held input.
  void DropHeld(size_t used);
  // Sends what the thread's output holds (what OpenSSL wrote in the last
  // call, or a record of ours), holding what the socket does not take
  // (behind what already waits).
  void TakeOutput();
  // During a TLS 1.3 handshake: counts the records of the thread's output
  // that are sealed under the server's application traffic secret (its
  // session tickets), whose sequence numbers the records then go on from.
  void CountServerRecords();
  // Sends what the socket takes now; notes a failure.
  size_t Send(const uint8_t* data, size_t size);
  void Fail(boost::system::error_code error);

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  // Received, not yet given to OpenSSL: whole records a full read left over,
  // then the start of a record not all here.
  std::unique_ptr<uint8_t[]> input_;
  size_t inputSize_ = 0;
  // Encrypted, not yet taken by the socket: [outputSent_, outputSize_).
  std::unique_ptr<uint8_t[]> output_;
  size_t outputSize_ = 0;
  size_t outputSent_ = 0;
  // During a TLS 1.3 handshake: the application traffic secrets OpenSSL
  // logged, and a probe that counts the records sealed under the server's.
  struct Handover {
    ~Handover();  // wipes the secrets
    std::string clientSecret;
    std::string serverSecret;
    std::unique_ptr<Tls13Records> probe;
  };
  std::unique_ptr<Handover> handover_;
  // After it: the keys, sequence numbers, and what a handshake message
  // split over records has brought so far.
  std::unique_ptr<Tls13Records> records_;
  uint8_t handshake_[5] = {};
  uint8_t handshakeSize_ = 0;
  // Plaintext opened and not yet read: [plainTaken_, plainSize_).
  std::unique_ptr<uint8_t[]> plain_;
  size_t plainSize_ = 0;
  size_t plainTaken_ = 0;
  bool reused_ = false;
  bool closeNotifySent_ = false;
  bool peerClosed_ = false;
  boost::system::error_code error_;  // the first failure; every later call returns it
};

}  // namespace quivane::net
