// What a resuming subscriber reads: each frame as JSON, and a running view of
// the messages, notices and last position seen. Test thread; header only.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/ws_client.h"

namespace quivane::testing {

// The next frame as JSON; null when none came within `timeout`.
inline nlohmann::json NextFrame(WsClient& client,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::optional<std::string> text = client.Receive(timeout);
  if (!text) return nullptr;
  EXPECT_TRUE(client.lastWasText()) << *text;
  return nlohmann::json::parse(*text);
}

// A resuming subscriber's view: every message's text in order, notices
// counted, and the position to come back with.
struct ResumeView {
  std::vector<std::string> texts;
  std::vector<nlohmann::json> notices;
  std::string pos;
  // Reads until `count` messages have come (or nothing more does).
  void Take(WsClient& client, size_t count,
            std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    while (texts.size() < count) {
      nlohmann::json frame = NextFrame(client, timeout);
      if (frame.is_null()) return;
      pos = frame["pos"];
      if (frame.contains("notice")) {
        notices.push_back(frame);
      } else {
        texts.push_back(frame["text"]);
      }
    }
  }
};

}  // namespace quivane::testing
