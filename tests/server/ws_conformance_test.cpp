// The server side of the WebSocket protocol, case by case through a real
// socket, grouped the way the well-known conformance suites group it:
// framing, pings and pongs, reserved bits, opcodes, fragmentation, text
// validity, close handling. Each case states what the client sends and the
// answer it must get: messages delivered to a subscriber of the type, the
// frames sent back (pongs, the echo of a close), and whether the connection
// then ends or stays open. A client that breaks the protocol is dropped
// without a close frame of the server's own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/live_server.h"
#include "net/ws/frames.h"
#include "support/raw_ws_client.h"

namespace quivane::testing {
namespace {

using namespace std::chrono_literals;

// The opcodes as the frame header defines them.
constexpr uint8_t kCont = net::ws::kContinuation;
constexpr uint8_t kTextOp = net::ws::kText;
constexpr uint8_t kBinaryOp = net::ws::kBinary;
constexpr uint8_t kCloseOp = net::ws::kClose;
constexpr uint8_t kPingOp = net::ws::kPing;
constexpr uint8_t kPongOp = net::ws::kPong;

std::string Text(std::string_view payload, int lengthBits = 0) {
  return ClientFrame(kFin | kTextOp, payload, lengthBits);
}
std::string Binary(std::string_view payload, int lengthBits = 0) {
  return ClientFrame(kFin | kBinaryOp, payload, lengthBits);
}
std::string Ping(std::string_view payload) { return ClientFrame(kFin | kPingOp, payload); }
std::string Pong(std::string_view payload) { return ClientFrame(kFin | kPongOp, payload); }
std::string Close(std::string_view payload) { return ClientFrame(kFin | kCloseOp, payload); }

ServerFrame TextFrame(std::string payload) { return {kTextOp, true, std::move(payload)}; }
ServerFrame BinaryFrame(std::string payload) { return {kBinaryOp, true, std::move(payload)}; }
ServerFrame PongFrame(std::string payload) { return {kPongOp, true, std::move(payload)}; }
ServerFrame CloseFrame(std::string payload) { return {kCloseOp, true, std::move(payload)}; }

// `size` bytes that are valid UTF-8 (ASCII), and `size` bytes that are not.
std::string Ascii(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}
std::string NotUtf8(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(0x80 + i % 128);
  return bytes;
}

std::string TenPings() {
  std::string frames;
  for (int i = 0; i < 10; ++i) frames += Ping(std::to_string(i));
  return frames;
}
std::vector<ServerFrame> TenPongs() {
  std::vector<ServerFrame> frames;
  for (int i = 0; i < 10; ++i) frames.push_back(PongFrame(std::to_string(i)));
  return frames;
}

enum class End { kOpen, kDropped };

struct Case {
  const char* name;
  std::string bytes;                   // what the client sends
  std::vector<ServerFrame> delivered;  // at a subscriber of the type (publishers only)
  std::vector<ServerFrame> answers;    // sent back to the client, in order
  End end;
  bool subscriberToo = false;  // the same bytes and answers on a subscriber
  size_t pieceBytes = 0;       // sent in writes of this size (0: one write)
};

std::vector<Case> Cases() {
  const std::string kappa = "\xCE\xBA\xE1\xBD\xB9\xCF\x83\xCE\xBC\xCE\xB5";  // κόσμε
  std::vector<Case> cases = {
      // Framing: each length form, at the edges of each.
      {"text, 0 bytes", Text(""), {TextFrame("")}, {}, End::kOpen},
      {"text, 125 bytes", Text(Ascii(125)), {TextFrame(Ascii(125))}, {}, End::kOpen},
      {"text, 126 bytes (16-bit length)",
       Text(Ascii(126)),
       {TextFrame(Ascii(126))},
       {},
       End::kOpen},
      {"text, 65535 bytes", Text(Ascii(65535)), {TextFrame(Ascii(65535))}, {}, End::kOpen},
      {"text, 65536 bytes (64-bit length)",
       Text(Ascii(65536)),
       {TextFrame(Ascii(65536))},
       {},
       End::kOpen},
      {"binary, 0 bytes", Binary(""), {TextFrame("")}, {}, End::kOpen},
      {"binary, 125 bytes", Binary(NotUtf8(125)), {BinaryFrame(NotUtf8(125))}, {}, End::kOpen},
      {"binary, 126 bytes", Binary(NotUtf8(126)), {BinaryFrame(NotUtf8(126))}, {}, End::kOpen},
      {"binary, 65535 bytes",
       Binary(NotUtf8(65535)),
       {BinaryFrame(NotUtf8(65535))},
       {},
       End::kOpen},
      {"binary, 65536 bytes",
       Binary(NotUtf8(65536)),
       {BinaryFrame(NotUtf8(65536))},
       {},
       End::kOpen},
      {"non-minimal: 0 bytes in the 64-bit form", Text("", 64), {TextFrame("")}, {}, End::kOpen},
      {"non-minimal: 125 bytes in the 16-bit form",
       Text(Ascii(125), 16),
       {TextFrame(Ascii(125))},
       {},
       End::kOpen},
      {"non-minimal: 126 bytes in the 64-bit form",
       Binary(NotUtf8(126), 64),
       {BinaryFrame(NotUtf8(126))},
       {},
       End::kOpen},
      {"a message sent a byte at a time",
       Text(Ascii(300)),
       {TextFrame(Ascii(300))},
       {},
       End::kOpen,
       false,
       1},
      {"three messages in one write",
       Text("one") + Binary("two") + Text("three"),
       {TextFrame("one"), TextFrame("two"), TextFrame("three")},
       {},
       End::kOpen},
      {"64-bit length with the top bit set",
       std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x00\x37\x0F\x5A\x71", 14),
       {},
       {},
       End::kDropped,
       true},
      {"unmasked frame", ClientFrame(kFin | kTextOp, "x", 0, false), {}, {}, End::kDropped, true},

      // Pings and pongs.
      {"ping, empty", Ping(""), {}, {PongFrame("")}, End::kOpen, true},
      {"ping, 125 bytes", Ping(Ascii(125)), {}, {PongFrame(Ascii(125))}, End::kOpen, true},
      {"ping, binary payload", Ping(NotUtf8(20)), {}, {PongFrame(NotUtf8(20))}, End::kOpen, true},
      {"ping, 126 bytes", Ping(Ascii(126)), {}, {}, End::kDropped, true},
      {"ping, fragmented",
       ClientFrame(kPingOp, "x") + ClientFrame(kFin | kCont, "y"),
       {},
       {},
       End::kDropped,
       true},
      {"unsolicited pong, empty", Pong(""), {}, {}, End::kOpen, true},
      {"unsolicited pong, with data", Pong("not asked for"), {}, {}, End::kOpen, true},
      {"unsolicited pong, then a ping",
       Pong("a") + Ping("b"),
       {},
       {PongFrame("b")},
       End::kOpen,
       true},
      // (A subscriber may answer only the latest of pings that come at once:
      // see SubscriberAnswersTheLatestOfManyPings.)
      {"ten pings", TenPings(), {}, TenPongs(), End::kOpen},

      // Reserved bits: no extension is ever agreed.
      {"RSV1 on a text frame",
       ClientFrame(kFin | 0x40 | kTextOp, "x"),
       {},
       {},
       End::kDropped,
       true},
      {"RSV2 on a binary frame",
       ClientFrame(kFin | 0x20 | kBinaryOp, "x"),
       {},
       {},
       End::kDropped,
       true},
      {"RSV3 on a ping", ClientFrame(kFin | 0x10 | kPingOp, "x"), {}, {}, End::kDropped, true},
      {"all three, after a good message",
       Text("good") + ClientFrame(kFin | 0x70 | kTextOp, "x"),
       {TextFrame("good")},
       {},
       End::kDropped},

      // Opcodes.
      {"after a good message, reserved data opcode 3",
       Text("good") + ClientFrame(kFin | 0x3, ""),
       {TextFrame("good")},
       {},
       End::kDropped},
      // (A subscriber may drop its answer to the ping with the connection.)
      {"after a good ping, reserved control opcode 0xB",
       Ping("p") + ClientFrame(kFin | 0xB, ""),
       {},
       {PongFrame("p")},
       End::kDropped},

      // Fragmentation.
      {"text in two fragments",
       ClientFrame(kTextOp, "frag") + ClientFrame(kFin | kCont, "ment"),
       {TextFrame("fragment")},
       {},
       End::kOpen},
      {"fragments with a ping and a pong between",
       ClientFrame(kTextOp, "a") + Ping("p") + ClientFrame(kCont, "b") + Pong("q") +
           ClientFrame(kFin | kCont, "c"),
       {TextFrame("abc")},
       {PongFrame("p")},
       End::kOpen},
      {"empty fragments",
       ClientFrame(kBinaryOp, "") + ClientFrame(kCont, "x") + ClientFrame(kFin | kCont, ""),
       {TextFrame("x")},
       {},
       End::kOpen},
      {"a character split between fragments",
       ClientFrame(kTextOp, kappa.substr(0, 3)) + ClientFrame(kFin | kCont, kappa.substr(3)),
       {TextFrame(kappa)},
       {},
       End::kOpen},
      {"binary in fragments",
       ClientFrame(kBinaryOp, NotUtf8(70000).substr(0, 1000)) +
           ClientFrame(kFin | kCont, NotUtf8(70000).substr(1000)),
       {BinaryFrame(NotUtf8(70000))},
       {},
       End::kOpen},
      {"each fragment a byte at a time",
       ClientFrame(kTextOp, "ab") + Ping("p") + ClientFrame(kFin | kCont, "cd"),
       {TextFrame("abcd")},
       {PongFrame("p")},
       End::kOpen,
       false,
       1},
      {"final continuation without a start",
       ClientFrame(kFin | kCont, "x"),
       {},
       {},
       End::kDropped,
       true},
      {"continuation without a start", ClientFrame(kCont, "x"), {}, {}, End::kDropped},
      {"a new message inside a fragmented one",
       ClientFrame(kTextOp, "a") + Text("b"),
       {},
       {},
       End::kDropped},
      {"a new fragmented message inside one",
       ClientFrame(kTextOp, "a") + ClientFrame(kBinaryOp, "b"),
       {},
       {},
       End::kDropped},

      // Text validity: the kind of a delivered message follows its bytes,
      // not the kind it was sent in.
      {"text, valid multi-byte UTF-8", Text(kappa), {TextFrame(kappa)}, {}, End::kOpen},
      {"text, not UTF-8", Text("\xCE\xBA\xFF"), {BinaryFrame("\xCE\xBA\xFF")}, {}, End::kOpen},
      {"text, a surrogate", Text("\xED\xA0\x80"), {BinaryFrame("\xED\xA0\x80")}, {}, End::kOpen},
      {"text, cut inside a character",
       Text("ab\xE2\x82"),
       {BinaryFrame("ab\xE2\x82")},
       {},
       End::kOpen},
      {"binary that is valid UTF-8", Binary(kappa), {TextFrame(kappa)}, {}, End::kOpen},

      // Close handling.
      {"close, empty", Close(""), {}, {CloseFrame("")}, End::kDropped, true},
      {"close with a reason",
       Close(ClosePayload(1000, "bye " + kappa)),
       {},
       {CloseFrame(ClosePayload(1000))},
       End::kDropped,
       true},
      {"close with a 123-byte reason",
       Close(ClosePayload(1001, Ascii(123))),
       {},
       {CloseFrame(ClosePayload(1001))},
       End::kDropped,
       true},
      {"close, 1 byte", Close("\x03"), {}, {}, End::kDropped, true},
      {"close, 126 bytes", Close(ClosePayload(1000, Ascii(124))), {}, {}, End::kDropped, true},
      {"close, reason not UTF-8", Close(ClosePayload(1000, "\xFF")), {}, {}, End::kDropped, true},
      {"close, reason cut inside a character",
       Close(ClosePayload(1000, "\xCE")),
       {},
       {},
       End::kDropped,
       true},
      {"close after close",
       Close(ClosePayload(1000)) + Close(ClosePayload(1001)),
       {},
       {CloseFrame(ClosePayload(1000))},
       End::kDropped,
       true},
      {"a message after the close",
       Close(ClosePayload(1000)) + Text("too late"),
       {},
       {CloseFrame(ClosePayload(1000))},
       End::kDropped},
      {"close inside a fragmented message",
       ClientFrame(kTextOp, "part") + Close(""),
       {},
       {CloseFrame("")},
       End::kDropped},
      {"a message, then close",
       Text("last") + Close(ClosePayload(1000)),
       {TextFrame("last")},
       {CloseFrame(ClosePayload(1000))},
       End::kDropped},
  };
  for (uint16_t code :
       {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 3000, 3999, 4000, 4999}) {
    cases.push_back({"close with a valid code",
                     Close(ClosePayload(code)),
                     {},
                     {CloseFrame(ClosePayload(code))},
                     End::kDropped,
                     true});
  }
  for (uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535}) {
    cases.push_back(
        {"close with an invalid code", Close(ClosePayload(code)), {}, {}, End::kDropped, true});
  }
  for (uint8_t opcode : {0x3, 0x4, 0x5, 0x6, 0x7, 0xB, 0xC, 0xD, 0xE, 0xF}) {
    cases.push_back(
        {"reserved opcode", ClientFrame(kFin | opcode, "x"), {}, {}, End::kDropped, true});
  }
  return cases;
}

void Check(uint16_t port, const Case& c, const std::string& role, const std::string& type) {
  auto subscriber = RawWsClient::Connect(port, "/receive/" + type);
  ASSERT_NE(subscriber, nullptr);
  auto client = RawWsClient::Connect(port, "/" + role + "/" + type);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(c.bytes, c.pieceBytes));

