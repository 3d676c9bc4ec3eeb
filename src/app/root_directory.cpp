// The root directory is found through the platform's executable path, so it
// does not depend on the working directory the program was started from.
#include "app/root_directory.h"

#include <filesystem>

#include "platform/paths.h"

namespace quivane {

Result<std::string> GetRootDirectory() {
  auto [executable, err] = platform::ExecutablePath();
  if (err) return {{}, err};
  return {std::filesystem::path(executable).parent_path().lexically_normal().string(), {}};
}

}  // namespace quivane
