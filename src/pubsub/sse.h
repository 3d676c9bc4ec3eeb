// The events of a subscriber over Server-Sent Events (GET /events/{type},
// /events/), each one `Message` of text ending in a blank line:
//   id: <position>\ndata: <line>\n...\n\n         a UTF-8 message without CR (one
//                                                data line per line of it)
//   id: <position>\nevent: binary\ndata: <base64>\n\n   any other message
//   id: <position>\nevent: start|gap\ndata: <the resuming subscriber's notice>\n\n
// On /events/ (every type) a message's data is its envelope instead, as a
// resuming WebSocket subscriber receives it (one line of JSON, with its
// type). In persistent mode there are no positions, so no id lines, and the
// data of an event of every type is {"type":...,"text"|"base64":...}.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/message.h"

namespace quivane::pubsub {

// A message's event; `position` empty: none (persistent mode).
Message MakeSseMessage(std::string_view position, std::string_view type, const Message& data,
                       bool allTypes);
// A notice's event: `name` "start" or "gap", `notice` its JSON.
Message MakeSseNotice(std::string_view position, std::string_view name, const Message& notice);

}  // namespace quivane::pubsub
