// The prefix state record: byte-exact encoding of the known examples, round
// trips of large values, and refusal of records that cannot be decoded.
#include "prefixqueue/queue_state.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "prefixqueue/test_dir.h"

namespace quivane::prefixqueue {
namespace {

using testing::Bytes;
using testing::kQueueStateTypeMessage;

// The expected bytes cover only the part after the type message, which is the same for every
// record and is prepended in the test.
struct GoldenCase {
  uint64_t head;
  uint64_t tail;
  std::string valueMessage;
};

TEST(QueueStateTest, EncodesKnownRecordsByteForByte) {
  // Take Head 5, Tail 7: 0x07 counts the bytes after it, 0xff 0x82 is the type id, 0x01 0x05 is
  // Head, 0x01 0x07 is Tail and 0x00 ends the fields. The byte before a value is the step from the
  // previous field, so with a zero Head left out, Tail is reached by 0x02. In 300, 0xfe announces
  // two bytes, 0x01 0x2c.
  const GoldenCase cases[] = {
      {0, 1, Bytes({0x05, 0xff, 0x82, 0x02, 0x01, 0x00})},
      {1, 1, Bytes({0x07, 0xff, 0x82, 0x01, 0x01, 0x01, 0x01, 0x00})},
      {0, 300, Bytes({0x07, 0xff, 0x82, 0x02, 0xfe, 0x01, 0x2c, 0x00})},
      {5, 7, Bytes({0x07, 0xff, 0x82, 0x01, 0x05, 0x01, 0x07, 0x00})},
      // 200 takes one value byte, 256 two; 127 is the last one-byte value.
      {127, 200, Bytes({0x08, 0xff, 0x82, 0x01, 0x7f, 0x01, 0xff, 0xc8, 0x00})},
      {256, 0, Bytes({0x07, 0xff, 0x82, 0x01, 0xfe, 0x01, 0x00, 0x00})},
      {0, 0, Bytes({0x03, 0xff, 0x82, 0x00})},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "Head " << c.head << ", Tail " << c.tail);
    std::string record = EncodeQueueState({c.head, c.tail});
    EXPECT_EQ(record, kQueueStateTypeMessage + c.valueMessage);
    // Decoding must give 0 for a field the record leaves out, as in the cases with a zero Head or
    // Tail.
    auto [decoded, err] = DecodeQueueState(record);
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(decoded.Head, c.head);
    EXPECT_EQ(decoded.Tail, c.tail);
  }
}

TEST(QueueStateTest, RoundTripsTheWholeUnsignedRange) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The values sit on both sides of the points where the encoded width changes; 1 << 56 is the
  // first to need eight bytes. All 121 pairs are tried, so each width is met in either field.
  const uint64_t values[] = {0,       1,  127, 128, 255, 256, 65535, 65536, uint64_t{1} << 56,
                             max - 1, max};
  for (uint64_t head : values) {
    for (uint64_t tail : values) {
      auto [decoded, err] = DecodeQueueState(EncodeQueueState({head, tail}));
      ASSERT_FALSE(err) << head << "/" << tail << ": " << err.text();
      EXPECT_EQ(decoded.Head, head);
      EXPECT_EQ(decoded.Tail, tail);
    }
  }
  // The largest value takes the 8-byte form f8 and eight bytes.
  std::string record = EncodeQueueState({0, max});
  EXPECT_EQ(
      record.substr(kQueueStateTypeMessage.size()),
      Bytes({0x0d, 0xff, 0x82, 0x02, 0xf8, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00}));
}

TEST(QueueStateTest, RefusesRecordsThatCannotBeDecoded) {
  // This is the encoding of Head 5, Tail 7 from the known examples, used at the end behind a
  // foreign type message.
  const std::string goodValue = Bytes({0x07, 0xff, 0x82, 0x01, 0x05, 0x01, 0x07, 0x00});
  struct Case {
    const char* name;
    std::string record;
  };
  // The length bytes are kept consistent where the fault lies elsewhere, so a case isn't refused
  // for the wrong reason. The nine-byte integer has a correct length of 0x0e = 14, and only its
  // width is too large for 64 bits.
  const Case cases[] = {
      {"empty", ""},
      {"type message cut short", kQueueStateTypeMessage.substr(0, 20)},
      {"no value message", kQueueStateTypeMessage},
      {"value message longer than the record",
       kQueueStateTypeMessage + Bytes({0x09, 0xff, 0x82, 0x00})},
      {"wrong type id", kQueueStateTypeMessage + Bytes({0x05, 0xff, 0x84, 0x02, 0x01, 0x00})},
      {"unknown field", kQueueStateTypeMessage + Bytes({0x05, 0xff, 0x82, 0x03, 0x01, 0x00})},
      {"no end of fields", kQueueStateTypeMessage + Bytes({0x04, 0xff, 0x82, 0x01, 0x05})},
      {"integer of nine bytes", kQueueStateTypeMessage + Bytes({0x0e, 0xff, 0x82, 0x02, 0xf7, 1, 1,
                                                                1, 1, 1, 1, 1, 1, 1, 0x00})},
      {"field value cut short",
       kQueueStateTypeMessage + Bytes({0x05, 0xff, 0x82, 0x02, 0xfe, 0x01})},
  };
  for (const Case& c : cases) {
    auto [state, err] = DecodeQueueState(c.record);
    // The assertion ends the test at the first record wrongly accepted, since there would be no
    // error text to check.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text().rfind("queue state record: ", 0), 0u) << c.name << ": " << err.text();
  }
  // The type message is skipped by its length, not compared.
  auto [state, err] = DecodeQueueState(Bytes({0x02, 0xaa, 0xbb}) + goodValue);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(state.Head, 5u);
  EXPECT_EQ(state.Tail, 7u);
}

}  // namespace
}  // namespace quivane::prefixqueue
