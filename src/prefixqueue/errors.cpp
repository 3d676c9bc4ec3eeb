// Texts of the prefix queue's error values; callers and tests compare the
// values by identity, and the texts reach the message queue's wrapped errors.
#include "prefixqueue/errors.h"

namespace quivane::prefixqueue {

const Error ErrIncompatibleType("mirva: Opener type is incompatible with stored Mirva type");
const Error ErrEmpty("mirva: Stack or queue is empty");
const Error ErrOutOfBounds("mirva: ID used is outside range of stack or queue");
const Error ErrDBClosed("mirva: Database is closed");
const Error ErrInvalidPrefix("mirva: Prefix must not contain the byte 0x00");

Error StatusError(const leveldb::Status& status) { return Error(status.ToString()); }

WriteFault FaultOf(const leveldb::Status& status) {
  return {StatusError(status), status.IsIOError()};
}

}  // namespace quivane::prefixqueue
