#include "upstream/http_client.h"
#include "support/connect_proxy.h"
#include "support/scripted_server.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace zg::upstream {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using RawRequest = testing::ScriptedRequest;

// A loopback HTTP/1.1 server whose answers are scripted per test, down to single bytes, stalls and
// resets. Runs on its own thread.
class ScriptedServer {
 public:
  using Script = std::function<asio::awaitable<void>(tcp::socket&, RawRequest)>;

  explicit ScriptedServer(Script script)
      : script_(std::move(script)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedServer() {
    io_.stop();
    thread_.join();
  }

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }
  int connections() const { return connections_.load(); }
  std::vector<RawRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    std::string buffer;
    for (;;) {
      std::optional<RawRequest> read = co_await testing::ReadScriptedRequest(socket, buffer);
      if (!read) co_return;
      RawRequest request = std::move(*read);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      co_await script_(socket, std::move(request));
      if (!socket.is_open()) co_return;
    }
  }

  Script script_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards requests_
  std::vector<RawRequest> requests_;
};

asio::awaitable<void> writeAll(tcp::socket& socket, std::string bytes) {
  co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
}

ScriptedServer::Script reply(int status, std::string body, std::string extraHeaders = "") {
  return [=](tcp::socket& socket, RawRequest) -> asio::awaitable<void> {
    co_await writeAll(socket, "HTTP/1.1 " + std::to_string(status) +
                                  " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                  extraHeaders + "\r\n" + body);
  };
}

// Runs one client coroutine on a two-thread io_context and waits for it.
void runClient(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) { failure = e; });
  std::thread helper([&] { io.run(); });
  io.run();
  helper.join();
  if (failure) std::rethrow_exception(failure);
}

HttpClientOptions quickOptions() {
  HttpClientOptions options;
  options.timeout = 5s;
  return options;
}

TEST(HttpClientTest, WholeExchangeCarriesMethodHeadersAndBody) {
  ScriptedServer server(reply(201, "created <ok>", "X-Answer: yes\r\n"));
  runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    HttpClient client(ex, quickOptions());
    HttpRequest request{"POST",
                        server.url("/things?x=1"),
                        {{"Content-Type", "text/plain"}, {"X-Empty", ""}},
                        "payload"};
    auto response = co_await client.Do(request);
    EXPECT_TRUE(response.ok()) << response.error().text;
    if (!response) co_return;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "created <ok>");
    EXPECT_EQ(response->Header("x-answer"), "yes");
    EXPECT_EQ(response->Header("missing"), "");
  });
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/things?x=1");
  EXPECT_EQ(requests[0].body, "payload");
  EXPECT_NE(requests[0].head.find("Content-Type: text/plain\r\n"), std::string::npos);
  EXPECT_NE(requests[0].head.find("X-Empty:"), std::string::npos);
  EXPECT_EQ(requests[0].head.find("Expect:"), std::string::npos);
}

TEST(HttpClientTest, ReusesTheConnectionForSequentialExchanges) {
  ScriptedServer server(reply(200, "ok"));
  runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    HttpClient client(ex, quickOptions());
    for (int i = 0; i < 3; ++i) {
      HttpRequest request{"GET", server.url("/"), {}, ""};
      auto response = co_await client.Do(request);
      EXPECT_TRUE(response.ok());
    }
  });
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, ManyConcurrentExchanges) {
  ScriptedServer server([](tcp::socket& socket, RawRequest request) -> asio::awaitable<void> {
    co_await writeAll(
        socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.target.size()) +
                    "\r\n\r\n" + request.target);
  });
  std::atomic<int> good{0};
  runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto options = quickOptions();
    options.lanes = 2;
    auto client = std::make_shared<HttpClient>(ex, options);
    auto one = [](std::shared_ptr<HttpClient> client, std::string url, std::string target,
                  std::atomic<int>& good) -> asio::awaitable<void> {
      HttpRequest request{"GET", url, {}, ""};
      auto response = co_await client->Do(request);
      if (response && response->body == target) ++good;
    };
    for (int i = 0; i < 64; ++i) {
      std::string target = "/n" + std::to_string(i);
      asio::co_spawn(ex, one(client, server.url(target), target, good), asio::detached);
    }
    co_return;
  });
  EXPECT_EQ(good.load(), 64);
}