  for (const ServerFrame& answer : c.answers) {
    RawWsClient::Received got = client->Receive();
    ASSERT_EQ(got.kind, RawWsClient::Received::kFrame) << "expected " << answer;
    EXPECT_EQ(got.frame, answer);
  }
  if (c.end == End::kDropped) {
    RawWsClient::Received got = client->Receive();
    EXPECT_EQ(got.kind, RawWsClient::Received::kDropped)
        << (got.kind == RawWsClient::Received::kFrame ? "got a frame " : "silence ") << got.frame;
  } else {
    // Still served: a ping after it all is answered next, so nothing else
    // was sent back and everything before it has been handled.
    ASSERT_TRUE(client->Send(Ping("still there?")));
    RawWsClient::Received got = client->Receive();
    ASSERT_EQ(got.kind, RawWsClient::Received::kFrame);
    EXPECT_EQ(got.frame, PongFrame("still there?"));
  }

  for (const ServerFrame& message : c.delivered) {
    RawWsClient::Received got = subscriber->Receive();
    ASSERT_EQ(got.kind, RawWsClient::Received::kFrame) << "expected " << message;
    EXPECT_EQ(got.frame, message);
  }
  // And nothing more: the next message at the subscriber is a marker sent
  // after the case was done.
  auto marker = RawWsClient::Connect(port, "/send/" + type);
  ASSERT_NE(marker, nullptr);
  ASSERT_TRUE(marker->Send(Text("marker")));
  RawWsClient::Received got = subscriber->Receive();
  ASSERT_EQ(got.kind, RawWsClient::Received::kFrame);
  EXPECT_EQ(got.frame, TextFrame("marker"));
}

