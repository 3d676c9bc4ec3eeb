// The I/O threads.
#include "server/io_threads.h"

#include <boost/asio/post.hpp>

namespace quivane::server {

namespace asio = boost::asio;

IoThreads::IoThreads(asio::io_context& home, size_t count) : home_(home) {
  for (size_t i = 1; i < count; ++i) {
    auto other = std::make_unique<Other>();
    other->guard.emplace(other->io.get_executor());
    others_.push_back(std::move(other));
  }
  for (auto& other : others_) {
    Other* self = other.get();
    self->thread = std::thread([this, self] {
      self->io.run();
      // Home learns, in its own turn, that this thread is done.
      asio::post(home_, [this] {
        if (running_ > 0 && --running_ == 0) homeGuard_.reset();
      });
    });
  }
}

IoThreads::~IoThreads() {
  for (auto& other : others_) other->guard.reset();
  for (auto& other : others_) {
    if (!other->thread.joinable()) continue;
    if (other->thread.get_id() == std::this_thread::get_id()) {
      other->thread.detach();  // the last owner let go on that very thread
    } else {
      other->thread.join();
    }
  }
}

void IoThreads::Release() {
  if (released_) return;
  released_ = true;
  running_ = others_.size();
  if (running_ > 0) homeGuard_.emplace(home_.get_executor());
  for (auto& other : others_) other->guard.reset();
}

}  // namespace quivane::server