TEST(HttpClientTest, FailuresBecomeErrors) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    const char* textPart;  // expected inside the error text
    std::size_t maxBody = 0;
  };
  std::vector<Case> cases = {
      // A peer that never answers must end at the overall time-out, not hang.
      {"stall",
       [](tcp::socket&, RawRequest) -> asio::awaitable<void> {
         asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
         co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
       },
       "timed out"},
      // Closing mid-body is a failure, not a short success.
      {"cut body",
       [](tcp::socket& socket, RawRequest) -> asio::awaitable<void> {
         co_await writeAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
         socket.close();
       },
       ""},
      {"garbage",
       [](tcp::socket& socket, RawRequest) -> asio::awaitable<void> {
         co_await writeAll(socket, "NOT HTTP AT ALL\r\n\r\n");
         socket.close();
       },
       ""},
      // A whole answer is held in memory: past the cap it is refused, not buffered.
      {"answer over the cap",
       [](tcp::socket& socket, RawRequest) -> asio::awaitable<void> {
         co_await writeAll(
             socket, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
       },
       "answer larger than 1000 bytes", 1000},
  };
  for (auto& c : cases) {
    ScriptedServer server(c.script);
    runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto options = quickOptions();
      options.timeout = 300ms;
      if (c.maxBody > 0) options.maxBodyBytes = c.maxBody;
      HttpClient client(ex, options);
      HttpRequest request{"GET", server.url("/"), {}, ""};
      auto response = co_await client.Do(request);
      EXPECT_FALSE(response.ok()) << c.name;
      if (!response) {
        EXPECT_NE(response.error().text.find(c.textPart), std::string::npos)
            << response.error().text;
      }
    });
  }
}

TEST(HttpClientTest, RefusedConnectionIsAnError) {
  unsigned short port;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    HttpClient client(ex, quickOptions());
    HttpRequest request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""};
    auto response = co_await client.Do(request);
    EXPECT_FALSE(response.ok());
  });
}

TEST(HttpClientTest, CheckRequestRejectsWhatCannotBeSent) {
  struct Case {
    HttpRequest request;
    const char* text;
  };
  const Case cases[] = {
      {{"GET", "not a url", {}, ""}, "parse url: "},
      {{"GET", "ftp://example.com/x", {}, ""}, "parse url: unsupported scheme \"ftp\""},
      // Header injection: a token from a peer must not be able to add headers or split requests.
      {{"GET", "http://example.com/", {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, ""},
       "invalid header"},
      {{"GET", "http://example.com/", {{"Bad:Name", "v"}}, ""}, "invalid header"},
      {{"GE T", "http://example.com/", {}, ""}, "invalid method"},
  };
  for (const auto& c : cases) {
    auto checked = CheckRequest(c.request);
    ASSERT_FALSE(checked.ok()) << c.request.url;
    EXPECT_TRUE(checked.error().text.starts_with(c.text)) << checked.error().text;
  }
  EXPECT_TRUE(CheckRequest({"POST", "https://example.com/oauth2/token", {{"A", "b"}}, "x"}).ok());
}

TEST(HttpClientTest, ProxyModes) {
  // The scripted server plays the proxy: a proxied plain-HTTP request names the absolute URL.
  ScriptedServer proxy(reply(200, "via proxy"));
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScriptedServer direct(reply(200, "direct"));
  ::setenv("http_proxy", proxyURL.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  struct Case {
    ProxyMode mode;
    std::string url;
    const char* body;
  };
  const Case cases[] = {
      {ProxyMode::kNone, direct.url("/a"), "direct"},
      {ProxyMode::kEnvironment, "http://upstream.invalid/b", "via proxy"},
      {ProxyMode::kExplicit, "http://upstream.invalid/c", "via proxy"},
  };
  for (const auto& c : cases) {
    runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto options = quickOptions();
      options.proxyMode = c.mode;
      options.proxyURL = proxyURL;
      HttpClient client(ex, options);
      HttpRequest request{"GET", c.url, {}, ""};
      auto response = co_await client.Do(request);
      EXPECT_TRUE(response.ok()) << c.url;
      if (response) {
        EXPECT_EQ(response->body, c.body) << c.url;
      }
    });
  }
  ::unsetenv("http_proxy");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "http://upstream.invalid/b");
}