TEST(WsConformanceTest, PublisherConnections) {
  LiveServer server(0ns);
  int index = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(::testing::Message() << "case " << index << ", " << c.bytes.size() << " bytes");
    Check(server.port(), c, "send", "conformance" + std::to_string(index++));
  }
}

TEST(WsConformanceTest, SubscriberConnections) {
  LiveServer server(0ns);
  int index = 0;
  for (const Case& c : Cases()) {
    if (!c.subscriberToo) continue;
    SCOPED_TRACE(c.name);
    SCOPED_TRACE(::testing::Message() << "case " << index << ", " << c.bytes.size() << " bytes");
    ASSERT_TRUE(c.delivered.empty());
    Check(server.port(), c, "receive", "conformance" + std::to_string(index++));
  }
}

TEST(WsConformanceTest, SubscriberAnswersTheLatestOfManyPings) {
  // Pings that come faster than the pongs go out may be answered by the
  // latest alone; each pong is for a later ping than the one before, and
  // the last ping is answered.
  LiveServer server(0ns);
  auto client = RawWsClient::Connect(server.port(), "/receive/pings");
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->Send(TenPings()));
  int last = -1;
  while (last < 9) {
    RawWsClient::Received got = client->Receive();
    ASSERT_EQ(got.kind, RawWsClient::Received::kFrame);
    ASSERT_EQ(got.frame.opcode, kPongOp);
    int answered = std::stoi(got.frame.payload);
    EXPECT_GT(answered, last);
    last = answered;
  }
}

}  // namespace
}  // namespace quivane::testing
