// The metric families and their children, made once.
#include "base/metrics.h"

#include <prometheus/text_serializer.h>

#include <sstream>

namespace quivane {
namespace {

using prometheus::Histogram;

// Round trips to the authentication service: milliseconds to seconds.
const Histogram::BucketBoundaries kAuthBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                               0.25,  0.5,    1,     2.5,  5,     10};
// LevelDB steps: tens of microseconds, or milliseconds behind a compaction.
const Histogram::BucketBoundaries kStoreBuckets{
    0.00005, 0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1};

// The families with a child per label value: their name and help text once
// for all their children.
struct Family {
  // Points at a string literal, so a Family owns no memory and can be a plain constant. The
  // registry finds a family by this name, so two Family constants must not share one.
  const char* name;
  // Exported once per family, not per child, so it has to describe the label's values as a group,
  // as in "by kind" or "by reason".
  const char* help;
};
// A gauge family, so its children go through NewGauge. The registry throws when a name already
// used for one metric type is asked for as another.
const Family kConnectionsOpen{"quivane_connections_open", "WebSocket connections open, by kind."};
// Its children carry status 400, 403, 405 or closed. CountUpgradeRefused picks among them, and a
// new status needs both a child in the constructor and a branch there.
const Family kUpgradeRefusals{"quivane_upgrade_refusals_total",
                              "Requests on a route refused before the WebSocket upgrade, by the "
                              "status answered (closed: no answer)."};
// One child per reason: memory, rate or inflate. Their sum is the number of pauses, not of
// publishers, since one publisher may pause many times.
const Family kPublisherPauses{"quivane_publisher_pauses_total",
                              "Publishers paused, not read further for a while, by reason."};
// Label status is 429 or 503, so a sender past its own rates can be told apart from a server that
// cannot take the message.
const Family kHttpRetryLater{"quivane_http_publish_retry_later_total",
                             "HTTP publish requests told to retry later (429 past the rates, 503 "
                             "while the store or Redis cannot take them), by status."};
// Label reason is address or handshakes. Connections that only had to wait are counted apart, in
// quivane_handshakes_delayed_total.
const Family kConnectionsRefused{"quivane_connections_refused_total",
                                 "Connections closed on arrival by admission, by reason."};
// Label outcome has one value per AuthOutcome enumerator, and CountAuth maps one to the other.
const Family kAuthRequests{"quivane_auth_requests_total", "Authentication exchanges, by outcome."};

// Registers the family, or finds it by name, and adds the child with these labels. Without labels
// the family has a single unlabelled child, as for quivane_connections_accepted_total.
prometheus::Counter& NewCounter(prometheus::Registry& registry, const std::string& name,
                                const std::string& help, const prometheus::Labels& labels = {}) {
  // Register returns the family and Add the child inside it. The registry owns both, so the
  // reference is good only as long as the registry lives. Adding the same labels again returns the
  // same child, so two members would then count into one series.
  return prometheus::BuildCounter().Name(name).Help(help).Register(registry).Add(labels);
}

// Same steps as NewCounter, for values that can also fall or be set outright, such as open
// connections or the stream lag.
prometheus::Gauge& NewGauge(prometheus::Registry& registry, const std::string& name,
                            const std::string& help, const prometheus::Labels& labels = {}) {
  // The child exists from here on, so a scrape shows it as 0 before anything has set it.
  return prometheus::BuildGauge().Name(name).Help(help).Register(registry).Add(labels);
}

// `buckets` are upper bounds in seconds and must ascend. The bucket constants are vectors filled
// during static initialization, so a Metrics built by another file's static initializer could find
// them still empty.
Histogram& NewHistogram(prometheus::Registry& registry, const std::string& name,
                        const std::string& help, const Histogram::BucketBoundaries& buckets) {
  // The empty braces are the label set: a histogram here has one child. Values above the last
  // bound are still counted, in the implicit +Inf bucket; with kAuthBuckets a 12 s exchange lands
  // there.
  return prometheus::BuildHistogram().Name(name).Help(help).Register(registry).Add({}, buckets);
}

// Chosen when the second argument is a Family. Labels have no default here, so a child of a shared
// family cannot be made without saying which one it is.
prometheus::Counter& NewCounter(prometheus::Registry& registry, const Family& family,
                                const prometheus::Labels& labels) {
  // Four arguments fit only the string overload, so this does not call itself.
  return NewCounter(registry, family.name, family.help, labels);
}

// The gauge counterpart; publishersOpen and subscribersOpen come from it, as two children of
// kConnectionsOpen.
prometheus::Gauge& NewGauge(prometheus::Registry& registry, const Family& family,
                            const prometheus::Labels& labels) {
  return NewGauge(registry, family.name, family.help, labels);
}

}  // namespace

