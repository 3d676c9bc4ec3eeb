// The TLS engine. The BIO under OpenSSL reads from a window onto the thread's
// input buffer and writes into the thread's output buffer: both are set up
// for the length of one OpenSSL call and reset after it, so nothing of the
// thread's is left pointing at one connection between calls. Our own
// records are opened in place where they lie and sealed in the thread's
// output buffer.
#include "net/tls/tls_engine.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quivane::net {

namespace asio = boost::asio;

namespace {

constexpr size_t kRecordHeader = kTls13Header;
// The most plaintext one record carries, and so what one Write encrypts.
constexpr size_t kRecordPlaintext = kTls13MaxPlaintext;
// The longest record body the protocol allows (TLS 1.2's bound for
// ciphertext; TLS 1.3's is lower). A header announcing more is handed to
// OpenSSL at once, which refuses it, instead of being waited for.
constexpr size_t kMaxRecordBody = 16 * 1024 + 2048;
constexpr size_t kMaxRecord = kRecordHeader + kMaxRecordBody;
// One read of the socket takes at most this much.
constexpr size_t kReceiveBytes = 64 * 1024;

// An allocator whose resize leaves the new bytes as they are instead of
// zeroing them: a record is sealed over them right after (16 KiB of
// memset a full record otherwise).
template <typename T>
struct LeftAsIs : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = LeftAsIs<U>;
  };
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};
using OutputBytes = std::vector<uint8_t, LeftAsIs<uint8_t>>;

// What one I/O thread lends its connections for the length of a call.
struct ThreadBuffers {
  // Room for a held partial record, then one read's worth: a read lands
  // after the room, and the held bytes are put just before it.
  std::unique_ptr<uint8_t[]> input =
      std::make_unique_for_overwrite<uint8_t[]>(kMaxRecord + kReceiveBytes);
  // A record's plaintext gathered from several pieces.
  std::unique_ptr<uint8_t[]> plaintext =
      std::make_unique_for_overwrite<uint8_t[]>(kRecordPlaintext);
  // What OpenSSL wrote during the call, or a record of ours.
  OutputBytes output;
  // The whole records OpenSSL may read during the call, and how many of
  // their bytes it took.
  const uint8_t* view = nullptr;
  size_t viewSize = 0;
  size_t viewUsed = 0;
};

ThreadBuffers& Buffers() {
  thread_local ThreadBuffers buffers;
  return buffers;
}

int BioWrite(BIO*, const char* data, int size) {
  auto& output = Buffers().output;
  output.insert(output.end(), data, data + size);
  return size;
}

int BioRead(BIO* bio, char* into, int size) {
  BIO_clear_retry_flags(bio);
  ThreadBuffers& buffers = Buffers();
  const size_t left = buffers.viewSize - buffers.viewUsed;
  if (left == 0) {
    BIO_set_retry_read(bio);
    return -1;
  }
  const size_t n = std::min(left, static_cast<size_t>(size));
  std::memcpy(into, buffers.view + buffers.viewUsed, n);
  buffers.viewUsed += n;
  return static_cast<int>(n);
}

long BioControl(BIO*, int command, long, void*) {
  // Output is taken whole as it is written: flushing has nothing to do.
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* ThreadBio() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quivane-tls");
    BIO_meth_set_write(made, BioWrite);
    BIO_meth_set_read(made, BioRead);
    BIO_meth_set_ctrl(made, BioControl);
    BIO_meth_set_create(made, BioCreate);
    return made;
  }();
  return method;
}

