// Key layout of the prefix queue. Must stay byte-for-byte stable: existing
// data directories are read back with it.
#include "prefixqueue/keys.h"

namespace quivane::prefixqueue {

std::string idToKey(uint64_t id) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i) {
    // The low byte goes last: 258 ends in 0x01 0x02, so bytewise key order is numeric order.
    bytes[static_cast<size_t>(i)] = static_cast<char>(id & 0xff);
    id >>= 8;
  }
  return bytes;
}

uint64_t keyToId(std::string_view bytes) {
  uint64_t id = 0;
  for (size_t i = 0; i < 8; ++i) {
    // Where char is signed, the cast keeps a byte of 0x80 or more from being sign-extended over
    // the bits already shifted in.
    id = (id << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return id;
}

std::string generateKeyPrefixID(std::string_view prefix, uint64_t id) {
  std::string key;
  key.reserve(prefix.size() + 9);
  key.append(prefix);
  key.push_back(prefixDelimiter);
  key.append(idToKey(id));
  return key;
}

std::string generateKeyPrefixData(std::string_view prefix) {
  std::string key(prefix);
  key.append(":data");
  return key;
}

const std::string& getDataKey() {
  // The zero byte is added by count because a literal starting with it would be read as an empty C
  // string.
  static const std::string key = std::string(1, '\0') + ":main_data";
  return key;
}

bool IsValidPrefix(std::string_view prefix) {
  return prefix.find(prefixDelimiter) == std::string_view::npos;
}

}  // namespace quivane::prefixqueue
