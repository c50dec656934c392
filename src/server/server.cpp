#include "server/server.h"

#include "server/shards.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cctype>
#include <charconv>
#include <span>

#include "server/connection.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace zg::server {
namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr size_t kInitialBodyReserveCap = 1 << 20;

std::string formatPeer(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown:0";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out += ":" + std::to_string(ep.port());
  return out;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool isChunkedExactly(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return boost::beast::iequals(v, "chunked");
}

}  // namespace

// ---- Request ----

Request::Request(Connection& conn, std::string method, std::string path, std::string rawQuery,
                 boost::beast::http::fields headers, std::string_view peer, unsigned version)
    : conn_(conn),
      method_(std::move(method)),
      path_(std::move(path)),
      rawQuery_(std::move(rawQuery)),
      headers_(std::move(headers)),
      peer_(peer),
      version_(version) {}

std::string_view Request::Header(std::string_view name) const {
  auto it = headers_.find(name);
  if (it == headers_.end()) return {};
  return it->value();
}

bool Request::HasHeader(std::string_view name) const {
  return headers_.find(name) != headers_.end();
}

std::optional<uint64_t> Request::ContentLength() const {
  auto len = conn_.parser_->content_length();
  if (len) return *len;
  return std::nullopt;
}

asio::awaitable<Result<std::string>> Request::ReadBody() {
  return conn_.readBody(bodyLimit_);
}

// ---- Response ----

void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

asio::awaitable<bool> Response::Flush() {
  if (conn_.gone_) {
    pending_.clear();
    co_return false;
  }
  std::string head;
  if (!streaming_) {
    streaming_ = true;
    if (status_ == 0) status_ = 200;
    bool chunked = conn_.version_ == 11 && !conn_.headRequest_;
    // An HTTP/1.0 client reads a streamed answer until the connection closes.
    if (!chunked) conn_.closeAfter_ = true;
    head = conn_.headerBlock(status_, headers_, chunked, std::nullopt);
  }
  std::string body = std::move(pending_);
  pending_.clear();
  bool chunk = conn_.version_ == 11 && !conn_.headRequest_;
  if (conn_.headRequest_) body.clear();
  co_return co_await conn_.writeRaw(std::move(head), body, chunk);
}

asio::awaitable<void> Response::Finish() {
  return conn_.finishResponse(*this);
}

