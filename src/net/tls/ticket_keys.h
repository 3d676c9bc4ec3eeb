// The keys that seal TLS session tickets, so that a client coming back
// (a reconnect storm after a network blip) resumes its session instead of
// paying a full handshake. Tickets are stateless: the server keeps no
// session, the client keeps the sealed ticket. A key seals tickets for one
// lifetime, then a new one takes over and the old one still opens the
// tickets it sealed for one lifetime more (OpenSSL refuses a ticket older
// than its lifetime anyway), so no key lives much longer than two. The keys
// are random and in memory only: a restarted server makes full handshakes
// once. Shared by every context of the server (a certificate reload keeps
// them); any thread (a lock of its own).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

typedef struct ssl_ctx_st SSL_CTX;

namespace quivane::net {

class TicketKeys : public std::enable_shared_from_this<TicketKeys> {
 public:
  using Clock = std::chrono::system_clock;

  explicit TicketKeys(std::chrono::seconds lifetime) : lifetime_(lifetime) {}

  // Makes `context` issue one ticket per handshake, sealed with these keys,
  // valid for the lifetime; the context holds the keys while it lives.
  void InstallOn(SSL_CTX* context);

  struct Key {
    std::array<uint8_t, 16> name;
    std::array<uint8_t, 32> cipherKey;  // AES-256-CBC
    std::array<uint8_t, 32> macKey;     // HMAC-SHA256
    Clock::time_point made;
  };

  // The key to seal a ticket with at `now` (a new one once the one in use
  // is a lifetime old).
  Key Sealing(Clock::time_point now);
  // The key named `name` at `now`, and whether the ticket should be sealed
  // anew (it was sealed with the key before); nothing once it is gone.
  std::optional<std::pair<Key, bool>> Opening(const uint8_t* name, Clock::time_point now);

 private:
  void Rotate(Clock::time_point now);

  const std::chrono::seconds lifetime_;
  std::mutex mutex_;
  std::optional<Key> current_;
  std::optional<Key> previous_;
};

}  // namespace quivane::net