// The length of the whole records at the front of data[0, size), where a
// header that no record has (an unknown type or version, an impossible
// length: plain HTTP, for one) counts as whole, so that OpenSSL refuses it
// at once instead of it being waited for.
size_t WholeRecords(const uint8_t* data, size_t size, size_t maxBody = kMaxRecordBody) {
  // Record content types 20 (cipher change) to 24 (heartbeat); versions 3.x.
  constexpr uint8_t kFirstType = 20, kLastType = 24, kMajorVersion = 3;
  size_t whole = 0;
  while (size - whole >= kRecordHeader) {
    const uint8_t* header = data + whole;
    const size_t body = (static_cast<size_t>(header[3]) << 8) | header[4];
    if (header[0] < kFirstType || header[0] > kLastType || header[1] != kMajorVersion ||
        body > maxBody) {
      return size;
    }
    if (size - whole < kRecordHeader + body) break;
    whole += kRecordHeader + body;
  }
  return whole;
}

// OpenSSL's failures as error codes: the library and reason of the first
// error on the thread's queue.
class TlsCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls"; }
  std::string message(int value) const override {
    if (value == 0) return "tls failure";
    const unsigned long code =
        ERR_PACK(static_cast<unsigned>(value) >> 23, 0, static_cast<unsigned>(value) & 0x7FFFFF);
    const char* reason = ERR_reason_error_string(code);
    return reason ? reason : "tls failure";
  }
};

const TlsCategory& Category() {
  static const TlsCategory category;
  return category;
}

boost::system::error_code OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const int value =
      code == 0 ? 0
                : static_cast<int>((static_cast<unsigned>(ERR_GET_LIB(code)) << 23) |
                                   (static_cast<unsigned>(ERR_GET_REASON(code)) & 0x7FFFFF));
  return {value, Category()};
}

// Alerts as error codes: the description, plus kReceived for the peer's.
constexpr int kReceived = 256;

class AlertCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tls alert"; }
  std::string message(int value) const override {
    const char* what = "alert";
    switch (static_cast<TlsAlert>(value & 0xFF)) {
      case TlsAlert::kCloseNotify:
        what = "close notify";
        break;
      case TlsAlert::kUnexpectedMessage:
        what = "unexpected message";
        break;
      case TlsAlert::kBadRecordMac:
        what = "bad record mac";
        break;
      case TlsAlert::kRecordOverflow:
        what = "record overflow";
        break;
      case TlsAlert::kDecodeError:
        what = "decode error";
        break;
      case TlsAlert::kIllegalParameter:
        what = "illegal parameter";
        break;
      case TlsAlert::kInternalError:
        what = "internal error";
        break;
    }
    return (value & kReceived) ? fmt::format("peer's alert {}", value & 0xFF)
                               : fmt::format("tls: {}", what);
  }
};

const AlertCategory& Alerts() {
  static const AlertCategory category;
  return category;
}

boost::system::error_code SystemError(int number) {
  return {number, boost::system::system_category()};
}

}  // namespace

