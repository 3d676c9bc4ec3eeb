// Where the program's own files lie by default. Stateless; any thread may
// call it.
#pragma once

#include <string>

#include "base/errors.h"

namespace quivane {

// The program's root directory: the directory that contains the running
// executable (so a build in build/ has its root in build/). There are no
// development runs with a different root. Fails only when the executable's
// path cannot be determined; the program cannot start then.
Result<std::string> GetRootDirectory();

}  // namespace quivane
