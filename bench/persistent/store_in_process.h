// The store's own work for persistent mode, called in-process on one thread:
// the dispatcher's two Queue::Enqueue calls per message, and the store steps
// of one delivery. Between the raw LevelDB ceiling and the server's
// end-to-end rates, it shows what the store's reads add and what the
// server's thread hand-overs and sockets add. Synchronous; each call owns a
// queue in a home directory it removes. Points $HOME at that directory while
// it runs (restored after): call it while no other thread reads $HOME.
#pragma once

#include <cstdint>
#include <filesystem>

#include "raw_store.h"

namespace quivane::bench {

// `messages` times Queue::Enqueue("all", payload) then Enqueue("t", payload)
// with ids s0 .. s<subscribers-1> subscribed to "t": the store work the
// dispatcher does per published message, without the blocking pool.
RawFigures QueueEnqueues(const std::filesystem::path& home, int subscribers, uint64_t messages,
                         size_t payloadBytes);

// Enqueues `messages` for one id (untimed) as above, closes the queue, then
// times what each delivery of a replay asks of the store: PrefixQueue::Peek,
// the message store Get, PrefixQueue::Dequeue.
RawFigures DeliverySteps(const std::filesystem::path& home, uint64_t messages, size_t payloadBytes);

// The same backlog drained as a delivery does it now: Queue::PeekRun of
// `runMessages`, then Queue::AcknowledgeThrough of the run.
RawFigures DeliveryRuns(const std::filesystem::path& home, uint64_t messages, size_t payloadBytes,
                        size_t runMessages);

}  // namespace quivane::bench
