// Placeholder until the start-up prompts exist: an interactive start only
// checks that standard input is a terminal.
#include "lib/interactive_startup.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quivane {

Error RunInteractiveStartup(const Config& config) {
  termios mode{};
  if (tcgetattr(STDIN_FILENO, &mode) != 0) {
    return Errorf("error setting up terminal: {}", std::strerror(errno));
  }
  return {};
}

}  // namespace quivane