void WritePlainError(Response& w, int status, std::string_view message) {
  w.SetHeader(http::field::content_type, "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

// ---- Connection ----

Connection::Connection(tcp::socket socket, const Router& router, const ServerOptions& opts)
    : socket_(std::move(socket)), router_(router), opts_(opts), peer_(formatPeer(socket_)) {}

std::string Connection::headerBlock(int status, http::fields& h, bool chunked,
                                    std::optional<size_t> contentLength) {
  std::string out;
  out.reserve(256);
  out.append("HTTP/1.1 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  if (!h[http::field::connection].empty() &&
      boost::beast::iequals(h[http::field::connection], "close"))
    closeAfter_ = true;
  bool closing = closeAfter_ || !keepAlive_;
  for (const auto& f : h) {
    if (f.name() == http::field::connection || f.name() == http::field::content_length ||
        f.name() == http::field::transfer_encoding)
      continue;
    out.append(f.name_string().data(), f.name_string().size());
    out.append(": ");
    out.append(f.value().data(), f.value().size());
    out.append("\r\n");
  }
  if (closing) {
    out.append("Connection: close\r\n");
  } else if (version_ == 10 || !h[http::field::connection].empty()) {
    out.append("Connection: keep-alive\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (contentLength) {
    out.append("Content-Length: ");
    out.append(std::to_string(*contentLength));
    out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

asio::awaitable<bool> Connection::writeRaw(std::string head, std::string_view body, bool chunk) {
  if (gone_) co_return false;
  char sizeLine[24];
  size_t sizeLen = 0;
  std::array<asio::const_buffer, 4> bufs;
  size_t nbufs = 0;
  if (!head.empty()) bufs[nbufs++] = asio::buffer(head);
  if (!body.empty()) {
    if (chunk) {
      auto r = std::to_chars(sizeLine, sizeLine + 20, body.size(), 16);
      sizeLen = static_cast<size_t>(r.ptr - sizeLine);
      sizeLine[sizeLen++] = '\r';
      sizeLine[sizeLen++] = '\n';
      bufs[nbufs++] = asio::buffer(sizeLine, sizeLen);
    }
    bufs[nbufs++] = asio::buffer(body);
    if (chunk) bufs[nbufs++] = asio::buffer("\r\n", 2);
  }
  if (nbufs == 0) co_return true;
  auto [ec, n] = co_await asio::async_write(
      socket_, std::span<const asio::const_buffer>(bufs.data(), nbufs), kUse);
  if (ec) {
    gone_ = true;
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::finishResponse(Response& w) {
  if (!w.streaming_) {
    int status = w.status_ == 0 ? 200 : w.status_;
    std::string head = headerBlock(status, w.headers_, false, w.pending_.size());
    std::string_view body = headRequest_ ? std::string_view{} : std::string_view(w.pending_);
    if (body.size() < 16 * 1024) {
      // One buffer, one system call, for the common small answer.
      head.append(body);
      co_await writeRaw(std::move(head), {}, false);
    } else {
      co_await writeRaw(std::move(head), body, false);
    }
    co_return;
  }
  bool chunked = version_ == 11 && !headRequest_;
  std::string body = std::move(w.pending_);
  w.pending_.clear();
  if (headRequest_) body.clear();
  if (!chunked) {
    co_await writeRaw({}, body, false);
    co_return;
  }
  if (!body.empty()) {
    co_await writeRaw({}, body, true);
  }
  co_await writeRaw("0\r\n\r\n", {}, false);
}

asio::awaitable<void> Connection::sendSimple(int status, std::string_view text) {
  closeAfter_ = true;
  http::fields h;
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  std::string head = headerBlock(status, h, false, text.size());
  head.append(text);
  co_await writeRaw(std::move(head), {}, false);
}

asio::awaitable<Result<std::string>> Connection::readBody(int64_t limit) {
  if (parser_->is_done()) co_return std::string{};
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n", {}, false)) {
      co_return Error("read body: connection closed");
    }
  }
  auto declared = parser_->content_length();
  if (declared && limit >= 0 && *declared > static_cast<uint64_t>(limit)) {
    closeAfter_ = true;
    co_return Error("read body: http: request body too large");
  }
  std::string out;
  out.reserve(std::min<uint64_t>(declared.value_or(16 * 1024), kInitialBodyReserveCap));
  while (!parser_->is_done()) {
    if (out.capacity() - out.size() < 4096) out.reserve(out.capacity() * 2);
    size_t old = out.size();
    size_t room = out.capacity() - old;
    // Never hold more than one byte past the limit.
    if (limit >= 0) room = std::min<uint64_t>(room, static_cast<uint64_t>(limit) - old + 1);
    out.resize(old + room);
    auto& body = parser_->get().body();
    body.data = out.data() + old;
    body.size = room;
    auto [ec, n] = co_await http::async_read(socket_, buffer_, *parser_, kUse);
    out.resize(old + (room - body.size));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      closeAfter_ = true;
      co_return Error("read body: " + ec.message());
    }
    if (limit >= 0 && out.size() > static_cast<uint64_t>(limit)) {
      closeAfter_ = true;
      co_return Error("read body: http: request body too large");
    }
  }
  co_return out;
}

asio::awaitable<bool> Connection::drainBody() {
  if (parser_->is_done()) co_return true;
  if (expectContinue_ && !continueSent_) co_return false;  // the client may still be waiting
  if (auto declared = parser_->content_length(); declared && *declared > opts_.maxDrainBytes)
    co_return false;
  char scratch[8192];
  size_t total = 0;
  while (!parser_->is_done()) {
    auto& body = parser_->get().body();
    body.data = scratch;
    body.size = sizeof scratch;
    auto [ec, n] = co_await http::async_read(socket_, buffer_, *parser_, kUse);
    total += sizeof scratch - body.size;
    if (ec == http::error::need_buffer) ec = {};
    if (ec || total > opts_.maxDrainBytes) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::Run() {
  while (true) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
    parser_->body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket_, buffer_, *parser_, kUse);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await sendSimple(431, "431 Request Header Fields Too Large");
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await sendSimple(400, "400 Bad Request");
      }
      break;
    }
    auto& msg = parser_->get();
    keepAlive_ = msg.keep_alive();
    closeAfter_ = false;
    continueSent_ = false;
    version_ = msg.version() == 10 ? 10 : 11;
    headRequest_ = msg.method() == http::verb::head;

    // Framing checks beyond the parser's: its defaults let some request-smuggling shapes through.
    size_t fieldCount = 0;
    size_t teCount = 0;
    bool teChunked = true;
    for (const auto& f : msg) {
      ++fieldCount;
      if (f.name() == http::field::transfer_encoding) {
        ++teCount;
        teChunked = teChunked && isChunkedExactly(f.value());
      }
    }
    if (fieldCount > opts_.maxHeaderCount) {
      co_await sendSimple(431, "431 Request Header Fields Too Large");
      break;
    }
    if (teCount > 0) {
      if (msg.version() == 10 || msg.find(http::field::content_length) != msg.end()) {
        co_await sendSimple(400, "400 Bad Request");
        break;
      }
      if (teCount > 1 || !teChunked) {
        co_await sendSimple(501, "501 Not Implemented");
        break;
      }
    }
    expectContinue_ =
        version_ == 11 && boost::beast::iequals(msg[http::field::expect], "100-continue");

    std::string_view target = msg.target();
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view rawQuery =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    auto path = PercentDecode(rawPath);
    if (!path || rawPath.empty() || rawPath.front() != '/') {
      co_await sendSimple(400, "400 Bad Request");
      break;
    }

    {
      Request req(*this, std::string(msg.method_string()), std::move(*path), std::string(rawQuery),
                  std::move(msg.base()), peer_, version_);
      Response res(*this);
      bool failed = false;
      try {
        co_await router_.Serve(req, res);
      } catch (const std::exception&) {
        failed = true;
      }
      if (failed) {
        // A handler fault ends this connection only.
        closeAfter_ = true;
        if (!res.streaming_) {
          co_await sendSimple(500, "500 Internal Server Error");
        } else {
          gone_ = true;
        }
        break;
      }
      co_await finishResponse(res);
    }
    if (gone_ || !keepAlive_ || closeAfter_) break;
    if (!co_await drainBody()) break;
  }
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

// ---- Server ----

namespace {

asio::awaitable<void> runConnection(tcp::socket socket, const Router& router,
                                    const ServerOptions& opts) {
  Connection conn(std::move(socket), router, opts);
  co_await conn.Run();
}

// Where an accepted connection goes: its shard, or the acceptor's own io_context.
asio::io_context& placeConnection(Shards* shards, asio::io_context& own) {
  return shards != nullptr ? shards->Next() : own;
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, asio::io_context& own, Shards* shards,
                                 const Router& router, const ServerOptions& opts,
                                 std::function<void(std::string)> onFatal) {
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer backoff(exec);
  while (true) {
    // No strand: a connection is one coroutine with at most one operation pending at a time, an
    // implicit strand, and the plain executor keeps each handler hop free of shared counts.
    auto [ec, socket] = co_await acceptor.async_accept(placeConnection(shards, own), kUse);
    if (ec) {
      // Running out of descriptors or memory is passing; wait a moment and accept again.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        backoff.expires_after(std::chrono::milliseconds(10));
        co_await backoff.async_wait(kUse);
        continue;
      }
      if (onFatal) onFatal("accept tcp: " + lowerFirst(ec.message()));
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto sockExec = socket.get_executor();
    asio::co_spawn(sockExec, runConnection(std::move(socket), router, opts),
                   [](const std::exception_ptr&) {});
  }
}

}  // namespace

Server::Server(asio::io_context& ioc, const Router& router, ServerOptions options)
    : ioc_(ioc), router_(router), options_(options), acceptor_(ioc) {}

Server::Server(Shards& shards, const Router& router, ServerOptions options)
    : ioc_(shards.At(0)),
      shards_(&shards),
      router_(router),
      options_(options),
      acceptor_(shards.At(0)) {}

Result<void> Server::Listen(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Error(prefix + "address " + std::string(address) + ": missing port in address");
  }
  std::string_view host = address.substr(0, colon);
  std::string_view portText = address.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Error(prefix + "address " + std::string(address) + ": too many colons in address");
  }
  int port = 0;
  auto [end, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || perr != std::errc() || end != portText.data() + portText.size() ||
      port < 0 || port > 65535) {
    return Error(prefix + "address " + std::string(portText) + ": invalid port");
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
  } else {
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec || (bracketed && !addr.is_v6())) {
      tcp::resolver resolver(ioc_);
      auto results = resolver.resolve(std::string(host), "", ec);
      if (ec || results.empty() || bracketed) {
        return Error(prefix + "lookup " + std::string(host) + ": no such host");
      }
      addr = results.begin()->endpoint().address();
    }
    ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
  }
  acceptor_.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
  }
  if (ec) return Error(prefix + "socket: " + lowerFirst(ec.message()));
  if (host.empty() && ep.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(ep, ec);
  if (ec) {
    acceptor_.close();
    return Error(prefix + "bind: " + lowerFirst(ec.message()));
  }
  acceptor_.listen(4096, ec);
  if (ec) {
    acceptor_.close();
    return Error(prefix + "listen: " + lowerFirst(ec.message()));
  }
  return {};
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

void Server::Start(std::function<void(std::string)> onFatal) {
  asio::co_spawn(ioc_, acceptLoop(acceptor_, ioc_, shards_, router_, options_, std::move(onFatal)),
                 asio::detached);
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace zg::server
