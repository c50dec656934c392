// The plain-HTTP listener: accepts connections and runs each on its own coroutine, on one
// io_context or spread over worker shards. Start it once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/router.h"

namespace zg::server {

struct ServerOptions {
  using Duration = std::chrono::steady_clock::duration;

  size_t maxHeaderBytes = 64 * 1024;  // request line and headers together
  size_t maxHeaderCount = 100;
  // An unread request body up to this size is drained to keep the connection; beyond, it closes.
  size_t maxDrainBytes = 256 * 1024;

  // Client time-outs; zero switches one off. They bound what a client that sends slowly or stops
  // reading can hold; a client that keeps reading is never cut, however long its answer.
  Duration readTimeout = std::chrono::seconds(30);    // no byte of a request head or body
  Duration headerTimeout = std::chrono::seconds(60);  // a whole request head, from its first byte
  Duration idleTimeout = std::chrono::seconds(120);   // kept alive, between requests
  Duration writeTimeout = std::chrono::seconds(60);   // a write without progress drops the client

  // Open connections at most; past it the listener waits until one ends. 0: no cap.
  size_t maxConnections = 10000;
  // Bytes of request bodies held by readers at once over all connections. 0 or less: no budget.
  int64_t maxBufferedBodyBytes = 256 * 1024 * 1024;
};

class Shards;
struct ServerState;
struct Listener;

class Server {
 public:
  // Accepts on `ioc` and runs every connection there; `ioc` must be run by one thread, as a
  // connection and its time-out timer share no strand.
  Server(boost::asio::io_context& ioc, const Router& router, ServerOptions options = {});
  // Accepts on the first shard and hands each connection to the next shard in turn; the
  // connection's coroutine runs there.
  Server(Shards& shards, const Router& router, ServerOptions options = {});

  // Opens the listener on "host:port" (an IPv6 host in brackets, an empty host for every
  // interface). Errors read like "listen tcp 0.0.0.0:8080: bind: address already in use".
  Result<void> Listen(std::string_view address);

  // The bound port, useful after listening on port 0.
  uint16_t Port() const;

  // Starts accepting; onFatal runs with the error text if the listener fails for good.
  void Start(std::function<void(std::string)> onFatal);

  // Replaces the client time-outs (readTimeout, headerTimeout, idleTimeout and writeTimeout of
  // `options`; its other members are not read) for the requests that begin from now on, on open
  // connections too. Any thread.
  void SetTimeouts(const ServerOptions& options);

  // Closes the listener; connections already open go on, each closing after its next answer
  // (which says so). Idempotent, any thread.
  void Stop();
  // Closes every open connection at once (requests in progress are cut). Any thread.
  void CloseConnections();
  // Client connections open now, and those of them with a request in progress.
  size_t OpenConnections() const;
  size_t BusyConnections() const;
  // Bytes of request bodies held against the budget now.
  int64_t BufferedBodyBytes() const;

  // Stops and closes every connection. The router must outlive the io_contexts' last run, as
  // connections still unwinding there may use it.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

 private:
  boost::asio::io_context& ioc_;
  Shards* shards_ = nullptr;
  // Shared with every connection and the accepting task, so they may outlive this object.
  std::shared_ptr<ServerState> state_;
  std::shared_ptr<Listener> listener_;
};

// 16 random bytes as 32 lower-case hex characters: the id of an answer (X-Request-ID) and of the
// messages it carries. Unique, not secret: a generator per thread, seeded once. Held in place, as
// it is longer than a string's own buffer: a use that only reads it costs no allocation.
struct RequestID {
  char text[32];
  std::string_view View() const { return {text, sizeof text}; }
  operator std::string_view() const { return View(); }
  operator std::string() const { return std::string(View()); }
};
RequestID NewRequestID();

// Raises the soft limit on open files to the hard limit; thousands of streams need two sockets
// each.
void RaiseOpenFileLimit();

}  // namespace zg::server