// A large answer written as fast as the peer allows.
struct Firehose {
  static constexpr size_t kTotal = 32 * 1024 * 1024;
  std::atomic<size_t> written{0};
  std::promise<void> closed;

  ScriptedServer::Script script() {
    return [this](tcp::socket& socket, RawRequest) -> asio::awaitable<void> {
      co_await writeAll(
          socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
      std::string block(64 * 1024, '\0');
      for (size_t sent = 0; sent < kTotal;) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((sent + i) % 251);
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(block),
                                                  asio::as_tuple(asio::use_awaitable));
        if (ec) {
          closed.set_value();
          co_return;
        }
        sent += n;
        written += n;
      }
      // Stay connected until the client goes away.
      char byte;
      co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      closed.set_value();
      socket.close();
    };
  }
};

TEST(HttpClientTest, StreamedBodyPausesForASlowConsumer) {
  Firehose hose;
  ScriptedServer server(hose.script());
  runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto options = quickOptions();
    options.timeout = 120s;  // 32 MiB in small pieces is slow under the sanitizers
    HttpClient client(ex, options);
    HttpRequest request{"GET", server.url("/big"), {}, ""};
    auto stream = co_await client.Stream(request);
    EXPECT_TRUE(stream.ok());
    if (!stream) co_return;
    EXPECT_EQ(stream->status(), 200);
    auto first = co_await stream->Read();
    EXPECT_TRUE(first.ok());
    // Not reading for a while must stall the sender instead of filling memory.
    asio::steady_timer idle(ex, 200ms);
    co_await idle.async_wait(asio::use_awaitable);
    EXPECT_LT(hose.written.load(), Firehose::kTotal);

    size_t total = first->size();
    size_t largest = first->size();
    bool intact = true;
    std::string piece = std::move(*first);
    for (;;) {
      for (size_t i = 0; i < piece.size(); ++i) {
        intact = intact && piece[i] == static_cast<char>((total - piece.size() + i) % 251);
      }
      auto next = co_await stream->Read();
      EXPECT_TRUE(next.ok());
      if (!next || next->empty()) break;
      piece = std::move(*next);
      total += piece.size();
      largest = std::max(largest, piece.size());
    }
    EXPECT_TRUE(intact);
    EXPECT_EQ(total, Firehose::kTotal);
    EXPECT_LE(largest, kStreamBufferLimit + CURL_MAX_WRITE_SIZE);
    auto after = co_await stream->Read();  // the end repeats
    EXPECT_TRUE(after.ok() && after->empty());
  });
}

TEST(HttpClientTest, DroppingAStreamCancelsTheTransfer) {
  Firehose hose;
  ScriptedServer server(hose.script());
  runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    HttpClient client(ex, quickOptions());
    HttpRequest request{"GET", server.url("/big"), {}, ""};
    auto stream = co_await client.Stream(request);
    EXPECT_TRUE(stream.ok());
    if (stream) co_await stream->Read();
  });
  // The connection is closed once the stream and its client are gone.
  EXPECT_EQ(hose.closed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LT(hose.written.load(), Firehose::kTotal);
}

TEST(HttpClientTest, StreamReportsACutAfterTheDataRead) {
  ScriptedServer server([](tcp::socket& socket, RawRequest) -> asio::awaitable<void> {
    co_await writeAll(socket, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ndata: 1\n");
    socket.close();
  });
  runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    HttpClient client(ex, quickOptions());
    HttpRequest request{"POST", server.url("/s"), {}, "{}"};
    auto stream = co_await client.Stream(request);
    EXPECT_TRUE(stream.ok());
    if (!stream) co_return;
    std::string got;
    Result<std::string> piece = std::string();
    do {
      piece = co_await stream->Read();
      if (piece) got += *piece;
    } while (piece && !piece->empty());
    EXPECT_EQ(got, "data: 1\n");
    EXPECT_FALSE(piece.ok());
  });
}

