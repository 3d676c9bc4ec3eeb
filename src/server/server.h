// The message server: the HTTP listener with its three routes, and the
// dispatcher that owns the registry of live subscribers.
//
// Threading: everything here (listener, connection handlers, readers,
// writers, the dispatcher, every Rendezvous) runs on ONE io_context thread,
// so nothing takes a lock. Blocking work (the authentication exchange,
// LevelDB) runs elsewhere and resumes on that thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "utils/errors.h"
#include "utils/message.h"
#include "utils/rendezvous.h"

namespace quivane {
class Queue;
}

namespace quivane::server {

struct HttpConnection;
class StopSignal;

using Duration = std::chrono::nanoseconds;

// "invalid authUrl": the authentication URL is not a valid request target.
extern const Error errInvalidAuthUrl;

// The reserved message type whose subscribers receive every message.
inline const std::string kAllType = "all";

// A published message on its way to the dispatcher.
struct Event {
  std::string _type;
  Message data;
};

// A subscriber's outgoing messages: capacity 0 (rendezvous). The dispatcher
// (or, in persistent mode, the delivery task) sends; the connection's writer
// alone receives. The dispatcher closes it when it takes the deregistration;
// the writer closes it too as soon as it stops taking messages, so that a
// hand-over to a subscriber that has left fails at once instead of waiting.
using SubscriberChannel = Rendezvous<Message>;

// A live subscriber's registration. Two registrations are the same when the
// type and the channel (by identity) are the same.
struct Subscriber {
  std::string _type;
  std::shared_ptr<SubscriberChannel> c;
  friend bool operator==(const Subscriber& a, const Subscriber& b) {
    return a._type == b._type && a.c == b.c;
  }
};

class Server;

struct Registration { Subscriber subscriber; };
struct Deregistration { Subscriber subscriber; };
using DispatcherItem = std::variant<Event, Registration, Deregistration>;

// One typed entry into the dispatcher's inbox. Send completes when the
// dispatcher has taken the item (a rendezvous).
template <typename Item>
class DispatcherPort {
 public:
  explicit DispatcherPort(Server& server) : server_(server) {}
  boost::asio::awaitable<void> Send(Item item);
  // Hands the item over only if the dispatcher takes it without the caller
  // waiting; otherwise leaves it untouched and returns false (then Send).
  bool TrySend(Item& item);

 private:
  Server& server_;
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Checks authUrl (errInvalidAuthUrl when it is not a valid request target),
  // makes the server and starts its dispatcher on `io`.
  static Result<std::shared_ptr<Server>> NewServer(
      boost::asio::io_context& io, Duration interval, const std::string& authUrl,
      bool isPersistent, uint64_t ttl, const std::string& queueName);

  // Binds to address:port and starts accepting. Returns the bound port, or the
  // listener's error ("listen tcp 0.0.0.0:8080: bind: address already in use").
  Result<uint16_t> Listen(const std::string& address, uint64_t port);

  // Closes the listener (tests).
  void StopListening();

  // Tests, once the io_context has stopped: closes the persistent queue, so
  // its files are free for the next server at once, whatever coroutine
  // frames of this one are still waiting to be destroyed.
  void ReleaseStore();

  Duration serverInterval() const { return serverInterval_; }

  // The three channels into the dispatcher. They share one inbox, served in
  // arrival order, so no channel can starve another.
  DispatcherPort<Event> notifier{*this};
  DispatcherPort<Registration> newSubscribers{*this};
  DispatcherPort<Deregistration> closedSubscribers{*this};

 private:
  template <typename T> friend class DispatcherPort;

  Server(boost::asio::io_context& io, Duration interval, std::string authUrl,
         bool isPersistent, uint64_t ttl, std::string queueName);

  // The dispatcher loop; never returns while the io_context runs.
  boost::asio::awaitable<void> Start();
  boost::asio::awaitable<void> FanOut(const Event& event);

