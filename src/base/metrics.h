// The server's metrics: one prometheus-cpp registry and a reference to every
// child (counter, gauge, histogram) the server uses, each resolved once when
// Metrics is made, so counting is one atomic add on an object already at
// hand: nothing is looked up by label and no lock is taken on the message
// path. Made by the server only when metrics are asked for (--metricsaddr);
// its parts hold a pointer to it, null when metrics are off (then nothing is
// counted). Counting and Serialize: any thread. Owns the registry.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>

namespace quivane {

// The outcome of one authentication exchange (its label value).
enum class AuthOutcome {
  kAdmitted,     // the service answered 200
  kRefused,      // the service answered another status
  kUnreachable,  // no answer: refused connection, unknown host, bad URL...
  kError,        // the request could not be built
};

// No label value here comes from a client (types, ids, paths): each is one of
// a fixed few, so no client can grow the set of series.
class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The whole registry in the Prometheus text format (version 0.0.4).
  std::string Serialize() const;

 private:
  // Made first: every reference below points into it.
  std::shared_ptr<prometheus::Registry> registry_;

 public:
  // Connections.
  prometheus::Counter& connectionsAccepted;  // TCP connections on the main port
  prometheus::Gauge& publishersOpen;         // upgraded, not yet closed
  prometheus::Gauge& subscribersOpen;

  // Messages, payload bytes only (no frame headers).
  prometheus::Counter& messagesPublished;
  prometheus::Counter& bytesPublished;
  prometheus::Counter& messagesDelivered;  // written whole to a subscriber's socket
  prometheus::Counter& bytesDelivered;

  // Refusals and cut-offs.
  prometheus::Counter& upgradeRefused400;
  prometheus::Counter& upgradeRefused403;  // an Origin not in --origins
  prometheus::Counter& upgradeRefused405;
  // A handshake followed by frames before the answer: closed without one.
  prometheus::Counter& upgradeRefusedClosed;
  prometheus::Counter& slowSubscribersDisconnected;
  // Messages refused because they exceed the size limit: call
  // CountMessageTooLarge() where the publisher refuses one.
  prometheus::Counter& messagesTooLarge;

  // Publishers paused: no room under publisherMemory, past their rates,
  // past inflateRate.
  prometheus::Counter& publisherPausesMemory;
  prometheus::Counter& publisherPausesRate;
  prometheus::Counter& publisherPausesInflate;
  // HTTP publish requests told to come back later: past their connection's
  // rates (429), or while the store or Redis cannot take them (503).
  prometheus::Counter& httpPublishRefusalsRate;
  prometheus::Counter& httpPublishRefusalsUnavailable;
  // Bytes publishers hold that the dispatcher has not taken; set when
  // scraped.
  prometheus::Gauge& publisherBytes;

  // Admission by source address: connections refused because their address
  // had addressConnections open, or its handshakes' turn was too far off;
  // handshakes that waited for their address's turn.
  prometheus::Counter& connectionsRefusedAddress;
  prometheus::Counter& connectionsRefusedHandshakes;
  prometheus::Counter& handshakesDelayed;
  // Log lines of refusals held back by refusalLogRate.
  prometheus::Counter& refusalLinesUnlogged;

  // Authentication exchanges (only with --authurl).
  prometheus::Counter& authAdmitted;
  prometheus::Counter& authRefused;
  prometheus::Counter& authUnreachable;
  prometheus::Counter& authError;
  prometheus::Histogram& authSeconds;

  // Persistent mode.
  // One write of a group of events (each under "all" and its own type).
  prometheus::Histogram& storeWriteSeconds;
  prometheus::Counter& storeMessagesWritten;
  prometheus::Counter& storeWriteErrors;
  // Writes the store did not take (a full disk): each tried again while its
  // cause can pass, so a message counts here without being lost.
  prometheus::Counter& storeFailedWrites;
  // One delivery run: the oldest waiting messages of an id read, written to
  // its connection and their keys removed.
  prometheus::Histogram& storeDeliverySeconds;
  prometheus::Counter& storeMessagesDelivered;
  // Keys waiting in every subscriber id's queue; set when scraped.
  prometheus::Gauge& storeWaitingKeys;

  // Cluster mode: for the cluster code to call (SetStreamLag,
  // CountRedisReconnect).
  prometheus::Gauge& streamLag;  // stream entries not yet read by this server
  prometheus::Counter& redisReconnects;

  // TLS: when the certificate in use stops being valid (seconds since
  // 1970; 0 without TLS).
  prometheus::Gauge& tlsCertificateExpiry;

  // The hooks other parts call.
  void CountMessageTooLarge() { messagesTooLarge.Increment(); }
  void SetStreamLag(double entries) { streamLag.Set(entries); }
  void CountRedisReconnect() { redisReconnects.Increment(); }
  void CountAuth(AuthOutcome outcome, double seconds);
  // A refused upgrade by the status answered (0: closed without an answer).
  void CountUpgradeRefused(unsigned status);
};

// Counts a connection as open for as long as it lives (null: not counted).
class OpenConnection {
 public:
  explicit OpenConnection(prometheus::Gauge* gauge) : gauge_(gauge) {
    if (gauge_) gauge_->Increment();
  }
  ~OpenConnection() {
    if (gauge_) gauge_->Decrement();
  }
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

 private:
  prometheus::Gauge* gauge_;
};

}  // namespace quivane
