// The marker check reads one byte and closes the file on every way out.
// Standard C I/O keeps this free of platform calls; errno carries the reason.
#include "prefixqueue/marker_file.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "prefixqueue/errors.h"

namespace quivane::prefixqueue {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

Error PathError(const char* operation, const fs::path& path, int errorNumber) {
  return FormatError("{} {}: {}", operation, path.string(),
                     std::generic_category().message(errorNumber));
}

bool Compatible(uint8_t stored, MirvaType expected) {
  if (stored == expected) return true;
  // A stack and a queue share one layout, so each may open the other's data.
  return (stored == mirvaStack && expected == mirvaQueue) ||
         (stored == mirvaQueue && expected == mirvaStack);
}

Error CreateMarker(const fs::path& path, MirvaType expected) {
  errno = 0;
  // "x": fail rather than truncate should the file have appeared meanwhile.
  std::FILE* raw = std::fopen(path.c_str(), "w+xb");
  if (raw == nullptr) return PathError("open", path, errno);
  File file(raw);
  if (std::fputc(expected, file.get()) == EOF) return PathError("write", path, errno);
  if (std::fclose(file.release()) != 0) return PathError("close", path, errno);
  std::error_code ec;
  fs::permissions(path,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace, ec);
  if (ec) return PathError("chmod", path, ec.value());
  return {};
}

}  // namespace

const Error ErrEndOfFile("EOF");

Error checkMirvaType(const std::string& dataDir, MirvaType expected) {
  const fs::path path = fs::path(dataDir) / kMarkerFileName;
  errno = 0;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    if (errno == ENOENT) return CreateMarker(path, expected);
    return PathError("open", path, errno);
  }
  unsigned char code = 0;
  errno = 0;
  if (std::fread(&code, 1, 1, file.get()) != 1) {
    if (std::feof(file.get())) return ErrEndOfFile;
    return PathError("read", path, errno);
  }
  if (!Compatible(code, expected)) return ErrIncompatibleType;
  return {};
}

}  // namespace quivane::prefixqueue
