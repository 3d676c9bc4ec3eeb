// Item: one entry of a prefix's queue as the operations hand it back. A plain
// value owned by whoever holds it; it does not refer to the store.
#pragma once

#include <cstdint>
#include <string>

namespace quivane::prefixqueue {

struct Item {
  uint64_t ID = 0;    // the item's ID within its prefix; the first is 1
  std::string Key;    // its storage key: prefix, 0x00, ID as 8 bytes big-endian
  std::string Value;  // its value bytes, as enqueued

  // The value as text.
  std::string ToString() const;
};

}  // namespace quivane::prefixqueue
