// One client connection: reads requests, runs the router, writes answers. Internal to the server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>

#include "server/router.h"
#include "server/server.h"

namespace zg::server {

class Connection {
 public:
  Connection(boost::asio::ip::tcp::socket socket, const Router& router, const ServerOptions& opts);

  boost::asio::awaitable<void> Run();

 private:
  friend class Request;
  friend class Response;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  boost::asio::awaitable<Result<std::string>> readBody(int64_t limit);
  boost::asio::awaitable<bool> drainBody();
  boost::asio::awaitable<bool> writeRaw(std::string head, std::string_view body, bool chunk);
  boost::asio::awaitable<void> sendSimple(int status, std::string_view body);
  boost::asio::awaitable<void> finishResponse(Response& w);
  std::string headerBlock(int status, boost::beast::http::fields& h, bool chunked,
                          std::optional<size_t> contentLength);

  boost::asio::ip::tcp::socket socket_;
  const Router& router_;
  const ServerOptions& opts_;
  std::string peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  // Per-request state.
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  bool continueSent_ = false;
  bool expectContinue_ = false;
  bool headRequest_ = false;
  bool gone_ = false;
  unsigned version_ = 11;
};

}  // namespace zg::server
