// A temporary folder that is $HOME while it lives: the store is found under
// the home, so each test gets a store of its own. The earlier $HOME comes
// back when it goes. Test thread only, one at a time per process.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace quivane::testing {

class TempHome {
 public:
  TempHome() {
    if (const char* old = std::getenv("HOME")) oldHome_ = old;
    setenv("HOME", dir_.path().c_str(), 1);
  }
  ~TempHome() {
    if (oldHome_) {
      setenv("HOME", oldHome_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_{"quivane-home"};
  std::optional<std::string> oldHome_;
};

}  // namespace quivane::testing
