// Resuming subscribers end to end over loopback: the subprotocol, the
// envelope, coming back within the history and after it, across a restart,
// a catch-up racing a publisher, a subscriber cut for being slow, and
// positions no server gave out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pubsub/resume_feed.h"
#include "server/live_server.h"
#include "support/log_capture.h"
#include "support/resume_frames.h"
#include "support/ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kProtocol = pubsub::kResumeProtocol;

std::unique_ptr<WsClient> Resume(uint16_t port, const std::string& target,
                                 HttpAnswer* refusal = nullptr, int receiveBufferBytes = 0) {
  return WsClient::ConnectOffering(port, target, kProtocol, refusal, receiveBufferBytes);
}

std::string Numbered(int i) { return "m" + std::to_string(i); }

std::vector<std::string> Prefixed(const std::string& prefix, int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::vector<std::string> Range(int first, int last) { return Prefixed("m", first, last); }

std::vector<std::string> OfPrefix(const std::vector<std::string>& texts,
                                  const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    if (text.rfind(prefix, 0) == 0) out.push_back(text);
  }
  return out;
}

server::ServerOptions Options(size_t historyMessages = 1000) {
  server::ServerOptions options;
  options.interval = 0ns;
  options.historyMessages = historyMessages;
  return options;
}

void Publish(WsClient& publisher, int first, int last) {
  for (int i = first; i <= last; ++i) ASSERT_TRUE(publisher.SendText(Numbered(i)));
}

TEST(ResumeTest, TheSubprotocolIsAnsweredOnlyWhenOfferedAndEnvelopesAreExact) {
  LiveServer server(Options());
  auto plain = WsClient::Connect(server.port(), "/receive/news");
  auto resuming = Resume(server.port(), "/receive/news");
  // Offered among others, it is the one chosen.
  auto among = WsClient::ConnectOffering(server.port(), "/receive/", "chat, " + kProtocol);
  ASSERT_TRUE(plain && resuming && among);
  EXPECT_EQ(plain->protocol(), "");
  EXPECT_EQ(resuming->protocol(), kProtocol);
  EXPECT_EQ(among->protocol(), kProtocol);

  // A new resuming subscriber first learns where it stands.
  json start = NextFrame(*resuming);
  ASSERT_EQ(start["notice"], "start");
  const std::string startPos = start["pos"];
  const std::string epoch = startPos.substr(0, startPos.find(':'));
  EXPECT_EQ(startPos, epoch + ":0:0");
  json allStart = NextFrame(*among);
  EXPECT_EQ(allStart.dump(), R"({"notice":"start","pos":")" + epoch + R"(:0"})");

  auto publisher = WsClient::Connect(server.port(), "/send/news");
  const std::string text = "say \"hi\"\n\t\\ é";
  const std::string bytes("\xff\x00\x01 binary", 10);
  ASSERT_TRUE(publisher->SendText(text));
  ASSERT_TRUE(publisher->SendBinary(bytes));

  // The plain subscriber gets the bytes as always.
  // (Through the client's own reads: both may come in one segment, and a
  // raw read after it would find the second already taken into its buffer.)
  EXPECT_EQ(plain->Receive(), text);
  EXPECT_TRUE(plain->lastWasText());
  EXPECT_EQ(plain->Receive(), bytes);
  EXPECT_FALSE(plain->lastWasText());

  // The resuming one gets them in envelopes, byte for byte as documented.
  EXPECT_EQ(
      resuming->Receive(),
      "{\"pos\":\"" + epoch + ":1:1\",\"type\":\"news\",\"text\":\"say \\\"hi\\\"\\n\\t\\\\ é\"}");
  EXPECT_EQ(resuming->Receive(),
            "{\"pos\":\"" + epoch + ":2:2\",\"type\":\"news\",\"base64\":\"/wABIGJpbmFyeQ==\"}");
  EXPECT_EQ(
      among->Receive(),
      "{\"pos\":\"" + epoch + ":1\",\"type\":\"news\",\"text\":\"say \\\"hi\\\"\\n\\t\\\\ é\"}");
  json binary = NextFrame(*among);
  EXPECT_EQ(binary["base64"], "/wABIGJpbmFyeQ==");
  EXPECT_EQ(json::parse(R"({"t":"say \"hi\"\n\t\\ é"})")["t"], text);  // what JSON.parse gives

  // A message of the type "all" reaches a resuming subscriber of "all" once.
  auto allPublisher = WsClient::Connect(server.port(), "/send/all");
  ASSERT_TRUE(allPublisher->SendText("to all"));
  EXPECT_EQ(NextFrame(*among)["text"], "to all");
  EXPECT_EQ(among->Receive(300ms), std::nullopt);
}

