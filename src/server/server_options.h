// Every setting and limit of the message server, with its default and the
// reason for it: the one place where a default is written. The smaller
// option structs of the parts below (sessions, stores, Redis links) carry no
// defaults of their own; server/part_options.h fills them from these. Plain
// values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quivane::server {

struct ServerOptions {
  // Settings (the `run` flags).

  // Each publisher pauses this long after each message; in persistent mode
  // deliveries pause half of it and the vacuum runs at this period (every
  // cleanupIntervalWithoutPacing when it is zero or less).
  std::chrono::nanoseconds interval = std::chrono::milliseconds(100);
  // The authentication service; empty: no authentication.
  std::string authUrl;
  // Persistent mode: messages kept on disk for `ttlSeconds` under
  // $HOME/<queueName>.
  bool persistent = false;
  uint64_t ttlSeconds = 3600;
  std::string queueName = "Quivane";
  // Cluster mode: the Redis (a --redis URL) through which several servers
  // share their messages, and the prefix of this cluster's keys there.
  // Empty: a single process.
  std::string redisUrl;
  std::string redisPrefix = "quivane";
  // "host:port" of the metrics listener (/metrics, /healthz); empty: no
  // listener and nothing counted.
  std::string metricsAddr;
  // TLS on the main port: the PEM certificate chain (the server's own
  // first) and its PEM private key. Both empty: plain connections; the
  // metrics listener stays plain either way (it is meant for loopback or a
  // private network). SIGHUP reads both files again.
  std::string tlsCert;
  std::string tlsKey;
  // An expired certificate ends the start with the reason (every client
  // would refuse it) unless this is set; with it the start goes on with a
  // warning. A reload to an expired one is refused the same way.
  bool tlsAllowExpired = false;
  // Whether a client's offer of compression (permessage-deflate) is taken.
  // Messages go out compressed once for all the subscribers that agreed,
  // and publishers' compressed messages are inflated within
  // maxMessageSize; no window is kept between messages either way.
  bool compression = true;
  // A file holding the shared secret of backends: a request with
  // "Authorization: Bearer <secret>" is admitted without the authentication
  // service (one round trip less per publish). Read once at start; the
  // secret is never logged. Empty: none.
  std::string secretFile;
  // I/O threads, each with its own connections; 0: one per core the
  // process may run on (its affinity mask). 1 serves everything on the
  // dispatcher's thread.
  unsigned threads = 0;

  // Limits of every mode.

