// Test support: an HTTP proxy on loopback that opens CONNECT tunnels, to loopback targets only,
// optionally demanding Basic credentials (407 without them), and counts what it did.
//
// Thread safety: the proxy runs on its own thread from construction until Stop or destruction;
// every public member may be called from any thread meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace zg::testing {

struct ProxyCredentials {
  std::string user;
  std::string password;
};

// One CONNECT request as the proxy saw it.
struct ProxiedConnect {
  std::string target;         // "host:port" of the request line
  std::string authorization;  // the Proxy-Authorization value; empty when absent
  int status = 0;             // what the proxy answered: 200, 407, 405, 403 or 502
};

class ConnectProxy {
 public:
  // Listens on 127.0.0.1 port 0. With credentials, a CONNECT without exactly these (Basic) is
  // answered 407 and the connection closed.
  explicit ConnectProxy(std::optional<ProxyCredentials> required = std::nullopt);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>", with "<userinfo>@" when `userinfo` is given (written as is, so
  // percent-encoding is the caller's).
  std::string Url(std::string_view userinfo = {}) const;

  // Tunnels opened (answered 200) to "host:port", and to any target.
  int Tunnels(std::string_view target) const;
  int Tunnels() const;
  // Connections accepted, whatever came of them.
  int Connections() const { return connections_.load(); }
  // Every CONNECT request in arrival order.
  std::vector<ProxiedConnect> Connects() const;
  // Tunnels still open now.
  int OpenTunnels() const { return openTunnels_.load(); }

  // Closes the listener and every tunnel and joins the thread. Idempotent.
  void Stop();

 private:
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket client);
  void record(ProxiedConnect connect);

  std::optional<ProxyCredentials> required_;
  // Before the context: the tunnels it still holds when it is destroyed count themselves out.
  std::atomic<int> connections_{0};
  std::atomic<int> openTunnels_{0};
  mutable std::mutex mu_;  // guards connects_
  std::vector<ProxiedConnect> connects_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace zg::testing