// (A family is found again by name when asked for twice, so the children of
// one family share its help text.)
Metrics::Metrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      connectionsAccepted(NewCounter(*registry_, "quivane_connections_accepted_total",
                                     "TCP connections accepted on the main port.")),
      publishersOpen(NewGauge(*registry_, kConnectionsOpen, {{"kind", "publisher"}})),
      subscribersOpen(NewGauge(*registry_, kConnectionsOpen, {{"kind", "subscriber"}})),
      messagesPublished(NewCounter(*registry_, "quivane_messages_published_total",
                                   "Messages received from publishers.")),
      bytesPublished(NewCounter(*registry_, "quivane_published_bytes_total",
                                "Payload bytes of the messages received from publishers.")),
      messagesDelivered(NewCounter(*registry_, "quivane_messages_delivered_total",
                                   "Messages written to subscribers.")),
      bytesDelivered(NewCounter(*registry_, "quivane_delivered_bytes_total",
                                "Payload bytes of the messages written to subscribers.")),
      upgradeRefused400(NewCounter(*registry_, kUpgradeRefusals, {{"status", "400"}})),
      upgradeRefused403(NewCounter(*registry_, kUpgradeRefusals, {{"status", "403"}})),
      upgradeRefused405(NewCounter(*registry_, kUpgradeRefusals, {{"status", "405"}})),
      upgradeRefusedClosed(NewCounter(*registry_, kUpgradeRefusals, {{"status", "closed"}})),
      slowSubscribersDisconnected(
          NewCounter(*registry_, "quivane_slow_subscribers_disconnected_total",
                     "Subscribers cut off because their socket took no data for the write "
                     "time limit.")),
      messagesTooLarge(NewCounter(*registry_, "quivane_messages_too_large_total",
                                  "Messages refused because they exceed the size limit.")),
      publisherPausesMemory(NewCounter(*registry_, kPublisherPauses, {{"reason", "memory"}})),
      publisherPausesRate(NewCounter(*registry_, kPublisherPauses, {{"reason", "rate"}})),
      publisherPausesInflate(NewCounter(*registry_, kPublisherPauses, {{"reason", "inflate"}})),
      httpPublishRefusalsRate(NewCounter(*registry_, kHttpRetryLater, {{"status", "429"}})),
      httpPublishRefusalsUnavailable(NewCounter(*registry_, kHttpRetryLater, {{"status", "503"}})),
      publisherBytes(NewGauge(*registry_, "quivane_publisher_bytes",
                              "Bytes read from publishers (inflated) that the dispatcher or the "
                              "store has not taken yet.")),
      connectionsRefusedAddress(
          NewCounter(*registry_, kConnectionsRefused, {{"reason", "address"}})),
      connectionsRefusedHandshakes(
          NewCounter(*registry_, kConnectionsRefused, {{"reason", "handshakes"}})),
      handshakesDelayed(NewCounter(*registry_, "quivane_handshakes_delayed_total",
                                   "Connections whose handshake waited for their address's "
                                   "turn.")),
      refusalLinesUnlogged(NewCounter(*registry_, "quivane_refusal_log_lines_dropped_total",
                                      "Log lines of refused connections and upgrades not written "
                                      "(past the refusal log rate).")),
      authAdmitted(NewCounter(*registry_, kAuthRequests, {{"outcome", "admitted"}})),
      authRefused(NewCounter(*registry_, kAuthRequests, {{"outcome", "refused"}})),
      authUnreachable(NewCounter(*registry_, kAuthRequests, {{"outcome", "unreachable"}})),
      authError(NewCounter(*registry_, kAuthRequests, {{"outcome", "error"}})),
      authSeconds(NewHistogram(*registry_, "quivane_auth_duration_seconds",
                               "Time from asking the authentication service to its decision.",
                               kAuthBuckets)),
      storeWriteSeconds(NewHistogram(
          *registry_, "quivane_store_write_duration_seconds",
          "Persistent mode: time of one write to the store (the messages that arrived while "
          "the one before was written, stored together).",
          kStoreBuckets)),
      storeMessagesWritten(NewCounter(*registry_, "quivane_store_messages_written_total",
                                      "Persistent mode: published messages stored.")),
      storeWriteErrors(NewCounter(*registry_, "quivane_store_write_errors_total",
                                  "Persistent mode: messages the store failed to take.")),
      storeFailedWrites(NewCounter(
          *registry_, "quivane_store_failed_writes_total",
          "Persistent mode: writes the store did not take (each tried again while its cause "
          "can pass, such as a full disk).")),
      storeDeliverySeconds(NewHistogram(
          *registry_, "quivane_store_delivery_duration_seconds",
          "Persistent mode: time of one delivery run (read the oldest waiting messages of an "
          "id, write them to its connection, remove their keys).",
          kStoreBuckets)),
      storeMessagesDelivered(NewCounter(
          *registry_, "quivane_store_messages_delivered_total",
          "Persistent mode: stored messages written to a connection and removed from the "
          "id's queue.")),
      storeWaitingKeys(NewGauge(*registry_, "quivane_store_waiting_keys",
                                "Persistent mode: message keys waiting in the queues of all "
                                "subscriber ids.")),
      streamLag(NewGauge(*registry_, "quivane_cluster_stream_lag",
                         "Cluster mode: stream entries this server has yet to read.")),
      redisReconnects(NewCounter(*registry_, "quivane_redis_reconnects_total",
                                 "Cluster mode: connections to Redis made again after a loss.")),
      tlsCertificateExpiry(NewGauge(*registry_, "quivane_tls_certificate_expiry_timestamp_seconds",
                                    "TLS: the end of the validity of the certificate in use, in "
                                    "seconds since 1970 (0 without TLS).")) {}

