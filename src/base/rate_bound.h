// A rate bound kept as the moment it frees up again: what a sender sends
// moves that moment on by the time it is worth at the rate, and a sender
// quiet for a while may send a second's worth at once. Shared by the
// WebSocket and HTTP publishers, whose connections each keep their own
// moments. No state of its own; used on the connection's thread.
#pragma once

#include <algorithm>
#include <chrono>

namespace quivane {

inline constexpr auto kRateBurst = std::chrono::seconds(1);

// Moves `freeAt` on by `seconds` of sending, from no earlier than a burst
// before `now`.
inline void ChargeRate(std::chrono::steady_clock::time_point& freeAt,
                       std::chrono::steady_clock::time_point now, double seconds) {
  freeAt = std::max(freeAt, now - kRateBurst) +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
               std::chrono::duration<double>(seconds));
}

// Gives back `seconds` charged for what was not sent after all.
inline void RefundRate(std::chrono::steady_clock::time_point& freeAt, double seconds) {
  freeAt -= std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace quivane
