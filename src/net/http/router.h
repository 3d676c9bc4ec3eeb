// The request router: cleans request paths (a permanent redirect to the
// clean form), matches the routes against the decoded path, and answers 404
// for every other path. Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quivane::net {

enum class RouteKind {
  kSend,     // "/send/{type}": a WebSocket publisher
  kReceive,  // "/receive/{type}", "/receive/": a WebSocket subscriber
  kPublish,  // "/publish/{type}": one HTTP request per message (or batch)
  kEvents,   // "/events/{type}", "/events/": a subscriber over Server-Sent Events
};

struct RouteMatch {
  RouteKind kind;
  // The decoded `message_type` path variable; absent for "/receive/" and
  // "/events/".
  std::optional<std::string> messageType;
};

enum class RoutingOutcome {
  kMatched,     // `match` is set
  kRedirect,    // `location` is the cleaned path with the query kept
  kNotFound,    // no route matches
  kBadRequest,  // the target cannot be parsed (e.g. a malformed escape)
};

struct Routing {
  RoutingOutcome outcome = RoutingOutcome::kNotFound;
  std::optional<RouteMatch> match;
  std::string location;
  std::string rawQuery;  // the part after the first "?", as it came
};

// Routes a request target ("/send/news?x=1").
Routing RouteRequest(std::string_view target);

// The clean form of a decoded path: doubled slashes collapsed, "." and ".."
// segments resolved, rooted; a trailing slash kept (except on "/").
std::string CleanPath(std::string_view path);

}  // namespace quivane::net
