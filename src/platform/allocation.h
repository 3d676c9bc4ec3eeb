// What a heap block really takes from the C library's allocator, for parts
// that keep many small blocks and must count their memory truthfully (the
// history of resuming subscribers). glibc's malloc adds an 8-byte header to
// each block, rounds it up to 16 bytes, never hands out less than 32, and
// maps large blocks (128 KiB and more) page by page. Pure; any thread.
#pragma once

#include <cstddef>

namespace quivane::platform {

inline constexpr size_t kLargeBlock = 128 * 1024;
inline constexpr size_t kPageBytes = 4096;

constexpr size_t AllocationCost(size_t bytes) {
  if (bytes == 0) return 0;
  if (bytes + 16 >= kLargeBlock) return (bytes + 16 + kPageBytes - 1) / kPageBytes * kPageBytes;
  const size_t chunk = (bytes + 8 + 15) / 16 * 16;
  return chunk < 32 ? 32 : chunk;
}

// A std::string's own buffer (none within its inline capacity of 15).
constexpr size_t StringBufferCost(size_t capacity) {
  return capacity > 15 ? AllocationCost(capacity + 1) : 0;
}

}  // namespace quivane::platform
