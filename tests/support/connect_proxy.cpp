/*
 * Runs a small CONNECT proxy on a thread of its own. The accept loop starts one coroutine per
 * connection, which reads the request head, decides between a refusal and a tunnel, records the
 * decision and answers. An opened tunnel is handed to two pumps, one per direction, that share its
 * sockets and end independently. The io_context has a single thread, so the coroutines never run
 * at the same time; the record of requests is locked because tests read it from their own threads.
 */
#include "support/connect_proxy.h"

#include <array>
#include <cctype>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zg::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// With this token an operation returns its error as the first element of a tuple instead of
// throwing, so every co_await below has an error to test.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Bounds what is buffered for a request head. A client that sends more without a blank line makes
// the read fail, and its connection is dropped without an answer or a record.
constexpr std::size_t kMaxHead = 16 * 1024;

// Written out here rather than taken from the code under test, so a wrong encoding there shows.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Three bytes form 24 bits, read out as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5,
  // 46 and so "TWFu". The test is written as i + 2 < size because size - 2 would wrap around for
  // short input.
  for (; i + 2 < in.size(); i += 3) {
    // The casts keep bytes above 127 from being sign-extended, which would set the upper bits of
    // n.
    unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One byte left gives two characters and two pads, "M" to "TQ=="; two left give three and one,
  // "Ma" to "TWE=". Input whose length divides by three, empty included, takes neither branch.
  if (i + 1 == in.size()) {
    unsigned n = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned n =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The value of header `name` in a request head, empty when absent.
std::string headerValue(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line. Each turn reads the line after `at`,
  // and the walk stops at the line break that closes the head. The first matching header wins.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    std::size_t start = at + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(start, end - start);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return {};
}

// Splits "host:port" or "[v6]:port".
bool splitAuthority(std::string_view authority, std::string& host, std::string& port) {
  // The last colon separates the port, so the colons inside a bracketed IPv6 host survive:
  // "[::1]:443" gives "::1" and "443".
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return false;
  host = std::string(authority.substr(0, colon));
  port = std::string(authority.substr(colon + 1));
  if (host.size() > 1 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !host.empty();
}

// `extra` goes in ahead of the remaining headers as is, so it must be empty or whole header lines,
// each with its own CRLF.
std::string answer(int status, std::string_view reason, std::string_view extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" +
         std::string(extra) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace

namespace {

// Both ends of one tunnel; shared by its two pumps.
struct Tunnel {
  // The count rises here and falls in the destructor, which runs when the second pump lets go of
  // the shared pointer; the sockets close at the same moment.
  Tunnel(tcp::socket c, tcp::socket t, std::atomic<int>& open)
      : client(std::move(c)), target(std::move(t)), openTunnels(open) {
    ++openTunnels;
  }
  ~Tunnel() { --openTunnels; }
  tcp::socket client;
  tcp::socket target;
  std::atomic<int>& openTunnels;
};

// Copies one direction until it ends, then passes the end on (a half close), or closes both ends
// on an error.
asio::awaitable<void> pump(std::shared_ptr<Tunnel> tunnel, bool fromClient) {
  tcp::socket& from = fromClient ? tunnel->client : tunnel->target;
  tcp::socket& to = fromClient ? tunnel->target : tunnel->client;
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    auto [readError, got] = co_await from.async_read_some(asio::buffer(buffer), kAwait);
    // Bytes are forwarded before the read error is looked at, so data that came with an error is
    // not lost.
    if (got > 0) {
      auto [writeError, written] =
          co_await asio::async_write(to, asio::buffer(buffer, got), kAwait);
      if (writeError) break;
    }
    if (readError == asio::error::eof) {
      error_code ignored;
      // Only the sending side is shut down, so the other direction can still deliver an answer
      // after this one has finished.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (readError) break;
  }
  error_code ignored;
  // Closing both sockets makes the other pump's pending operation fail, so it ends too and the
  // tunnel is released.
  tunnel->client.close(ignored);
  tunnel->target.close(ignored);
}

}  // namespace

ConnectProxy::ConnectProxy(std::optional<ProxyCredentials> required)
    : required_(std::move(required)), acceptor_(io_) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  // Port 0 was bound, so the real number is known only now. It is stored before the thread starts
  // and not changed afterwards.
  port_ = acceptor_.local_endpoint().port();
  // The accept loop must be queued before run() is called, as run() returns at once when it has no
  // work.
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ConnectProxy::~ConnectProxy() {
  Stop();
}

void ConnectProxy::Stop() {
  if (!thread_.joinable()) return;
  // The pending accept, reads and writes are dropped with the context, after the thread ended.
  io_.stop();
  thread_.join();
}

std::string ConnectProxy::Url(std::string_view userinfo) const {
  std::string url = "http://";
  if (!userinfo.empty()) url.append(userinfo).append("@");
  return url + "127.0.0.1:" + std::to_string(port_);
}

int ConnectProxy::Tunnels(std::string_view target) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : connects_) n += c.status == 200 && c.target == target;
  return n;
}

int ConnectProxy::Tunnels() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& c : connects_) n += c.status == 200;
  return n;
}

