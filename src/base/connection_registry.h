// The open connections of the server, so that a shutdown can reach each of
// them: every session adds a hook while it lives (an HTTP session until its
// hand-over, then the WebSocket session). Owned by the server; I/O thread
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <unordered_map>
#include <utility>

namespace quivane {

class ConnectionRegistry {
 public:
  // `force` false: send the close frame (1001) after what waits; true: end
  // the connection at once.
  using GoingAway = std::function<void(bool force)>;

  // Adds a connection; once the shutdown has begun its hook runs at once.
  uint64_t Add(GoingAway hook) {
    uint64_t id = nextId_++;
    if (goingAway_) {
      hook(false);
      if (forced_) hook(true);
    }
    hooks_.emplace(id, std::move(hook));
    return id;
  }

  void Remove(uint64_t id) { hooks_.erase(id); }

  // Runs every hook (hooks may remove themselves meanwhile).
  void GoAway(bool force) {
    goingAway_ = true;
    forced_ = forced_ || force;
    std::vector<GoingAway> hooks;
    for (auto& [id, hook] : hooks_) hooks.push_back(hook);
    for (auto& hook : hooks) hook(force);
  }

  bool goingAway() const { return goingAway_; }
  size_t size() const { return hooks_.size(); }

 private:
  uint64_t nextId_ = 1;
  bool goingAway_ = false;
  bool forced_ = false;
  std::unordered_map<uint64_t, GoingAway> hooks_;
};

// Removes its connection from the registry when the session's frame ends.
class ConnectionEntry {
 public:
  ConnectionEntry(ConnectionRegistry* registry, ConnectionRegistry::GoingAway hook)
      : registry_(registry), id_(registry ? registry->Add(std::move(hook)) : 0) {}
  ~ConnectionEntry() {
    if (registry_) registry_->Remove(id_);
  }
  ConnectionEntry(const ConnectionEntry&) = delete;
  ConnectionEntry& operator=(const ConnectionEntry&) = delete;

 private:
  ConnectionRegistry* registry_;
  uint64_t id_;
};

}  // namespace quivane
