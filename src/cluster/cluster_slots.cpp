// The slot arithmetic of Redis Cluster and the per-thread slot map.
#include "cluster/cluster_slots.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "cluster/redis_connection.h"

namespace quivane::cluster {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// CRC16-CCITT in its XMODEM form (polynomial 0x1021, starting from 0), the
// one Redis Cluster hashes keys with.
uint16_t Crc16(std::string_view bytes) {
  uint16_t crc = 0;
  for (char c : bytes) {
    crc ^= static_cast<uint16_t>(static_cast<unsigned char>(c) << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
    }
  }
  return crc;
}

std::string MapKey(const RedisEndpoint& endpoint) {
  std::string key = endpoint.username + '\n' + endpoint.password;
  for (const SentinelAddress& seed : endpoint.clusterSeeds) {
    key += fmt::format("\n{}:{}", seed.host, seed.port);
  }
  return key;
}

}  // namespace

uint16_t KeyHashSlot(std::string_view key) {
  if (size_t open = key.find('{'); open != std::string_view::npos) {
    size_t close = key.find('}', open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return Crc16(key) % kClusterSlotCount;
}

std::string PartTag(size_t index, size_t count) {
  count = std::max<size_t>(count, 1);
  const size_t first = index * kClusterSlotCount / count;
  const size_t end = (index + 1) * kClusterSlotCount / count;
  for (uint64_t k = 0;; ++k) {
    std::string tag = fmt::format("{}.{}", index, k);
    const uint16_t slot = KeyHashSlot(tag);
    if (slot >= first && slot < end) return tag;
  }
}

Result<std::vector<SlotRange>> ParseClusterSlots(const RedisReply& reply,
                                                 std::string_view askedHost) {
  if (reply.IsError()) return {{}, Error(reply.str)};
  if (reply.kind != RedisReply::Kind::kArray) return {{}, Error("CLUSTER SLOTS: unexpected reply")};
  std::vector<SlotRange> ranges;
  for (const RedisReply& entry : reply.elements) {
    // [first, last, [host, port, id, ...] of the master, replicas...]
    if (entry.elements.size() < 3 || entry.elements[0].kind != RedisReply::Kind::kInteger ||
        entry.elements[1].kind != RedisReply::Kind::kInteger ||
        entry.elements[2].elements.size() < 2) {
      return {{}, Error("CLUSTER SLOTS: unexpected reply")};
    }
    const RedisReply& master = entry.elements[2];
    SlotRange range;
    range.first = static_cast<uint16_t>(
        std::clamp<long long>(entry.elements[0].integer, 0, kClusterSlotCount - 1));
    range.last = static_cast<uint16_t>(
        std::clamp<long long>(entry.elements[1].integer, 0, kClusterSlotCount - 1));
    // No address (nil) or an empty one: the node that answered, on the
    // port given. "?": a node that does not know how it is reached.
    range.host = master.elements[0].str;
    if (range.host == "?") continue;
    if (range.host.empty()) range.host = std::string(askedHost);
    range.port = static_cast<uint16_t>(master.elements[1].integer);
    ranges.push_back(std::move(range));
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const SlotRange& a, const SlotRange& b) { return a.first < b.first; });
  return {std::move(ranges), {}};
}

std::shared_ptr<ClusterSlotMap> ClusterSlotMap::ForThisThread(const RedisEndpoint& endpoint) {
  // Each I/O thread keeps its own: connections never share one across
  // threads. Kept while a connection of the thread holds it.
  thread_local std::map<std::string, std::weak_ptr<ClusterSlotMap>> maps;
  std::weak_ptr<ClusterSlotMap>& slot = maps[MapKey(endpoint)];
  std::shared_ptr<ClusterSlotMap> map = slot.lock();
  if (!map) {
    map = std::make_shared<ClusterSlotMap>(endpoint);
    slot = map;
  }
  return map;
}

ClusterSlotMap::ClusterSlotMap(RedisEndpoint seeds) : seeds_(std::move(seeds)) {}

asio::awaitable<Error> ClusterSlotMap::MasterOf(asio::any_io_executor executor, uint16_t slot,
                                                std::chrono::milliseconds timeLimit,
                                                std::chrono::milliseconds maxAge, std::string& host,
                                                uint16_t& port) {
  auto self = shared_from_this();
  if (stale_ || ranges_.empty() || Clock::now() - readAt_ >= maxAge) {
    if (!reading_) reading_ = std::make_unique<SharedAnswer>(executor);
    // Connections lost together (a master died) read the map once.
    auto read = reading_->Ask([this, executor, timeLimit] { return Read(executor, timeLimit); });
    if (Error err = co_await std::move(read)) co_return err;
  }
  for (const SlotRange& range : ranges_) {
    if (slot >= range.first && slot <= range.last) {
      host = range.host;
      port = range.port;
      co_return Error();
    }
  }
  stale_ = true;
  co_return FormatError("no master serves slot {} (the cluster's map leaves it out)", slot);
}

asio::awaitable<Error> ClusterSlotMap::Read(asio::any_io_executor executor,
                                            std::chrono::milliseconds timeLimit) {
  auto self = shared_from_this();
  // The masters known from the last map first (the seeds may be gone since),
  // then the seeds.
  std::vector<SentinelAddress> nodes;
  auto add = [&nodes](const std::string& host, uint16_t port) {
    for (const SentinelAddress& known : nodes) {
      if (known.host == host && known.port == port) return;
    }
    nodes.push_back({host, port});
  };
  for (const SlotRange& range : ranges_) add(range.host, range.port);
  for (const SentinelAddress& seed : seeds_.clusterSeeds) add(seed.host, seed.port);
  // Nodes that could not be reached last time go last: a master that died
  // (or a host that no longer answers at all) stays in the map until its
  // replica is elected, and every read would wait for it first.
  std::stable_partition(nodes.begin(), nodes.end(), [this](const SentinelAddress& node) {
    return !unreachable_.contains(fmt::format("{}:{}", node.host, node.port));
  });
  std::string reasons;
  for (const SentinelAddress& node : nodes) {
    RedisEndpoint plain;
    plain.host = node.host;
    plain.port = node.port;
    plain.username = seeds_.username;
    plain.password = seeds_.password;
    auto connection = RedisConnection::Make(executor, plain);
    Error err = co_await connection->Connect(timeLimit);
    const std::string where = fmt::format("{}:{}", node.host, node.port);
    if (err) {
      unreachable_.insert(where);
    } else {
      unreachable_.erase(where);
      auto op = connection->Command({"CLUSTER", "SLOTS"}, timeLimit);
      auto [reply, replyErr] = co_await std::move(op);
      connection->Close("done");
      auto [ranges, parseErr] = replyErr ? Result<std::vector<SlotRange>>{{}, replyErr}
                                         : ParseClusterSlots(reply, node.host);
      if (!parseErr && !ranges.empty()) {
        ranges_ = std::move(ranges);
        readAt_ = Clock::now();
        stale_ = false;
        co_return Error();
      }
      err = parseErr ? parseErr : Error("CLUSTER SLOTS: no slot is served");
    }
    reasons +=
        fmt::format("{}{}:{}: {}", reasons.empty() ? "" : "; ", node.host, node.port, err.text());
  }
  co_return FormatError("no node of the cluster told its slots ({})", reasons);
}

}  // namespace quivane::cluster
