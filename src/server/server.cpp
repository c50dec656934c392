/*
 * Binds the listening socket and turns each accepted client into a detached coroutine. Listen must
 * succeed before Start, which spawns acceptLoop on the listener's io_context; the loop places each
 * connection on a shard or on that same context. The Server, the loop and the connections share
 * ServerState, whose stopped flag and open count steer the loop. Stop and CloseConnections touch
 * no socket themselves: they post the work to the executor that owns it.
 */
#include "server/server.h"

#include "server/shards.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "common/text.h"
#include "observe/metrics.h"
#include "server/connection.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace zg::server {

namespace {

// Awaited operations return their error code instead of throwing, so failed accepts and cancelled
// waits are handled by plain branches.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The coroutine's parameter owns the connection while Run is in progress; the list in ServerState
// holds weak pointers, which keep nothing alive.
asio::awaitable<void> runConnection(std::shared_ptr<Connection> conn) {
  co_await conn->Run();
}

// Where an accepted connection goes: its shard, or the acceptor's own io_context.
asio::io_context& placeConnection(Shards* shards, asio::io_context& own) {
  return shards != nullptr ? shards->Next() : own;
}

// Cuts a connection on its own executor, the only thread that may touch its socket.
void abortOn(std::shared_ptr<Connection> conn) {
  // Taken before the post, because conn is moved into the lambda and could be empty by the time
  // another argument reads it.
  auto exec = conn->Executor();
  asio::post(exec, [conn = std::move(conn)] { conn->Abort(); });
}

asio::awaitable<void> acceptLoop(std::shared_ptr<ServerState> state,
                                 std::shared_ptr<Listener> listener, asio::io_context& own,
                                 Shards* shards, std::function<void(std::string)> onFatal) {
  auto exec = co_await asio::this_coro::executor;
  asio::steady_timer backoff(exec);
  const size_t cap = state->opts.maxConnections;
  while (!state->stopped.load()) {
    if (cap > 0 && state->open.load(std::memory_order_acquire) >= cap) {
      // Full: wait for a connection to end (or a second, in case a wake-up was missed).
      listener->capWait.expires_after(std::chrono::seconds(1));
      listener->capWaiting.store(true);
      co_await listener->capWait.async_wait(kUse);
      listener->capWaiting.store(false);
      // Woken or timed out, the loop checks both the stop flag and the cap again. Meanwhile new
      // clients wait in the kernel's queue.
      continue;
    }
    // No strand: a connection is one coroutine and its watch timer, on a shard run by one thread.
    auto [ec, socket] =
        co_await listener->acceptor.async_accept(placeConnection(shards, own), kUse);
    // Checked before ec: Stop closes the acceptor, and the error this gives the pending accept
    // must not reach onFatal. A socket accepted at that moment is closed as it goes out of scope.
    if (state->stopped.load()) co_return;
    if (ec) {
      // Running out of descriptors or memory is passing; wait a moment and accept again.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec.value() == ENFILE) {
        // The client still queued would make the next accept fail at once, so without this pause
        // the loop would spin.
        backoff.expires_after(std::chrono::milliseconds(10));
        co_await backoff.async_wait(kUse);
        continue;
      }
      if (onFatal) onFatal("accept tcp: " + LowerFirst(ec.message()));
      co_return;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Read before the socket is moved away; it is the executor of the chosen shard, so the
    // connection runs there and not on the accepting thread.
    auto sockExec = socket.get_executor();
    auto conn = std::make_shared<Connection>(std::move(socket), state);
    asio::co_spawn(sockExec, runConnection(std::move(conn)), asio::detached);
  }
}

}  // namespace

Server::Server(asio::io_context& ioc, const Router& router, ServerOptions options)
    : ioc_(ioc),
      state_(std::make_shared<ServerState>(router, options)),
      listener_(std::make_shared<Listener>(ioc)) {
  state_->listener = listener_;
}

Server::Server(Shards& shards, const Router& router, ServerOptions options)
    : Server(shards.At(0), router, options) {
  shards_ = &shards;
}

// Stop goes first, since a loop still accepting could add connections after CloseConnections has
// taken its list. Neither call waits for the closing it posts.
Server::~Server() {
  Stop();
  CloseConnections();
}

void Server::SetTimeouts(const ServerOptions& options) {
  state_->SetTimeouts(options);
}

void Server::Stop() {
  if (state_->stopped.exchange(true)) return;
  auto listener = listener_;
  // The lambda holds the listener and not this object, so it may run after the Server is gone.
  asio::post(listener->acceptor.get_executor(), [listener] {
    boost::system::error_code ignored;
    listener->acceptor.close(ignored);
    // Wakes a loop waiting at the connection cap, which would otherwise see the stop up to a
    // second late.
    listener->capWait.cancel();
  });
}

void Server::CloseConnections() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    // Held only while strong references are collected; the aborts are posted after it is released.
    std::lock_guard lock(state_->mu);
    for (auto& weak : state_->connections) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) abortOn(std::move(c));
}

size_t Server::OpenConnections() const {
  return state_->open.load();
}

size_t Server::BusyConnections() const {
  return state_->busy.load();
}

int64_t Server::BufferedBodyBytes() const {
  return state_->bodyBytes.load();
}

Result<void> Server::Listen(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  // The last colon separates the port: "[::1]:8080" gives "[::1]" and "8080", while "::1:8080"
  // leaves a host with colons and no brackets, which is refused below.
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
  // The whole text must be a number: "80a" stops before its end, and 70000 parses but fails the
  // range check.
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
  listener_->acceptor.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    listener_->acceptor.open(ep.protocol(), ec);
  }
  if (ec) return Error(prefix + "socket: " + LowerFirst(ec.message()));
  // Must come before bind; with it off, the one IPv6 socket also takes IPv4 clients.
  if (host.empty() && ep.address().is_v6())
    listener_->acceptor.set_option(asio::ip::v6_only(false), ec);
  listener_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  listener_->acceptor.bind(ep, ec);
  if (ec) {
    // Leaves the acceptor closed, so a later Listen can open it again.
    listener_->acceptor.close();
    return Error(prefix + "bind: " + LowerFirst(ec.message()));
  }
  listener_->acceptor.listen(4096, ec);
  if (ec) {
    listener_->acceptor.close();
    return Error(prefix + "listen: " + LowerFirst(ec.message()));
  }
  return {};
}

uint16_t Server::Port() const {
  // On an unopened listener the endpoint comes back empty and the port is 0.
  boost::system::error_code ec;
  return listener_->acceptor.local_endpoint(ec).port();
}

void Server::Start(std::function<void(std::string)> onFatal) {
  // The loop gets the shared pointers and not this object, but refers directly to the io_context
  // and the shards, which must outlive it.
  asio::co_spawn(ioc_, acceptLoop(state_, listener_, ioc_, shards_, std::move(onFatal)),
                 asio::detached);
}

void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    // Best effort: if this fails, the old soft limit stays in force.
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace zg::server
