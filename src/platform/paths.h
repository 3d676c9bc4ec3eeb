// Where the program finds the user's home directory and its own executable.
// Everything that differs between operating systems lives in platform/.
#pragma once

#include <string>

#include "utils/errors.h"

namespace quivane::platform {

// The user's home directory: $HOME, else the password database's entry.
Result<std::string> HomeDirectory();

// The absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace quivane::platform