// Gauges described as set when scraped (publisherBytes, storeWaitingKeys) must be set before this
// call, which only reads what is stored.
std::string Metrics::Serialize() const {
  std::ostringstream out;
  // Collect copies the current values out, and the text is made from that copy. Counting goes on
  // meanwhile, so related series may differ by the few events that fell between their reads.
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

// Call once per exchange, with its duration in seconds. A refusal after 0.03 s adds one to
// authRefused and falls in the histogram bucket bounded by 0.05.
void Metrics::CountAuth(AuthOutcome outcome, double seconds) {
  // There is no default case: a new AuthOutcome needs its own counter and case, or it would be
  // timed below without being counted.
  switch (outcome) {
    case AuthOutcome::kAdmitted:
      authAdmitted.Increment();
      break;
    case AuthOutcome::kRefused:
      authRefused.Increment();
      break;
    case AuthOutcome::kUnreachable:
      authUnreachable.Increment();
      break;
    case AuthOutcome::kError:
      authError.Increment();
      break;
  }
  // Observed for every outcome, failures included, so quick connection failures pull the durations
  // down and long waits without an answer push them up.
  authSeconds.Observe(seconds);
}

// Adds to exactly one child per call, so the family's sum is the number of calls.
void Metrics::CountUpgradeRefused(unsigned status) {
  if (status == 403) {
    upgradeRefused403.Increment();
  } else if (status == 405) {
    upgradeRefused405.Increment();
  } else if (status == 0) {
    // Zero is no HTTP status, which leaves it free to mean that no answer was sent.
    upgradeRefusedClosed.Increment();
  } else {
    // Takes 400 and any status without a branch above: a 404 passed in would show under status
    // 400.
    upgradeRefused400.Increment();
  }
}

}  // namespace quivane
