// Routing: path cleaning with redirects, the routes, 404 for the rest.
#include "net/http/router.h"

#include "base/url.h"

#include <vector>

namespace quivane::net {
namespace {

// Matches "/prefix/{message_type}": one non-empty segment without "/".
std::optional<std::string> MatchVariable(std::string_view path, std::string_view prefix) {
  // The size test runs first and uses <=, so a path equal to the prefix fails: "/send/" leaves no
  // type to return. That is why "/receive/" and "/events/" have branches of their own in
  // RouteRequest.
  if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = path.substr(prefix.size());
  // The path is already decoded, so an escaped slash counts too: "/send/a%2Fb" arrives as
  // "/send/a/b" and does not match.
  if (rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  // The segments below are views into this string, so it must stay alive and unchanged until they
  // have been joined.
  std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::vector<std::string_view> segments;
  std::string_view rest(rooted);
  size_t start = 1;
  // With <=, a trailing slash gives one last empty segment, which is skipped: for "/a/" (size 3)
  // start goes 1, 3, 4.
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    if (segment.empty() || segment == ".") {
      // doubled slash or "." adds nothing
    } else if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../a" becomes "/a".
      if (!segments.empty()) segments.pop_back();
    } else {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) {
    clean.push_back('/');
    clean.append(segment);
  }
  if (clean.empty()) return "/";
  // Only a literal final slash counts: "/a/b/" keeps it, while "/a/b/.." gives "/a".
  if (rooted.back() == '/') clean.push_back('/');
  return clean;
}

Routing RouteRequest(std::string_view target) {
  Routing routing;
  // A backend's publishes mostly name a plain type, without a query or an
  // escape: nothing to decode or clean (what follows would give the same).
  static constexpr std::string_view kPublishPrefix = "/publish/";
  if (target.size() > kPublishPrefix.size() && target.starts_with(kPublishPrefix)) {
    const std::string_view type = target.substr(kPublishPrefix.size());
    // "." and ".." must take the long way, since CleanPath resolves them and so causes a redirect.
    if (type.find_first_of("/%?") == std::string_view::npos && type != "." && type != "..") {
      routing.outcome = RoutingOutcome::kMatched;
      routing.match = RouteMatch{RouteKind::kPublish, std::string(type)};
      return routing;
    }
  }
  std::string_view rawPath = target;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    rawPath = target.substr(0, q);
    routing.rawQuery = std::string(target.substr(q + 1));
  }
  // The query is cut off before decoding, so an escaped "?" (%3F) stays part of the path.
  std::optional<std::string> path = PercentDecodePath(rawPath);
  if (!path || rawPath.empty() || rawPath[0] != '/') {
    routing.outcome = RoutingOutcome::kBadRequest;
    return routing;
  }
  // Cleaning works on the decoded path, so dots written as %2E are resolved as well. "/send//news"
  // redirects to "/send/news", which is clean already and is then matched.
  if (std::string clean = CleanPath(*path); clean != *path) {
    routing.outcome = RoutingOutcome::kRedirect;
    routing.location = PercentEncodePath(clean);
    // Tests the target, not rawQuery, so that a bare "?" with an empty query survives the
    // redirect.
    if (target.find('?') != std::string_view::npos) routing.location += "?" + routing.rawQuery;
    return routing;
  }
  if (auto sendType = MatchVariable(*path, "/send/")) {
    routing.outcome = RoutingOutcome::kMatched;
    routing.match = RouteMatch{RouteKind::kSend, std::move(sendType)};
  } else if (auto receiveType = MatchVariable(*path, "/receive/")) {
    routing.outcome = RoutingOutcome::kMatched;
    routing.match = RouteMatch{RouteKind::kReceive, std::move(receiveType)};
  } else if (*path == "/receive/") {
    routing.outcome = RoutingOutcome::kMatched;
    routing.match = RouteMatch{RouteKind::kReceive, std::nullopt};
  } else if (auto publishType = MatchVariable(*path, "/publish/")) {
    routing.outcome = RoutingOutcome::kMatched;
    routing.match = RouteMatch{RouteKind::kPublish, std::move(publishType)};
  } else if (auto eventsType = MatchVariable(*path, "/events/")) {
    routing.outcome = RoutingOutcome::kMatched;
    routing.match = RouteMatch{RouteKind::kEvents, std::move(eventsType)};
  } else if (*path == "/events/") {
    routing.outcome = RoutingOutcome::kMatched;
    routing.match = RouteMatch{RouteKind::kEvents, std::nullopt};
  }
  // When no branch matched, the outcome is still the default kNotFound.
  return routing;
}

}  // namespace quivane::net