TEST(HttpClientTest, StreamStartFailsBeforeHeaders) {
  ScriptedServer server([](tcp::socket& socket, RawRequest) -> asio::awaitable<void> {
    socket.close();
    co_return;
  });
  runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    HttpClient client(ex, quickOptions());
    HttpRequest request{"GET", server.url("/"), {}, ""};
    auto stream = co_await client.Stream(request);
    EXPECT_FALSE(stream.ok());
  });
}

// A self-signed certificate for 127.0.0.1 that can serve as its own CA.
struct TestCertificate {
  std::string certPEM;
  std::string keyPEM;
};

TestCertificate makeCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("zg test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  const std::pair<int, const char*> extensions[] = {{NID_subject_alt_name, "IP:127.0.0.1"},
                                                    {NID_basic_constraints, "critical,CA:TRUE"}};
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  auto toPEM = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(size));
    BIO_free(bio);
    return out;
  };
  TestCertificate out;
  out.certPEM = toPEM([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
  out.keyPEM = toPEM(
      [&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// A blocking HTTPS server on 127.0.0.1 on its own thread that answers every request "tls ok".
class TLSServer {
 public:
  explicit TLSServer(const TestCertificate& cert) {
    ::signal(SIGPIPE, SIG_IGN);  // OpenSSL writes alerts to clients that already left
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* certBio = BIO_new_mem_buf(cert.certPEM.data(), static_cast<int>(cert.certPEM.size()));
    BIO* keyBio = BIO_new_mem_buf(cert.keyPEM.data(), static_cast<int>(cert.keyPEM.size()));
    X509* x509 = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x509);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(x509);
    EVP_PKEY_free(key);
    BIO_free(certBio);
    BIO_free(keyBio);
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TLSServer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
  }
  unsigned short port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\ntls ok";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(fd);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  unsigned short port_ = 0;
  std::thread thread_;
};

TEST(HttpClientTest, VerifiesCertificatesAndHostNames) {
  TestCertificate cert = makeCertificate();
  TLSServer server(cert);
  char caPath[] = "/tmp/zg-test-ca-XXXXXX";
  int caFd = ::mkstemp(caPath);
  ASSERT_GE(caFd, 0);
  ::close(caFd);
  std::ofstream(caPath) << cert.certPEM;
  struct Case {
    const char* name;
    std::string caFile;  // empty: the system's CA store
    std::string host;
    bool ok;
    const char* failure = "";  // part of the error text
  };
  const Case cases[] = {
      {"unknown issuer refused", "", "127.0.0.1", false, "certificate problem"},
      {"trusted issuer accepted", caPath, "127.0.0.1", true},
      {"host name not in the certificate refused", caPath, "localhost", false,
       "subject name matches"},
  };
  for (const auto& c : cases) {
    runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto options = quickOptions();
      options.caFile = c.caFile;
      HttpClient client(ex, options);
      HttpRequest request{
          "GET", "https://" + c.host + ":" + std::to_string(server.port()) + "/", {}, ""};
      auto response = co_await client.Do(request);
      EXPECT_EQ(response.ok(), c.ok)
          << c.name << ": " << (response.ok() ? "" : response.error().text);
      if (response) {
        EXPECT_EQ(response->body, "tls ok") << c.name;
      } else {
        EXPECT_NE(response.error().text.find(c.failure), std::string::npos)
            << response.error().text;
      }
    });
  }
  ::unlink(caPath);
}

// ---- A request's own proxy (an account's, for its token exchanges) ----

// Sets environment variables for one test and puts back what was there.
class ScopedEnvironment {
 public:
  void Set(const char* name, const std::string& value) {
    remember(name);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  void remember(const char* name) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

asio::awaitable<void> answerToken(testing::ScriptedPeer& peer, testing::ScriptedRequest) {
  co_await peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
}

TEST(HttpClientProxyTest, RequestProxyTunnelsWhateverTheEnvironmentSays) {
  testing::TestCertificates certs;
  testing::ConnectProxy accountProxy(testing::ProxyCredentials{"user", "pa@ss"});
  testing::ConnectProxy environmentProxy;
  ScopedEnvironment env;
  env.Set("http_proxy", environmentProxy.Url());
  env.Set("https_proxy", environmentProxy.Url());
  // Would send every loopback target around any proxy, the account's included, were it obeyed.
  env.Set("no_proxy", "127.0.0.1,localhost");
  env.Set("NO_PROXY", "127.0.0.1,localhost");
  for (bool tls : {true, false}) {
    std::optional<testing::TlsIdentity> identity;
    if (tls) identity = certs.localhost;
    testing::ScriptedServer server(&answerToken, identity);
    const std::string host = tls ? "localhost" : "127.0.0.1";
    const std::string authority = host + ":" + std::to_string(server.Port());
    runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto options = quickOptions();
      options.caFile = certs.caFile;
      options.proxyMode = ProxyMode::kEnvironment;  // as the token client runs
      HttpClient client(ex, options);
      for (int i = 0; i < 2; ++i) {
        HttpRequest request{"POST", server.Url("/oauth2/token", host), {}, "form"};
        request.proxyURL = accountProxy.Url("user:pa%40ss");
        auto response = co_await client.Do(request);
        EXPECT_TRUE(response.ok()) << authority << ": " << response.error().text;
        if (response) {
          EXPECT_EQ(response->body, "ok");
        }
      }
    });
    EXPECT_EQ(accountProxy.Tunnels(authority), 1) << authority << ": one tunnel, reused";
    auto connects = accountProxy.Connects();
    ASSERT_FALSE(connects.empty());
    EXPECT_EQ(connects.back().authorization, "Basic dXNlcjpwYUBzcw==") << "decoded userinfo";
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].head.starts_with("POST /oauth2/token HTTP/1.1\r\n"))
        << requests[0].head;
    EXPECT_EQ(requests[0].head.find("Proxy-Authorization"), std::string::npos) << requests[0].head;
  }
  EXPECT_EQ(environmentProxy.Connections(), 0);
}

