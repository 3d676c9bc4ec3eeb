// Reads /proc/net/tcp: one line per socket, with "local_address rem_address
// st tx_queue:rx_queue" as hexadecimal fields (addresses as the kernel keeps
// them, 127.0.0.1 printed as 0100007F).
#include "socket_backlog.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quivane::bench {
namespace {

constexpr const char* kEstablished = "01";

std::string LoopbackEndpoint(uint16_t port) { return fmt::format("0100007F:{:04X}", port); }

}  // namespace

std::optional<uint64_t> UnreadBytes(uint16_t clientPort, uint16_t serverPort) {
  const std::string client = LoopbackEndpoint(clientPort);
  const std::string server = LoopbackEndpoint(serverPort);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  uint64_t unread = 0;
  bool serverEndSeen = false;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    if (state != kEstablished) continue;
    const size_t colon = queues.find(':');
    if (colon == std::string::npos) continue;
    if (local == client && remote == server) {
      unread += std::stoull(queues.substr(0, colon), nullptr, 16);  // tx_queue
    } else if (local == server && remote == client) {
      unread += std::stoull(queues.substr(colon + 1), nullptr, 16);  // rx_queue
      serverEndSeen = true;
    }
  }
  if (!serverEndSeen) return std::nullopt;
  return unread;
}

}  // namespace quivane::bench
