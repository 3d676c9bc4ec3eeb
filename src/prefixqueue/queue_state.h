// The state of one prefix (`queue`: Head and Tail) and its stored record, a
// self-describing record of two messages: a fixed type description, then
// the value. Pure values and functions, callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/errors.h"

namespace quivane::prefixqueue {

// Items Head+1 .. Tail are present; 0 means "none yet" for either.
struct queue {
  uint64_t Head = 0;  // ID of the last item removed
  uint64_t Tail = 0;  // ID of the last item added

  uint64_t Length() const { return Tail - Head; }
};

// The record stored under a prefix's state key: the 38-byte type message
// followed by the value message (non-zero fields only).
std::string EncodeQueueState(const queue& state);

// Reads a record written by EncodeQueueState (or by any writer of the same
// format: the type message is skipped by its length, absent fields are zero).
// A record that cannot be decoded gives an error whose text starts with
// "queue state record: ".
Result<queue> DecodeQueueState(std::string_view record);

}  // namespace quivane::prefixqueue
