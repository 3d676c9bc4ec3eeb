// How many bytes of a loopback TCP connection its receiving end has not read
// yet, from the kernel's table of IPv4 sockets (/proc/net/tcp). It tells when
// the server has taken everything a publisher wrote, which the publisher's
// own completed writes cannot (the kernel buffers megabytes). Pure reads of
// /proc; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace quivane::bench {

// The bytes written by the 127.0.0.1:clientPort end of an established
// connection to 127.0.0.1:serverPort that the server end has not read yet:
// the client's send queue plus the server's receive queue (a byte in flight
// may count twice; zero means everything was read). nullopt when the server's
// end of the connection is not in the table.
std::optional<uint64_t> UnreadBytes(uint16_t clientPort, uint16_t serverPort);

}  // namespace quivane::bench
