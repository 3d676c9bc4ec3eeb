// Each part's options, field by field from ServerOptions: a part's field
// that is not filled here stays zero (its struct has no defaults), so a
// new field is added here with its value in ServerOptions.
#include "server/part_options.h"

#include "cluster/shard_map.h"

namespace quivane::server {

// Turns the server's one set of options into the separate structs its parts take. Each function
// reads a ServerOptions it does not change, keeps no state and returns a fresh struct by value, so
// they may be called in any order and later changes to the source do not reach a struct already
// made. Settings that several parts share are built in one place and nested: the authentication
// limits go into the HTTP session's options, and the Redis link's options into those of
// idempotency, delivery and the stream bus. Pointers are passed through as given.
net::AuthLimits AuthLimitsOf(const ServerOptions& options) {
  net::AuthLimits limits;
  limits.timeLimit = options.authTimeLimit;
  limits.connectTimeLimit = options.authConnectTimeLimit;
  limits.maxRedirects = options.authMaxRedirects;
  return limits;
}

// The four pointers are stored as they are, without taking ownership: what they point at must live
// as long as anything that uses it through the returned options.
net::HttpSessionOptions HttpSessionOptionsOf(const ServerOptions& options,
                                             net::AuthSlots* authSlots, Metrics* metrics,
                                             ConnectionRegistry* connections,
                                             const net::TlsCredentials* tls) {
  net::HttpSessionOptions http;
  http.authUrl = options.authUrl;
  http.requestTimeLimit = options.requestTimeLimit;
  http.authSlots = authSlots;
  http.authLimits = AuthLimitsOf(options);
  http.metrics = metrics;
  http.connections = connections;
  http.tls = tls;
  // The body limit is the message limit, the same value that HttpPublishOptionsOf and
  // SessionOptionsOf take, so raising maxMessageSize raises all three together.
  http.maxBodySize = options.maxMessageSize;
  http.maxPipelined = options.maxPipelinedPublishes;
  http.origins = options.origins;
  return http;
}

net::TlsPolicy TlsPolicyOf(const ServerOptions& options) {
  net::TlsPolicy policy;
  // The cast drops fractions of a second: 1500 ms becomes 1 s, and 900 ms becomes 0. The ticket
  // lifetime below is cut the same way.
  policy.expiryWarning = std::chrono::duration_cast<std::chrono::seconds>(options.tlsExpiryWarning);
  policy.allowExpired = options.tlsAllowExpired;
  policy.ticketLifetime =
      std::chrono::duration_cast<std::chrono::seconds>(options.tlsTicketLifetime);
  return policy;
}

pubsub::HttpPublishOptions HttpPublishOptionsOf(const ServerOptions& options, Metrics* metrics) {
  pubsub::HttpPublishOptions publish;
  publish.maxMessageSize = options.maxMessageSize;
  publish.maxBatchMessages = options.maxBatchMessages;
  publish.persistent = options.persistent;
  // Persistent mode wins over cluster mode: with a Redis URL and `persistent` both set, `cluster`
  // is false. `replicaWait` below does not look at `persistent`, so in that same case it can still
  // be true.
  publish.cluster = !options.redisUrl.empty() && !options.persistent;
  publish.replicaWait = !options.redisUrl.empty() && options.redisReplicaWait;
  publish.interval = options.interval;
  publish.answerTimeLimit = options.publishAnswerTimeLimit;
  publish.publishRate = options.publishRate;
  publish.publishByteRate = options.publishByteRate;
  publish.metrics = metrics;
  return publish;
}

net::MetricsEndpoints MetricsEndpointsOf(const ServerOptions& options) {
  net::MetricsEndpoints endpoints;
  endpoints.requestTimeLimit = options.requestTimeLimit;
  return endpoints;
}

// The publish rates and the interval are the values HttpPublishOptionsOf uses too, so one setting
// changes both ways of publishing. The budget, the liveness table, the registry and the metrics
// are borrowed and must outlive their use through the result.
pubsub::SessionOptions SessionOptionsOf(const ServerOptions& options,
                                        ConnectionRegistry* connections, Metrics* metrics,
                                        pubsub::LivenessTable* liveness,
                                        ByteBudget* publisherBudget) {
  pubsub::SessionOptions session;
  session.inflateRate = options.inflateRate;
  session.publishRate = options.publishRate;
  session.publishByteRate = options.publishByteRate;
  session.publisherBudget = publisherBudget;
  session.interval = options.interval;
  session.publisherTurnMessages = options.publisherTurnMessages;
  session.publisherTurnBytes = options.publisherTurnBytes;
  // The writer's limits sit in a struct nested in the session's, so a new writer option is filled
  // here and not in a function of its own.
  session.writer.maxOutboxMessages = options.maxOutboxMessages;
  session.writer.maxOutboxBytes = options.maxOutboxBytes;
  session.writer.maxBacklogBytes = options.maxBacklogBytes;
  session.writer.writeTimeLimit = options.writeTimeLimit;
  session.writer.minWriteRate = options.minWriteRate;
  session.writer.minCompressedMessage = options.minCompressedMessage;
  session.compression = options.compression;
  session.maxMessageSize = options.maxMessageSize;
  session.pingAfter = options.pingAfter;
  session.closeAfter = options.closeAfter;
  session.liveness = liveness;
  session.connections = connections;
  session.metrics = metrics;
  return session;
}

pubsub::EngineOptions EngineOptionsOf(const ServerOptions& options, Metrics* metrics) {
  pubsub::EngineOptions engine;
  engine.interval = options.interval;
  engine.runMessages = options.runMessages;
  engine.idlePoll = options.idleDeliveryPoll;
  // (Only a storage with leases, Redis, answers that another holds a run.)
  engine.busyRetry = options.redisBusyRetry;
  engine.maxWaitingStores = options.maxWaitingStores;
  engine.maxWaitingStoreBytes = options.maxWaitingStoreBytes;
  engine.metrics = metrics;
  return engine;
}

pubsub::PersistentOptions PersistentOptionsOf(const ServerOptions& options) {
  pubsub::PersistentOptions persistent;
  persistent.ttlSeconds = options.ttlSeconds;
  persistent.queueName = options.queueName;
  // Cleanup follows the pacing interval when there is one: 250 ms gives a cleanup interval of 250
  // ms. An interval of zero, or below, means no pacing and cannot serve as a period, so the
  // separate setting is used instead.
  persistent.cleanupInterval = options.interval > std::chrono::nanoseconds::zero()
                                   ? options.interval
                                   : options.cleanupIntervalWithoutPacing;
  persistent.forgetIdsAfter = options.forgetIdsAfter;
  return persistent;
}

// The one source of connection, reply and backoff limits for the three Redis users below; a value
// changed here changes for all of them.
cluster::RedisLinkOptions RedisLinkOptionsOf(const ServerOptions& options) {
  cluster::RedisLinkOptions link;
  link.connectTimeLimit = options.redisConnectTimeLimit;
  link.replyLimit = options.redisReplyTimeLimit;
  link.backoffFirst = options.redisBackoffFirst;
  link.backoffMax = options.redisBackoffMax;
  return link;
}

cluster::RedisIdempotencyOptions RedisIdempotencyOptionsOf(const ServerOptions& options,
                                                           const cluster::RedisEndpoint& endpoint) {
  cluster::RedisIdempotencyOptions keys;
  // The prefix depends on the endpoint as well as on the options, so a result fits only the
  // endpoint it was made for: call this once per endpoint.
  keys.prefix = cluster::ShardPrefix(cluster::KeyPrefixOf(options.redisPrefix), endpoint);
  keys.maxKeys = options.idempotencyKeys;
  keys.window = options.idempotencyWindow;
  keys.claimLimit = options.idempotencyClaimLimit;
  keys.link = RedisLinkOptionsOf(options);
  return keys;
}

std::vector<cluster::RedisEndpoint> RedisEndpointsOf(const ServerOptions& options) {
  std::vector<cluster::RedisEndpoint> endpoints = cluster::ParseRedisUrls(options.redisUrl).value;
  // By reference, so that the age is written into the list that is returned; a loop over copies
  // would lose it.
  for (cluster::RedisEndpoint& endpoint : endpoints) {
    endpoint.clusterMapAge = options.redisClusterMapAge;
  }
  return endpoints;
}

cluster::RedisDeliveryOptions RedisDeliveryOptionsOf(const ServerOptions& options,
                                                     std::vector<cluster::RedisEndpoint> endpoints,
                                                     Metrics* metrics) {
  cluster::RedisDeliveryOptions redis;
  // The list was taken by value, so it can be moved on: a caller that still needs its own passes a
  // copy, one that does not moves it in.
  redis.endpoints = std::move(endpoints);
  redis.prefix = cluster::KeyPrefixOf(options.redisPrefix);
  redis.ttlSeconds = options.ttlSeconds;
  redis.forgetIdsAfter = options.forgetIdsAfter;
  redis.maxStoreGroup = options.redisStoreGroup;
  redis.shardWait = options.redisShardWait;
  redis.maxBacklogBytes = options.awayShardBytes;
  redis.readBatch = options.redisReadBatch;
  redis.blockTime = options.redisBlockTime;
  // The nested store has its own prefix, lifetime and link, filled from the same options as the
  // outer ones. Change them in pairs, or delivery and its store would disagree on keys or expiry.
  redis.store.prefix = cluster::KeyPrefixOf(options.redisPrefix);
  redis.store.ttlSeconds = options.ttlSeconds;
  redis.store.wakeMaxLength = options.redisWakeMaxLength;
  redis.store.leaseTime = options.redisLeaseTime;
  redis.store.link = RedisLinkOptionsOf(options);
  redis.link = RedisLinkOptionsOf(options);
  redis.replicaWait = options.redisReplicaWait;
  redis.replicaWaitTime = options.redisReplicaWaitTime;
  redis.metrics = metrics;
  return redis;
}

cluster::StreamBusOptions StreamBusOptionsOf(const ServerOptions& options, Metrics* metrics) {
  cluster::StreamBusOptions bus;
  bus.prefix = cluster::KeyPrefixOf(options.redisPrefix);
  bus.maxLength = options.streamMaxLength;
  // Batch size and block time are the ones RedisDeliveryOptionsOf uses: tuning them for one reader
  // tunes the other.
  bus.readBatch = options.redisReadBatch;
  bus.blockTime = options.redisBlockTime;
  bus.checkAfter = options.streamCheckAfter;
  bus.windowMessages = options.streamWindowMessages;
  bus.windowBytes = options.streamWindowBytes;
  bus.recoveryBatch = options.streamRecoveryBatch;
  bus.recoveryReads = options.streamRecoveryReads;
  bus.batchMessages = options.streamBatchMessages;
  bus.batchBytes = options.streamBatchBytes;
  // Copied without looking at redisUrl, unlike in HttpPublishOptionsOf.
  bus.replicaWait = options.redisReplicaWait;
  bus.replicaWaitTime = options.redisReplicaWaitTime;
  bus.link = RedisLinkOptionsOf(options);
  bus.metrics = metrics;
  return bus;
}

}  // namespace quivane::server