TlsEngine::TlsEngine(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

TlsEngine::~TlsEngine() {
  // The connection ends with its last owner: the peer is told it was not
  // cut, if the socket is still there to tell it and the peer has not
  // left already (a record and a packet more for every connection).
  if (!peerClosed_) CloseNotify();
  if (ssl_) SSL_free(ssl_);
}

bool TlsEngine::Start(SSL_CTX* context) {
  if (ssl_) return true;
  ssl_ = SSL_new(context);
  BIO* bio = ssl_ ? BIO_new(ThreadBio()) : nullptr;
  if (!bio) {
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    return false;
  }
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_app_data(ssl_, this);
  SSL_set_accept_state(ssl_);
  return true;
}

void TlsEngine::Fail(boost::system::error_code error) {
  if (!error_) error_ = error;
}

size_t TlsEngine::Run(Step step, const uint8_t* data, size_t size, size_t* used, uint8_t* into,
                      size_t room, int* outcome) {
  ThreadBuffers& buffers = Buffers();
  buffers.view = data;
  buffers.viewSize = data ? WholeRecords(data, size) : 0;
  buffers.viewUsed = 0;
  ERR_clear_error();
  size_t got = 0;
  *outcome = SSL_ERROR_NONE;
  if (step == Step::kHandshake) {
    const int done = SSL_do_handshake(ssl_);
    if (done != 1) *outcome = SSL_get_error(ssl_, done);
  } else {
    while (got < room) {
      size_t n = 0;
      const int done = SSL_read_ex(ssl_, into + got, room - got, &n);
      if (done != 1) {
        *outcome = SSL_get_error(ssl_, done);
        break;
      }
      got += n;
    }
  }
  switch (*outcome) {
    case SSL_ERROR_NONE:
    case SSL_ERROR_WANT_READ:
      break;
    case SSL_ERROR_ZERO_RETURN:
      peerClosed_ = true;  // its close_notify
      break;
    default:
      Fail(OpenSslError());
      break;
  }
  *used = buffers.viewUsed;
  buffers.view = nullptr;
  buffers.viewSize = buffers.viewUsed = 0;
  // An alert, a handshake flight or a session ticket OpenSSL wrote.
  TakeOutput();
  return got;
}

bool TlsEngine::Receive(uint8_t** received, size_t* size, boost::system::error_code* wait) {
  ThreadBuffers& buffers = Buffers();
  uint8_t* fresh = buffers.input.get() + kMaxRecord;
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), fresh, kReceiveBytes, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0 && inputSize_ > kMaxRecord) {
    // (Never: a read stops at a full room, and a record is at most this.)
    Fail(asio::error::message_size);
    return false;
  }
  if (n > 0) {
    // What was held (the start of a record) goes just before it, so the
    // record is whole in one place; the connection holds nothing meanwhile.
    uint8_t* start = fresh - inputSize_;
    if (inputSize_ > 0) std::memcpy(start, input_.get(), inputSize_);
    const size_t total = inputSize_ + static_cast<size_t>(n);
    input_.reset();
    inputSize_ = 0;
    *received = start;
    *size = total;
    return true;
  }
  if (n == 0) {
    peerClosed_ = true;
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    *wait = asio::error::would_block;
  } else {
    Fail(SystemError(errno));
  }
  return false;
}

void TlsEngine::Hold(const uint8_t* data, size_t size) {
  if (size == 0) return;
  input_ = std::make_unique_for_overwrite<uint8_t[]>(size);
  std::memcpy(input_.get(), data, size);
  inputSize_ = size;
}

void TlsEngine::DropHeld(size_t used) {
  if (used == 0) return;
  if (used >= inputSize_) {
    input_.reset();
    inputSize_ = 0;
    return;
  }
  // Rare: a read whose room filled up before the held records ran out.
  auto rest = std::make_unique_for_overwrite<uint8_t[]>(inputSize_ - used);
  std::memcpy(rest.get(), input_.get() + used, inputSize_ - used);
  input_ = std::move(rest);
  inputSize_ -= used;
}

boost::system::error_code TlsEngine::Handshake() {
  for (;;) {
    if (error_) return error_;
    if (records_) return {};  // done, and handed over
    size_t used = 0;
    int outcome = 0;
    Run(Step::kHandshake, input_.get(), inputSize_, &used, nullptr, 0, &outcome);
    DropHeld(used);
    if (error_) return error_;
    if (outcome == SSL_ERROR_NONE) {
      // (A TLS 1.2 connection, or one OpenSSL cannot give up: it stays
      // OpenSSL's.)
      HandOver();
      return {};
    }
    if (outcome != SSL_ERROR_WANT_READ) {
      Fail(OpenSslError());
      return error_;
    }
    if (peerClosed_) return asio::error::eof;
    uint8_t* received = nullptr;
    size_t size = 0;
    boost::system::error_code wait;
    if (!Receive(&received, &size, &wait)) {
      return error_ ? error_ : peerClosed_ ? asio::error::eof : wait;
    }
    Hold(received, size);
  }
}