TEST(ResumeTest, ComingBackWithinTheHistoryGivesEverythingMissedInOrderOnce) {
  for (const std::string target : {"/receive/news", "/receive/"}) {
    SCOPED_TRACE(target);
    LiveServer server(Options());
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    auto other = WsClient::Connect(server.port(), "/send/weather");
    auto subscriber = Resume(server.port(), target);
    ASSERT_TRUE(publisher && other && subscriber);
    ResumeView seen;
    Publish(*publisher, 1, 3);
    seen.Take(*subscriber, 3);
    ASSERT_EQ(seen.texts, Range(1, 3));
    subscriber->Abort();

    // Away: messages of its type and of another, interleaved.
    for (int i = 4; i <= 10; ++i) {
      ASSERT_TRUE(publisher->SendText(Numbered(i)));
      ASSERT_TRUE(other->SendText("w" + std::to_string(i)));
    }
    auto back = Resume(server.port(), target + "?after=" + seen.pos);
    ASSERT_NE(back, nullptr);
    ResumeView again;
    const bool all = target == "/receive/";
    again.Take(*back, all ? 14 : 7);
    EXPECT_TRUE(again.notices.empty()) << again.notices.front().dump();
    // Each publisher's messages in its order (two publishers' messages may
    // meet the dispatcher in either order).
    EXPECT_EQ(OfPrefix(again.texts, "m"), Range(4, 10));
    if (all) {
      EXPECT_EQ(OfPrefix(again.texts, "w"), Prefixed("w", 4, 10));
    }
    // Then live, and nothing twice.
    ASSERT_TRUE(publisher->SendText("live"));
    again.Take(*back, again.texts.size() + 1);
    EXPECT_EQ(again.texts.back(), "live");
    EXPECT_EQ(back->Receive(300ms), std::nullopt);
  }
}

TEST(ResumeTest, ComingBackAfterTheHistoryPassedGetsTheExactCountThenTheRest) {
  LiveServer server(Options(5));
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  auto other = WsClient::Connect(server.port(), "/send/weather");
  auto subscriber = Resume(server.port(), "/receive/news");
  auto everything = Resume(server.port(), "/receive/");
  // They stay, so the test knows when the server has taken everything.
  auto newsWitness = WsClient::Connect(server.port(), "/receive/news");
  auto weatherWitness = WsClient::Connect(server.port(), "/receive/weather");
  ASSERT_TRUE(publisher && other && subscriber && everything && newsWitness && weatherWitness);
  ResumeView seen, seenAll;
  Publish(*publisher, 1, 1);
  seen.Take(*subscriber, 1);
  seenAll.Take(*everything, 1);
  ASSERT_EQ(newsWitness->Receive(), "m1");
  subscriber->Abort();
  everything->Abort();

  // 19 of its type while away, 13 of another between them; 5 of each kept.
  std::vector<std::string> others;
  for (int i = 2; i <= 20; ++i) {
    ASSERT_TRUE(publisher->SendText(Numbered(i)));
    if (i % 3 != 0) {
      others.push_back("w" + std::to_string(i));
      ASSERT_TRUE(other->SendText(others.back()));
    }
  }
  for (int i = 2; i <= 20; ++i) ASSERT_EQ(newsWitness->Receive(), Numbered(i));
  for (const std::string& text : others) ASSERT_EQ(weatherWitness->Receive(), text);
  auto back = Resume(server.port(), "/receive/news?after=" + seen.pos);
  ASSERT_NE(back, nullptr);
  json notice = NextFrame(*back);
  EXPECT_EQ(notice["notice"], "gap");
  EXPECT_EQ(notice["missed"], 14);  // m2..m15
  ResumeView rest;
  rest.Take(*back, 5);
  EXPECT_EQ(rest.texts, Range(16, 20));
  EXPECT_TRUE(rest.notices.empty());

  // Every type: each message after the position comes once, in order, or is
  // counted by a notice before the next one that comes.
  auto backAll = Resume(server.port(), "/receive/?after=" + seenAll.pos);
  ASSERT_NE(backAll, nullptr);
  uint64_t counted = 0;
  std::vector<std::string> texts;
  for (;;) {
    json frame = NextFrame(*backAll, 500ms);
    if (frame.is_null()) break;
    if (frame.contains("notice")) {
      ASSERT_EQ(frame["notice"], "gap");
      counted += frame["missed"].get<uint64_t>();
    } else {
      texts.push_back(frame["text"]);
    }
  }
  EXPECT_EQ(texts.size(), 10u);
  EXPECT_EQ(counted + texts.size(), 19u + others.size());
  // The newest five of each type, each in its publishing order.
  EXPECT_EQ(OfPrefix(texts, "m"), Range(16, 20));
  EXPECT_EQ(OfPrefix(texts, "w"), std::vector<std::string>(others.end() - 5, others.end()));
}

