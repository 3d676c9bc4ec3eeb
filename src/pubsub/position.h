// A subscriber's position as it travels on the wire, in the envelopes of
// resuming subscribers and in their `after` query parameter. Opaque to
// clients; its forms:
//   "<epoch>:<seq>"            a subscriber of every type, one process
//   "<epoch>:<seq>:<ordinal>"  a subscriber of one type, one process
//   "<epoch>:<ms>-<n>:<count>" cluster mode: a stream entry's id and its
//                              number in the stream (entries ever added up
//                              to it); ":<count>" may be missing (positions
//                              of earlier releases)
//   "<mark>/<mark>/..."        cluster mode over several shards, a
//                              subscriber of every type: one "<ms>-<n>:<count>"
//                              per shard, in the order of the shards
// where <epoch> is 16 lower-case hexadecimal digits naming the process start
// (or the cluster's streams), so that a position from another one is told
// apart. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quivane::pubsub {

// A place in one stream: an entry's key (StreamKey of its id) and, when
// known, its number in the stream.
struct StreamMark {
  uint64_t key = 0;
  std::optional<uint64_t> count;
  friend bool operator==(const StreamMark&, const StreamMark&) = default;
};

struct Position {
  uint64_t epoch = 0;
  // One process: the message number, and for one type its ordinal.
  uint64_t offset = 0;
  std::optional<uint64_t> ordinal;
  // Cluster mode: a mark per stream (one, but for a subscriber of every
  // type over several shards).
  bool streamForm = false;
  std::vector<StreamMark> marks;
};

// The most marks a position may carry (shards of a cluster).
inline constexpr size_t kMaxPositionMarks = 1024;

// A stream entry id "<ms>-<n>" as one increasing number: ms in the upper 44
// bits (557 years), n in the lower 20 (a million entries in one
// millisecond, more than Redis appends in a second).
inline constexpr int kStreamSeqBits = 20;
inline constexpr uint64_t kStreamSeqLimit = uint64_t{1} << kStreamSeqBits;
inline constexpr uint64_t kStreamMsLimit = uint64_t{1} << (64 - kStreamSeqBits);
std::optional<uint64_t> StreamKey(uint64_t ms, uint64_t n);
// "<ms>-<n>" of a key; nullopt when the text is not an id that fits.
std::string StreamIdText(uint64_t key);
std::optional<uint64_t> ParseStreamId(std::string_view text);

std::string FormatPosition(const Position& position);

// nullopt when `text` is not in one of the forms above (a number out of
// range, a sign, blanks, an epoch of the wrong length or case).
std::optional<Position> ParsePosition(std::string_view text);

// A random epoch for a process start: never 0.
uint64_t NewEpoch();

// The one epoch of several streams' (a cluster's shards, in their order):
// it changes when any of them does. Of one stream, its own.
uint64_t CombinedEpoch(const std::vector<uint64_t>& epochs);

}  // namespace quivane::pubsub