IoResult TlsEngine::Read(uint8_t* into, size_t room) {
  if (error_) return {0, error_};
  if (records_) return ReadRecords(into, room);
  size_t got = 0;
  int outcome = 0;
  // What is here already: plaintext OpenSSL holds, records this holds.
  if (inputSize_ > 0 || SSL_pending(ssl_) > 0) {
    size_t used = 0;
    got = Run(Step::kRead, input_.get(), inputSize_, &used, into, room, &outcome);
    DropHeld(used);
  }
  // Then one read of the socket, unless the room is full or the
  // connection over (what it holds now is at most a partial record).
  if (got < room && !error_ && !peerClosed_) {
    uint8_t* received = nullptr;
    size_t size = 0;
    boost::system::error_code wait;
    if (Receive(&received, &size, &wait)) {
      size_t used = 0;
      got += Run(Step::kRead, received, size, &used, into + got, room - got, &outcome);
      Hold(received + used, size - used);
    } else if (got == 0 && !error_ && !peerClosed_) {
      return {0, wait};
    }
  }
  if (got > 0) return {got, {}};
  if (error_) return {0, error_};
  if (peerClosed_) return {0, asio::error::eof};
  return {0, asio::error::would_block};
}

IoResult TlsEngine::Write(const iovec* pieces, size_t count) {
  if (error_) return {0, error_};
  if (HasPendingOutput()) {
    if (boost::system::error_code ec = Flush()) return {0, ec};
  }
  if (records_) return WriteRecords(pieces, count);
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (count > 0 && (count == 1 || pieces[0].iov_len >= kRecordPlaintext)) {
    data = static_cast<const uint8_t*>(pieces[0].iov_base);
    size = std::min(pieces[0].iov_len, kRecordPlaintext);
  } else {
    uint8_t* staged = Buffers().plaintext.get();
    for (size_t i = 0; i < count && size < kRecordPlaintext; ++i) {
      const size_t n = std::min(pieces[i].iov_len, kRecordPlaintext - size);
      std::memcpy(staged + size, pieces[i].iov_base, n);
      size += n;
    }
    data = staged;
  }
  if (size == 0) return {0, {}};
  ERR_clear_error();
  size_t written = 0;
  if (SSL_write_ex(ssl_, data, size, &written) != 1) Fail(OpenSslError());
  TakeOutput();
  if (error_) return {0, error_};
  return {written, {}};
}

size_t TlsEngine::Send(const uint8_t* data, size_t size) {
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n =
        ::send(socket_.native_handle(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) Fail(SystemError(errno));
      break;
    }
  }
  return sent;
}

void TlsEngine::TakeOutput() {
  OutputBytes& output = Buffers().output;
  if (output.empty()) return;
  if (handover_ && handover_->probe) CountServerRecords();
  if (HasPendingOutput()) {
    // Behind what already waits.
    const size_t waiting = outputSize_ - outputSent_;
    auto joined = std::make_unique_for_overwrite<uint8_t[]>(waiting + output.size());
    std::memcpy(joined.get(), output_.get() + outputSent_, waiting);
    std::memcpy(joined.get() + waiting, output.data(), output.size());
    output_ = std::move(joined);
    outputSize_ = waiting + output.size();
    outputSent_ = 0;
    Flush();
  } else {
    // (After a failure too: the alert that says why goes out if it can.)
    const size_t sent = Send(output.data(), output.size());
    if (sent < output.size() && !error_) {
      outputSize_ = output.size() - sent;
      outputSent_ = 0;
      output_ = std::make_unique_for_overwrite<uint8_t[]>(outputSize_);
      std::memcpy(output_.get(), output.data() + sent, outputSize_);
    }
  }
  output.clear();
}

boost::system::error_code TlsEngine::Flush() {
  if (error_) return error_;
  if (HasPendingOutput()) {
    outputSent_ += Send(output_.get() + outputSent_, outputSize_ - outputSent_);
    if (error_) return error_;
    if (HasPendingOutput()) return asio::error::would_block;
  }
  output_.reset();
  outputSize_ = outputSent_ = 0;
  return {};
}

