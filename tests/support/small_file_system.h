// A small file system of its own for a test: a tmpfs of a given size mounted
// on a temporary directory for the life of the object, which can be filled
// to the last page with a ballast file and freed again, so a store on it
// meets a real full disk. Mounting needs the right to (root, or
// CAP_SYS_ADMIN); without it mounted() is false and skipReason() says why.
// Test thread only; header only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "support/temp_dir.h"

namespace quivane::testing {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) != 0) {
      skipReason_ = "mounting a tmpfs of " + std::to_string(bytes) +
                    " bytes is not allowed here (needs root or CAP_SYS_ADMIN): " + strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& skipReason() const { return skipReason_; }
  const std::string& path() const { return dir_.path(); }

  // Takes every byte left with a ballast file (outside any folder a test
  // uses): from now on a write needs a page nobody has. Returns the bytes
  // taken.
  size_t Fill() {
    const std::string ballast = dir_ / "ballast";
    int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return 0;
    const std::string chunk(4096, 'x');
    size_t taken = 0;
    for (;;) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n <= 0) break;
      taken += static_cast<size_t>(n);
    }
    ::close(fd);
    return taken;
  }
  // Gives the ballast's space back.
  void Free() { ::unlink((dir_ / "ballast").c_str()); }

 private:
  TempDir dir_{"quivane-smallfs"};
  bool mounted_ = false;
  std::string skipReason_;
};

}  // namespace quivane::testing