std::vector<ProxiedConnect> ConnectProxy::Connects() const {
  std::lock_guard lock(mu_);
  return connects_;
}

void ConnectProxy::record(ProxiedConnect connect) {
  std::lock_guard lock(mu_);
  connects_.push_back(std::move(connect));
}

asio::awaitable<void> ConnectProxy::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    ++connections_;
    asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> ConnectProxy::serve(tcp::socket client) {
  std::string head;
  auto [readError, headSize] = co_await asio::async_read_until(
      client, asio::dynamic_buffer(head, kMaxHead), "\r\n\r\n", kAwait);
  if (readError) co_return;
  // The read may take in bytes beyond the blank line, such as the start of a TLS handshake sent
  // early. They are kept here and forwarded once the tunnel is open, since the pumps would never
  // see them.
  std::string leftover = head.substr(headSize);
  head.resize(headSize);

  std::string_view line(head.data(), head.find("\r\n"));
  std::size_t firstSpace = line.find(' ');
  // When there is no first space, npos + 1 wraps to 0 and this search finds nothing either, so the
  // target stays empty and the request is answered 405.
  std::size_t secondSpace = line.find(' ', firstSpace + 1);
  std::string method(line.substr(0, firstSpace));
  ProxiedConnect connect;
  if (firstSpace != std::string_view::npos && secondSpace != std::string_view::npos) {
    connect.target = std::string(line.substr(firstSpace + 1, secondSpace - firstSpace - 1));
  }
  connect.authorization = headerValue(head, "Proxy-Authorization");

  std::string refusal;
  std::string host, port;
  if (method != "CONNECT" || !splitAuthority(connect.target, host, port)) {
    connect.status = 405;
    refusal = answer(405, "Method Not Allowed");
  } else if (required_ && connect.authorization !=
                              "Basic " + base64(required_->user + ":" + required_->password)) {
    connect.status = 407;
    refusal = answer(407, "Proxy Authentication Required",
                     "Proxy-Authenticate: Basic realm=\"test\"\r\n");
  }
  // Loopback targets only: tests must not reach anything else through it.
  tcp::socket target(io_);
  if (refusal.empty()) {
    tcp::resolver resolver(io_);
    auto [resolveError, results] = co_await resolver.async_resolve(host, port, kAwait);
    bool loopback = !resolveError && !results.empty();
    // Every resolved address must be loopback, because the connect below may try each of them in
    // turn.
    for (const auto& entry : results)
      loopback = loopback && entry.endpoint().address().is_loopback();
    if (!loopback) {
      connect.status = 403;
      refusal = answer(403, "Forbidden");
    } else {
      auto [connectError, endpoint] = co_await asio::async_connect(target, results, kAwait);
      if (connectError) {
        connect.status = 502;
        refusal = answer(502, "Bad Gateway");
      }
    }
  }
  if (!refusal.empty()) {
    // Recorded before the answer is sent, here and for a 200 below, so a client that has seen its
    // answer finds the request in Connects().
    record(connect);
    co_await asio::async_write(client, asio::buffer(refusal), kAwait);
    error_code ignored;
    client.close(ignored);
    co_return;
  }

  connect.status = 200;
  record(connect);
  std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
  auto [writeError, written] =
      co_await asio::async_write(client, asio::buffer(established), kAwait);
  // Returning destroys both sockets and so closes them. No Tunnel exists yet, so the count of open
  // ones is untouched although a 200 was recorded.
  if (writeError) co_return;
  if (!leftover.empty()) {
    auto [forwardError, forwarded] =
        co_await asio::async_write(target, asio::buffer(leftover), kAwait);
    if (forwardError) co_return;
  }
  auto tunnel = std::make_shared<Tunnel>(std::move(client), std::move(target), openTunnels_);
  asio::co_spawn(io_, pump(tunnel, true), asio::detached);
  asio::co_spawn(io_, pump(tunnel, false), asio::detached);
}

}  // namespace zg::testing
