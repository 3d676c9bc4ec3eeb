// Encoder and decoder of the prefix state record. Integers are either one
// byte (below 128) or a negated byte count followed by big-endian bytes;
// signed integers fold their sign into the lowest bit. The record must stay
// byte-exact: existing data directories hold it.
#include "prefixqueue/queue_state.h"

#include <array>
#include <optional>

namespace quivane::prefixqueue {
namespace {

// Describes the record type "queue" with id 65 and two unsigned fields,
// Head and Tail. Written in front of every value; never changes.
constexpr std::array<unsigned char, 38> kTypeMessage = {
    0x25, 0xff, 0x81, 0x03, 0x01, 0x01, 0x05, 0x71, 0x75, 0x65, 0x75, 0x65, 0x01,
    0xff, 0x82, 0x00, 0x01, 0x02, 0x01, 0x04, 0x48, 0x65, 0x61, 0x64, 0x01, 0x06,
    0x00, 0x01, 0x04, 0x54, 0x61, 0x69, 0x6c, 0x01, 0x06, 0x00, 0x00, 0x00};

// The type id the type message defines and the value message refers to.
constexpr int64_t kQueueTypeId = 65;

// An unsigned integer never needs more than 8 value bytes.
constexpr int kMaxIntegerBytes = 8;

void AppendUnsigned(std::string& out, uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<char>(value));
    return;
  }
  unsigned char bytes[kMaxIntegerBytes];
  int count = 0;
  for (uint64_t v = value; v != 0; v >>= 8) {
    bytes[kMaxIntegerBytes - 1 - count] = static_cast<unsigned char>(v & 0xff);
    ++count;
  }
  out.push_back(static_cast<char>(static_cast<unsigned char>(-count)));
  out.append(reinterpret_cast<const char*>(bytes + kMaxIntegerBytes - count),
             static_cast<size_t>(count));
}

void AppendSigned(std::string& out, int64_t value) {
  uint64_t folded =
      value < 0 ? (~static_cast<uint64_t>(value) << 1) | 1 : static_cast<uint64_t>(value) << 1;
  AppendUnsigned(out, folded);
}

// Reads from a byte range, remembering the first failure.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  std::optional<uint64_t> Unsigned() {
    if (bytes_.empty()) return Fail("truncated integer");
    auto first = static_cast<unsigned char>(bytes_.front());
    bytes_.remove_prefix(1);
    if (first < 0x80) return first;
    int count = -static_cast<int8_t>(first);
    if (count > kMaxIntegerBytes) return Fail("integer too large");
    if (bytes_.size() < static_cast<size_t>(count)) return Fail("truncated integer");
    uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
      value = (value << 8) | static_cast<unsigned char>(bytes_[static_cast<size_t>(i)]);
    }
    bytes_.remove_prefix(static_cast<size_t>(count));
    return value;
  }

  std::optional<int64_t> Signed() {
    std::optional<uint64_t> folded = Unsigned();
    if (!folded) return std::nullopt;
    uint64_t magnitude = *folded >> 1;
    return (*folded & 1) ? static_cast<int64_t>(~magnitude) : static_cast<int64_t>(magnitude);
  }

  // The next `length` bytes, taken out of the range.
  std::optional<std::string_view> Bytes(uint64_t length) {
    if (bytes_.size() < length) return Fail("truncated message");
    std::string_view taken = bytes_.substr(0, static_cast<size_t>(length));
    bytes_.remove_prefix(static_cast<size_t>(length));
    return taken;
  }

  // A length-prefixed message.
  std::optional<std::string_view> Message() {
    std::optional<uint64_t> length = Unsigned();
    if (!length) return std::nullopt;
    return Bytes(*length);
  }

  std::nullopt_t Fail(const char* reason) {
    if (!failure_) failure_ = reason;
    return std::nullopt;
  }

  const char* failure() const { return failure_; }

 private:
  std::string_view bytes_;
  const char* failure_ = nullptr;
};

Result<queue> DecodeError(const char* reason) {
  return {{}, FormatError("queue state record: {}", reason)};
}

}  // namespace

std::string EncodeQueueState(const queue& state) {
  std::string content;
  AppendSigned(content, kQueueTypeId);
  // Field steps count from -1: each is the distance from the previous field
  // written, so a zero field that is left out lengthens the next step.
  int64_t previousField = -1;
  const uint64_t fields[] = {state.Head, state.Tail};
  for (int64_t field = 0; field < 2; ++field) {
    if (fields[field] == 0) continue;
    AppendUnsigned(content, static_cast<uint64_t>(field - previousField));
    AppendUnsigned(content, fields[field]);
    previousField = field;
  }
  content.push_back('\0');

  std::string record(reinterpret_cast<const char*>(kTypeMessage.data()), kTypeMessage.size());
  AppendUnsigned(record, content.size());
  record.append(content);
  return record;
}

Result<queue> DecodeQueueState(std::string_view record) {
  Reader reader(record);
  if (!reader.Message()) return DecodeError(reader.failure());
  std::optional<std::string_view> content = reader.Message();
  if (!content) return DecodeError(reader.failure());

  Reader value(*content);
  std::optional<int64_t> typeId = value.Signed();
  if (!typeId) return DecodeError(value.failure());
  if (*typeId != kQueueTypeId) return DecodeError("unexpected type id");

  queue state;
  int64_t field = -1;
  for (;;) {
    std::optional<uint64_t> step = value.Unsigned();
    if (!step) return DecodeError(value.failure());
    if (*step == 0) break;
    if (*step > 2) return DecodeError("unknown field");
    field += static_cast<int64_t>(*step);
    std::optional<uint64_t> fieldValue = value.Unsigned();
    if (!fieldValue) return DecodeError(value.failure());
    if (field == 0) {
      state.Head = *fieldValue;
    } else if (field == 1) {
      state.Tail = *fieldValue;
    } else {
      return DecodeError("unknown field");
    }
  }
  return {state, {}};
}

}  // namespace quivane::prefixqueue
