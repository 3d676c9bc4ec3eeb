// TLS 1.3 record protection: keys from traffic secrets by HKDF-Expand-Label
// ("key", "iv"; "traffic upd" for the next secret), a record's nonce its
// direction's IV with the sequence number XORed into its last 8 bytes, the
// record header its additional data, and the plaintext followed by its
// content type and any zero padding.
#include "net/tls/tls13_records.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <limits>

namespace quivane::net {

namespace {

constexpr size_t kIvLength = 12;

struct SuiteTraits {
  const char* cipher;
  const char* digest;
  size_t keyLength;
  size_t hashLength;
};

// By Suite's order.
constexpr SuiteTraits kTraits[] = {
    {"AES-128-GCM", "SHA256", 16, 32},
    {"AES-256-GCM", "SHA384", 32, 48},
    {"ChaCha20-Poly1305", "SHA256", 32, 32},
};
constexpr size_t kSuites = std::size(kTraits);

// The algorithms, fetched from the provider once for the process: a fetch
// per record or per derivation costs a lookup under a lock each time.
struct Algorithms {
  std::array<EVP_CIPHER*, kSuites> ciphers{};
  std::array<EVP_MD*, kSuites> digests{};
  Algorithms() {
    for (size_t i = 0; i < kSuites; ++i) {
      ciphers[i] = EVP_CIPHER_fetch(nullptr, kTraits[i].cipher, nullptr);
      digests[i] = EVP_MD_fetch(nullptr, kTraits[i].digest, nullptr);
    }
  }
};

const Algorithms& Fetched() {
  static const Algorithms algorithms;
  return algorithms;
}

// The I/O thread's cipher contexts, one per suite, each set up with its
// cipher once; a record sets only its key and nonce.
struct ThreadCiphers {
  std::array<EVP_CIPHER_CTX*, kSuites> contexts{};
  ThreadCiphers() {
    for (size_t i = 0; i < kSuites; ++i) {
      const EVP_CIPHER* cipher = Fetched().ciphers[i];
      EVP_CIPHER_CTX* context = cipher ? EVP_CIPHER_CTX_new() : nullptr;
      if (context && EVP_CipherInit_ex(context, cipher, nullptr, nullptr, nullptr, 1) != 1) {
        EVP_CIPHER_CTX_free(context);
        context = nullptr;
      }
      contexts[i] = context;
    }
  }
  ~ThreadCiphers() {
    for (EVP_CIPHER_CTX* context : contexts) EVP_CIPHER_CTX_free(context);
  }
  ThreadCiphers(const ThreadCiphers&) = delete;
  ThreadCiphers& operator=(const ThreadCiphers&) = delete;
};

EVP_CIPHER_CTX* ThreadCipher(size_t suite) {
  thread_local ThreadCiphers ciphers;
  return ciphers.contexts[suite];
}

// The I/O thread's digest context, for HMAC. HKDF through EVP_KDF looks
// its digest and HMAC up by name at every derivation, and EVP_MAC's HMAC
// still costs 16,000 instructions a block; the two digests of an HMAC over
// its pads cost half that.
EVP_MD_CTX* ThreadDigest() {
  struct Owned {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~Owned() { EVP_MD_CTX_free(context); }
  };
  thread_local Owned owned;
  return owned.context;
}

// HMAC(key, data) with the suite's hash, whose length the key has (always
// shorter than the hash's block).
bool Hmac(size_t suite, const uint8_t* key, const uint8_t* data, size_t size, uint8_t* out) {
  const EVP_MD* digest = Fetched().digests[suite];
  EVP_MD_CTX* context = ThreadDigest();
  if (!digest || !context) return false;
  const size_t keyLength = kTraits[suite].hashLength;
  const size_t block = static_cast<size_t>(EVP_MD_get_block_size(digest));
  uint8_t pad[128];
  if (block > sizeof(pad) || keyLength > block) return false;
  uint8_t inner[EVP_MAX_MD_SIZE];
  unsigned innerLength = 0;
  unsigned outLength = 0;
  auto fill = [&](uint8_t with) {
    std::memset(pad, with, block);
    for (size_t i = 0; i < keyLength; ++i) pad[i] ^= key[i];
  };
  fill(0x36);
  if (EVP_DigestInit_ex2(context, digest, nullptr) != 1 ||
      EVP_DigestUpdate(context, pad, block) != 1 || EVP_DigestUpdate(context, data, size) != 1 ||
      EVP_DigestFinal_ex(context, inner, &innerLength) != 1) {
    OPENSSL_cleanse(pad, sizeof(pad));
    return false;
  }
  fill(0x5c);
  const bool done = EVP_DigestInit_ex2(context, digest, nullptr) == 1 &&
                    EVP_DigestUpdate(context, pad, block) == 1 &&
                    EVP_DigestUpdate(context, inner, innerLength) == 1 &&
                    EVP_DigestFinal_ex(context, out, &outLength) == 1 && outLength == keyLength;
  // The pads are the key XORed with a constant.
  OPENSSL_cleanse(pad, sizeof(pad));
  OPENSSL_cleanse(inner, sizeof(inner));
  return done;
}

// HKDF-Expand-Label(secret, label, "", length). Every length asked for is
// at most the hash's, so HKDF-Expand is one HMAC block: the first `length`
// bytes of HMAC(secret, info || 0x01).
bool ExpandLabel(size_t suite, const uint8_t* secret, std::string_view label, uint8_t* out,
                 size_t length) {
  const SuiteTraits& traits = kTraits[suite];
  if (length > traits.hashLength) return false;
  constexpr std::string_view kPrefix = "tls13 ";
  // uint16 length, the label with its one-byte length, an empty context,
  // the block counter.
  uint8_t info[2 + 1 + 32 + 1 + 1];
  size_t n = 0;
  info[n++] = static_cast<uint8_t>(length >> 8);
  info[n++] = static_cast<uint8_t>(length);
  info[n++] = static_cast<uint8_t>(kPrefix.size() + label.size());
  std::memcpy(info + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;
  info[n++] = 1;
  uint8_t block[EVP_MAX_MD_SIZE];
  const bool done = Hmac(suite, secret, info, n, block);
  if (done) std::memcpy(out, block, length);
  OPENSSL_cleanse(block, sizeof(block));
  return done;
}

void Nonce(const uint8_t* iv, uint64_t sequence, uint8_t* nonce) {
  std::memcpy(nonce, iv, kIvLength);
  for (size_t i = 0; i < 8; ++i)
    nonce[kIvLength - 1 - i] ^= static_cast<uint8_t>(sequence >> (8 * i));
}

}  // namespace

Tls13Records::~Tls13Records() {
  OPENSSL_cleanse(&read_, sizeof(read_));
  OPENSSL_cleanse(&write_, sizeof(write_));
}

bool Tls13Records::Knows(uint32_t cipherId) {
  return cipherId == kAes128Gcm || cipherId == kAes256Gcm || cipherId == kChaCha20Poly1305;
}

Tls13Records::Suite Tls13Records::SuiteOf(uint32_t cipherId) {
  return cipherId == kAes128Gcm   ? Suite::kAes128Gcm
         : cipherId == kAes256Gcm ? Suite::kAes256Gcm
                                  : Suite::kChaCha20Poly1305;
}

bool Tls13Records::Derive(Suite suite, Direction* direction) {
  const size_t index = static_cast<size_t>(suite);
  return ExpandLabel(index, direction->secret, "key", direction->key, kTraits[index].keyLength) &&
         ExpandLabel(index, direction->secret, "iv", direction->iv, kIvLength);
}

bool Tls13Records::NextSecret(Suite suite, Direction* direction) {
  const size_t index = static_cast<size_t>(suite);
  uint8_t next[48];
  const bool expanded =
      ExpandLabel(index, direction->secret, "traffic upd", next, kTraits[index].hashLength);
  if (expanded) std::memcpy(direction->secret, next, kTraits[index].hashLength);
  OPENSSL_cleanse(next, sizeof(next));
  if (!expanded) return false;
  direction->sequence = 0;
  return Derive(suite, direction);
}

std::unique_ptr<Tls13Records> Tls13Records::Make(uint32_t cipherId, std::string_view clientSecret,
                                                 std::string_view serverSecret,
                                                 uint64_t serverSequence) {
  if (!Knows(cipherId)) return nullptr;
  std::unique_ptr<Tls13Records> records(new Tls13Records);
  records->suite_ = SuiteOf(cipherId);
  const SuiteTraits& traits = kTraits[static_cast<size_t>(records->suite_)];
  if (clientSecret.size() != traits.hashLength || serverSecret.size() != traits.hashLength) {
    return nullptr;
  }
  if (!Fetched().ciphers[static_cast<size_t>(records->suite_)]) return nullptr;
  std::memcpy(records->read_.secret, clientSecret.data(), traits.hashLength);
  std::memcpy(records->write_.secret, serverSecret.data(), traits.hashLength);
  if (!Derive(records->suite_, &records->read_) || !Derive(records->suite_, &records->write_)) {
    return nullptr;
  }
  records->write_.sequence = serverSequence;
  return records;
}

std::unique_ptr<Tls13Records> Tls13Records::MakeProbe(uint32_t cipherId,
                                                      std::string_view serverSecret) {
  if (!Knows(cipherId)) return nullptr;
  std::unique_ptr<Tls13Records> probe(new Tls13Records);
  probe->suite_ = SuiteOf(cipherId);
  const size_t index = static_cast<size_t>(probe->suite_);
  if (serverSecret.size() != kTraits[index].hashLength || !Fetched().ciphers[index]) {
    return nullptr;
  }
  std::memcpy(probe->read_.secret, serverSecret.data(), serverSecret.size());
  if (!Derive(probe->suite_, &probe->read_)) return nullptr;
  return probe;
}

std::unique_ptr<Tls13Records> Tls13Records::FromProbe(std::unique_ptr<Tls13Records> probe,
                                                      uint32_t cipherId,
                                                      std::string_view clientSecret) {
  if (!probe || !Knows(cipherId) || SuiteOf(cipherId) != probe->suite_ ||
      clientSecret.size() != kTraits[static_cast<size_t>(probe->suite_)].hashLength) {
    return nullptr;
  }
  // What it opened the server's records with, from where it counted to.
  probe->write_ = probe->read_;
  OPENSSL_cleanse(&probe->read_, sizeof(probe->read_));
  probe->read_ = Direction{};
  std::memcpy(probe->read_.secret, clientSecret.data(), clientSecret.size());
  if (!Derive(probe->suite_, &probe->read_)) return nullptr;
  return probe;
}

std::unique_ptr<Tls13Records> Tls13Records::MakeForTest(uint32_t cipherId,
                                                        std::string_view secret) {
  return Make(cipherId, secret, secret, 0);
}

bool Tls13Records::UpdateReadKeys() { return NextSecret(suite_, &read_); }
bool Tls13Records::UpdateWriteKeys() { return NextSecret(suite_, &write_); }

size_t Tls13Records::Seal(uint8_t type, uint8_t* record, size_t size) {
  if (size > kTls13MaxPlaintext || write_.sequence == std::numeric_limits<uint64_t>::max()) {
    return 0;
  }
  EVP_CIPHER_CTX* context = ThreadCipher(static_cast<size_t>(suite_));
  if (!context) return 0;
  const size_t body = size + 1 + kTls13Tag;
  record[0] = kApplicationData;
  record[1] = 3;
  record[2] = 3;
  record[3] = static_cast<uint8_t>(body >> 8);
  record[4] = static_cast<uint8_t>(body);
  uint8_t* plaintext = record + kTls13Header;
  plaintext[size] = type;
  uint8_t nonce[kIvLength];
  Nonce(write_.iv, write_.sequence, nonce);
  int n = 0;
  int last = 0;
  const bool sealed =
      EVP_CipherInit_ex(context, nullptr, nullptr, write_.key, nonce, 1) == 1 &&
      EVP_CipherUpdate(context, nullptr, &n, record, kTls13Header) == 1 &&
      EVP_CipherUpdate(context, plaintext, &n, plaintext, static_cast<int>(size + 1)) == 1 &&
      EVP_CipherFinal_ex(context, plaintext + n, &last) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, kTls13Tag, plaintext + size + 1) == 1;
  if (!sealed) return 0;
  ++write_.sequence;
  return kTls13Header + body;
}

Tls13Records::Opened Tls13Records::Open(uint8_t* record, size_t length) {
  Opened opened;
  if (length < kTls13Header + 1 + kTls13Tag) {
    opened.alert = TlsAlert::kDecodeError;
    return opened;
  }
  if (length - kTls13Header > kTls13MaxBody) {
    opened.alert = TlsAlert::kRecordOverflow;
    return opened;
  }
  if (read_.sequence == std::numeric_limits<uint64_t>::max()) {
    opened.alert = TlsAlert::kInternalError;
    return opened;
  }
  EVP_CIPHER_CTX* context = ThreadCipher(static_cast<size_t>(suite_));
  if (!context) {
    opened.alert = TlsAlert::kInternalError;
    return opened;
  }
  uint8_t* body = record + kTls13Header;
  const size_t sealed = length - kTls13Header - kTls13Tag;
  uint8_t nonce[kIvLength];
  Nonce(read_.iv, read_.sequence, nonce);
  int n = 0;
  int last = 0;
  const bool authentic =
      EVP_CipherInit_ex(context, nullptr, nullptr, read_.key, nonce, 0) == 1 &&
      EVP_CipherUpdate(context, nullptr, &n, record, kTls13Header) == 1 &&
      EVP_CipherUpdate(context, body, &n, body, static_cast<int>(sealed)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_SET_TAG, kTls13Tag, body + sealed) == 1 &&
      EVP_CipherFinal_ex(context, body + n, &last) == 1;
  if (!authentic) return opened;  // bad_record_mac
  ++read_.sequence;
  // The content type is the last byte that is not padding.
  size_t end = sealed;
  while (end > 0 && body[end - 1] == 0) --end;
  if (end == 0) {
    opened.alert = TlsAlert::kUnexpectedMessage;
    return opened;
  }
  if (end - 1 > kTls13MaxPlaintext) {
    opened.alert = TlsAlert::kRecordOverflow;
    return opened;
  }
  opened.type = body[end - 1];
  opened.data = body;
  opened.size = end - 1;
  opened.ok = true;
  return opened;
}

}  // namespace quivane::net
