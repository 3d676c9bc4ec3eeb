// Session tickets through OpenSSL's ticket key callback: on sealing it asks
// for a key name, an IV and the cipher and MAC set up; on opening, for the
// key the ticket names.
#include "net/tls/ticket_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace quivane::net {

namespace {

// The context's keys, in its ex_data: a heap copy of the shared pointer,
// freed with the context.
int KeysIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::shared_ptr<TicketKeys>*>(data);
      });
  return index;
}

// The ticket cipher, fetched from the provider once: EVP_aes_256_cbc()
// would be looked up by name at every ticket.
const EVP_CIPHER* TicketCipher() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

bool SetUp(const TicketKeys::Key& key, unsigned char* iv, EVP_CIPHER_CTX* cipher, EVP_MAC_CTX* mac,
           bool seal) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<uint8_t*>(key.macKey.data()),
                                        key.macKey.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_CTX_set_params(mac, params) != 1) return false;
  const EVP_CIPHER* type = TicketCipher();
  if (!type) return false;
  return seal ? EVP_EncryptInit_ex(cipher, type, nullptr, key.cipherKey.data(), iv) == 1
              : EVP_DecryptInit_ex(cipher, type, nullptr, key.cipherKey.data(), iv) == 1;
}

int OnTicket(SSL* ssl, unsigned char* name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
             EVP_MAC_CTX* mac, int seal) {
  auto* keys = static_cast<std::shared_ptr<TicketKeys>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), KeysIndex()));
  if (!keys) return -1;
  const auto now = TicketKeys::Clock::now();
  if (seal) {
    const TicketKeys::Key key = (*keys)->Sealing(now);
    std::memcpy(name, key.name.data(), key.name.size());
    if (!TicketCipher() || RAND_bytes(iv, EVP_CIPHER_get_iv_length(TicketCipher())) != 1) {
      return -1;
    }
    return SetUp(key, iv, cipher, mac, true) ? 1 : -1;
  }
  const auto found = (*keys)->Opening(name, now);
  // Unknown (another server's, or older than two lifetimes): a full handshake.
  if (!found) return 0;
  if (!SetUp(found->first, iv, cipher, mac, false)) return -1;
  // Renewed always (2), not only when sealed under the previous key: TLS
  // 1.3 clients use a ticket once (browsers do), and without a new one
  // with every resumption their next reconnect would be a full handshake.
  return 2;
}

}  // namespace

void TicketKeys::InstallOn(SSL_CTX* context) {
  SSL_CTX_set_ex_data(context, KeysIndex(), new std::shared_ptr<TicketKeys>(shared_from_this()));
  SSL_CTX_set_tlsext_ticket_key_evp_cb(context, OnTicket);
  SSL_CTX_set_timeout(context, static_cast<long>(lifetime_.count()));
  // One ticket per handshake is what a browser uses; every ticket costs an
  // encryption and a record.
  SSL_CTX_set_num_tickets(context, 1);
  // Tickets only: no session kept on the server.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
}

void TicketKeys::Rotate(Clock::time_point now) {
  if (current_ && now - current_->made < lifetime_) return;
  Key key;
  RAND_bytes(key.name.data(), static_cast<int>(key.name.size()));
  RAND_bytes(key.cipherKey.data(), static_cast<int>(key.cipherKey.size()));
  RAND_bytes(key.macKey.data(), static_cast<int>(key.macKey.size()));
  key.made = now;
  previous_ = current_;
  current_ = key;
}

TicketKeys::Key TicketKeys::Sealing(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Rotate(now);
  return *current_;
}

std::optional<std::pair<TicketKeys::Key, bool>> TicketKeys::Opening(const uint8_t* name,
                                                                    Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Rotate(now);
  if (std::equal(current_->name.begin(), current_->name.end(), name)) {
    return std::make_pair(*current_, false);
  }
  if (previous_ && std::equal(previous_->name.begin(), previous_->name.end(), name)) {
    return std::make_pair(*previous_, true);
  }
  return std::nullopt;
}

}  // namespace quivane::net
