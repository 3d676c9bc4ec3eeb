// The query parser, two ways: arbitrary raw queries must agree with the
// first-value helpers, and a list of arbitrary names and values, escaped
// and joined, must parse back to the same list.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "fuzz_check.h"
#include "net/query.h"

using namespace quivane;
using namespace quivane::net;

namespace {

void CheckRaw(std::string_view raw) {
  std::vector<net::QueryParameter> parameters = net::ParseQuery(raw);
  std::map<std::string, std::string> first = FirstQueryValues(raw);
  std::map<std::string, std::string> expected;
  for (const auto& [name, value] : parameters) expected.emplace(name, value);
  FUZZ_CHECK(first == expected);
  for (const auto& [name, value] : parameters) {
    FUZZ_CHECK(net::FirstQueryValue(raw, name) == expected[name]);
  }
  FUZZ_CHECK(!net::FirstQueryValue(raw,
                                   "\x01"
                                   "absent\x02")
                  .has_value() ||
             expected.count("\x01"
                            "absent\x02"));
  // No more parameters than pieces between separators.
  size_t pieces = 1;
  for (char c : raw) pieces += (c == '&' || c == ';');
  FUZZ_CHECK(parameters.size() <= pieces);
}

void CheckRoundTrip(std::string_view input) {
  // Names and values alternate, each ended by a NUL.
  std::vector<net::QueryParameter> list;
  std::string joined;
  while (!input.empty()) {
    size_t end = input.find('\0');
    std::string name(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    end = input.find('\0');
    std::string value(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    if (!joined.empty()) joined += (list.size() % 2 ? ';' : '&');
    joined += quivane::PercentEncodeForm(name) + "=" + quivane::PercentEncodeForm(value);
    list.emplace_back(std::move(name), std::move(value));
  }
  FUZZ_CHECK(net::ParseQuery(joined) == list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckRaw(input);
  CheckRoundTrip(input);
  return 0;
}
