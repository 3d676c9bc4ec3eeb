// The answer to a client's Sec-WebSocket-Extensions offers against plain
// properties: an answer is always the one form the server gives, only
// comes when the text names the extension, and offers of other extensions
// around the text change nothing.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/ws/deflate.h"

using namespace quivane::net::ws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view offers(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> answer = AnswerDeflateOffers(offers);
  if (answer) {
    FUZZ_CHECK(*answer ==
               "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
    std::string lower(offers);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    FUZZ_CHECK(lower.find("permessage-deflate") != std::string::npos);
  }
  // An unbalanced quote in the text would swallow what follows it.
  if (std::count(offers.begin(), offers.end(), '"') == 0) {
    const std::string around =
        "x-webkit-deflate-frame; max_window_bits=10, " + std::string(offers) + ", x-other";
    FUZZ_CHECK(AnswerDeflateOffers(around) == answer);
  }
  // An offer the server always takes is taken after anything.
  if (std::count(offers.begin(), offers.end(), '"') == 0) {
    FUZZ_CHECK(AnswerDeflateOffers(std::string(offers) + ", permessage-deflate"));
  }
  return 0;
}