bool TlsEngine::HasBufferedInput() const {
  if (records_) {
    return plainTaken_ < plainSize_ ||
           (inputSize_ > 0 && WholeRecords(input_.get(), inputSize_, kTls13MaxBody) > 0);
  }
  if (!ssl_) return false;
  return SSL_pending(ssl_) > 0 || (inputSize_ > 0 && WholeRecords(input_.get(), inputSize_) > 0);
}

bool TlsEngine::SessionReused() const {
  return records_ ? reused_ : ssl_ && SSL_session_reused(ssl_) == 1;
}

// ---- After a TLS 1.3 handshake: the engine's own records.

TlsEngine::Handover::~Handover() {
  OPENSSL_cleanse(clientSecret.data(), clientSecret.size());
  OPENSSL_cleanse(serverSecret.data(), serverSecret.size());
}

void TlsEngine::OnKeyLog(const SSL* ssl, const char* line) {
  auto* engine = static_cast<TlsEngine*>(SSL_get_app_data(ssl));
  if (!engine || !line) return;
  // "<label> <client random, hex> <secret, hex>"
  const std::string_view text(line);
  const size_t first = text.find(' ');
  const size_t second = first == std::string_view::npos ? first : text.find(' ', first + 1);
  if (second == std::string_view::npos) return;
  const std::string_view label = text.substr(0, first);
  const bool client = label == "CLIENT_TRAFFIC_SECRET_0";
  if (!client && label != "SERVER_TRAFFIC_SECRET_0") return;
  const std::string_view hex = text.substr(second + 1);
  std::string secret;
  secret.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto nibble = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c - 'A' + 10;
    };
    secret.push_back(static_cast<char>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
  }
  if (!engine->handover_) engine->handover_ = std::make_unique<Handover>();
  Handover& handover = *engine->handover_;
  if (client) {
    handover.clientSecret = std::move(secret);
    return;
  }
  handover.serverSecret = std::move(secret);
  // The records OpenSSL seals under this secret from now on are counted
  // by opening them with it.
  const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl);
  if (!cipher) cipher = SSL_get_current_cipher(ssl);
  if (cipher) {
    handover.probe = Tls13Records::MakeProbe(SSL_CIPHER_get_id(cipher), handover.serverSecret);
  }
}

void TlsEngine::CountServerRecords() {
  const OutputBytes& output = Buffers().output;
  std::vector<uint8_t> copy;
  size_t at = 0;
  while (output.size() - at >= kRecordHeader) {
    const size_t length =
        kRecordHeader + ((static_cast<size_t>(output[at + 3]) << 8) | output[at + 4]);
    if (output.size() - at < length) break;
    if (output[at] == kApplicationData) {
      copy.assign(output.begin() + static_cast<ptrdiff_t>(at),
                  output.begin() + static_cast<ptrdiff_t>(at + length));
      // Under the handshake's keys (the server's first flight) it does
      // not open, and is not counted.
      handover_->probe->Open(copy.data(), copy.size());
    }
    at += length;
  }
}

bool TlsEngine::HandOver() {
  if (SSL_version(ssl_) != TLS1_3_VERSION || !handover_ || !handover_->probe ||
      handover_->clientSecret.empty() || SSL_pending(ssl_) > 0 || SSL_has_pending(ssl_) == 1) {
    handover_.reset();
    return false;
  }
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_);
  records_ = cipher ? Tls13Records::FromProbe(std::move(handover_->probe),
                                              SSL_CIPHER_get_id(cipher), handover_->clientSecret)
                    : nullptr;
  handover_.reset();
  if (!records_) return false;
  reused_ = SSL_session_reused(ssl_) == 1;
  SSL_free(ssl_);
  ssl_ = nullptr;
  return true;
}

