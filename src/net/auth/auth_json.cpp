// The JSON object encoder of the authentication gate, on the house's own
// escaping (base/json_text) so that what is written does not depend on a
// library's.
#include "net/auth/auth_json.h"

#include "base/json_text.h"

namespace quivane::net {

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendJsonEscaped(out, text, JsonEscaping::kHtmlSafe);
  out.push_back('"');
}

std::string EncodeJsonObject(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members) {
    // The comma goes before a member, not after, so none trails the last.
    if (!first) out.push_back(',');
    first = false;
    AppendJsonString(out, name);
    out.push_back(':');
    AppendJsonString(out, value);
  }
  out.push_back('}');
  return out;
}

}  // namespace quivane::net
