/*
 * Runs a small HTTP/1.1 server on one background thread, where coroutines accept connections, read
 * requests and hand each one to the test's script. A connection's coroutine reads a request whole,
 * records it, awaits the script and repeats until the script closes or the client ends. Sockets,
 * the gate timer and its flag are used on that thread, while recorded requests, resumptions and
 * client closes reach the test's threads under one mutex. The throw-away certificates for TLS come
 * from running the openssl command.
 */
#include "support/scripted_server.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zg::testing {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Errors come back as values instead of exceptions, so a dropped connection is an ordinary branch
// in the coroutines below.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

template <class Stream>
asio::awaitable<std::optional<ScriptedRequest>> readRequest(Stream& stream, std::string& buffer) {
  // The read may run past the blank line. headEnd counts the bytes up to and including it; the
  // rest, a body or the next request, stays in `buffer`.
  auto [ec, headEnd] =
      co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", kAwait);
  if (ec) co_return std::nullopt;
  ScriptedRequest request;
  request.head = buffer.substr(0, headEnd);
  buffer.erase(0, headEnd);
  request.method = request.head.substr(0, request.head.find(' '));
  // For "GET /a HTTP/1.1" the method has 3 characters, the target starts at 4 and the next space
  // is at 6, which leaves the 2 characters "/a".
  auto targetStart = request.method.size() + 1;
  request.target =
      request.head.substr(targetStart, request.head.find(' ', targetStart) - targetStart);
  std::size_t length = 0;
  // The match is exact in case and spacing; 16 is the length of the searched text, and stoul stops
  // at the line's end. Without the header the body is empty.
  if (auto at = request.head.find("Content-Length: "); at != std::string::npos) {
    length = std::stoul(request.head.substr(at + 16));
  }
  // Only the missing part is read: with a length of 10 and 4 bytes buffered, 6 more.
  if (buffer.size() < length) {
    auto [readError, n] =
        co_await asio::async_read(stream, asio::dynamic_buffer(buffer),
                                  asio::transfer_exactly(length - buffer.size()), kAwait);
    if (readError) co_return std::nullopt;
  }
  request.body = buffer.substr(0, length);
  buffer.erase(0, length);
  co_return request;
}

}  // namespace

asio::awaitable<std::optional<ScriptedRequest>> ReadScriptedRequest(tcp::socket& socket,
                                                                    std::string& buffer) {
  // Not a coroutine itself: it passes on one that holds references, so `socket` and `buffer` must
  // live until the await is done.
  return readRequest(socket, buffer);
}

namespace {

struct OpenGateOp {
  asio::steady_timer* gate;
  bool* gateOpen;
  void operator()() const {
    *gateOpen = true;
    // Cancelling wakes the peers waiting now, and they find the flag already set. Later ones see
    // the flag and do not wait.
    gate->cancel();
  }
};

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("test certificates: failed: " + command);
  }
}

}  // namespace

// `bytes` is taken by value so that it lives in the coroutine frame until the write has finished.
asio::awaitable<void> ScriptedPeer::Write(std::string bytes) {
  if (tls_) {
    co_await asio::async_write(*tls_, asio::buffer(bytes), kAwait);
  } else {
    co_await asio::async_write(*plain_, asio::buffer(bytes), kAwait);
  }
}

void ScriptedPeer::Close() {
  boost::system::error_code ignored;
  if (tls_) {
    tls_->next_layer().close(ignored);
  } else {
    plain_->close(ignored);
  }
}

// True only after this side closed the socket. A client that leaves shows up as a failed read
// instead.
bool ScriptedPeer::Closed() const {
  return tls_ ? !tls_->next_layer().is_open() : !plain_->is_open();
}

asio::awaitable<void> ScriptedPeer::Stall() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(kAwait);
}

// The gate's timer never expires by itself, so a wait ends through the cancel in OpenGate. Flag
// and timer are touched on one thread, so no opening slips in between the check and the wait.
asio::awaitable<void> ScriptedPeer::WaitGate() {
  while (!server_->gateOpen_) co_await server_->gate_.async_wait(kAwait);
}