  // Connections one source address may hold open at once (an IPv6
  // address counts by its /64, what one subscriber line is given): one
  // client cannot take every descriptor, or most of the fan-out, from
  // others. Past it a new connection is closed as it arrives. 1,024 is far
  // more than one host or one office behind a NAT opens; a reverse proxy
  // in front makes every client one address: raise it there, or 0 (no
  // bound). Flag --addressconnections.
  uint64_t addressConnections = 1024;
  // Handshakes (TLS, then the request) begun per second per address, on
  // average (a second's worth at once): past it a connection waits its
  // turn before it is read, so a reconnect loop costs the server what
  // this many connections a second cost, and one whose turn is more than
  // requestTimeLimit away is closed. Flag --addresshandshakes; 0: no bound.
  uint64_t addressHandshakes = 256;
  // Browsers' origins allowed on every route ("https://app.example",
  // compared without ASCII case): a request with another Origin header is
  // refused with 403, so a page of another site cannot open a socket
  // with the visitor's cookies. A request without Origin (not a browser)
  // passes. Empty: any origin, as the WebSocket layer did. Flag --origins
  // (comma-separated).
  std::vector<std::string> origins;
  // Log lines of refused connections and upgrades per second at most (a
  // second's worth at once): a client failing in a loop would otherwise
  // write thousands a second. Those held back are counted, in the next
  // line written and in a metric. Flag --refusallograte; 0: every line.
  uint64_t refusalLogRate = 10;
  // Before an upgrade, reading a request and writing its answer must each
  // finish within this time, so an idle or slow client cannot hold a
  // connection open for ever.
  std::chrono::nanoseconds requestTimeLimit = std::chrono::seconds(15);
  // A subscriber with messages waiting is cut off when its peer
  // acknowledges no bytes for this long, or fewer than minWriteRate bytes
  // per second over this long: a stalled reader must not hold the
  // dispatcher (and so every publisher) for more than a few seconds. The
  // peer's acknowledgements count, not what our send buffer takes, which
  // may take nothing for seconds while a steady reader drains it.
  std::chrono::nanoseconds writeTimeLimit = std::chrono::seconds(5);
  // 64 KiB/s: a trickle that slow could not take the largest message in
  // hours, while any real link, even a poor mobile one, does better; the
  // largest message at 1 MB/s still gets through.
  uint64_t minWriteRate = 64 * 1024;
  // Messages (and payload bytes) taken by a subscriber's writer but not yet
  // written; beyond them a live message waits in the subscriber's backlog
  // (a resuming subscriber catches up from the history instead). Enough
  // that one write carries a burst, few enough that a subscriber holding
  // them costs little. A single larger message is still taken when the
  // outbox is empty.
  size_t maxOutboxMessages = 64;
  size_t maxOutboxBytes = 256 * 1024;
  // A plain subscriber's backlog behind its outbox: payload bytes plus 64
  // per message (about what an entry costs). No subscriber ever waits for
  // another, and publishers do not wait for subscribers, so one that cannot
  // keep up with its types is cut (close 1008) once this much waits for it.
  // 64 MiB holds seconds of a fast publisher for a reader on a busy
  // machine, and several largest messages; the payloads are shared with
  // every other subscriber, so what one that falls behind costs of its own
  // is mostly the entries. A single larger message is still taken when the
  // backlog is empty. (A reader that takes too little for writeTimeLimit is
  // cut before, by the write rule.)
  uint64_t maxBacklogBytes = 64 * 1024 * 1024;
  // A publisher is read without waiting for as long as its socket has
  // bytes; after this many messages (or payload bytes) in one go, the other
  // connections, and new ones, have the thread before it goes on. So one
  // that never lets its socket run dry cannot keep the server to itself; a
  // turn that long costs the live path nothing measurable.
  int publisherTurnMessages = 256;
  size_t publisherTurnBytes = 1024 * 1024;
  // A data message (all its fragments) from a publisher or a subscriber may
  // hold at most this many bytes; a larger one is refused from its header
  // with close 1009. 16 MiB fits any message a browser or a sensor sends
  // while one connection cannot claim more than that of memory. Flag
  // --maxmessagesize, from kMinMessageSize to kMaxMessageSizeCeiling.
  uint64_t maxMessageSize = 16 * 1024 * 1024;
  // Bytes read from publishers that the dispatcher or the store has not
  // taken yet, all publishers together (a compressed message counted as
  // read and as it inflates): a publisher that would pass it is not read
  // further until there is room. Without it, publishers held up by a busy
  // dispatcher, a slow store or Redis away each hold their message, and a
  // hundred compressed ones hold gigabytes. One message being read may
  // still finish past it (else messages begun could wait on each other's
  // room for ever), so at most this plus one message is held. 64 MiB: four
  // messages of the largest size at once, tens of thousands of ordinary
  // ones. Flag --publishermemory; 0: no bound.
  uint64_t publisherMemory = 64 * 1024 * 1024;
  // Inflated bytes a connection may produce per second, on average (a
  // quarter of a second's worth at once), compressed messages being
  // inflated in slices with the other connections served between them: a
  // few kilobytes can inflate to the whole message limit, and must not buy
  // more of the thread than reading that much would. 16 MiB/s inflates
  // the largest message in a second; ordinary compressed traffic never
  // comes near it. Flag --inflaterate; 0: no bound.
  uint64_t inflateRate = 16 * 1024 * 1024;
  // Each publisher connection's messages and payload bytes per second, on
  // average (a second's worth may come at once); beyond them it is paused,
  // not cut: its next message is read once it is back within them. One
  // connection cannot take the whole fan-out of the server, while any
  // sensor, chat or feed stays far below 10,000 messages and 64 MiB a
  // second (pacing, -i, alone allows ten a second). Flags --publishrate
  // and --publishbyterate; 0: no bound.
  uint64_t publishRate = 10'000;
  uint64_t publishByteRate = 64 * 1024 * 1024;
  // With compression agreed, a message shorter than this goes out as it
  // is: below a few hundred bytes deflate saves little (a small message is
  // mostly its frame and TCP/IP headers anyway) and costs its fixed set-up
  // per message.
  size_t minCompressedMessage = 256;
  // An upgraded connection that has sent nothing for pingAfter gets a ping;
  // one that has sent nothing (a pong included) for closeAfter is closed.
  // Half-open connections (a peer gone without a FIN) would otherwise be
  // kept for ever; 30 s keeps idle NAT and proxy mappings alive too.
  std::chrono::nanoseconds pingAfter = std::chrono::seconds(30);
  std::chrono::nanoseconds closeAfter = std::chrono::seconds(60);
  // Authentication exchanges in flight at once; more wait their turn. Each
  // holds a socket to the service and a libcurl handle: 256 is far more
  // than a healthy service needs and far below the descriptor limit.
  size_t maxAuthInFlight = 256;
  // One authentication exchange, redirects included, must end within this
  // time, or the request is refused with 401 as if the service were
  // unreachable: a service that takes the connection and never answers must
  // not hold the request (and its socket) for ever.
  std::chrono::nanoseconds authTimeLimit = std::chrono::seconds(30);
  // Opening the connection to the authentication service must succeed
  // within this time (whole seconds, as the refusal names them). Well under
  // requestTimeLimit, so that the refusal of a request whose service does
  // not answer the connection attempt still reaches the peer.
  std::chrono::seconds authConnectTimeLimit = std::chrono::seconds(10);
  // Redirects of the authentication service followed before the exchange
  // fails: more than any real set-up uses, few enough to end a loop soon.
  long authMaxRedirects = 10;
  // On SIGTERM or SIGINT, subscribers' outboxes may drain for this long
  // before the close frames go out: enough for a healthy reader, short
  // enough for a supervisor's stop timeout (systemd waits 90 s).
  std::chrono::nanoseconds shutdownDrainLimit = std::chrono::seconds(3);
  // Live mode: the recent messages kept in memory for subscribers that come
  // back (resume), per type the newest historyMessages within historyBytes,
  // none older than historyAge, and all types together within
  // historyMemory (the oldest of any type goes first). A thousand messages
  // and five minutes cover a network change, a laptop waking up or a
  // subscriber cut for being slow; 64 MiB bounds what the history can cost
  // whatever clients publish (many types, large messages): it is counted as
  // the allocator gives it, bookkeeping included, so it is what the process
  // grows by. historyBytes counts payload bytes; a message larger than it is
  // not kept, and a resuming subscriber is told it missed it.
  size_t historyMessages = 1000;
  uint64_t historyBytes = 4 * 1024 * 1024;
  uint64_t historyMemory = 64 * 1024 * 1024;
  std::chrono::nanoseconds historyAge = std::chrono::minutes(5);
  // TLS: a certificate that ends within this long is named in a warning
  // at start and at every reload. Two weeks: automatic renewal (ACME
  // clients renew a month ahead) has failed by then, and there is still
  // time to act.
  std::chrono::nanoseconds tlsExpiryWarning = std::chrono::hours(24 * 14);
  // TLS: the certificate in use is checked again this often while the
  // server runs, with the same warnings: a server that runs for months
  // says so daily once its certificate nears its end, not only at a start
  // or reload nobody watched.
  std::chrono::nanoseconds tlsExpiryCheck = std::chrono::hours(24);
  // HTTP publishing. A batch holds at most this many messages (each within
  // maxMessageSize, the whole body too): enough that a backend's burst
  // costs one request, few enough that one answer waits for little.
  size_t maxBatchMessages = 1000;
  // Publish requests whose bodies are being read or published, in all
  // connections together; more wait their turn before their bodies are
  // read. With maxMessageSize, what HTTP publishing can hold in memory at
  // once (a connection's pipelined requests each take one too).
  size_t maxPublishesInFlight = 256;
  // Publish requests pipelined on one connection served as one batch (one
  // trip to the dispatcher, one write of their answers): deep enough that
  // a pipelining backend pays for a trip once per many requests, shallow
  // enough that one connection does not take every slot above.
  size_t maxPipelinedPublishes = 128;
  // An Idempotency-Key's answer is kept this long, for at most this many
  // keys (the oldest goes first): longer than any backend's retries, and
  // about 40 MB at most in memory (or in Redis, for a cluster).
  std::chrono::nanoseconds idempotencyWindow = std::chrono::minutes(10);
  size_t idempotencyKeys = 100'000;
  // Cluster mode: a key claimed in Redis by a request that has not answered
  // within this long lapses (its server may have died mid-publish); a retry
  // waiting for that answer meanwhile is refused with 503. Beyond
  // publishAnswerTimeLimit, which bounds a live request's answer.
  std::chrono::nanoseconds idempotencyClaimLimit = std::chrono::seconds(30);
  // A Server-Sent Events stream gets a comment line this often, so that
  // proxies and load balancers, which close a connection idle for 30 s or
  // more, keep it open; a client gone without a FIN is noticed at the write.
  std::chrono::nanoseconds sseCommentInterval = std::chrono::seconds(15);
  // An HTTP publish's answer waits this long for the store (or a replica);
  // then it goes out saying "taken" only, which is all it then knows.
  std::chrono::nanoseconds publishAnswerTimeLimit = std::chrono::seconds(10);
  // TLS: a session ticket lets its client resume (a handshake without the
  // certificate's signature) for this long, and a ticket key seals tickets
  // for this long before the next one takes over. An hour covers the
  // reconnect storms of a network blip or a proxy's restart, while a key
  // that leaks opens little.
  std::chrono::nanoseconds tlsTicketLifetime = std::chrono::hours(1);
  // Each /healthz check (the store's read, Redis's PING) must answer within
  // this time, or its part is reported down; a scrape waits at most this
  // long for the values it reads from the store or Redis. Well inside a
  // load balancer's usual probe time-out (5 s or more).
  std::chrono::nanoseconds healthCheckTimeLimit = std::chrono::seconds(2);