  boost::asio::awaitable<void> Accept();
  boost::asio::awaitable<void> ServeConnection(boost::asio::ip::tcp::socket socket);

  // Persistent mode: opens the queue before the dispatcher takes any item;
  // a queue that cannot be opened ends the process with the reason.
  boost::asio::awaitable<void> SetUpQueue();
  // Stores an event under "all" and under its own type.
  boost::asio::awaitable<void> StoreEvent(const Event& event);
  // A persistent connection's delivery task: subscribes the id to the type,
  // then moves the id's waiting messages into the connection's channel.
  boost::asio::awaitable<void> listenForMessagesFromQueue(std::shared_ptr<void> keepAlive,
                                                          StopSignal& stop,
                                                          std::shared_ptr<SubscriberChannel> msgChan,
                                                          std::string subscriberId,
                                                          std::string messageType);
  // Wakes the delivery tasks of an id whose queue has just received a key.
  void WakeDeliveries(const std::string& subscriberId);

  // The endpoints. Each takes over the connection of an admitted request.
  boost::asio::awaitable<void> sendMessage(HttpConnection connection, std::string messageType);
  boost::asio::awaitable<void> receiveMessage(HttpConnection connection,
                                              std::optional<std::string> messageType);

  boost::asio::io_context& io_;
  Duration serverInterval_;
  std::string authUrl_;
  bool isPersistent_;
  uint64_t ttl_;
  std::string queueName_;

  // The dispatcher's inbox (capacity 0): endpoints send through the ports
  // above, the dispatcher alone receives. Never closed.
  Rendezvous<DispatcherItem> inbox_;

  // Owned by the dispatcher coroutine; no other code touches it. Entries are
  // never removed, even when their lists become empty.
  std::unordered_map<std::string, std::vector<Subscriber>> subscribers_;

  // Live mode: while the dispatcher waits for its next item with nothing in
  // hand, an event that every subscriber can take at once is fanned out
  // right away, in the publisher's turn: the same hand-overs in the same
  // order, without waking the dispatcher coroutine. Anything else goes to
  // the dispatcher loop as before. Acts for the dispatcher, so it alone
  // touches `subscribers_` besides it.
  class IdleDispatcher final : public Rendezvous<DispatcherItem>::Taker {
   public:
    explicit IdleDispatcher(Server& server) : server_(server) {}
    bool CanTake(const DispatcherItem& item) const override;
    bool Take(DispatcherItem& item) override;

   private:
    Server& server_;
  };
  IdleDispatcher idleDispatcher_{*this};

  std::shared_ptr<Queue> queue_;  // persistent mode only

  // Idle delivery tasks by subscriber id, so an enqueue wakes them instead
  // of every task polling. Owned by the I/O thread. `wakeUps` counts the
  // wake-ups, so a task that found its queue empty can tell whether a key
  // arrived while it looked.
  struct DeliveryWatch {
    uint64_t wakeUps = 0;
    int tasks = 0;
    std::vector<boost::asio::steady_timer*> sleepers;
  };
  std::unordered_map<std::string, DeliveryWatch> deliveryWatches_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;

};

template <typename Item>
boost::asio::awaitable<void> DispatcherPort<Item>::Send(Item item) {
  DispatcherItem wrapped(std::move(item));
  co_await server_.inbox_.Send(std::move(wrapped));
}

template <typename Item>
bool DispatcherPort<Item>::TrySend(Item& item) {
  DispatcherItem wrapped(std::move(item));
  if (server_.inbox_.TrySend(wrapped)) return true;
  item = std::move(std::get<Item>(wrapped));
  return false;
}

// Makes the server and serves on 0.0.0.0:port for the rest of the process,
// on the calling thread. Returns only errInvalidAuthUrl (nothing listens
// then); a listener failure is logged fatally.
Error Serve(Duration serverInterval, uint64_t port, const std::string& authUrl,
            bool isPersistent, uint64_t ttl, const std::string& queueName);

}  // namespace quivane::server
