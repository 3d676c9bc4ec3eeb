// The flag value readers. Durations are accumulated as unsigned magnitudes so
// that the most negative duration (-2^63 ns) is still representable, and the
// sign is applied last.
#include "app/flag_values.h"

#include <limits>
#include <string>

namespace quivane {
namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;  // larger than every base
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Unit {
  std::string_view name;
  uint64_t nanoseconds;
};

// "µs" is accepted both as U+00B5 (micro sign) and U+03BC (Greek small mu),
// since keyboards and terminals produce either.
constexpr Unit kUnits[] = {
    {"ns", 1},         {"us", 1'000},        {"\xC2\xB5s", 1'000},  {"\xCE\xBCs", 1'000},
    {"ms", 1'000'000}, {"s", 1'000'000'000}, {"m", 60'000'000'000}, {"h", 3'600'000'000'000},
};

std::string Quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

Result<uint64_t> ParseUint64(std::string_view text) {
  std::string_view digits = text;
  unsigned base = 10;
  if (!digits.empty() && digits[0] == '0') {
    // A prefix needs at least one digit after it; "0x" alone is then read as
    // base eight, where x is no digit.
    char marker = digits.size() >= 3 ? Lower(digits[1]) : '\0';
    if (marker == 'x') {
      base = 16;
      digits.remove_prefix(2);
    } else if (marker == 'o') {
      base = 8;
      digits.remove_prefix(2);
    } else if (marker == 'b') {
      base = 2;
      digits.remove_prefix(2);
    } else {
      base = 8;
      digits.remove_prefix(1);  // "0" alone leaves no digits: zero
    }
  } else if (digits.empty()) {
    return {0, Error("invalid syntax")};
  }
  uint64_t value = 0;
  for (char c : digits) {
    auto digit = static_cast<unsigned>(DigitValue(c));
    if (digit >= base) return {0, Error("invalid syntax")};
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / base) {
      return {0, Error("value out of range")};
    }
    value = value * base + digit;
  }
  return {value, {}};
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  auto invalid = [&] {
    return Result<Duration>{Duration{0}, Error("invalid duration " + Quote(original))};
  };

  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return {Duration{0}, {}};
  if (text.empty()) return invalid();

  uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || IsDigit(text[0]))) return invalid();

    // Whole part; an overflow here is an error.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kMaxMagnitude) return invalid();
    }
    bool hasWhole = i > 0;
    text.remove_prefix(i);

    // Fraction; digits beyond what fits only lose precision.
    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool saturated = false;
      size_t j = 0;
      for (; j < text.size() && IsDigit(text[j]); ++j) {
        if (saturated) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          saturated = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(text[j] - '0');
        if (next > kMaxMagnitude) {
          saturated = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = j > 0;
      text.remove_prefix(j);
    }
    if (!hasWhole && !hasFraction) return invalid();  // ".s", "-.s"

    // The unit runs up to the next number.
    size_t k = 0;
    while (k < text.size() && !(text[k] == '.' || IsDigit(text[k]))) ++k;
    if (k == 0) {
      return {Duration{0}, Error("missing unit in duration " + Quote(original))};
    }
    std::string_view unitName = text.substr(0, k);
    text.remove_prefix(k);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) {
      return {Duration{0},
              Error("unknown unit " + Quote(unitName) + " in duration " + Quote(original))};
    }

    if (whole > kMaxMagnitude / unit->nanoseconds) return invalid();
    uint64_t part = whole * unit->nanoseconds;
    if (fraction > 0) {
      // A double keeps nanosecond accuracy for fractions of the largest unit
      // (at most 3.6e12 ns), far below 2^53.
      part += static_cast<uint64_t>(static_cast<double>(fraction) *
                                    (static_cast<double>(unit->nanoseconds) / scale));
      if (part > kMaxMagnitude) return invalid();
    }
    total += part;
    if (total > kMaxMagnitude) return invalid();
  }
  if (negative) {
    // total <= 2^63: the negation of the magnitude, computed without
    // overflowing int64 for exactly 2^63.
    return {Duration{static_cast<int64_t>(0 - total)}, {}};
  }
  if (total > kMaxMagnitude - 1) return invalid();
  return {Duration{static_cast<int64_t>(total)}, {}};
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return {true, {}};
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return {false, {}};
  }
  return {false, Error("invalid syntax")};
}

}  // namespace quivane
