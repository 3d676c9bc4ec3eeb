// Linux's TCP_INFO. Only <linux/tcp.h> has the counter (glibc's
// <netinet/tcp.h> has an older tcp_info), and the two cannot be included
// together, so this file alone asks.
#include "platform/tcp_progress.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace quivane::platform {

std::optional<uint64_t> TcpBytesAcked(int fd) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // An older kernel fills less of the structure than the headers know.
  if (length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

}  // namespace quivane::platform
