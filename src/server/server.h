// The plain-HTTP listener: accepts connections and runs each on its own coroutine, on one
// io_context or spread over worker shards. Start it once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "server/router.h"

namespace zg::server {

struct ServerOptions {
  size_t maxHeaderBytes = 64 * 1024;  // request line and headers together
  size_t maxHeaderCount = 100;
  // An unread request body up to this size is drained to keep the connection; beyond, it closes.
  size_t maxDrainBytes = 256 * 1024;
};

class Shards;

class Server {
 public:
  // Accepts on `ioc` and runs every connection there.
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

 private:
  boost::asio::io_context& ioc_;
  Shards* shards_ = nullptr;
  const Router& router_;
  ServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// Raises the soft limit on open files to the hard limit; thousands of streams need two sockets
// each.
void RaiseOpenFileLimit();

}  // namespace zg::server
