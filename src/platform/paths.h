// Where the program finds the user's home directory and its own executable.
// Everything that differs between operating systems lives in platform/.
// Stateless lookups; any thread may call them.
#pragma once

#include <string>

#include "base/errors.h"

namespace quivane::platform {

// The user's home directory: $HOME, else the password database's entry.
Result<std::string> HomeDirectory();

// The absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace quivane::platform
