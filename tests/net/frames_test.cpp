// Frame headers: what the server accepts from a client, and the headers of
// the frames it sends.
#include "net/ws/frames.h"

#include <gtest/gtest.h>

#include <boost/beast/websocket/error.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quivane::net::ws {
namespace {

namespace websocket = boost::beast::websocket;

// Takes ints so that byte values can be written plainly. The iterator constructor converts each
// one to uint8_t without a warning or error, so a value above 255 would keep only its low eight
// bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  return std::vector<uint8_t>(values.begin(), values.end());
}

// Each row is fed whole to ParseClientHeader. `length` is compared only for kFrame and `error`
// only for kProtocolError, so the values in the other rows are fillers.
TEST(WsFramesTest, ParsesClientHeadersAndRefusesWhatAClientMayNotSend) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ParseOutcome outcome;
    uint64_t length;
    websocket::error error;
  };
  const websocket::error none{};
  // The second byte is the mask bit 0x80 plus a length: 0x85 is a masked 5, 0xFE is 126 and
  // announces two length bytes (0x01 0x00 is 256), 0xFF is 127 and announces eight. Lengths are
  // big-endian. In "long close", 0x00 0x7E is 126, one more than a control frame may carry; in
  // "fragmented ping", 0x09 lacks the final bit 0x80.
  const Case cases[] = {
      {"short text", Bytes({0x81, 0x85, 1, 2, 3, 4}), ParseOutcome::kFrame, 5, none},
      {"16-bit length", Bytes({0x82, 0xFE, 0x01, 0x00, 1, 2, 3, 4}), ParseOutcome::kFrame, 256,
       none},
      {"64-bit length", Bytes({0x02, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}),
       ParseOutcome::kFrame, uint64_t{1} << 32, none},
      {"one byte", Bytes({0x81}), ParseOutcome::kNeedMore, 0, none},
      {"mask missing", Bytes({0x81, 0x85, 1, 2}), ParseOutcome::kNeedMore, 0, none},
      {"unmasked", Bytes({0x81, 0x05}), ParseOutcome::kProtocolError, 0,
       websocket::error::bad_unmasked_frame},
      {"reserved bit", Bytes({0xA1, 0x80, 1, 2, 3, 4}), ParseOutcome::kProtocolError, 0,
       websocket::error::bad_reserved_bits},
      {"opcode 3", Bytes({0x83, 0x80, 1, 2, 3, 4}), ParseOutcome::kProtocolError, 0,
       websocket::error::bad_opcode},
      {"fragmented ping", Bytes({0x09, 0x80, 1, 2, 3, 4}), ParseOutcome::kProtocolError, 0,
       websocket::error::bad_control_fragment},
      {"long close", Bytes({0x88, 0xFE, 0x00, 0x7E, 1, 2, 3, 4}), ParseOutcome::kProtocolError, 0,
       websocket::error::bad_control_size},
      {"length top bit", Bytes({0x82, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}),
       ParseOutcome::kProtocolError, 0, websocket::error::bad_size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameHeader header;
    boost::system::error_code error;
    ParseOutcome outcome = ParseClientHeader(c.bytes.data(), c.bytes.size(), header, &error);
    EXPECT_EQ(outcome, c.outcome);
    if (outcome == ParseOutcome::kFrame) {
      EXPECT_EQ(header.length, c.length);
      // The kFrame rows end right after the mask, so the whole input is header: 2+4, 2+2+4 and
      // 2+8+4 bytes. It also shows that a frame is reported before any of its payload has arrived.
      EXPECT_EQ(header.headerLength, c.bytes.size());
      // A new kFrame row has to end in the mask 1, 2, 3, 4 as well.
      EXPECT_EQ(std::vector<uint8_t>(header.mask, header.mask + 4), Bytes({1, 2, 3, 4}));
    }
    if (outcome == ParseOutcome::kProtocolError) {
      EXPECT_EQ(error, boost::system::error_code(c.error));
    }
  }
}

