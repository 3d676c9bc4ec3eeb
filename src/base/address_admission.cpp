// The address table. The handshake clock is a virtual schedule per address
// (each handshake moves it one interval on; a quiet address's clock is never
// further back than a second), so a burst of a second's worth goes at once
// and the rest waits its turn.
#include "base/address_admission.h"

#include <algorithm>
#include <cstring>

namespace quivane {

AddressTicket& AddressTicket::operator=(AddressTicket&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = other.owner_;
    key_ = other.key_;
    other.owner_ = nullptr;
  }
  return *this;
}

void AddressTicket::Release() {
  if (owner_ == nullptr) return;
  owner_->Release(key_);
  owner_ = nullptr;
}

size_t AddressAdmission::KeyHash::operator()(const AddressTicket::Key& key) const {
  uint64_t high;
  uint64_t low;
  std::memcpy(&high, key.data(), 8);
  std::memcpy(&low, key.data() + 8, 8);
  return std::hash<uint64_t>()(high * 0x9E3779B97F4A7C15ull ^ low);
}

AddressTicket::Key AddressAdmission::KeyOf(const boost::asio::ip::address& address) {
  AddressTicket::Key key{};
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(key.data(), bytes.data(), 8);  // the /64; the rest stays zero
    return key;
  }
  const auto v4 = address.is_v4() ? address.to_v4()
                                  : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                                                     address.to_v6());
  const auto bytes = v4.to_bytes();
  // Where no /64 can be: ::ffff:a.b.c.d, as IPv6 maps it.
  key[10] = key[11] = 0xff;
  std::memcpy(key.data() + 12, bytes.data(), 4);
  return key;
}

AddressTicket AddressAdmission::Admit(const boost::asio::ip::address& address) {
  const AddressTicket::Key key = KeyOf(address);
  std::lock_guard lock(mutex_);
  if (entries_.size() >= sweepAt_) SweepLocked(std::chrono::steady_clock::now());
  Entry& entry = entries_[key];
  if (limits_.connections > 0 && entry.open >= limits_.connections) return {};
  ++entry.open;
  return AddressTicket(this, key);
}

std::optional<std::chrono::steady_clock::time_point> AddressAdmission::HandshakeTurn(
    const AddressTicket& ticket) {
  const auto now = std::chrono::steady_clock::now();
  if (limits_.handshakesPerSecond <= 0 || !ticket) return now;
  const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / limits_.handshakesPerSecond));
  constexpr auto kBurst = std::chrono::seconds(1);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ticket.key());
  if (it == entries_.end()) return now;  // (not counted: nothing to pace)
  Entry& entry = it->second;
  const auto due = std::max(entry.dueAt, now);
  const auto turn = std::max(now, due - kBurst);
  if (turn - now > limits_.maxWait) return std::nullopt;
  entry.dueAt = due + interval;
  return turn;
}

void AddressAdmission::Release(const AddressTicket::Key& key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  if (it->second.open > 0) --it->second.open;
  // A turn still reserved keeps the entry, so that closing and reconnecting
  // at once does not start the clock afresh.
  if (it->second.open == 0 && it->second.dueAt <= std::chrono::steady_clock::now()) {
    entries_.erase(it);
  }
}

void AddressAdmission::SweepLocked(std::chrono::steady_clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.open == 0 && it->second.dueAt <= now) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  sweepAt_ = std::max<size_t>(1024, entries_.size() * 2);
}

size_t AddressAdmission::TEST_Entries() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace quivane
