/*
 * Turns a subscriber's position into its wire text and back, and makes the epochs those texts
 * begin with. Formatting and parsing are written to mirror each other: the epoch comes first, then
 * either plain numbers or stream marks, which pass through the packed 64-bit stream key. Parsing
 * is strict and yields nullopt at the first part that does not fit, so a caller gets a whole
 * position or none. Nothing is shared between calls.
 */
#include "pubsub/position.h"

#include <fmt/format.h>

#include <charconv>
#include <random>

namespace quivane::pubsub {

namespace {

constexpr size_t kEpochDigits = 16;

// A decimal number with digits only (no sign, no blank), within 64 bits.
std::optional<uint64_t> ParseDecimal(std::string_view text) {
  // 20 digits are enough for the largest 64-bit value, 18446744073709551615; a larger number of 20
  // digits is caught by the range error of from_chars below.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is no digit, so "12x" is refused only by
  // the comparison of `end`.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<uint64_t> ParseEpoch(std::string_view text) {
  if (text.size() != kEpochDigits) return std::nullopt;
  for (char c : text) {
    // Checked by hand because from_chars in base 16 would also take upper-case digits; after this,
    // 16 digits always fit in 64 bits and its result needs no check.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  uint64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

}  // namespace

std::optional<uint64_t> StreamKey(uint64_t ms, uint64_t n) {
  if (ms >= kStreamMsLimit || n >= kStreamSeqLimit) return std::nullopt;
  // Keys compare as (ms, n) pairs do: 5-3 becomes 5 * 1048576 + 3 = 5242883, below 6-0 at 6291456.
  // The limits above keep n from spilling into the bits of ms.
  return (ms << kStreamSeqBits) | n;
}

std::string StreamIdText(uint64_t key) {
  return fmt::format("{}-{}", key >> kStreamSeqBits, key & (kStreamSeqLimit - 1));
}

std::optional<uint64_t> ParseStreamId(std::string_view text) {
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto ms = ParseDecimal(text.substr(0, dash));
  auto n = ParseDecimal(text.substr(dash + 1));
  if (!ms || !n) return std::nullopt;
  return StreamKey(*ms, *n);
}

std::string FormatPosition(const Position& position) {
  if (position.streamForm) {
    std::string text = fmt::format("{:016x}:", position.epoch);
    for (size_t i = 0; i < position.marks.size(); ++i) {
      const StreamMark& mark = position.marks[i];
      if (i > 0) text += '/';
      text += StreamIdText(mark.key);
      if (mark.count) text += fmt::format(":{}", *mark.count);
    }
    return text;
  }
  // (Written by hand: an HTTP publish answer and every event of a stream
  // carry one.)
  static constexpr char kHex[] = "0123456789abcdef";
  char text[64];
  for (int i = 0; i < 16; ++i) text[i] = kHex[(position.epoch >> (60 - 4 * i)) & 0xf];
  text[16] = ':';
  // `out` copies the characters, so `text` is free to be reused for the ordinal.
  std::string out(text, std::to_chars(text + 17, text + sizeof(text), position.offset).ptr);
  if (position.ordinal) {
    out.push_back(':');
    out.append(text, std::to_chars(text, text + sizeof(text), *position.ordinal).ptr);
  }
  return out;
}

std::optional<Position> ParsePosition(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Position position;
  auto epoch = ParseEpoch(text.substr(0, colon));
  if (!epoch) return std::nullopt;
  position.epoch = *epoch;
  std::string_view rest = text.substr(colon + 1);
  // A dash can only come from a stream id, since plain offsets and ordinals are digits only.
  if (rest.find('-') != std::string_view::npos) {
    position.streamForm = true;
    for (;;) {
      const size_t slash = rest.find('/');
      // Without a slash, `slash` is npos and the part is all that is left. A trailing slash leaves
      // an empty last part, which fails as an id.
      const std::string_view part = rest.substr(0, slash);
      const size_t countColon = part.find(':');
      StreamMark mark;
      auto key = ParseStreamId(part.substr(0, countColon));
      if (!key) return std::nullopt;
      mark.key = *key;
      if (countColon != std::string_view::npos) {
        mark.count = ParseDecimal(part.substr(countColon + 1));
        if (!mark.count) return std::nullopt;
      }
      if (position.marks.size() == kMaxPositionMarks) return std::nullopt;
      position.marks.push_back(mark);
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
    return position;
  }
  const size_t second = rest.find(':');
  auto offset = ParseDecimal(rest.substr(0, second));
  if (!offset) return std::nullopt;
  position.offset = *offset;
  if (second != std::string_view::npos) {
    auto ordinal = ParseDecimal(rest.substr(second + 1));
    if (!ordinal) return std::nullopt;
    position.ordinal = *ordinal;
  }
  return position;
}

uint64_t CombinedEpoch(const std::vector<uint64_t>& epochs) {
  if (epochs.size() == 1) return epochs.front();
  uint64_t combined = 0x9e3779b97f4a7c15ull;
  for (uint64_t epoch : epochs) {
    combined ^= epoch;
    // splitmix64's finalizer, so that no two lists give the same one by
    // chance of their bits.
    combined ^= combined >> 30;
    combined *= 0xbf58476d1ce4e5b9ull;
    combined ^= combined >> 27;
    combined *= 0x94d049bb133111ebull;
    combined ^= combined >> 31;
  }
  // Keeps 0 out of the mixed results, as NewEpoch does for random ones.
  return combined != 0 ? combined : 1;
}

uint64_t NewEpoch() {
  std::random_device device;
  std::mt19937_64 random((static_cast<uint64_t>(device()) << 32) ^ device());
  uint64_t epoch = 0;
  while (epoch == 0) epoch = random();
  return epoch;
}

}  // namespace quivane::pubsub