TEST(WsFramesTest, ClosePayloadsAreCheckedAsThePeerMustSendThem) {
  struct Case {
    const char* name;
    std::string payload;
    std::optional<uint16_t> code;
    websocket::error error;
  };
  // Value-initialised to zero, which is no Beast error, so it can mark the rows that must succeed.
  const websocket::error none{};
  // The code is the first two bytes, high byte first: 0x03E8 is 1000, 0x0F9F is 3999, 0x03ED is
  // 1005. Rows are built from C strings, so a code with a zero byte would be cut short. The space
  // before "bed" also ends the \xA0 escape; a "b" directly after it would be read as another hex
  // digit.
  const Case cases[] = {
      {"empty", "", std::nullopt, none},
      {"code alone", "\x03\xE8", 1000, none},
      {"code and reason", "\x03\xE9going \xC3\xA0 bed", 1001, none},
      {"private code", "\x0F\x9F", 3999, none},
      {"one byte", "\x03", std::nullopt, websocket::error::bad_close_size},
      {"code 1005", "\x03\xED", std::nullopt, websocket::error::bad_close_code},
      {"code 999", "\x03\xE7", std::nullopt, websocket::error::bad_close_code},
      {"reason not UTF-8", "\x03\xE8\xFF", std::nullopt, websocket::error::bad_close_payload},
      {"reason cut inside a character", "\x03\xE8\xC3", std::nullopt,
       websocket::error::bad_close_payload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::system::error_code error;
    // An empty payload and a refused one both give nullopt; only `error` tells them apart, hence
    // the checks below.
    EXPECT_EQ(ParseClosePayload(c.payload, &error), c.code);
    if (c.error == none) {
      EXPECT_FALSE(error) << error.message();
    } else {
      EXPECT_EQ(error, boost::system::error_code(c.error));
    }
  }
}

TEST(WsFramesTest, ServerHeadersAndUnmaskingInPieces) {
  uint8_t header[kMaxServerHeader];
  // The sizes sit where the header grows: 125 is the last to fit the second byte, 126 the first to
  // need two more bytes, 65536 the first to need eight. The second byte never has 0x80 set, as a
  // server does not mask.
  EXPECT_EQ(WriteServerHeader(header, kText, 125), 2u);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 2), Bytes({0x81, 125}));
  EXPECT_EQ(WriteServerHeader(header, kText, 126), 4u);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 4), Bytes({0x81, 126, 0, 126}));
  EXPECT_EQ(WriteServerHeader(header, kPong, 65536), 10u);
  EXPECT_EQ(std::vector<uint8_t>(header, header + 10), Bytes({0x8A, 127, 0, 0, 0, 0, 0, 1, 0, 0}));

  const uint8_t mask[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  std::string plain = "a payload long enough for the wide path, unmasked in odd pieces";
  std::string masked = plain;
  for (size_t i = 0; i < masked.size(); ++i) masked[i] = static_cast<char>(masked[i] ^ mask[i % 4]);
  std::string out(plain.size(), '\0');
  size_t at = 0;
  // The pieces start at offsets 0, 3, 16 and 17 and leave 16 of the 63 bytes for the last call, at
  // 47. Starts such as 3 and 17 fall inside a mask cycle, so Unmask must begin at mask[at % 4];
  // restarting at mask[0] would garble the text.
  for (size_t piece : {3, 13, 1, 30}) {
    piece = std::min(piece, plain.size() - at);
    Unmask(reinterpret_cast<uint8_t*>(out.data()) + at,
           reinterpret_cast<const uint8_t*>(masked.data()) + at, piece, mask, at);
    at += piece;
  }
  Unmask(reinterpret_cast<uint8_t*>(out.data()) + at,
         reinterpret_cast<const uint8_t*>(masked.data()) + at, plain.size() - at, mask, at);
  EXPECT_EQ(out, plain);
  // The length is given because the result must be exactly these two bytes, the same ones that
  // parse as 1001 above.
  EXPECT_EQ(ClosePayload(1001), std::string("\x03\xE9", 2));
  EXPECT_EQ(ClosePayload(std::nullopt), "");
}

}  // namespace
}  // namespace quivane::net::ws
