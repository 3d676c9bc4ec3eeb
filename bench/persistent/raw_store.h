// The ceiling for persistent mode on this machine: plain LevelDB writes of
// the same records, with the same key and value sizes, that the server writes
// for each published message (two message store puts, and per subscriber id
// an item put and a state put plus the total-count put in the prefix queue),
// and the per-message drain a replay does. Synchronous; run it while no server
// is running. Each call owns its databases in a directory it removes.
#pragma once

#include <cstdint>
#include <filesystem>

namespace quivane::bench {

struct RawFigures {
  uint64_t messages = 0;
  uint64_t puts = 0;    // records written (or, for a drain, records read and written)
  uint64_t writes = 0;  // calls of DB::Write
  uint64_t bytes = 0;   // keys plus values written
  double seconds = 0;
};

// The records of `messages` messages to `subscribers` ids, written as the
// server groups them: a Write per message store put and one Write for the
// whole fan-out, so three Writes per message.
RawFigures RawWritesPerMessage(const std::filesystem::path& dir, int subscribers, uint64_t messages,
                               size_t payloadBytes);

// The same records, `messagesPerBatch` messages to a WriteBatch per database:
// what LevelDB can take when nothing waits for each message.
RawFigures RawWritesBatched(const std::filesystem::path& dir, int subscribers, uint64_t messages,
                            size_t payloadBytes, uint64_t messagesPerBatch);

// RawWritesBatched, plus what the store writes to hand every copy out:
// per id and batch, the deletion of its items, its state and the total, in
// one more WriteBatch. The ceiling for a store that takes messages in and
// delivers them to connected ids.
RawFigures RawWritesBatchedWithHandOut(const std::filesystem::path& dir, int subscribers,
                                       uint64_t messages, size_t payloadBytes,
                                       uint64_t messagesPerBatch);

// Writes a backlog of `messages` for one id (untimed), then drains it as a
// replay must, one acknowledged message at a time: read the item and its
// message, then one WriteBatch removing the item and updating the state and
// the total. No locks, no re-reading of the state, no thread hand-over.
RawFigures RawDrain(const std::filesystem::path& dir, uint64_t messages, size_t payloadBytes);

}  // namespace quivane::bench
