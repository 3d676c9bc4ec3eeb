// Persistent mode seen from its clients: probes that show an id's
// subscription is on disk, and a close that waits for the server's echo.
// Test thread; each call uses the clients it is given only.
#pragma once

#include <optional>
#include <string>

#include "support/ws_client.h"

namespace quivane::testing {

// Publishes probes (the text "probe") until `subscriber` receives one: its
// id's subscription is on disk by then (it is written after the upgrade, so
// a first probe may reach nobody). Probes sent while one was on its way wait
// for the id. A fatal test failure after 50 tries.
void WaitUntilSubscribed(WsClient& publisher, WsClient& subscriber);

// The next message that is not a probe (10 s for each).
std::optional<std::string> ReceiveSkippingProbes(WsClient& subscriber);

// Sends a close (1000) and reads, dropping what comes, until the connection
// ends or nothing comes for 10 s. For a publisher the echo means every
// message it sent was read; for a subscriber, that the server has let it go.
void CloseAndDrain(WsClient& client);

}  // namespace quivane::testing
