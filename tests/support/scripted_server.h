// Test support: a loopback HTTP/1.1 server, plain or TLS, whose answers are scripted per test down
// to raw bytes, stalls and closes; and test certificates made at test time.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

namespace zg::testing {

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and header lines
  std::string body;
  int connection = 0;  // 0 for the first accepted connection
  int index = 0;       // 0 for the first request on its connection
};

// Reads one request (head, then a Content-Length body) from a plain connection; leftover bytes
// stay in `buffer` for the next. Empty when the connection ends or fails first.
boost::asio::awaitable<std::optional<ScriptedRequest>> ReadScriptedRequest(
    boost::asio::ip::tcp::socket& socket, std::string& buffer);

class ScriptedServer;

// The server's side of one accepted connection. Used only on the server's thread.
class ScriptedPeer {
 public:
  // Writes the bytes; failures are ignored (the client may have gone).
  boost::asio::awaitable<void> Write(std::string bytes);
  // Closes the socket at once, without a TLS close_notify.
  void Close();
  bool Closed() const;
  // Waits until the server stops: the peer never answers.
  boost::asio::awaitable<void> Stall();
  // Waits until the test calls ScriptedServer::OpenGate.
  boost::asio::awaitable<void> WaitGate();

 private:
  friend class ScriptedServer;
  ScriptedServer* server_ = nullptr;
  std::optional<boost::asio::ip::tcp::socket> plain_;
  std::optional<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> tls_;
};

struct TlsIdentity {
  std::string certFile;  // PEM chain
  std::string keyFile;   // PEM private key
};

// Listens on 127.0.0.1 port 0 and runs on its own thread until destroyed. After reading each
// request whole it calls the script, then reads the next request unless the script closed.
class ScriptedServer {
 public:
  using Script = std::function<boost::asio::awaitable<void>(ScriptedPeer&, ScriptedRequest)>;

  explicit ScriptedServer(Script script, std::optional<TlsIdentity> tls = std::nullopt);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port><path>", https when the server speaks TLS; `host` replaces 127.0.0.1.
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const;
  int Connections() const { return connections_.load(); }
  std::vector<ScriptedRequest> Requests();
  // Per completed TLS handshake, in order: whether it resumed an earlier session.
  std::vector<bool> Resumptions();
  // Releases every peer waiting in WaitGate, now and later. Callable from any thread.
  void OpenGate();
  // Waits at most `limit` until the client has closed connection `connection` (0 for the first),
  // seen as the end of its next request; whether it has. Zero only asks. Callable from any thread.
  bool WaitForClientClose(int connection, std::chrono::milliseconds limit);

 private:
  friend class ScriptedPeer;
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket, int connection);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::ssl::context> tls_;
  boost::asio::steady_timer gate_;
  bool gateOpen_ = false;  // server thread only
  Script script_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards requests_, resumptions_ and closedByClient_
  std::vector<ScriptedRequest> requests_;
  std::vector<bool> resumptions_;
  std::set<int> closedByClient_;
  std::condition_variable clientClosed_;
  std::thread thread_;
};

// A throw-away certificate authority and server certificates it signed, in a fresh temporary
// directory (removed on destruction). Made with the openssl command line.
struct TestCertificates {
  std::string dir;
  std::string caFile;            // the trusted test CA
  std::string strangerCaFile;    // the CA nobody trusts
  TlsIdentity localhost;         // for localhost and 127.0.0.1, signed by the test CA
  TlsIdentity otherHost;         // for other.example only, signed by the test CA
  TlsIdentity unknownAuthority;  // for localhost and 127.0.0.1, signed by a CA nobody trusts

  TestCertificates();
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
};

}  // namespace zg::testing