void TlsEngine::SealAndSend(uint8_t type, size_t size) {
  OutputBytes& output = Buffers().output;
  const size_t length = records_->Seal(type, output.data(), size);
  if (length == 0) {
    output.clear();
    Fail({static_cast<int>(TlsAlert::kInternalError), Alerts()});
    return;
  }
  output.resize(length);
  TakeOutput();
}

void TlsEngine::SendAlert(TlsAlert alert) {
  if (closeNotifySent_) {
    if (alert != TlsAlert::kCloseNotify) Fail({static_cast<int>(alert), Alerts()});
    return;
  }
  // Nothing goes out after an alert.
  closeNotifySent_ = true;
  OutputBytes& output = Buffers().output;
  output.assign(kTls13Overhead + 2, 0);
  output[kTls13Header] = alert == TlsAlert::kCloseNotify ? 1 : 2;  // warning, fatal
  output[kTls13Header + 1] = static_cast<uint8_t>(alert);
  SealAndSend(kAlertRecord, 2);
  if (alert != TlsAlert::kCloseNotify) Fail({static_cast<int>(alert), Alerts()});
}

void TlsEngine::CloseNotify() {
  if (closeNotifySent_ || error_ || !socket_.is_open()) return;
  if (records_) {
    SendAlert(TlsAlert::kCloseNotify);
    return;
  }
  if (!ssl_ || SSL_is_init_finished(ssl_) != 1) return;
  closeNotifySent_ = true;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
  TakeOutput();
}

bool TlsEngine::TakeHandshake(const uint8_t* data, size_t size) {
  // KeyUpdate: type 24, length 1, whether the peer asks for ours.
  constexpr uint8_t kKeyUpdate = 24;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = data[i];
    if (handshakeSize_ == 0 && byte != kKeyUpdate) {
      SendAlert(TlsAlert::kUnexpectedMessage);
      return false;
    }
    if (handshakeSize_ >= 1 && handshakeSize_ <= 3 && byte != (handshakeSize_ == 3 ? 1 : 0)) {
      SendAlert(TlsAlert::kDecodeError);
      return false;
    }
    handshake_[handshakeSize_++] = byte;
    if (handshakeSize_ < sizeof(handshake_)) continue;
    handshakeSize_ = 0;
    if (byte > 1) {
      SendAlert(TlsAlert::kIllegalParameter);
      return false;
    }
    // A key change ends its record.
    if (i + 1 != size) {
      SendAlert(TlsAlert::kUnexpectedMessage);
      return false;
    }
    if (!records_->UpdateReadKeys()) {
      SendAlert(TlsAlert::kInternalError);
      return false;
    }
    if (byte == 1 && !closeNotifySent_) {
      // Ours, under the keys in use, then the next ones.
      OutputBytes& output = Buffers().output;
      output.assign(kTls13Overhead + 5, 0);
      const uint8_t update[] = {kKeyUpdate, 0, 0, 1, 0};
      std::memcpy(output.data() + kTls13Header, update, sizeof(update));
      SealAndSend(kHandshakeRecord, sizeof(update));
      if (error_) return false;
      if (!records_->UpdateWriteKeys()) {
        Fail({static_cast<int>(TlsAlert::kInternalError), Alerts()});
        return false;
      }
    }
  }
  return true;
}

