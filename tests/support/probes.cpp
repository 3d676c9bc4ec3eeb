// Persistent mode seen from its clients (see probes.h).
#include "support/probes.h"

#include <gtest/gtest.h>

namespace quivane::testing {

void WaitUntilSubscribed(WsClient& publisher, WsClient& subscriber) {
  std::optional<std::string> probe;
  // Each try waits up to 200 ms, so giving up takes about 10 s.
  for (int attempt = 0; attempt < 50 && !probe; ++attempt) {
    ASSERT_TRUE(publisher.SendText("probe"));
    probe = subscriber.Receive(200ms);
  }
  ASSERT_EQ(probe, "probe");
}

std::optional<std::string> ReceiveSkippingProbes(WsClient& subscriber) {
  // An empty optional is not equal to "probe", so a timeout ends the loop too.
  std::optional<std::string> next = subscriber.Receive(10s);
  while (next == "probe") next = subscriber.Receive(10s);
  return next;
}

void CloseAndDrain(WsClient& client) {
  client.Close(1000);
  // Tests the optional, not its text: an empty message does not stop the drain.
  while (client.Receive(10s)) {
  }
}

}  // namespace quivane::testing
