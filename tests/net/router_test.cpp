// Routing of request targets: clean paths, redirects that keep the query,
// decoded message types, and paths that match no route.
#include "net/http/router.h"

#include <gtest/gtest.h>

namespace quivane::net {
namespace {

// One request target and what routing must make of it. `detail` is compared only for matches and
// redirects, and is left empty in the other rows.
struct Case {
  const char* target;
  RoutingOutcome outcome;
  const char* detail;  // message type ("-" for none), or the redirect location
};

TEST(RouterTest, RoutesTargets) {
  // The type may be missing after /receive/ and /events/, but not after /send/ or /publish/.
  // Cleaning comes before the route lookup: "/receive/x/.." redirects to "/receive" although that
  // path matches nothing. A trailing slash survives cleaning, so "/send/news/" is not found rather
  // than redirected, and an encoded slash is not found just as the plain one in "/publish/a/b" is.
  const Case cases[] = {
      {"/send/news", RoutingOutcome::kMatched, "news"},
      {"/send/all", RoutingOutcome::kMatched, "all"},
      {"/receive/news?subscriberId=a", RoutingOutcome::kMatched, "news"},
      {"/receive/", RoutingOutcome::kMatched, "-"},
      {"/send/a%20b", RoutingOutcome::kMatched, "a b"},
      {"/send/a%2Fb", RoutingOutcome::kNotFound, ""},
      {"/send/", RoutingOutcome::kNotFound, ""},
      {"/send", RoutingOutcome::kNotFound, ""},
      {"/receive", RoutingOutcome::kNotFound, ""},
      {"/", RoutingOutcome::kNotFound, ""},
      {"/send/news/", RoutingOutcome::kNotFound, ""},
      {"/send//news?x=1", RoutingOutcome::kRedirect, "/send/news?x=1"},
      {"//receive/news", RoutingOutcome::kRedirect, "/receive/news"},
      {"/send/./news", RoutingOutcome::kRedirect, "/send/news"},
      {"/x/../send/news?a=b&c", RoutingOutcome::kRedirect, "/send/news?a=b&c"},
      {"/receive/x/..", RoutingOutcome::kRedirect, "/receive"},
      {"/receive/x/../", RoutingOutcome::kRedirect, "/receive/"},
      {"/send/%zz", RoutingOutcome::kBadRequest, ""},
      {"/publish/a%20b", RoutingOutcome::kMatched, "a b"},
      {"/publish/", RoutingOutcome::kNotFound, ""},
      // A plain type is matched without decoding or cleaning: these must
      // still come out as the full path gives them.
      {"/publish/orders.v2", RoutingOutcome::kMatched, "orders.v2"},
      {"/publish/a?x=1", RoutingOutcome::kMatched, "a"},
      {"/publish/a/b", RoutingOutcome::kNotFound, ""},
      {"/publish/.", RoutingOutcome::kRedirect, "/publish"},
      {"/publish/..", RoutingOutcome::kRedirect, "/"},
      {"/publish//a", RoutingOutcome::kRedirect, "/publish/a"},
      {"/publish/%zz", RoutingOutcome::kBadRequest, ""},
      {"/events/news?after=x", RoutingOutcome::kMatched, "news"},
      {"/events/", RoutingOutcome::kMatched, "-"},
      {"/events", RoutingOutcome::kNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Routing routing = RouteRequest(c.target);
    EXPECT_EQ(routing.outcome, c.outcome);
    if (c.outcome == RoutingOutcome::kMatched) {
      // A missing type reads as "-", which keeps it distinct from an empty one; a row whose real
      // type is "-" could not be told from a row with none.
      EXPECT_EQ(routing.match->messageType.value_or("-"), c.detail);
    } else if (c.outcome == RoutingOutcome::kRedirect) {
      EXPECT_EQ(routing.location, c.detail);
    }
  }
}

TEST(RouterTest, KeepsRawQueryAndRouteKind) {
  // The query comes back without its "?" and otherwise untouched: "%20" is not decoded and ";"
  // does not split it, which is left to whoever parses the query.
  Routing routing = RouteRequest("/receive/news?subscriberId=a%20b;x=1");
  // Has to stop the test on failure, since `match` is dereferenced on the next line.
  ASSERT_EQ(routing.outcome, RoutingOutcome::kMatched);
  EXPECT_EQ(routing.match->kind, RouteKind::kReceive);
  EXPECT_EQ(routing.rawQuery, "subscriberId=a%20b;x=1");
  // `match` is read here without looking at the outcome, so these targets must be ones that match,
  // as their like do in the table above. The last one shows that the kind is set even when the
  // target names no message type.
  EXPECT_EQ(RouteRequest("/send/x").match->kind, RouteKind::kSend);
  EXPECT_EQ(RouteRequest("/publish/x").match->kind, RouteKind::kPublish);
  EXPECT_EQ(RouteRequest("/events/x").match->kind, RouteKind::kEvents);
  EXPECT_EQ(RouteRequest("/events/").match->kind, RouteKind::kEvents);
}

}  // namespace
}  // namespace quivane::net
