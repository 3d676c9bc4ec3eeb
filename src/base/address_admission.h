// Admission by source address: how many connections one address may hold
// open, and how fast their handshakes may begin. An IPv6 address counts by
// its /64, what one subscriber line is given, so that its 2^64 addresses are
// one client. One table under a mutex, for every thread that accepts:
// touched once when a connection is accepted, once when its handshake
// begins and once when it closes, never on the message path. An address
// has an entry while it has a connection open or a handshake's turn
// reserved. Owned by the server; any thread.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace quivane {

class AddressAdmission;

// A connection's place under its address's count, given back when the
// ticket goes (with the connection's stream, which carries it). Empty:
// counted nowhere. Movable only.
class AddressTicket {
 public:
  using Key = std::array<uint8_t, 16>;

  AddressTicket() = default;
  AddressTicket(AddressAdmission* owner, const Key& key) : owner_(owner), key_(key) {}
  AddressTicket(AddressTicket&& other) noexcept : owner_(other.owner_), key_(other.key_) {
    other.owner_ = nullptr;
  }
  AddressTicket& operator=(AddressTicket&& other) noexcept;
  ~AddressTicket() { Release(); }

  explicit operator bool() const { return owner_ != nullptr; }
  const Key& key() const { return key_; }
  void Release();

 private:
  AddressAdmission* owner_ = nullptr;
  Key key_{};
};

class AddressAdmission {
 public:
  struct Limits {
    // Connections open at once per address; 0: no bound.
    size_t connections = 0;
    // Handshakes begun per second per address, on average (a second's
    // worth at once); 0: no bound.
    double handshakesPerSecond = 0;
    // A handshake whose turn would come later than this is refused.
    std::chrono::nanoseconds maxWait{};
  };

  explicit AddressAdmission(Limits limits) : limits_(limits) {}
  AddressAdmission(const AddressAdmission&) = delete;
  AddressAdmission& operator=(const AddressAdmission&) = delete;

  // The address as it is counted: IPv4 (also mapped into IPv6) whole,
  // IPv6 by its first 64 bits.
  static AddressTicket::Key KeyOf(const boost::asio::ip::address& address);

  // Counts a new connection from `address`; an empty ticket when the
  // address holds its limit of connections already (refused).
  AddressTicket Admit(const boost::asio::ip::address& address);

  // When the handshake of `ticket`'s connection may begin (now, or its
  // address's turn), reserving it; nothing when that is past maxWait
  // (refused, and nothing is reserved).
  std::optional<std::chrono::steady_clock::time_point> HandshakeTurn(const AddressTicket& ticket);

  // Tests: the addresses with an entry.
  size_t TEST_Entries();

 private:
  friend class AddressTicket;

  struct KeyHash {
    size_t operator()(const AddressTicket::Key& key) const;
  };
  struct Entry {
    size_t open = 0;
    // The handshake clock: when the next handshake is due, on average.
    std::chrono::steady_clock::time_point dueAt{};
  };

  void Release(const AddressTicket::Key& key);
  // Drops entries with nothing open and no turn reserved; under mutex_.
  void SweepLocked(std::chrono::steady_clock::time_point now);

  const Limits limits_;
  std::mutex mutex_;
  std::unordered_map<AddressTicket::Key, Entry, KeyHash> entries_;
  size_t sweepAt_ = 1024;  // entries_.size() at which the next sweep runs
};

}  // namespace quivane