TEST(ResumeTest, APositionFromBeforeARestartGetsAnUnknownCountThenWhatIsHeld) {
  std::string oldPos;
  {
    LiveServer before(Options());
    auto subscriber = Resume(before.port(), "/receive/news");
    auto publisher = WsClient::Connect(before.port(), "/send/news");
    ASSERT_TRUE(subscriber && publisher);
    ResumeView seen;
    Publish(*publisher, 1, 2);
    seen.Take(*subscriber, 2);
    oldPos = seen.pos;
  }
  LiveServer after(Options());
  auto publisher = WsClient::Connect(after.port(), "/send/news");
  Publish(*publisher, 3, 4);
  for (const std::string target : {"/receive/news", "/receive/"}) {
    SCOPED_TRACE(target);
    auto back = Resume(after.port(), target + "?after=" + oldPos);
    ASSERT_NE(back, nullptr);
    json notice = NextFrame(*back);
    EXPECT_EQ(notice["notice"], "gap");
    EXPECT_TRUE(notice["missed"].is_null()) << notice.dump();
    ResumeView rest;
    rest.Take(*back, 2);
    EXPECT_EQ(rest.texts, Range(3, 4));
  }
}

// Subscribers come back at moments spread over a publisher's flat-out run:
// each must get exactly every message after its position, in order, across
// the seam between its catch-up and the live messages.
TEST(ResumeTest, ACatchUpRacingAFlatOutPublisherHasNoGapAndNoDuplicate) {
  server::ServerOptions options = Options(100'000);
  options.historyBytes = 256 << 20;
  options.historyMemory = 256 << 20;
  LiveServer server(options);
  constexpr int kMessages = 20'000;
  // Large enough that the plain subscriber's socket fills up.
  const std::string padding(1000, 'p');
  auto first = Resume(server.port(), "/receive/race");
  ASSERT_NE(first, nullptr);
  const std::string startPos = NextFrame(*first)["pos"];

  // A plain subscriber that reads slowly through a small window: the
  // dispatcher keeps waiting for it in the middle of fan-outs, while the
  // catch-ups run and go live.
  auto plain = WsClient::Connect(server.port(), "/receive/race", nullptr, 5s, 4096);
  ASSERT_NE(plain, nullptr);
  std::thread plainReader([&] {
    for (int i = 0; i < kMessages && plain->Receive(20s); ++i) {
      if (i % 8 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  std::atomic<int> published{0};
  std::thread publisherThread([&] {
    auto publisher = WsClient::Connect(server.port(), "/send/race");
    for (int i = 1; i <= kMessages && publisher->SendText(Numbered(i) + padding); ++i) {
      published = i;
    }
  });
  // Each joins once the publisher is at its mark, with the position of the
  // start, and also reads slowly at first, so its writer fills up and it
  // switches between live and catching up along the way.
  std::vector<std::thread> resumers;
  std::vector<std::vector<std::string>> got(4);
  for (int r = 0; r < 4; ++r) {
    resumers.emplace_back([&, r] {
      while (published < r * kMessages / 5) std::this_thread::yield();
      auto back = Resume(server.port(), "/receive/race?after=" + startPos, nullptr, 4096);
      ASSERT_NE(back, nullptr);
      ResumeView seen;
      for (int n = 0; n < 50; ++n) {
        seen.Take(*back, seen.texts.size() + 1);
        std::this_thread::sleep_for(1ms);
      }
      seen.Take(*back, kMessages, 20s);
      EXPECT_TRUE(seen.notices.empty());
      got[r] = std::move(seen.texts);
    });
  }
  publisherThread.join();
  for (auto& resumer : resumers) resumer.join();
  plainReader.join();
  std::vector<std::string> expected = Range(1, kMessages);
  for (std::string& text : expected) text += padding;
  for (int r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    ASSERT_EQ(got[r].size(), expected.size());
    EXPECT_TRUE(got[r] == expected);
  }
}

TEST(ResumeTest, ASubscriberCutForBeingSlowResumesWhereItStopped) {
  server::ServerOptions options = Options(1000);
  options.writeTimeLimit = 500ms;
  options.historyBytes = 64 << 20;
  options.historyMemory = 128 << 20;
  LiveServer server(options);
  LogCapture log;
  auto slow = Resume(server.port(), "/receive/big", nullptr, 4096);
  auto publisher = WsClient::Connect(server.port(), "/send/big");
  ASSERT_TRUE(slow && publisher);
  ResumeView seen;
  Publish(*publisher, 1, 2);
  seen.Take(*slow, 2);
  ASSERT_EQ(seen.texts, Range(1, 2));

  // It stops reading; large messages pile up, beyond what the sockets'
  // buffers take, until the server cuts it.
  const std::string big(256 * 1024, 'x');
  constexpr int kLast = 42;
  for (int i = 3; i <= kLast; ++i) ASSERT_TRUE(publisher->SendText(Numbered(i) + big));
  ASSERT_TRUE(log.WaitFor("error sending websocket message", 20s)) << log.Contents();
  slow->Abort();

  // It comes back from where it stopped, as often as it is cut again: on a
  // loaded machine the catch-up burst can outlast the write limit too.
  ResumeView rest;
  rest.pos = seen.pos;
  for (int attempt = 0; attempt < 10 && rest.texts.size() < static_cast<size_t>(kLast - 2);
       ++attempt) {
    auto back = Resume(server.port(), "/receive/big?after=" + rest.pos);
    ASSERT_NE(back, nullptr);
    rest.Take(*back, kLast - 2);
  }
  EXPECT_TRUE(rest.notices.empty());
  ASSERT_EQ(rest.texts.size(), static_cast<size_t>(kLast - 2));
  for (int i = 3; i <= kLast; ++i) EXPECT_EQ(rest.texts[i - 3], Numbered(i) + big);
}

// The per-type bytes limit counts payload bytes, nothing else: at its edge a
// message is kept or let go by its own size alone.
TEST(ResumeTest, TheBytesKeptPerTypeArePayloadBytes) {
  struct Case {
    uint64_t historyBytes;
    size_t size;
    int count;
    int missed;  // of the oldest, told by a gap notice
  };
  const Case cases[] = {
      {1050, 1000, 1, 0},  // one message within the limit is kept
      {1000, 1000, 1, 0},  // exactly at it too
      {999, 1000, 1, 1},   // one byte over: never kept, its place told
      {4096, 100, 40, 0},  // 4,000 bytes of payload
      {4096, 100, 41, 1},  // 4,100: the oldest goes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.historyBytes << " bytes, " << c.count << " x " << c.size);
    server::ServerOptions options = Options();
    options.historyBytes = c.historyBytes;
    LiveServer server(options);
    auto probe = Resume(server.port(), "/receive/news");
    auto witness = WsClient::Connect(server.port(), "/receive/news");
    auto publisher = WsClient::Connect(server.port(), "/send/news");
    ASSERT_TRUE(probe && witness && publisher);
    const std::string startPos = NextFrame(*probe)["pos"];
    probe->Abort();
    std::vector<std::string> sent;
    for (int i = 1; i <= c.count; ++i) {
      std::string text = Numbered(i) + ":";
      text.resize(c.size, 'x');
      sent.push_back(text);
      ASSERT_TRUE(publisher->SendText(text));
    }
    for (const std::string& text : sent) ASSERT_EQ(witness->Receive(), text);
    auto back = Resume(server.port(), "/receive/news?after=" + startPos);
    ASSERT_NE(back, nullptr);
    if (c.missed > 0) {
      json gap = NextFrame(*back);
      EXPECT_EQ(gap["notice"], "gap");
      EXPECT_EQ(gap["missed"], c.missed);
    }
    ResumeView rest;
    rest.Take(*back, sent.size() - c.missed);
    EXPECT_TRUE(rest.notices.empty());
    EXPECT_TRUE(rest.texts == std::vector<std::string>(sent.begin() + c.missed, sent.end()));
  }
}

// Memory runs short: first messages are let go (their counts stay known,
// for every type), then, with many more types, the bookkeeping of types
// that hold nothing; only a position that needed a count let go that way
// is answered "missed":null.
TEST(ResumeTest, UnderMemoryPressureOnlyAForgottenCountIsUnknown) {
  server::ServerOptions options = Options(2);
  options.historyMemory = 128 * 1024;
  options.addressHandshakes = 0;  // a publisher per type, thousands of them, from one address
  LiveServer server(options);
  // Every type's position before anything below was published.
  std::map<std::string, std::string> positions;
  for (const std::string type : {"a", "b", "c", "d", "all"}) {
    auto probe = Resume(server.port(), type == "all" ? "/receive/" : "/receive/" + type);
    ASSERT_NE(probe, nullptr);
    positions[type] = NextFrame(*probe)["pos"];
  }
  // (The latest subscriber of "all" is the one that receives.)
  auto witness = WsClient::Connect(server.port(), "/receive/");
  ASSERT_NE(witness, nullptr);
  auto publishEach = [&](const std::string& type, const std::vector<std::string>& texts) {
    auto publisher = WsClient::Connect(server.port(), "/send/" + type);
    ASSERT_NE(publisher, nullptr);
    for (const std::string& text : texts) ASSERT_TRUE(publisher->SendText(text));
    for (const std::string& text : texts) ASSERT_TRUE(witness->Receive() == text) << text.size();
  };
  int published = 0;
  publishEach("d", {"d1", "d2"});
  published += 2;
  // Large messages of many types: the oldest messages go (d's among them),
  // each type's bookkeeping stays.
  for (int i = 0; i < 200; ++i) {
    publishEach("f" + std::to_string(i), {"f" + std::to_string(i) + std::string(2000, 'x')});
    ASSERT_FALSE(HasFatalFailure());
    ++published;
  }
  publishEach("a", {"a1", "a2", "a3", "a4"});  // two kept
  publishEach("b", {"b1", "b2"});
  published += 6;

  struct Expected {
    std::string type;
    std::optional<int> missed;  // none: no gap notice
    std::vector<std::string> texts;
  };
  const Expected phase1[] = {
      {"a", 2, {"a3", "a4"}},
      {"b", std::nullopt, {"b1", "b2"}},
      {"c", std::nullopt, {}},
      {"d", 2, {}},
  };
  auto check = [&](const Expected& e) {
    SCOPED_TRACE(e.type);
    auto back = Resume(server.port(), "/receive/" + e.type + "?after=" + positions[e.type]);
    ASSERT_NE(back, nullptr);
    // Everything it is sent, until the server has nothing more for it.
    std::vector<json> notices;
    std::vector<std::string> texts;
    for (json frame; !(frame = NextFrame(*back, 500ms)).is_null();) {
      if (frame.contains("notice")) {
        notices.push_back(frame);
      } else {
        texts.push_back(frame["text"]);
      }
    }
    ASSERT_EQ(notices.size(), e.missed ? 1u : 0u) << json(notices).dump();
    if (e.missed) {
      EXPECT_EQ(notices[0]["missed"], *e.missed) << notices[0].dump();
    }
    EXPECT_EQ(texts, e.texts);
  };
  for (const Expected& e : phase1) check(e);

  // Every type: the count is in message numbers, always exact.
  auto countAll = [&] {
    auto back = Resume(server.port(), "/receive/?after=" + positions["all"]);
    EXPECT_NE(back, nullptr);
    int seen = 0;
    for (json frame; !(frame = NextFrame(*back, 500ms)).is_null();) {
      if (frame.contains("notice")) {
        EXPECT_TRUE(frame["missed"].is_number()) << frame.dump();
        seen += frame["missed"].get<int>();
      } else {
        ++seen;
      }
    }
    return seen;
  };
  EXPECT_EQ(countAll(), published);
  witness = WsClient::Connect(server.port(), "/receive/");  // receiving again
  ASSERT_NE(witness, nullptr);

  // Far more types than their bookkeeping has room for: those idle longest
  // are forgotten, d first; its count is then truly unknown.
  for (int i = 0; i < 2000; ++i) {
    publishEach("g" + std::to_string(i), {"g"});
    ASSERT_FALSE(HasFatalFailure());
    ++published;
  }
  auto back = Resume(server.port(), "/receive/d?after=" + positions["d"]);
  ASSERT_NE(back, nullptr);
  json gap = NextFrame(*back);
  EXPECT_EQ(gap["notice"], "gap");
  EXPECT_TRUE(gap["missed"].is_null()) << gap.dump();
  EXPECT_EQ(countAll(), published);
}

TEST(ResumeTest, PositionsNoServerGaveOutGetAClearAnswer) {
  LiveServer server(Options());
  auto probe = Resume(server.port(), "/receive/news");
  ASSERT_NE(probe, nullptr);
  const std::string startPos = NextFrame(*probe)["pos"];
  const std::string epoch = startPos.substr(0, startPos.find(':'));
  std::string other = epoch;
  other[0] = other[0] == 'a' ? 'b' : 'a';
  auto publisher = WsClient::Connect(server.port(), "/send/news");
  Publish(*publisher, 1, 2);
  ASSERT_EQ(NextFrame(*probe)["text"], "m1");  // both are numbered by now
  ASSERT_EQ(NextFrame(*probe)["text"], "m2");

  const std::string notAPosition = "The 'after' query param is not a position\n";
  const std::string ahead = "The 'after' query param is a position this server has not reached\n";
  struct Case {
    std::string target;
    std::string refusal;  // empty: upgraded, then a gap of unknown size
  };
  const Case cases[] = {
      {"/receive/news?after=garbage", notAPosition},
      {"/receive/news?after=" + epoch, notAPosition},
      {"/receive/news?after=" + epoch + ":", notAPosition},
      {"/receive/news?after=" + epoch + ":-1", notAPosition},
      {"/receive/news?after=" + epoch + ":%2B1", notAPosition},
      {"/receive/news?after=" + epoch + ":1:1:1", notAPosition},
      {"/receive/news?after=" + epoch + ":18446744073709551616", notAPosition},
      {"/receive/news?after=" + epoch.substr(1) + ":1", notAPosition},
      {"/receive/news?after=" + std::string(16, 'F') + ":1", notAPosition},
      {"/receive/news?after=" + epoch + ":1-99999999", notAPosition},  // no such stream id
      {"/receive/news?after=" + epoch + ":3", ahead},
      {"/receive/?after=" + epoch + ":99999", ahead},
      {"/receive/news?after=" + epoch + ":2:3", ahead},
      {"/receive/news?after=" + other + ":1:1", ""},              // another process
      {"/receive/?after=" + other + ":1700000000000-0", ""},      // another cluster
      {"/receive/news?after=" + epoch + ":1700000000000-0", ""},  // a cluster's form here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpAnswer refusal;
    auto client = Resume(server.port(), c.target, &refusal);
    if (!c.refusal.empty()) {
      EXPECT_EQ(client, nullptr);
      EXPECT_EQ(refusal.status, 400);
      EXPECT_EQ(refusal.body, c.refusal);
      continue;
    }
    ASSERT_NE(client, nullptr);
    json notice = NextFrame(*client);
    EXPECT_EQ(notice["notice"], "gap");
    EXPECT_TRUE(notice["missed"].is_null());
    EXPECT_EQ(NextFrame(*client)["text"], "m1");
  }
  // Without the subprotocol an `after` is not looked at: bytes as always.
  auto plain = WsClient::Connect(server.port(), "/receive/news?after=garbage");
  ASSERT_NE(plain, nullptr);
  ASSERT_TRUE(publisher->SendText("plain"));
  EXPECT_EQ(plain->Receive(), "plain");
  // The server is still fine.
  EXPECT_EQ(NextFrame(*probe)["text"], "plain");
}

}  // namespace
}  // namespace quivane::testing
