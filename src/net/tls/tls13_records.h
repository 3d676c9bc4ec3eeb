// The record protection of a TLS 1.3 connection once its handshake is
// done: the two traffic secrets, the key and IV made from each, and each
// direction's record sequence number; sealing and opening records with
// them, and the key updates. This is all a TLS 1.3 connection keeps of its
// TLS after the handshake (about 250 bytes): OpenSSL's state for it (some
// 16 KiB a connection) is freed once the secrets are taken from it. The
// cipher contexts that do the work belong to the I/O thread, shared by its
// connections and given a connection's key and nonce for each record.
// Owned by the connection's TlsEngine; I/O thread only.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace quivane::net {

// Alert descriptions this side sends.
enum class TlsAlert : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kDecodeError = 50,
  kIllegalParameter = 47,
  kInternalError = 80,
};

// Record content types.
inline constexpr uint8_t kAlertRecord = 21;
inline constexpr uint8_t kHandshakeRecord = 22;
inline constexpr uint8_t kApplicationData = 23;

inline constexpr size_t kTls13Header = 5;
inline constexpr size_t kTls13Tag = 16;
// The most plaintext one record carries.
inline constexpr size_t kTls13MaxPlaintext = 16 * 1024;
// The longest protected record body a peer may send: the plaintext, its
// type byte and padding up to 255 bytes more, the tag.
inline constexpr size_t kTls13MaxBody = kTls13MaxPlaintext + 256;
// What sealing `plaintext` bytes in one record adds.
inline constexpr size_t kTls13Overhead = kTls13Header + 1 + kTls13Tag;

class Tls13Records {
 public:
  // For the cipher suite OpenSSL agreed (its SSL_CIPHER id) and the two
  // application traffic secrets, whose length is the suite's hash's;
  // `serverSequence` records have been sent under the server's already
  // (its session tickets). nullptr for a suite this does not know or a
  // secret of the wrong length.
  static std::unique_ptr<Tls13Records> Make(uint32_t cipherId, std::string_view clientSecret,
                                            std::string_view serverSecret, uint64_t serverSequence);
  // During the handshake: a probe that opens the records sealed under the
  // server's application traffic secret (and counts them, readSequence),
  // then the connection's records made from it, the suite agreed (the
  // probe's) and the client's secret, the server's sequence number going
  // on from the count.
  static std::unique_ptr<Tls13Records> MakeProbe(uint32_t cipherId, std::string_view serverSecret);
  static std::unique_ptr<Tls13Records> FromProbe(std::unique_ptr<Tls13Records> probe,
                                                 uint32_t cipherId, std::string_view clientSecret);
  // The same for the fuzzer: both directions from one secret, so that what
  // it seals it opens again.
  static std::unique_ptr<Tls13Records> MakeForTest(uint32_t cipherId, std::string_view secret);

  // Whether this suite is one this knows; its id for tests.
  static bool Knows(uint32_t cipherId);
  static constexpr uint32_t kAes128Gcm = 0x03001301;
  static constexpr uint32_t kAes256Gcm = 0x03001302;
  static constexpr uint32_t kChaCha20Poly1305 = 0x03001303;

  // Wipes the secrets, keys and IVs.
  ~Tls13Records();
  Tls13Records(const Tls13Records&) = delete;
  Tls13Records& operator=(const Tls13Records&) = delete;

  // Seals the `size` bytes of plaintext at record[kTls13Header ...) in
  // place as one record of `type`: writes the header before them and the
  // type and tag after, so `record` must have room for size +
  // kTls13Overhead. Returns the record's length, 0 on a failure (or when
  // the sequence numbers have run out).
  size_t Seal(uint8_t type, uint8_t* record, size_t size);

  // Opens the whole record record[0, length) in place (its header says
  // length - kTls13Header; a longer body than kTls13MaxBody is
  // record_overflow). On success
  // `*type` and the plaintext's place in `record`, no alert; else the alert
  // that says why.
  struct Opened {
    uint8_t type = 0;
    uint8_t* data = nullptr;
    size_t size = 0;
    bool ok = false;
    TlsAlert alert = TlsAlert::kBadRecordMac;
  };
  Opened Open(uint8_t* record, size_t length);

  // A KeyUpdate: the next traffic secret in one direction, with its key
  // and IV, and the sequence number back to 0.
  bool UpdateReadKeys();
  bool UpdateWriteKeys();

  // The read sequence number (for tests and the fuzzer).
  uint64_t readSequence() const { return read_.sequence; }

 private:
  enum class Suite : uint8_t { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
  struct Direction {
    uint8_t secret[48];
    uint8_t key[32];
    uint8_t iv[12];
    uint64_t sequence = 0;
  };
  Tls13Records() = default;
  static Suite SuiteOf(uint32_t cipherId);
  static bool Derive(Suite suite, Direction* direction);
  static bool NextSecret(Suite suite, Direction* direction);

  Suite suite_ = Suite::kAes128Gcm;
  Direction read_{};
  Direction write_{};
};

}  // namespace quivane::net