TEST(HttpClientProxyTest, ConnectionCacheKeepsDirectAndProxiedApart) {
  testing::ConnectProxy first;
  testing::ConnectProxy second;
  testing::ScriptedServer server(&answerToken);
  // Direct, two proxies, and the first proxy with other credentials: four ways to one target.
  const std::string routes[] = {"", first.Url(), second.Url(), first.Url("other:x")};
  runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    HttpClient client(ex, quickOptions());
    for (int round = 0; round < 2; ++round) {
      for (const auto& route : routes) {
        HttpRequest request{"GET", server.Url("/"), {}, ""};
        request.proxyURL = route;
        auto response = co_await client.Do(request);
        EXPECT_TRUE(response.ok()) << route << ": " << response.error().text;
      }
    }
  });
  EXPECT_EQ(server.Connections(), 4);
  EXPECT_EQ(first.Tunnels(), 2);
  EXPECT_EQ(second.Tunnels(), 1);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 8u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i + 4].connection, requests[i].connection)
        << "route " << i << " reused another route's connection";
  }
}

TEST(HttpClientProxyTest, ProxyFailuresAreErrorsWithoutThePassword) {
  testing::ConnectProxy guarded(testing::ProxyCredentials{"user", "secret"});
  testing::ScriptedServer server(&answerToken);
  unsigned short closedPort;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = acceptor.local_endpoint().port();
  }
  struct Case {
    const char* name;
    std::string proxyURL;
    const char* part;  // part of the error text
  };
  const Case cases[] = {
      {"wrong password", guarded.Url("user:wrong-secret"), "407"},
      {"proxy down", "http://user:secret@127.0.0.1:" + std::to_string(closedPort), "127.0.0.1"},
      {"not an http proxy", "socks5://user:secret@127.0.0.1:1080",
       "proxy url: unsupported scheme \"socks5\""},
  };
  for (const auto& c : cases) {
    runClient([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      HttpClient client(ex, quickOptions());
      HttpRequest request{"GET", server.Url("/"), {}, ""};
      request.proxyURL = c.proxyURL;
      auto response = co_await client.Do(request);
      EXPECT_FALSE(response.ok()) << c.name;
      if (response) co_return;
      EXPECT_NE(response.error().text.find(c.part), std::string::npos)
          << c.name << ": " << response.error().text;
      EXPECT_EQ(response.error().text.find("secret"), std::string::npos)
          << c.name << ": " << response.error().text;
    });
  }
  EXPECT_EQ(server.Connections(), 0) << "nothing went around the proxy";
}

}  // namespace
}  // namespace zg::upstream
