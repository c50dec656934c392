/*
 * Binds a server to a loopback port the system picks, and gives tests a blocking client that
 * writes bytes untouched. The server listens before its shards start, so the port is known once
 * the constructor returns. On the client, one buffer is shared by the reading methods: whatever
 * arrives behind one answer stays there for the next call.
 */
#include "support/loopback.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <stdexcept>

namespace zg::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

LoopbackServer::LoopbackServer(const server::Router& router, int threads,
                               server::ServerOptions options)
    : shards_(static_cast<unsigned>(threads)) {
  server_ = std::make_unique<server::Server>(shards_, router, options);
  if (auto r = server_->Listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().text);
  port_ = server_->Port();
  server_->Start(nullptr);
  shards_.Start();
}

LoopbackServer::~LoopbackServer() {
  // The shards stop first, then the server goes while the shards it was built on still exist.
  shards_.Stop();
  server_.reset();
}

RawClient::RawClient(uint16_t port) : socket_(ioc_) {
  socket_.connect({asio::ip::make_address("127.0.0.1"), port});
}

void RawClient::Send(std::string_view bytes) {
  asio::write(socket_, asio::buffer(bytes));
}

RawResponse RawClient::Read() {
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default body limit, so that a large answer does not end as a read error.
  parser.body_limit(boost::none);
  boost::system::error_code ec;
  http::read(socket_, buffer_, parser, ec);
  RawResponse out;
  // A malformed or truncated answer also gives status 0, not just a closed connection.
  if (ec) return out;
  auto msg = parser.release();
  out.status = static_cast<int>(msg.result_int());
  out.keepAlive = msg.keep_alive();
  out.body = std::move(msg.body());
  out.headers = std::move(msg.base());
  return out;
}

std::string RawClient::ReadSome() {
  // An earlier Read may have taken in more than its answer; those bytes come first, without
  // touching the socket.
  if (buffer_.size() > 0) {
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    return out;
  }
  char tmp[65536];
  boost::system::error_code ec;
  size_t n = socket_.read_some(asio::buffer(tmp), ec);
  return std::string(tmp, ec ? 0 : n);
}

bool RawClient::PeerClosed() {
  // Unread bytes count as still open, even if the peer has closed behind them.
  if (buffer_.size() > 0) return false;
  char tmp[1];
  boost::system::error_code ec;
  socket_.read_some(asio::buffer(tmp), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

void RawClient::Close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

std::string RequestText(std::string_view method, std::string_view target, std::string_view body,
                        std::vector<std::pair<std::string, std::string>> headers) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  for (auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  // A POST without a body still announces a length of 0; a GET without one sends no
  // Content-Length.
  if (!body.empty() || method == "POST") {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  return out;
}

}  // namespace zg::testing
