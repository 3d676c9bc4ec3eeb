// A message on its way to subscribers: immutable bytes shared by every
// hand-over, so a fan-out never copies the payload. Every holder owns a
// reference; being immutable, a message may be read from any thread.
#pragma once

#include <memory>
#include <string>

namespace quivane {

using Message = std::shared_ptr<const std::string>;

inline Message MakeMessage(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace quivane
