// The interactive start-up: raw console, the update offer, console restored.
// The RawConsole guard restores the saved mode on every way out, an exception
// passing through included.
#include "app/interactive_startup.h"

#include <unistd.h>

#include "platform/console.h"
#include "update/startup_prompts.h"
#include "update/terminal.h"

namespace quivane {

Error RunInteractiveStartup(const Config& config) {
  auto [oldState, err] = platform::RawConsole::Enter(STDIN_FILENO);
  if (err) return FormatError("error setting up terminal: {}", err.text());
  // The console is a terminal on standard input, which serves for writing too.
  LineTerminal terminal(STDIN_FILENO, STDIN_FILENO, ">");
  // A build that names no application service does no update work at all.
  if (config.AppServiceBaseUrl.empty()) {
    oldState->Restore();
    return {};
  }
  TarnwickArgs startupArgs{config.Version, config.ProductName, config.AppServiceBaseUrl};
  Error checks = StartupChecks(&terminal, startupArgs);
  oldState->Restore();
  return checks;
}

}  // namespace quivane