ScriptedServer::ScriptedServer(Script script, std::optional<TlsIdentity> tls)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      gate_(io_, asio::steady_timer::time_point::max()),
      script_(std::move(script)) {
  // The acceptor is already bound and listening, so the port is known and early clients queue
  // until the thread runs.
  port_ = acceptor_.local_endpoint().port();
  if (tls) {
    tls_.emplace(ssl::context::tls_server);
    tls_->use_certificate_chain_file(tls->certFile);
    tls_->use_private_key_file(tls->keyFile, ssl::context::pem);
  }
  // Spawned before the thread starts, because io_.run() returns at once when it has no work. tls_
  // is also set by now, as sessions read it without a lock.
  asio::co_spawn(io_, acceptLoop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ScriptedServer::~ScriptedServer() {
  // Stop makes run() return even with sessions suspended; the join then ensures that the thread no
  // longer uses the members being destroyed.
  io_.stop();
  thread_.join();
}

std::string ScriptedServer::Url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

std::vector<ScriptedRequest> ScriptedServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<bool> ScriptedServer::Resumptions() {
  std::lock_guard lock(mu_);
  return resumptions_;
}

void ScriptedServer::OpenGate() {
  // Posted because neither the timer nor the plain bool may be touched from another thread while
  // the server runs.
  asio::post(io_, OpenGateOp{&gate_, &gateOpen_});
}

bool ScriptedServer::WaitForClientClose(int connection, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The condition is checked before waiting, so an earlier close returns true at once. A close is
  // noticed only when the session reads again, not while its script is still running.
  return clientClosed_.wait_for(lock, limit, [&] { return closedByClient_.contains(connection); });
}

asio::awaitable<void> ScriptedServer::acceptLoop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    int connection = connections_++;
    // Each connection has its own coroutine, so one that stalls does not hold up accepting the
    // others.
    asio::co_spawn(io_, session(std::move(socket), connection), asio::detached);
  }
}

asio::awaitable<void> ScriptedServer::session(tcp::socket socket, int connection) {
  ScriptedPeer peer;
  peer.server_ = this;
  if (tls_) {
    peer.tls_.emplace(std::move(socket), *tls_);
    auto [ec] = co_await peer.tls_->async_handshake(ssl::stream_base::server, kAwait);
    // A failed handshake is recorded neither as a resumption nor as a client close, so positions
    // in Resumptions can differ from connection numbers.
    if (ec) co_return;
    std::lock_guard lock(mu_);
    resumptions_.push_back(SSL_session_reused(peer.tls_->native_handle()) == 1);
  } else {
    peer.plain_.emplace(std::move(socket));
  }
  // Kept outside the loop, so bytes of a following request that arrived early are not lost.
  std::string buffer;
  for (int index = 0;; ++index) {
    std::optional<ScriptedRequest> request;
    if (peer.tls_) {
      request = co_await readRequest(*peer.tls_, buffer);
    } else {
      request = co_await readRequest(*peer.plain_, buffer);
    }
    // A request cut off midway counts as the client's close too.
    if (!request) {
      {
        std::lock_guard lock(mu_);
        closedByClient_.insert(connection);
      }
      clientClosed_.notify_all();
      co_return;
    }
    request->connection = connection;
    request->index = index;
    {
      std::lock_guard lock(mu_);
      // Recorded before the script runs, so a test that has received the answer already finds the
      // request in Requests().
      requests_.push_back(*request);
    }
    co_await script_(peer, std::move(*request));
    // A close by the script ends the session without an entry in closedByClient_.
    if (peer.Closed()) co_return;
  }
}

TestCertificates::TestCertificates() {
  // mkdtemp replaces the X characters in place, so this has to be a writable array.
  char pattern[] = "/tmp/zg-certs-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("test certificates: mkdtemp failed");
  dir = pattern;
  // -nodes leaves the keys unencrypted, so they load without a passphrase.
  const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  auto makeCa = [&](const std::string& name) {
    run("openssl req -x509 " + key + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" +
        name + ".pem -days 2 -subj /CN=" + name);
  };
  auto makeLeaf = [&](const std::string& name, const std::string& ca, const std::string& san) {
    // The temporary stream is flushed and closed at the end of this statement, before openssl
    // reads the file.
    std::ofstream(dir + "/" + name + ".ext")
        << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
    run("openssl req " + key + " -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name +
        ".csr -subj /CN=" + name);
    run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/" + ca +
        ".pem -CAkey " + dir + "/" + ca + ".key -CAcreateserial -days 2 -out " + dir + "/" + name +
        ".pem -extfile " + dir + "/" + name + ".ext");
    return TlsIdentity{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  };
  // Both authorities come first, since signing a leaf needs their certificate and key files.
  makeCa("test-ca");
  makeCa("stranger-ca");
  caFile = dir + "/test-ca.pem";
  strangerCaFile = dir + "/stranger-ca.pem";
  localhost = makeLeaf("localhost", "test-ca", "DNS:localhost,IP:127.0.0.1");
  otherHost = makeLeaf("other", "test-ca", "DNS:other.example");
  // Same names as `localhost` but another signer, so a client trusting only test-ca must reject it
  // for its issuer, not its name.
  unknownAuthority = makeLeaf("stranger", "stranger-ca", "DNS:localhost,IP:127.0.0.1");
}

TestCertificates::~TestCertificates() {
  // The overload with an error code reports a failed removal there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace zg::testing
