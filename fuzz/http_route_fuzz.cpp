// Raw request bytes through the HTTP parser the server uses and on to the
// routing outcome. Properties: a redirect leads to a clean path that is
// routed without a further redirect and keeps the query; a match names a
// clean path; a refusal is a target that is not an absolute path or holds a
// malformed escape.
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <string>
#include <string_view>

#include "base/url.h"
#include "fuzz_check.h"
#include "net/http/router.h"

namespace beast = boost::beast;
namespace http = beast::http;
using namespace quivane;
using namespace quivane::net;

namespace {

// The path a matched route's type follows.
std::string RoutePrefix(net::RouteKind kind) {
  switch (kind) {
    case net::RouteKind::kSend:
      return "/send/";
    case net::RouteKind::kReceive:
      return "/receive/";
    case net::RouteKind::kPublish:
      return "/publish/";
    case net::RouteKind::kEvents:
      return "/events/";
  }
  return "";
}

void CheckRouting(std::string_view target) {
  Routing routing = net::RouteRequest(target);
  size_t q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  FUZZ_CHECK(routing.rawQuery == (q == std::string_view::npos ? "" : target.substr(q + 1)));
  std::optional<std::string> path = quivane::PercentDecodePath(rawPath);
  switch (routing.outcome) {
    case net::RoutingOutcome::kBadRequest:
      FUZZ_CHECK(!path || rawPath.empty() || rawPath[0] != '/');
      FUZZ_CHECK(!routing.match);
      break;
    case net::RoutingOutcome::kRedirect: {
      FUZZ_CHECK(path && net::CleanPath(*path) != *path);
      Routing again = net::RouteRequest(routing.location);
      FUZZ_CHECK(again.outcome != net::RoutingOutcome::kRedirect);
      FUZZ_CHECK(again.outcome != net::RoutingOutcome::kBadRequest);
      FUZZ_CHECK(again.rawQuery == routing.rawQuery);
      FUZZ_CHECK(quivane::PercentDecodePath(routing.location.substr(
                     0, routing.location.find('?'))) == net::CleanPath(*path));
      break;
    }
    case net::RoutingOutcome::kMatched:
      FUZZ_CHECK(path && net::CleanPath(*path) == *path);
      FUZZ_CHECK(routing.match.has_value());
      if (routing.match->messageType) {
        const std::string& type = *routing.match->messageType;
        FUZZ_CHECK(!type.empty() && type.find('/') == std::string::npos);
        FUZZ_CHECK(*path == RoutePrefix(routing.match->kind) + type);
      } else {
        FUZZ_CHECK((routing.match->kind == net::RouteKind::kReceive ||
                    routing.match->kind == net::RouteKind::kEvents) &&
                   *path == RoutePrefix(routing.match->kind));
      }
      break;
    case net::RoutingOutcome::kNotFound:
      FUZZ_CHECK(path && net::CleanPath(*path) == *path);
      FUZZ_CHECK(!routing.match);
      FUZZ_CHECK(path->rfind("/send/", 0) != 0 || path->size() == 6 ||
                 path->find('/', 6) != std::string::npos);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  http::request_parser<http::string_body> parser;
  parser.eager(true);
  beast::error_code ec;
  size_t used = 0;
  // Fed in two pieces, as a socket may deliver it.
  size_t split = size / 2;
  used = parser.put(boost::asio::buffer(data, split), ec);
  if (ec == http::error::need_more) {
    ec = {};
  } else if (ec) {
    return 0;
  }
  used += parser.put(boost::asio::buffer(data + used, size - used), ec);
  if (ec || !parser.is_done()) return 0;
  CheckRouting(parser.get().target());
  return 0;
}
