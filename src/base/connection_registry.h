// The open connections of the server, so that a shutdown can reach each of
// them: every session adds a hook while it lives (an HTTP session until its
// hand-over, then the WebSocket session). Owned by the server, one per I/O
// thread; that thread only, but for size(), which any thread may read.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <utility>

namespace quivane {

class ConnectionEntry;

// The entries are linked through themselves (each lives in its session's
// frame), so a connection costs the registry no allocation of its own.
class ConnectionRegistry {
 public:
  // `force` false: send the close frame (1001) after what waits; true: end
  // the connection at once.
  using GoingAway = std::function<void(bool force)>;

  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Runs every hook (hooks may remove their own entry or others meanwhile).
  void GoAway(bool force);

  bool goingAway() const { return goingAway_; }
  size_t size() const { return size_.load(std::memory_order_relaxed); }

 private:
  friend class ConnectionEntry;

  struct List {
    ConnectionEntry* first = nullptr;
  };

  // Adds a connection; once the shutdown has begun its hook runs at once.
  void Add(ConnectionEntry& entry);
  void Remove(ConnectionEntry& entry);
  static void Link(List& list, ConnectionEntry& entry);
  static void Unlink(List& list, ConnectionEntry& entry);

  bool goingAway_ = false;
  bool forced_ = false;
  std::atomic<size_t> size_{0};
  List entries_;
  // During GoAway: the entries whose hook has run (or is running).
  List done_;
  bool inGoAway_ = false;
};

// A connection's place in the registry, from construction until the
// session's frame ends.
class ConnectionEntry {
 public:
  ConnectionEntry(ConnectionRegistry* registry, ConnectionRegistry::GoingAway hook)
      : registry_(registry), hook_(std::move(hook)) {
    if (registry_) registry_->Add(*this);
  }
  ~ConnectionEntry() {
    if (registry_) registry_->Remove(*this);
  }
  ConnectionEntry(const ConnectionEntry&) = delete;
  ConnectionEntry& operator=(const ConnectionEntry&) = delete;

 private:
  friend class ConnectionRegistry;
  ConnectionRegistry* const registry_;
  ConnectionRegistry::GoingAway hook_;
  ConnectionEntry* prev_ = nullptr;
  ConnectionEntry* next_ = nullptr;
  bool done_ = false;  // in the registry's done_ list
};

inline void ConnectionRegistry::Link(List& list, ConnectionEntry& entry) {
  entry.prev_ = nullptr;
  entry.next_ = list.first;
  if (list.first) list.first->prev_ = &entry;
  list.first = &entry;
}

inline void ConnectionRegistry::Unlink(List& list, ConnectionEntry& entry) {
  if (entry.prev_) {
    entry.prev_->next_ = entry.next_;
  } else {
    list.first = entry.next_;
  }
  if (entry.next_) entry.next_->prev_ = entry.prev_;
  entry.prev_ = entry.next_ = nullptr;
}

inline void ConnectionRegistry::Add(ConnectionEntry& entry) {
  ++size_;
  entry.done_ = inGoAway_;
  Link(inGoAway_ ? done_ : entries_, entry);
  if (goingAway_) {
    // Copied: the hook may end the session that holds the entry.
    GoingAway hook = entry.hook_;
    hook(false);
    if (forced_) hook(true);
  }
}

inline void ConnectionRegistry::Remove(ConnectionEntry& entry) {
  --size_;
  Unlink(entry.done_ ? done_ : entries_, entry);
}

inline void ConnectionRegistry::GoAway(bool force) {
  goingAway_ = true;
  forced_ = forced_ || force;
  // Each entry moves to done_ before its hook runs, so whatever the hooks
  // remove or add, every entry there at the start is visited once.
  const bool nested = inGoAway_;
  inGoAway_ = true;
  while (ConnectionEntry* entry = entries_.first) {
    Unlink(entries_, *entry);
    entry->done_ = true;
    Link(done_, *entry);
    GoingAway hook = entry->hook_;
    hook(force);
  }
  if (nested) return;
  inGoAway_ = false;
  entries_ = done_;
  done_ = {};
  for (ConnectionEntry* entry = entries_.first; entry; entry = entry->next_) entry->done_ = false;
}

}  // namespace quivane
