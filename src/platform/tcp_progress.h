// What the kernel knows of a TCP connection's progress that the socket
// calls do not tell: how many bytes the peer has acknowledged. Any thread;
// owns nothing (it only asks about a descriptor the caller owns).
#pragma once

#include <cstdint>
#include <optional>

namespace quivane::platform {

// Bytes of this connection the peer has acknowledged so far (Linux:
// TCP_INFO's tcpi_bytes_acked); nothing where the system does not count
// them or `fd` is no TCP socket. A peer acknowledges bytes once its kernel
// has room for them, so over seconds this follows what the peer's
// application reads, whatever our send buffer holds.
std::optional<uint64_t> TcpBytesAcked(int fd);

}  // namespace quivane::platform