  // Persistent mode (the local store and the one in Redis alike).

  // Messages taken from publishers that may wait while the store writes
  // the group before: the dispatcher goes on taking events up to these, so
  // the next write carries them all; beyond them each publisher waits on
  // its event's receipt (so while the store is away or full at most this
  // much, plus one message per publisher, is in memory), while the
  // dispatcher goes on taking registrations.
  size_t maxWaitingStores = 1024;
  size_t maxWaitingStoreBytes = 8 * 1024 * 1024;
  // Messages taken, written and acknowledged together by one delivery
  // without pacing: enough that the store's trips cost little per message,
  // few enough that a run of large messages stays small in memory (and a
  // SIGKILL sends at most this many twice).
  size_t runMessages = 256;
  // An idle delivery is woken when its id's queue receives a message; it
  // also looks at the queue this often, as a safety net (a retry after a
  // failed read, a wake-up lost with a Redis connection). Long, because
  // every idle connection polls: 10,000 of them cost about 330 reads (or
  // scripts) a second.
  std::chrono::nanoseconds idleDeliveryPoll = std::chrono::seconds(30);
  // Persistent mode: an id with no connection for this long whose waiting
  // messages have all expired (or were delivered) is unsubscribed from its
  // types. Zero keeps every id subscribed for good, as before: stored data
  // and callers may rely on it. Ids are chosen by clients, so an open
  // server may otherwise gather them without end, and each costs every
  // store of its types a little.
  std::chrono::nanoseconds forgetIdsAfter{0};
  // The vacuum's period when the interval is zero or less (no pacing),
  // which cannot be a period: pacing off still expires messages promptly.
  std::chrono::nanoseconds cleanupIntervalWithoutPacing = std::chrono::seconds(1);

