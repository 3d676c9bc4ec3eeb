// Placeholder until the update client exists: no check runs.
#include "lib/version_check.h"

namespace quivane {

std::unique_ptr<NewVersionCheck> StartNewVersionCheck(const Config&) {
  return nullptr;
}

}  // namespace quivane
