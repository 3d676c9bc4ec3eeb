// The error values of the prefix queue, compared by identity, and the one
// translation of LevelDB's status into an Error. Immutable after start-up;
// any thread may read them.
#pragma once

#include <leveldb/status.h>

#include "base/errors.h"

namespace quivane::prefixqueue {

// The marker file names another kind of store.
extern const Error ErrIncompatibleType;
// The prefix has no state record, or the store holds no item at all.
extern const Error ErrEmpty;
// The ID is not among the prefix's present items.
extern const Error ErrOutOfBounds;
// The store was closed.
extern const Error ErrDBClosed;
// The prefix contains the byte 0x00. Such a prefix is refused because its
// keys would sort among (and could collide with) another prefix's item keys.
extern const Error ErrInvalidPrefix;

// The database's error passed on with LevelDB's own text (e.g. "NotFound: ",
// "IO error: ..."), without added context. Call only with a failed status.
Error StatusError(const leveldb::Status& status);

// A write the database did not take: LevelDB's error, and whether its cause
// can pass (an I/O error: a full disk, a device that failed for a while)
// rather than being for good (damage LevelDB found, an unsupported
// operation). Empty: writes go.
struct WriteFault {
  Error err;
  bool canPass = false;
  explicit operator bool() const { return bool(err); }
};
// The fault of a failed status.
WriteFault FaultOf(const leveldb::Status& status);

}  // namespace quivane::prefixqueue
