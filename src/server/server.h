// The plain-HTTP listener: accepts connections and runs each on its own coroutine.
// Start it once; the io_context may then be run by any number of threads.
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

class Server {
 public:
  Server(boost::asio::io_context& ioc, const Router& router, ServerOptions options = {});

  // Opens the listener on "host:port" (an IPv6 host in brackets, an empty host for every
  // interface). Errors read like "listen tcp 0.0.0.0:8080: bind: address already in use".
  Result<void> Listen(std::string_view address);

  // The bound port, useful after listening on port 0.
  uint16_t Port() const;

  // Starts accepting; onFatal runs with the error text if the listener fails for good.
  void Start(std::function<void(std::string)> onFatal);

 private:
  boost::asio::io_context& ioc_;
  const Router& router_;
  ServerOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

// Raises the soft limit on open files to the hard limit; thousands of streams need two sockets
// each.
void RaiseOpenFileLimit();

}  // namespace zg::server
