// The frames a resuming subscriber receives: every message in a JSON
// envelope with its position, and the notices. Each is one text frame:
//   {"pos":"<position>","type":"<type>","text":"<payload>"}   UTF-8 payloads
//   {"pos":"<position>","type":"<type>","base64":"<payload>"} other bytes
//   {"pos":"<position>","notice":"start"}                     first frame of a new subscriber
//   {"pos":"<position>","notice":"gap","missed":<count>|null} messages missing before the next
// A type that is not UTF-8 goes in "typeBase64" instead of "type". Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"  // the escaping the envelopes use, for the event stream too
#include "base/message.h"

namespace quivane::pubsub {

Message MakeEnvelope(std::string_view position, std::string_view type, const Message& data);
Message MakeStartNotice(std::string_view position);
Message MakeGapNotice(std::string_view position, std::optional<uint64_t> missed);

}  // namespace quivane::pubsub
