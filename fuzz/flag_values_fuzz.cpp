// The flag value readers. Unsigned integers against a plain reading of the
// base prefixes; durations by their algebra (a signed text is the negation,
// the nanosecond form reads back, two texts in a row add up); Booleans are
// the twelve words alone.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "app/flag_values.h"
#include "fuzz_check.h"

using namespace quivane;

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

Result<uint64_t> Unsigned(std::string_view text) {
  unsigned base = 10;
  if (text.size() >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16, text.remove_prefix(2);
  } else if (text.size() >= 3 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O')) {
    base = 8, text.remove_prefix(2);
  } else if (text.size() >= 3 && text[0] == '0' && (text[1] == 'b' || text[1] == 'B')) {
    base = 2, text.remove_prefix(2);
  } else if (!text.empty() && text[0] == '0') {
    base = 8;
  }
  if (text.empty()) return {0, Error("invalid syntax")};
  // Read from the left; the first fault met decides, so a run of digits
  // that overflows before a bad character is out of range.
  unsigned __int128 value = 0;
  for (char c : text) {
    int digit = Digit(c);
    if (digit >= static_cast<int>(base)) return {0, Error("invalid syntax")};
    value = value * base + static_cast<unsigned>(digit);
    if (value > std::numeric_limits<uint64_t>::max()) return {0, Error("value out of range")};
  }
  return {static_cast<uint64_t>(value), {}};
}

void CheckUnsigned(std::string_view text) {
  auto [value, err] = ParseUint64(text);
  auto [expected, expectedErr] = Unsigned(text);
  FUZZ_CHECK(err.text() == expectedErr.text());
  FUZZ_CHECK(value == expected);
}

bool Unsigned(std::string_view text, int64_t* out) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return false;
  auto [value, err] = ParseDuration(text);
  if (err) return false;
  *out = value.count();
  return true;
}

void CheckDuration(std::string_view text, std::string_view second) {
  auto [value, err] = ParseDuration(text);
  if (err) {
    FUZZ_CHECK(value.count() == 0);
    FUZZ_CHECK(err.text().find("duration \"" + std::string(text) + "\"") != std::string::npos);
    return;
  }
  auto [nanos, nanosErr] = ParseDuration(std::to_string(value.count()) + "ns");
  FUZZ_CHECK(nanosErr.ok() && nanos == value);
  int64_t a = 0, b = 0;
  if (Unsigned(text, &a)) {
    FUZZ_CHECK(a >= 0);
    auto [negated, negatedErr] = ParseDuration("-" + std::string(text));
    FUZZ_CHECK(negatedErr.ok() && negated.count() == -a);
    auto [plus, plusErr] = ParseDuration("+" + std::string(text));
    FUZZ_CHECK(plusErr.ok() && plus.count() == a);
    if (text != "0" && second != "0" && Unsigned(second, &b)) {
      auto [sum, sumErr] = ParseDuration(std::string(text) + std::string(second));
      if (static_cast<uint64_t>(a) + static_cast<uint64_t>(b) < kMaxMagnitude) {
        FUZZ_CHECK(sumErr.ok() && sum.count() == a + b);
      } else {
        FUZZ_CHECK(sumErr);
      }
    }
  }
}

void CheckBool(std::string_view text) {
  auto [value, err] = ParseBool(text);
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  bool isTrue = false, isFalse = false;
  for (std::string_view word : kTrue) isTrue = isTrue || text == word;
  for (std::string_view word : kFalse) isFalse = isFalse || text == word;
  FUZZ_CHECK(err.ok() == (isTrue || isFalse));
  if (err) FUZZ_CHECK(err.text() == "invalid syntax");
  FUZZ_CHECK(value == isTrue);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // An optional NUL divides a first text from a second one.
  size_t nul = input.find('\0');
  std::string_view first = input.substr(0, nul);
  std::string_view second = nul == std::string_view::npos ? "" : input.substr(nul + 1);
  CheckUnsigned(input);
  CheckDuration(first, second);
  CheckBool(input);
  return 0;
}
