// The interactive start-up of the `run` command: raw console, the offer of a
// newer release, console restored on every way out.
#pragma once

#include "app/config.h"
#include "base/errors.h"

namespace quivane {

// Runs on the entry's thread before the server starts. An error ends the
// start ("error setting up terminal: ...", a failed check, or the
// instructions after a downloaded update).
Error RunInteractiveStartup(const Config& config);

}  // namespace quivane
