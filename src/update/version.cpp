// Version parsing and ranking. Components are checked strictly (no blanks, no
// prefix letters) because a lenient read could rank a malformed release text
// from the service above the running one.
#include "update/version.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace quivane {
namespace {

// Weights of the pre-release identifiers; a release (or any other
// identifier) weighs most.
constexpr int kAlphaWeight = 1;
constexpr int kBetaWeight = 2;
constexpr int kReleaseWeight = 3;

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

// A base-10 integer with an optional sign that fits in a signed 8-bit value.
Result<int8_t> ParseComponent(std::string_view text) {
  auto syntax = [&] {
    return Result<int8_t>{0, FormatError("parsing version component \"{}\": invalid syntax", text)};
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return syntax();
  // Accumulate with saturation so that a long run of digits is reported as out
  // of range, not as an overflow.
  int value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return syntax();
    value = std::min(value * 10 + (c - '0'), 1000);
  }
  if (negative) value = -value;
  if (value < -128 || value > 127) {
    return {0, FormatError("parsing version component \"{}\": value out of range", text)};
  }
  return {static_cast<int8_t>(value), {}};
}

}  // namespace

Result<Version> ParseVersion(std::string_view versionString) {
  Version version;
  std::vector<std::string_view> pieces = Split(versionString, '-');

  if (pieces.size() >= 2) {
    std::vector<std::string_view> extras = Split(pieces.back(), '.');
    version.ExtrasIdentifier = std::string(extras[0]);
    if (extras.size() < 2) {
      return {{},
              FormatError("parsing version \"{}\": extras part has no number: invalid syntax",
                          versionString)};
    }
    auto [number, err] = ParseComponent(extras[1]);
    if (err) return {{}, err};
    version.ExtrasNumber = number;
  }

  std::vector<std::string_view> main = Split(pieces[0], '.');
  int8_t* targets[] = {&version.Major, &version.Minor, &version.Patch};
  for (size_t i = 0; i < 3; ++i) {
    if (i >= main.size()) {
      return {
          {},
          FormatError("parsing version \"{}\": fewer than three main components: invalid syntax",
                      versionString)};
    }
    auto [component, err] = ParseComponent(main[i]);
    if (err) return {{}, err};
    *targets[i] = component;
  }
  return {std::move(version), {}};
}

double Version::GetHash() const {
  int weight = kReleaseWeight;
  if (!ExtrasIdentifier.empty()) {
    std::string lowered = ExtrasIdentifier;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (lowered == "alpha") weight = kAlphaWeight;
    if (lowered == "beta") weight = kBetaWeight;
  }
  // Powers of 127, added in this order; every partial sum stays a whole
  // number far below 2^53, so the double is exact.
  double hash = Major * 33038369407.0;
  hash += Minor * 260144641.0;
  hash += Patch * 2048383.0;
  hash += weight * 16129.0;
  hash += ExtrasNumber * 127.0;
  return hash;
}

}  // namespace quivane
