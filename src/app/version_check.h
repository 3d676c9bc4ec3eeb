// The periodic new-version check that runs beside the server, on a thread of
// its own. The entry starts it and owns the handle; Stop may be called from
// any thread but the check's own.
#pragma once

#include <memory>

#include "app/config.h"

namespace quivane {

class NewVersionCheck {
 public:
  virtual ~NewVersionCheck() = default;
  // Stops the check, waiting for a check that is running.
  virtual void Stop() = 0;
};

// Starts the check with a twelve-hour period. Returns nullptr, and does
// nothing, when the build names no application service.
std::unique_ptr<NewVersionCheck> StartNewVersionCheck(const Config& config);

}  // namespace quivane
