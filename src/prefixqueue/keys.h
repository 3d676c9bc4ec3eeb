// The storage keys of a prefix queue's database: item keys, prefix state
// keys and the one total-count key. Pure functions, callable from any thread.
// Bytes compare bytewise, so a prefix's items sort by ID.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quivane::prefixqueue {

// Separates a prefix from its item IDs; a prefix containing it is refused.
inline constexpr char prefixDelimiter = '\0';

// `id` as 8 bytes, big-endian.
std::string idToKey(uint64_t id);

// The big-endian value of the first 8 bytes of `bytes` (which must hold 8).
uint64_t keyToId(std::string_view bytes);

// Item key: the prefix, 0x00, the ID as 8 bytes big-endian.
std::string generateKeyPrefixID(std::string_view prefix, uint64_t id);

// State key: the prefix followed by ":data".
std::string generateKeyPrefixData(std::string_view prefix);

// The total-count key: 0x00 followed by ":main_data" (11 bytes).
const std::string& getDataKey();

// True when the prefix can be stored without its keys colliding with
// another prefix's keys, i.e. it holds no 0x00 byte.
bool IsValidPrefix(std::string_view prefix);

}  // namespace quivane::prefixqueue
