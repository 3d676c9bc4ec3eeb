// The registry of open connections: a shutdown reaches every connection
// once, whatever the hooks do to the registry while it runs.
#include "base/connection_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace quivane {
namespace {

TEST(ConnectionRegistryTest, GoingAwayReachesEachConnectionOnceWhileHooksEndAndAddOthers) {
  ConnectionRegistry registry;
  constexpr int kCount = 6;
  std::vector<int> calls(kCount + 1, 0);
  std::vector<std::optional<ConnectionEntry>> entries(kCount + 1);
  for (int i = 0; i < kCount; ++i) {
    entries[i].emplace(&registry, [&, i](bool force) {
      ++calls[i];
      if (force) return;
      // Hooks end their own connection, one that was reached before, one
      // not reached yet, and one makes a new connection.
      if (i == 1) entries[1].reset();
      if (i == 2) entries[4].reset();
      if (i == 3) entries[0].reset();
      if (i == 5 && !entries[kCount]) {
        entries[kCount].emplace(&registry, [&](bool) { ++calls[kCount]; });
      }
    });
  }
  EXPECT_EQ(registry.size(), size_t{kCount});

  registry.GoAway(false);
  // Reached newest first, once each, but for the one ended before its turn
  // (0, by 3); the one added during the shutdown had its hook run as it
  // joined.
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(registry.size(), size_t{4});  // 2, 3, 5 and the new one

  registry.GoAway(true);
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 2, 1, 2, 2}));

  for (auto& entry : entries) entry.reset();
  EXPECT_EQ(registry.size(), size_t{0});
  // One joining after a forced shutdown is told both at once.
  int joined = 0;
  ConnectionEntry late(&registry, [&](bool) { ++joined; });
  EXPECT_EQ(joined, 2);
  EXPECT_EQ(registry.size(), size_t{1});
}

}  // namespace
}  // namespace quivane
