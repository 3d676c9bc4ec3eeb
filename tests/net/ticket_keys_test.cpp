// Session ticket keys over time: a ticket opens with the key that sealed it
// for one lifetime after that key is replaced (asking to be sealed anew),
// and not after; every key is random, so another server's tickets never
// open.
#include <gtest/gtest.h>

#include "net/tls/ticket_keys.h"

namespace quivane::net {
namespace {

using namespace std::chrono_literals;

TEST(TicketKeysTest, AKeyOpensItsTicketsForOneLifetimeAfterItIsReplaced) {
  constexpr auto kLifetime = std::chrono::seconds(3600);
  auto keys = std::make_shared<TicketKeys>(kLifetime);
  const TicketKeys::Clock::time_point start{};
  const TicketKeys::Key first = keys->Sealing(start + 1h);

  const struct {
    const char* name;
    std::chrono::minutes at;  // after the first key was made
    bool opens;
    bool sealAnew;
  } cases[] = {
      {"while in use", 30min, true, false},
      {"replaced, within a lifetime", 61min, true, true},
      {"two lifetimes on", 121min, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto now = start + 1h + c.at;
    const TicketKeys::Key sealing = keys->Sealing(now);  // the handshakes of the moment
    EXPECT_EQ(sealing.name == first.name, c.at < 60min);
    const auto opened = keys->Opening(first.name.data(), now);
    ASSERT_EQ(opened.has_value(), c.opens);
    if (!opened) continue;
    EXPECT_EQ(opened->first.cipherKey, first.cipherKey);
    EXPECT_EQ(opened->second, c.sealAnew);
  }

  auto other = std::make_shared<TicketKeys>(kLifetime);
  const TicketKeys::Key foreign = other->Sealing(start + 4h);
  EXPECT_NE(foreign.name, keys->Sealing(start + 4h).name);
  EXPECT_FALSE(keys->Opening(foreign.name.data(), start + 4h));
}

}  // namespace
}  // namespace quivane::net