size_t TlsEngine::OpenRecords(uint8_t* data, size_t size, size_t* used, uint8_t* into,
                              size_t room) {
  size_t at = 0;
  size_t got = 0;
  while (got < room && !error_ && !peerClosed_ && size - at >= kRecordHeader) {
    uint8_t* record = data + at;
    const size_t body = (static_cast<size_t>(record[3]) << 8) | record[4];
    if (record[0] != kApplicationData) {
      SendAlert(TlsAlert::kUnexpectedMessage);
      break;
    }
    if (body > kTls13MaxBody) {
      SendAlert(TlsAlert::kRecordOverflow);
      break;
    }
    if (size - at < kRecordHeader + body) break;
    at += kRecordHeader + body;
    const Tls13Records::Opened opened = records_->Open(record, kRecordHeader + body);
    if (!opened.ok) {
      SendAlert(opened.alert);
      break;
    }
    if (handshakeSize_ > 0 && opened.type != kHandshakeRecord) {
      // A handshake message split over records has others between.
      SendAlert(TlsAlert::kUnexpectedMessage);
      break;
    }
    switch (opened.type) {
      case kApplicationData: {
        const size_t n = std::min(opened.size, room - got);
        std::memcpy(into + got, opened.data, n);
        got += n;
        if (n < opened.size) {
          plainSize_ = opened.size - n;
          plainTaken_ = 0;
          plain_ = std::make_unique_for_overwrite<uint8_t[]>(plainSize_);
          std::memcpy(plain_.get(), opened.data + n, plainSize_);
        }
        break;
      }
      case kHandshakeRecord:
        if (opened.size == 0) {
          SendAlert(TlsAlert::kUnexpectedMessage);
        } else {
          TakeHandshake(opened.data, opened.size);
        }
        break;
      case kAlertRecord:
        if (opened.size != 2) {
          SendAlert(TlsAlert::kDecodeError);
        } else if (opened.data[1] == static_cast<uint8_t>(TlsAlert::kCloseNotify)) {
          // Answered, and the connection reads as ended.
          SendAlert(TlsAlert::kCloseNotify);
          peerClosed_ = true;
        } else {
          Fail({kReceived | opened.data[1], Alerts()});
        }
        break;
      default:
        SendAlert(TlsAlert::kUnexpectedMessage);
        break;
    }
  }
  *used = at;
  return got;
}

IoResult TlsEngine::ReadRecords(uint8_t* into, size_t room) {
  size_t got = 0;
  // Plaintext left over from a record that did not fit, first.
  if (plainTaken_ < plainSize_) {
    got = std::min(room, plainSize_ - plainTaken_);
    std::memcpy(into, plain_.get() + plainTaken_, got);
    plainTaken_ += got;
    if (plainTaken_ == plainSize_) {
      plain_.reset();
      plainSize_ = plainTaken_ = 0;
    }
  }
  if (got < room && inputSize_ > 0) {
    size_t used = 0;
    got += OpenRecords(input_.get(), inputSize_, &used, into + got, room - got);
    DropHeld(used);
  }
  // Then one read of the socket, unless the room is full or the
  // connection over (what it holds now is at most a partial record).
  if (got < room && !error_ && !peerClosed_) {
    uint8_t* received = nullptr;
    size_t size = 0;
    boost::system::error_code wait;
    if (Receive(&received, &size, &wait)) {
      size_t used = 0;
      got += OpenRecords(received, size, &used, into + got, room - got);
      if (!error_ && !peerClosed_) Hold(received + used, size - used);
    } else if (got == 0 && !error_ && !peerClosed_) {
      return {0, wait};
    }
  }
  if (got > 0) return {got, {}};
  if (error_) return {0, error_};
  if (peerClosed_) return {0, asio::error::eof};
  return {0, asio::error::would_block};
}

IoResult TlsEngine::WriteRecords(const iovec* pieces, size_t count) {
  if (closeNotifySent_) return {0, asio::error::broken_pipe};
  size_t size = 0;
  for (size_t i = 0; i < count && size < kRecordPlaintext; ++i) {
    size += std::min(pieces[i].iov_len, kRecordPlaintext - size);
  }
  if (size == 0) return {0, {}};
  OutputBytes& output = Buffers().output;
  output.resize(kTls13Overhead + size);
  size_t at = 0;
  for (size_t i = 0; i < count && at < size; ++i) {
    const size_t n = std::min(pieces[i].iov_len, size - at);
    std::memcpy(output.data() + kTls13Header + at, pieces[i].iov_base, n);
    at += n;
  }
  SealAndSend(kApplicationData, size);
  if (error_) return {0, error_};
  return {size, {}};
}

}  // namespace quivane::net
