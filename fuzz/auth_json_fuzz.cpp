// The authentication JSON encoder: its output parses as JSON back to the
// members' valid-UTF-8 forms (each byte that does not begin a well-formed
// sequence read as U+FFFD), and holds no raw control byte, no "<", ">" or
// "&", no raw U+2028/U+2029 and no invalid UTF-8.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/auth/auth_json.h"

using namespace quivane;
using namespace quivane::net;

namespace {

// The length of the well-formed UTF-8 sequence at text[at], or 0 when none
// begins there (RFC 3629's table of well-formed byte sequences).
size_t SequenceLength(std::string_view text, size_t at) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(at);
  if (b0 < 0x80) return 1;
  size_t n;
  unsigned char low = 0x80, high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + n > text.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  }
  return n;
}

std::string ValidForm(std::string_view text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t n = SequenceLength(text, at);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

void CheckSafe(const std::string& json) {
  FUZZ_CHECK(ValidForm(json) == json);
  for (char c : json) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
  }
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(json.find("\xE2\x80\xA9") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::string single;
  net::AppendJsonString(single, input);
  CheckSafe(single);
  FUZZ_CHECK(nlohmann::json::parse(single).get<std::string>() == ValidForm(input));

  // Names and values alternate, each ended by a NUL.
  std::map<std::string, std::string> members;
  while (!input.empty()) {
    size_t end = input.find('\0');
    std::string name(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    end = input.find('\0');
    std::string value(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    members.emplace(std::move(name), std::move(value));
  }
  std::string object = net::EncodeJsonObject(members);
  CheckSafe(object);
  nlohmann::json parsed = nlohmann::json::parse(object);
  FUZZ_CHECK(parsed.is_object());
  // Names whose valid forms meet are one JSON member; the others map back.
  std::map<std::string, int> formCount;
  for (const auto& [name, value] : members) ++formCount[ValidForm(name)];
  FUZZ_CHECK(parsed.size() == formCount.size());
  for (const auto& [name, value] : members) {
    if (formCount[ValidForm(name)] > 1) continue;
    FUZZ_CHECK(parsed.at(ValidForm(name)).get<std::string>() == ValidForm(value));
  }
  return 0;
}