  // Cluster mode (Redis).

  // The stream keeps about this many messages (XADD MAXLEN ~), which
  // bounds Redis's memory at about cap x (message size + ~60 bytes); a
  // server that falls further behind misses the oldest, logs how many, and
  // reads on from the oldest still there.
  uint64_t streamMaxLength = 1'000'000;
  // Entries per read of the stream and of the wake-up stream: large enough
  // that a server that fell behind catches up with few round trips, small
  // enough that one batch is a short stay in memory.
  uint32_t redisReadBatch = 512;
  // Messages a server has sent to the stream and Redis has not yet
  // acknowledged, and their bytes: publishers read on without waiting for
  // each append until the outbox holds this much, then wait until Redis has
  // taken enough of it. It is also what a server holds while Redis is away,
  // and what a server that dies may take with it unsent.
  size_t streamWindowMessages = 1024;
  // A resuming subscriber whose messages this server's history no longer
  // holds (or never held: it started later) gets them from the stream: reads
  // of streamRecoveryBatch entries, on a connection of their own, at most
  // streamRecoveryReads at a time per shard for all such subscribers, so a
  // crowd coming back costs Redis a bounded share, and nothing on the path
  // of live messages.
  size_t streamRecoveryBatch = 256;
  size_t streamRecoveryReads = 2;
  size_t streamWindowBytes = 4 * 1024 * 1024;
  // One append script carries at most this many messages and bytes (a
  // single larger message goes alone): Redis runs it in well under a
  // millisecond, and one batch in flight still keeps it busy.
  size_t streamBatchMessages = 256;
  size_t streamBatchBytes = 1024 * 1024;
  // Cluster mode (--replicawait): a publisher's message counts as taken
  // only once a replica has it (Redis's WAIT 1 after each append batch), and
  // a publisher waits for that before its next message is read. WAIT asks
  // for this long at a time; while no replica answers, publishers wait.
  bool redisReplicaWait = false;
  std::chrono::milliseconds redisReplicaWaitTime = std::chrono::seconds(1);
  // A blocking read waits this long for news before it asks again.
  std::chrono::milliseconds redisBlockTime = std::chrono::seconds(2);
  // A batch of the stream whose fan-out took less than this is followed by
  // a plain blocking read: the cap cannot have passed this reader meanwhile
  // (that would take streamMaxLength / streamCheckAfter messages a second,
  // 50 million with the defaults). A longer fan-out, or a full batch, is
  // followed by a checked read. Scale it down with a small cap.
  std::chrono::milliseconds streamCheckAfter = std::chrono::milliseconds(20);
  // Connecting to Redis (with AUTH and SELECT) may take this long.
  std::chrono::milliseconds redisConnectTimeLimit = std::chrono::seconds(5);
  // A Redis reply later than this (a blocking read: redisBlockTime and
  // then this) means the connection is dead; it is made anew.
  std::chrono::milliseconds redisReplyTimeLimit = std::chrono::seconds(10);
  // Reconnections to Redis wait this long first, doubling up to
  // redisBackoffMax: a Redis back within moments is found soon, one away
  // for long is not hammered.
  std::chrono::milliseconds redisBackoffFirst = std::chrono::milliseconds(100);
  std::chrono::milliseconds redisBackoffMax = std::chrono::seconds(5);
  // Redis Cluster (redis-cluster://): a connection made when the slot map
  // is older than this reads it again first. A MOVED reply or a lost
  // connection has the map read again anyway, so this only bounds how long
  // a connection made after a quiet spell may trust a map that no command
  // has contradicted (a new connection to a master demoted meanwhile costs
  // one MOVED).
  std::chrono::milliseconds redisClusterMapAge = std::chrono::seconds(10);
  // Persistent mode in a cluster: a delivery holds its id's lease in Redis
  // for this long without renewal (it renews it every third of it), so a
  // server killed while delivering blocks that id's deliveries elsewhere at
  // most this long.
  std::chrono::milliseconds redisLeaseTime = std::chrono::seconds(10);
  // Persistent mode in a cluster: the wake-up stream keeps about this many
  // entries (XADD MAXLEN ~); a server that reads a full batch
  // (redisReadBatch) wakes every idle delivery, as it may have missed some.
  uint64_t redisWakeMaxLength = 10'000;
  // Persistent mode in a cluster: a delivery whose id's lease another
  // connection holds asks again after this long.
  std::chrono::nanoseconds redisBusyRetry = std::chrono::milliseconds(20);
  // Persistent mode in a cluster: the most one store script carries, so
  // one script never holds Redis, which runs scripts one at a time, for
  // long.
  size_t redisStoreGroup = 256;
  // Persistent mode over several Redis shards: a stored group waits this
  // long for a shard that has not taken its oldest waiting group (away,
  // busy, waiting for a replica) before the others go on without it; that
  // shard's groups then wait in a backlog of their own, up to
  // awayShardBytes, so a shard that stops answering holds back only its own
  // ids (once its backlog is full, every publisher waits, as every message
  // waits for every shard). Long enough for a shard's usual answer under
  // load, short against the reply limit.
  std::chrono::milliseconds redisShardWait = std::chrono::seconds(1);
  // Persistent mode over several Redis shards: what one shard's backlog may
  // hold in this server's memory, counted as each message's bytes and type
  // plus a fixed 128 bytes (so tiny messages cannot make it unbounded in
  // count). The waiting limits above bound what waits for shards that
  // answer; this one lets a failover or a restart of one shard (tens of
  // seconds at thousands of messages a second) cost the others nothing,
  // while one server's memory stays bounded.
  size_t awayShardBytes = 64 * 1024 * 1024;

  bool operator==(const ServerOptions&) const = default;
};

// The largest --maxmessagesize accepted: 1 GiB, far below LevelDB's 32-bit
// value lengths and what one process should hold for one message.
inline constexpr uint64_t kMaxMessageSizeCeiling = uint64_t{1} << 30;
// The smallest --maxmessagesize accepted: the largest payload a control
// frame may carry. A smaller limit cannot be meant: it would refuse a
// message that a ping may carry, and at 0 every message that is not empty.
inline constexpr uint64_t kMinMessageSize = 125;

}  // namespace quivane::server
