// Test support: the real server on 127.0.0.1 port 0 on its own threads, and a raw HTTP client.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/router.h"
#include "server/server.h"
#include "server/shards.h"

namespace zg::testing {

// Serves `router` on `threads` worker shards until destroyed. The router must outlive the server.
class LoopbackServer {
 public:
  explicit LoopbackServer(const server::Router& router, int threads = 2,
                          server::ServerOptions options = {});
  ~LoopbackServer();

  uint16_t Port() const { return port_; }
  server::Server& Server() { return *server_; }

 private:
  server::Shards shards_;
  std::unique_ptr<server::Server> server_;
  uint16_t port_ = 0;
};

struct RawResponse {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;
  bool keepAlive = true;
  std::string Header(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : std::string(it->value());
  }
};

// A blocking client that writes exact bytes and reads answers, for framing tests.
class RawClient {
 public:
  explicit RawClient(uint16_t port);

  void Send(std::string_view bytes);
  // Reads one answer; status 0 when the connection ended first.
  RawResponse Read();
  // Reads whatever arrives next (at least one byte unless the peer closed).
  std::string ReadSome();
  // True when the server closed the connection (reads end of stream).
  bool PeerClosed();
  // Sends `bytes` and reads one answer.
  RawResponse RoundTrip(std::string_view bytes) {
    Send(bytes);
    return Read();
  }
  void Close();

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// A GET/POST request text with Host and Content-Length filled in.
std::string RequestText(std::string_view method, std::string_view target,
                        std::string_view body = {},
                        std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace zg::testing
