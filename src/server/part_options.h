// Each part's options, taken from the server's: the one place where
// ServerOptions (which holds every default and its reason) is split into the
// smaller option structs of the floors below, which hold no defaults of
// their own. Pure functions; any thread. Pointers given are stored as they
// are and must outlive the part that gets them.
#pragma once

#include "base/connection_registry.h"
#include "base/metrics.h"
#include "cluster/redis_idempotency.h"
#include "cluster/redis_persistent_store.h"
#include "cluster/redis_url.h"
#include "cluster/stream_bus.h"
#include "net/auth/auth_client.h"
#include "net/auth/auth_gate.h"
#include "net/http/http_session.h"
#include "net/http/metrics_session.h"
#include "persistent/leveldb_store.h"
#include "pubsub/http_publisher.h"
#include "pubsub/session_options.h"
#include "server/server_options.h"

namespace quivane::server {

// One authentication exchange's limits.
net::AuthLimits AuthLimitsOf(const ServerOptions& options);

// The HTTP sessions of the main port; `authSlots`, `metrics`,
// `connections` and `tls` may be null (no bound, metrics off, no registry,
// plain connections).
net::HttpSessionOptions HttpSessionOptionsOf(const ServerOptions& options,
                                             net::AuthSlots* authSlots = nullptr,
                                             Metrics* metrics = nullptr,
                                             ConnectionRegistry* connections = nullptr,
                                             const net::TlsCredentials* tls = nullptr);

// The TLS certificate's checks at each load.
net::TlsPolicy TlsPolicyOf(const ServerOptions& options);

// The HTTP publish endpoint.
pubsub::HttpPublishOptions HttpPublishOptionsOf(const ServerOptions& options,
                                                Metrics* metrics = nullptr);

// The metrics port's limits; its two sources are the server's to give.
net::MetricsEndpoints MetricsEndpointsOf(const ServerOptions& options);

// Publisher and subscriber sessions.
pubsub::SessionOptions SessionOptionsOf(const ServerOptions& options,
                                        ConnectionRegistry* connections = nullptr,
                                        Metrics* metrics = nullptr,
                                        pubsub::LivenessTable* liveness = nullptr,
                                        ByteBudget* publisherBudget = nullptr);

// Persistent mode's engine, whatever its storage.
pubsub::EngineOptions EngineOptionsOf(const ServerOptions& options, Metrics* metrics = nullptr);

// The local persistent store (LevelDB). The vacuum runs every interval, or
// every cleanupIntervalWithoutPacing when the interval is zero or less.
pubsub::PersistentOptions PersistentOptionsOf(const ServerOptions& options);

// One Redis connection of the cluster.
cluster::RedisLinkOptions RedisLinkOptionsOf(const ServerOptions& options);
cluster::RedisIdempotencyOptions RedisIdempotencyOptionsOf(const ServerOptions& options,
                                                           const cluster::RedisEndpoint& endpoint);

// The endpoints of --redis (checked at start), with the cluster options
// that go with each.
std::vector<cluster::RedisEndpoint> RedisEndpointsOf(const ServerOptions& options);

// The persistent store in Redis, on the shards at `endpoints`.
cluster::RedisDeliveryOptions RedisDeliveryOptionsOf(const ServerOptions& options,
                                                     std::vector<cluster::RedisEndpoint> endpoints,
                                                     Metrics* metrics = nullptr);

// The live cluster's stream.
cluster::StreamBusOptions StreamBusOptionsOf(const ServerOptions& options,
                                             Metrics* metrics = nullptr);

}  // namespace quivane::server
