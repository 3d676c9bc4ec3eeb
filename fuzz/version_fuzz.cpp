// The version parser: each component against a plain reading of "a base-10
// integer with an optional sign within -128..127"; a parsed version written
// out again parses to the same version; the ranking is its exact formula.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "update/version.h"

using namespace quivane;

namespace {

// The value of a component, or the end of its error text.
Result<int8_t> Component(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Empty text and a lone "+" or "-" leave no digits, which is a syntax error and not zero.
  bool syntax = digits.empty();
  for (char c : digits) syntax = syntax || c < '0' || c > '9';
  if (syntax) return {0, Error("invalid syntax")};
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // Leading zeros are gone, so four digits mean at least 1000. Stopping here also keeps std::stoi
  // from throwing on a very long run of digits.
  if (digits.size() > 3) return {0, Error("value out of range")};
  int value = std::stoi(std::string(digits));
  if (negative) value = -value;
  // The range is tested after the sign is applied: "-128" passes while "128" is refused.
  if (value < -128 || value > 127) return {0, Error("value out of range")};
  return {static_cast<int8_t>(value), {}};
}

void CheckComponentErrors(std::string_view text, const Error& err) {
  // The error names a component or the whole text.
  FUZZ_CHECK(err.text().rfind("parsing version", 0) == 0);
  if (err.text().rfind("parsing version component \"", 0) == 0) {
    // 27 is the length of the prefix matched above, its opening quote included.
    std::string_view rest = std::string_view(err.text()).substr(27);
    // Searched from the end because the component is arbitrary input and may itself hold this
    // separator; the expected messages never do.
    size_t close = rest.rfind("\": ");
    FUZZ_CHECK(close != std::string_view::npos);
    std::string_view component = rest.substr(0, close);
    Result<int8_t> expected = Component(component);
    FUZZ_CHECK(expected.err);
    FUZZ_CHECK(rest.substr(close + 3) == expected.err.text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto [version, err] = ParseVersion(text);
  if (err) {
    CheckComponentErrors(text, err);
    return 0;
  }
  bool hasExtras = text.find('-') != std::string_view::npos;
  if (!hasExtras) FUZZ_CHECK(version.ExtrasIdentifier.empty() && version.ExtrasNumber == 0);
  FUZZ_CHECK(version.ExtrasIdentifier.find_first_of("-.") == std::string::npos);

  std::string written = std::to_string(version.Major) + "." + std::to_string(version.Minor) + "." +
                        std::to_string(version.Patch);
  // Decided by the dash in the input, not by the identifier, so an empty identifier with number 0
  // is still written, as "-.0".
  if (hasExtras) {
    written += "-" + version.ExtrasIdentifier + "." + std::to_string(version.ExtrasNumber);
  }
  auto [again, againErr] = ParseVersion(written);
  FUZZ_CHECK(againErr.ok());
  FUZZ_CHECK(again.Major == version.Major && again.Minor == version.Minor &&
             again.Patch == version.Patch && again.ExtrasNumber == version.ExtrasNumber &&
             again.ExtrasIdentifier == version.ExtrasIdentifier);

  std::string lowered;
  for (char c : version.ExtrasIdentifier)
    lowered += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  // Case is ignored for ASCII letters, and any other identifier, the empty one included, weighs 3.
  int64_t weight = lowered == "alpha" ? 1 : lowered == "beta" ? 2 : 3;
  // The factors are the powers of 127 from the fifth down to the first. Version 1.0.0 without
  // extras gives 33038369407 + 3 * 16129 = 33038417794.
  int64_t rank = version.Major * 33038369407LL + version.Minor * 260144641LL +
                 version.Patch * 2048383LL + weight * 16129LL + version.ExtrasNumber * 127LL;
  // With components in -128..127 the rank stays far below 2^53, so the double holds it exactly and
  // == is a fair comparison.
  FUZZ_CHECK(version.GetHash() == static_cast<double>(rank));
  return 0;
}
