// The marker file MIRVA: one byte in a store's directory naming the kind of
// store that owns it, so that one kind never opens another's data. Called
// by the opener before the store is shared; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/errors.h"

namespace quivane::prefixqueue {

// Codes of the store family; only the prefix queue exists in this program.
enum MirvaType : uint8_t {
  mirvaStack = 0,
  mirvaQueue = 1,
  mirvaPriorityQueue = 2,
  mirvaPrefixQueue = 3,
};

// The marker file's name inside a data directory.
inline constexpr const char* kMarkerFileName = "MIRVA";

// The marker file exists but holds no byte.
extern const Error ErrEndOfFile;

// Checks dataDir/MIRVA against `expected`. A missing file is created (mode
// 0644) holding `expected`, and the check passes. Otherwise its first byte
// must equal `expected` (a stack and a queue accept each other's marker), or
// the result is ErrIncompatibleType. File-system failures come back as
// "<operation> <path>: <reason>"; an empty file as ErrEndOfFile.
Error checkMirvaType(const std::string& dataDir, MirvaType expected);

}  // namespace quivane::prefixqueue
