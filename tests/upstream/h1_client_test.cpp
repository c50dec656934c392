#include "upstream/h1_client.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/connect_proxy.h"
#include "support/run_coroutine.h"
#include "support/scripted_server.h"

namespace zg::upstream {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::ScriptedPeer;
using testing::ScriptedRequest;
using testing::ScriptedServer;

// Client coroutines run on a single-threaded io_context, as on a worker thread. Requests are named
// locals: GCC 12 can destroy a braced temporary inside a co_await expression twice.
using testing::RunCoroutine;

H1ClientOptions quickOptions() {
  H1ClientOptions options;
  options.timeout = 5s;
  return options;
}

std::string answer(std::string_view body, std::string_view extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(extraHeaders) + "\r\n" + std::string(body);
}

asio::awaitable<void> answerOk(ScriptedPeer& peer, ScriptedRequest) {
  co_await peer.Write(answer("ok"));
}

TEST(H1ClientTest, SendsOneRequestAndKeepsTheConnection) {
  ScriptedServer server([](ScriptedPeer& peer, ScriptedRequest request) -> asio::awaitable<void> {
    co_await peer.Write(answer("got " + request.body, "X-Answer: yes\r\n"));
  });
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    H1Client client(ex, quickOptions());
    for (int i = 0; i < 3; ++i) {
      HttpRequest request{
          "POST", server.Url("/things?x=1"), {{"Content-Type", "text/plain"}}, "payload"};
      auto response = co_await client.Do(request);
      EXPECT_TRUE(response.ok()) << response.error().text;
      if (!response) co_return;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "got payload");
      EXPECT_EQ(response->Header("x-answer"), "yes");
    }
    EXPECT_EQ(client.IdleConnections(), 1u);
  });
  EXPECT_EQ(server.Connections(), 1);
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].head,
            "POST /things?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                "\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n"
                "Connection: keep-alive\r\n\r\n");
  EXPECT_EQ(requests[2].index, 2);
}

TEST(H1ClientTest, ReadsEveryFraming) {
  struct Case {
    const char* name;
    const char* bytes;
    const char* body;
    std::size_t idleAfter;  // whether the connection went back to the pool
  };
  const Case cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", 1},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n",
       "hello", 1},
      // Without a length the body runs until the peer closes; such a connection is spent.
      {"until close", "HTTP/1.1 200 OK\r\n\r\nhello", "hello", 0},
      {"connection close", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello",
       "hello", 0},
      // An interim answer comes before the final one on the same connection.
      {"interim", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "hello", 1},
      {"empty", "HTTP/1.1 204 No Content\r\n\r\n", "", 1},
  };
  static std::string bytes;  // read by the captureless script on the server thread
  for (const auto& c : cases) {
    bytes = c.bytes;
    bool closeAfter = c.idleAfter == 0;
    ScriptedServer server(
        closeAfter ? ScriptedServer::Script(
                         [](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
                           co_await peer.Write(bytes);
                           peer.Close();
                         })
                   : ScriptedServer::Script(
                         [](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
                           co_await peer.Write(bytes);
                         }));
    RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      H1Client client(ex, quickOptions());
      HttpRequest request{"GET", server.Url("/"), {}, ""};
      auto response = co_await client.Do(request);
      EXPECT_TRUE(response.ok()) << c.name << ": " << response.error().text;
      if (!response) co_return;
      EXPECT_EQ(response->body, c.body) << c.name;
      EXPECT_EQ(client.IdleConnections(), c.idleAfter) << c.name;
    });
  }
}

// The same faults on plain and TLS connections: a TLS peer that closes without close_notify
// counts as closed too.
TEST(H1ClientTest, FaultsOnConnections) {
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    int exchanges;           // Do calls in a row; the last one is checked
    const char* errorStart;  // empty: the last exchange succeeds with body "fresh"
    std::size_t requests;    // requests the server saw
    int connections;
  };
  std::vector<Case> cases = {
      // The peer closes an idle kept-alive connection; the next exchange still succeeds.
      {"closed while idle",
       [](ScriptedPeer& peer, ScriptedRequest request) -> asio::awaitable<void> {
         co_await peer.Write(answer(request.connection == 0 ? "first" : "fresh"));
         if (request.connection == 0) peer.Close();
       },
       2, "", 2, 2},
      // The close races the next request: it is read, then dropped unanswered; retried once.
      {"closed on the next request",
       [](ScriptedPeer& peer, ScriptedRequest request) -> asio::awaitable<void> {
         if (request.connection == 0 && request.index == 1) {
           peer.Close();
           co_return;
         }
         co_await peer.Write(answer(request.connection == 0 ? "first" : "fresh"));
       },
       2, "", 3, 2},
      // Part of the answer arrived on a pooled connection: no retry.
      {"cut after a byte on a pooled connection",
       [](ScriptedPeer& peer, ScriptedRequest request) -> asio::awaitable<void> {
         if (request.index == 1) {
           co_await peer.Write("HTTP/1.1 20");
           peer.Close();
           co_return;
         }
         co_await peer.Write(answer("first"));
       },
       2, "read response: ", 2, 1},
      // A fresh connection is never retried.
      {"cut mid-body",
       [](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
         co_await peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
         peer.Close();
       },
       1, "read response body: ", 1, 1},
      {"closed before answering a fresh connection",
       [](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
         peer.Close();
         co_return;
       },
       1, "read response: ", 1, 1},
      {"malformed status line",
       [](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
         co_await peer.Write("HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n");
       },
       1, "read response: ", 1, 1},
      {"garbage chunk size",
       [](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
         co_await peer.Write(
             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n");
       },
       1, "read response body: ", 1, 1},
      // Bytes beyond Content-Length must not be taken as the next answer.
      {"body longer than its length",
       [](ScriptedPeer& peer, ScriptedRequest request) -> asio::awaitable<void> {
         if (request.connection == 0) {
           co_await peer.Write(answer("first") + answer("smuggled"));
         } else {
           co_await peer.Write(answer("fresh"));
         }
       },
       2, "", 2, 2},
      {"stall before the first byte",
       [](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> { co_await peer.Stall(); },
       1, "read response: timed out", 1, 1},
      // The overall time-out covers the body too.
      {"stall mid-body",
       [](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
         co_await peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
         co_await peer.Stall();
       },
       1, "read response body: timed out", 1, 1},
  };
  testing::TestCertificates certs;
  for (bool tls : {false, true})
    for (auto& c : cases) {
      SCOPED_TRACE(tls ? "tls" : "plain");
      ScriptedServer server(c.script, tls ? std::optional(certs.localhost) : std::nullopt);
      RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto options = quickOptions();
        options.timeout = 300ms;
        options.caFile = certs.caFile;
        H1Client client(ex, options);
        for (int i = 0; i < c.exchanges; ++i) {
          HttpRequest request{"GET", server.Url("/"), {}, ""};
          auto response = co_await client.Do(request);
          if (i + 1 < c.exchanges) {
            EXPECT_TRUE(response.ok()) << c.name << ": " << response.error().text;
            continue;
          }
          if (*c.errorStart == '\0') {
            EXPECT_TRUE(response.ok()) << c.name << ": " << response.error().text;
            if (response) {
              EXPECT_EQ(response->body, "fresh") << c.name;
            }
          } else {
            EXPECT_FALSE(response.ok()) << c.name;
            if (!response) {
              EXPECT_TRUE(response.error().text.starts_with(c.errorStart))
                  << c.name << ": " << response.error().text;
            }
          }
        }
      });
      EXPECT_EQ(server.Requests().size(), c.requests) << c.name;
      EXPECT_EQ(server.Connections(), c.connections) << c.name;
    }
}

// Bodies of many TLS records each way, streamed out in small pieces, on one kept connection.
TEST(H1ClientTest, TlsCarriesLargeBodiesOnOneConnection) {
  testing::TestCertificates certs;
  static const std::string kPiece = [] {
    std::string piece;
    for (int i = 0; piece.size() < 50'000; ++i) piece += std::to_string(i) + ",";
    return piece;
  }();
  ScriptedServer server(
      [](ScriptedPeer& peer, ScriptedRequest request) -> asio::awaitable<void> {
        co_await peer.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Got: " +
                            std::to_string(request.body.size()) + "\r\n\r\n");
        for (int i = 0; i < 4; ++i) {
          std::ostringstream size;
          size << std::hex << kPiece.size();
          co_await peer.Write(size.str() + "\r\n" + kPiece + "\r\n");
        }
        co_await peer.Write("0\r\n\r\n");
      },
      certs.localhost);
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto options = quickOptions();
    options.caFile = certs.caFile;
    H1Client client(ex, options);
    for (int i = 0; i < 3; ++i) {
      HttpRequest request{"POST", server.Url("/", "localhost"), {}, std::string(300'000, 'x')};
      auto stream = co_await client.Stream(request);
      EXPECT_TRUE(stream.ok()) << stream.error().text;
      if (!stream) co_return;
      EXPECT_EQ(stream->Header("x-got"), "300000");
      std::string body;
      for (;;) {
        auto piece = co_await stream->Read(1000);
        EXPECT_TRUE(piece.ok()) << piece.error().text;
        if (!piece || piece->empty()) break;
        EXPECT_LE(piece->size(), 1000u);
        body += *piece;
      }
      EXPECT_EQ(body, kPiece + kPiece + kPiece + kPiece);
    }
    EXPECT_EQ(client.IdleConnections(), 1u);
  });
  EXPECT_EQ(server.Connections(), 1);
}

TEST(H1ClientTest, RefusedConnectionNamesTheAddress) {
  unsigned short port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(
        io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    H1Client client(ex, quickOptions());
    std::string address = "127.0.0.1:" + std::to_string(port);
    HttpRequest request{"GET", "http://" + address + "/", {}, ""};
    auto response = co_await client.Do(request);
    EXPECT_FALSE(response.ok());
    if (!response) {
      EXPECT_EQ(response.error().text, "connect " + address + ": connection refused");
    }
  });
}

TEST(H1ClientTest, RejectsWhatCannotBeSent) {
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    H1Client client(ex, quickOptions());
    HttpRequest request;
    request.url = "http://127.0.0.1:1/";
    request.headers.emplace_back("Authorization", "Bearer a\r\nX-Evil: 1");
    auto response = co_await client.Do(request);
    EXPECT_FALSE(response.ok());
    if (!response) {
      EXPECT_EQ(response.error().text, "invalid header");
    }
  });
}

TEST(H1ClientTest, CheckRequestRefusesWhatCannotBeSent) {
  struct Case {
    HttpRequest request;
    const char* text;  // the beginning of the error text
  };
  const Case cases[] = {
      {{"GET", "not a url", {}, ""}, "parse url: "},
      {{"GET", "ftp://example.com/x", {}, ""}, "parse url: unsupported scheme \"ftp\""},
      {{"GET", "http:///x", {}, ""}, "parse url: missing host"},
      {{"GET", "http://example.com/", {{"Bad:Name", "v"}}, ""}, "invalid header"},
      {{"GET", "http://example.com/", {{"", "v"}}, ""}, "invalid header"},
      {{"GE T", "http://example.com/", {}, ""}, "invalid method"},
      {{"GET\r\n", "http://example.com/", {}, ""}, "invalid method"},
      {{"GET", "http://example.com/", {}, "", "socks5://u:secret@h:1"},
       "proxy url: unsupported scheme \"socks5\""},
  };
  for (const auto& c : cases) {
    auto checked = CheckRequest(c.request);
    ASSERT_FALSE(checked.ok()) << c.request.url << " " << c.request.method;
    EXPECT_TRUE(checked.error().text.starts_with(c.text)) << checked.error().text;
  }
  HttpRequest good{"POST", "https://example.com/oauth2/token", {{"A", "b"}}, "x"};
  EXPECT_TRUE(CheckRequest(good).ok());
}

TEST(H1ClientTest, ARequestsOwnTimeOutWins) {
  ScriptedServer server(
      [](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> { co_await peer.Stall(); });
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto options = quickOptions();
    options.timeout = 120s;  // a wait this long would fail the test by its own time-out
    H1Client client(ex, options);
    HttpRequest request{"GET", server.Url("/"), {}, ""};
    request.timeout = 200ms;
    auto response = co_await client.Do(request);
    EXPECT_FALSE(response.ok());
    if (!response) {
      EXPECT_EQ(response.error().text, "read response: timed out");
    }
  });
}

TEST(H1ClientTest, ConcurrentExchangesEachGetTheirOwnAnswer) {
  ScriptedServer server([](ScriptedPeer& peer, ScriptedRequest request) -> asio::awaitable<void> {
    co_await peer.Write(answer(request.target));
  });
  constexpr int kExchanges = 32;
  int good = 0;
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = std::make_shared<H1Client>(ex, quickOptions());
    auto one = [](std::shared_ptr<H1Client> client, std::string url, std::string target,
                  int& good) -> asio::awaitable<void> {
      HttpRequest request{"GET", url, {}, ""};
      auto response = co_await client->Do(request);
      if (response && response->body == target) ++good;
    };
    for (int i = 0; i < kExchanges; ++i) {
      std::string target = "/n" + std::to_string(i);
      asio::co_spawn(ex, one(client, server.Url(target), target, good), asio::detached);
    }
    co_return;
  });
  EXPECT_EQ(good, kExchanges);
  EXPECT_EQ(server.Requests().size(), static_cast<std::size_t>(kExchanges));
}

TEST(H1ClientTest, TlsVerifiesPeerAndHostName) {
  testing::TestCertificates certs;
  struct Case {
    const char* name;
    const testing::TlsIdentity* identity;
    const char* host;
    bool trustTestCa;
    const char* errorText;  // empty: success
  };
  const Case cases[] = {
      {"host name", &certs.localhost, "localhost", true, ""},
      {"ip literal", &certs.localhost, "127.0.0.1", true, ""},
      {"certificate for another host", &certs.otherHost, "localhost", true,
       "tls handshake: certificate verify failed: hostname mismatch"},
      {"certificate for another address", &certs.otherHost, "127.0.0.1", true,
       "tls handshake: certificate verify failed: IP address mismatch"},
      {"unknown authority", &certs.unknownAuthority, "localhost", true,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      // The system store does not know the test CA either.
      {"system store", &certs.localhost, "localhost", false,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(&answerOk, *c.identity);
    RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto options = quickOptions();
      if (c.trustTestCa) options.caFile = certs.caFile;
      H1Client client(ex, options);
      HttpRequest request{"GET", server.Url("/", c.host), {}, ""};
      auto response = co_await client.Do(request);
      if (*c.errorText == '\0') {
        EXPECT_TRUE(response.ok()) << c.name << ": " << response.error().text;
        if (response) {
          EXPECT_EQ(response->body, "ok");
        }
      } else {
        EXPECT_FALSE(response.ok()) << c.name;
        if (!response) {
          EXPECT_EQ(response.error().text, c.errorText) << c.name;
        }
      }
    });
  }
}

TEST(H1ClientTest, TlsResumesTheSessionOnFreshConnections) {
  testing::TestCertificates certs;
  ScriptedServer server(&answerOk, certs.localhost);
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto options = quickOptions();
    options.caFile = certs.caFile;
    options.maxIdlePerHost = 0;  // every exchange on a fresh connection
    H1Client client(ex, options);
    for (int i = 0; i < 3; ++i) {
      HttpRequest request{"GET", server.Url("/", "localhost"), {}, ""};
      auto response = co_await client.Do(request);
      EXPECT_TRUE(response.ok()) << response.error().text;
    }
  });
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(server.Resumptions(), (std::vector<bool>{false, true, true}));
}

// A client shard on a thread of its own, so that the test thread can wait for what the server sees
// while the client's timers run.
class ShardThread {
 public:
  ShardThread()
      : thread_([this] {
          io_.run();
          ended_.set_value();
        }) {}
  ~ShardThread() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }
  // Runs `body` on the shard and waits for its end.
  void Run(const std::function<asio::awaitable<void>()>& body) {
    asio::co_spawn(io_, body(), asio::use_future).get();
  }
  // Lets the shard end once its work has; whether it did within `limit`.
  bool Finish(std::chrono::milliseconds limit) {
    work_.reset();
    const bool ended = endedSeen_.wait_for(limit) == std::future_status::ready;
    io_.stop();
    thread_.join();
    return ended;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::promise<void> ended_;
  std::future<void> endedSeen_ = ended_.get_future();
  std::thread thread_;  // last: it runs what the members above hold
};

asio::awaitable<void> slowOrQuick(ScriptedPeer& peer, ScriptedRequest request) {
  if (request.target != "/slow") {
    co_await peer.Write(answer("ok"));
    co_return;
  }
  co_await peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n");
  co_await peer.WaitGate();
  co_await peer.Write("ok");
}

// An idle connection is closed once idle for idleTimeout although its host is never asked again,
// and the host's TLS session goes with it; a connection in use stays open however long it is in
// use, and is closed when it ends after its client went away.
TEST(H1ClientTest, TheSweepClosesIdleConnectionsAndNeverOnesInUse) {
  testing::TestCertificates certs;
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    ScriptedServer server(
        &slowOrQuick, tls ? std::optional<testing::TlsIdentity>(certs.localhost) : std::nullopt);
    auto options = quickOptions();
    options.caFile = certs.caFile;
    options.idleTimeout = 200ms;
    ShardThread shard;
    std::optional<H1Client> client;
    std::optional<H1Stream> slow;
    shard.Run([&]() -> asio::awaitable<void> {
      client.emplace(co_await asio::this_coro::executor, options);
      HttpRequest first{"GET", server.Url("/slow", "localhost"), {}, ""};
      auto started = co_await client->Stream(first);
      EXPECT_TRUE(started.ok()) << started.error().text;
      if (started) slow.emplace(std::move(*started));
      HttpRequest second{"GET", server.Url("/once", "localhost"), {}, ""};
      auto response = co_await client->Do(second);
      EXPECT_TRUE(response.ok()) << response.error().text;
      EXPECT_EQ(client->IdleConnections(), 1u);
      EXPECT_EQ(client->TlsSessions(), tls ? 1u : 0u);
    });
    ASSERT_TRUE(slow);
    // Connection 0 carries the stream; connection 1 served the second exchange and sits idle.
    EXPECT_TRUE(server.WaitForClientClose(1, 20s)) << "the idle connection stayed open";
    shard.Run([&]() -> asio::awaitable<void> {
      EXPECT_EQ(client->IdleConnections(), 0u);
      EXPECT_EQ(client->TlsSessions(), 0u);
      client.reset();  // the stream outlives its client
      co_return;
    });
    EXPECT_FALSE(server.WaitForClientClose(0, 0ms)) << "the connection in use was closed";
    server.OpenGate();
    shard.Run([&]() -> asio::awaitable<void> {
      auto body = co_await slow->ReadAll();
      EXPECT_TRUE(body.ok()) << body.error().text;
      if (body) {
        EXPECT_EQ(*body, "ok");
      }
      slow.reset();
    });
    EXPECT_TRUE(server.WaitForClientClose(0, 20s));
    EXPECT_TRUE(shard.Finish(20s)) << "work left on the shard after its client went away";
  }
  // A client destroyed while its sweep waits takes the wait with it: the shard has nothing left to
  // run, although the idle connection would not expire for an hour.
  ScriptedServer server(&answerOk);
  RunCoroutine(
      [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto options = quickOptions();
        options.idleTimeout = 1h;
        H1Client client(ex, options);
        HttpRequest request{"GET", server.Url("/"), {}, ""};
        auto response = co_await client.Do(request);
        EXPECT_TRUE(response.ok()) << response.error().text;
        EXPECT_EQ(client.IdleConnections(), 1u);
      },
      1, 20s);
  EXPECT_TRUE(server.WaitForClientClose(0, 20s));
}

TEST(H1ClientTest, StreamsChunksAsTheyArrive) {
  ScriptedServer server([](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
    co_await peer.Write(
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: events\r\n\r\n5\r\nfirst\r\n");
    co_await peer.WaitGate();  // the second piece does not exist until the client saw the first
    co_await peer.Write("6\r\nsecond\r\n0\r\n\r\n");
  });
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    H1Client client(ex, quickOptions());
    HttpRequest request{"GET", server.Url("/events"), {}, ""};
    auto stream = co_await client.Stream(request);
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (!stream) co_return;
    EXPECT_EQ(stream->status(), 200);
    EXPECT_EQ(stream->Header("x-kind"), "events");
    std::string first;
    while (first.size() < 5) {
      auto piece = co_await stream->Read();
      EXPECT_TRUE(piece.ok() && !piece->empty());
      if (!piece || piece->empty()) co_return;
      first += *piece;
    }
    EXPECT_EQ(first, "first");
    server.OpenGate();
    auto rest = co_await stream->ReadAll();
    EXPECT_TRUE(rest.ok()) << rest.error().text;
    if (rest) {
      EXPECT_EQ(*rest, "second");
    }
    auto end = co_await stream->Read();
    EXPECT_TRUE(end.ok() && end->empty());
    EXPECT_EQ(client.IdleConnections(), 1u);
  });
}

std::atomic<bool> bigBodyWritten{false};
// Far beyond what the sockets buffer while the client does not read: about 4 MiB on loopback (the
// send buffer's most, net.ipv4.tcp_wmem; the receive window grows only as the reader reads).
constexpr std::size_t kBigBody = 16 * 1024 * 1024;

TEST(H1ClientTest, StreamReadsOnlyWhenAsked) {
  bigBodyWritten = false;
  ScriptedServer server([](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
    co_await peer.Write(answer(std::string(kBigBody, 'x')));
    bigBodyWritten = true;
  });
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto options = quickOptions();
    options.timeout = 120s;  // the whole body, read in small pieces, on a loaded or sanitized build
    H1Client client(ex, options);
    HttpRequest request{"GET", server.Url("/"), {}, ""};
    auto stream = co_await client.Stream(request);
    EXPECT_TRUE(stream.ok()) << stream.error().text;
    if (!stream) co_return;
    auto piece = co_await stream->Read();
    EXPECT_TRUE(piece.ok() && !piece->empty());
    EXPECT_LE(piece->size(), 64u * 1024);
    // The client has not drained the socket, so the server's write cannot have finished.
    EXPECT_FALSE(bigBodyWritten.load());
    auto rest = co_await stream->ReadAll();
    EXPECT_TRUE(rest.ok()) << rest.error().text;
    if (rest) {
      EXPECT_EQ(piece->size() + rest->size(), kBigBody);
    }
  });
}

// The first request's body is more than the socket takes at once, so its sending goes on after the
// first write; the second answer's head must not carry over any field of the first.
TEST(H1ClientTest, SendsWhatTheSocketDidNotTakeAndKeepsAnswersApart) {
  ScriptedServer server([](ScriptedPeer& peer, ScriptedRequest request) -> asio::awaitable<void> {
    std::string fields = "X-Got: " + std::to_string(request.body.size()) + "\r\n";
    if (request.index == 0) fields += "X-First: yes\r\n";
    const bool whole = request.body == std::string(request.body.size(), 'x');
    co_await peer.Write(answer(whole ? "same" : "changed", fields));
  });
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto options = quickOptions();
    options.timeout = 60s;  // a sanitized build on a loaded machine
    H1Client client(ex, options);
    for (std::size_t size : {kBigBody, std::size_t{5}}) {
      HttpRequest request{"POST", server.Url("/"), {}, std::string(size, 'x')};
      auto response = co_await client.Do(request);
      EXPECT_TRUE(response.ok()) << response.error().text;
      if (!response) co_return;
      EXPECT_EQ(response->body, "same");
      EXPECT_EQ(response->Header("X-Got"), std::to_string(size));
      EXPECT_EQ(response->Header("X-First"), size == kBigBody ? "yes" : "");
      EXPECT_EQ(response->headers.size(), size == kBigBody ? 3u : 2u);
    }
  });
  EXPECT_EQ(server.Connections(), 1);
}

TEST(H1ClientTest, CancelAndEarlyDropCloseTheConnection) {
  ScriptedServer server([](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
    co_await peer.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
  });
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    H1Client client(ex, quickOptions());
    {
      HttpRequest request{"GET", server.Url("/"), {}, ""};
      auto stream = co_await client.Stream(request);
      EXPECT_TRUE(stream.ok());
      if (!stream) co_return;
      stream->Cancel();
      auto piece = co_await stream->Read();
      EXPECT_FALSE(piece.ok());
      if (!piece) {
        EXPECT_EQ(piece.error().text, "transfer aborted");
      }
    }
    {
      HttpRequest request{"GET", server.Url("/"), {}, ""};
      auto stream = co_await client.Stream(request);
      EXPECT_TRUE(stream.ok());
    }
    EXPECT_EQ(client.IdleConnections(), 0u);
  });
  EXPECT_EQ(server.Connections(), 2);
}

enum class After { kKeepOpen, kClose, kStall };

asio::awaitable<void> writeThen(ScriptedPeer& peer, std::string bytes, After after) {
  co_await peer.Write(std::move(bytes));
  if (after == After::kClose) peer.Close();
  if (after == After::kStall) co_await peer.Stall();
}

// A script that answers every request with `bytes`, then does `after`.
ScriptedServer::Script writing(std::string bytes, After after) {
  return [bytes = std::move(bytes), after](ScriptedPeer& peer, ScriptedRequest) {
    return writeThen(peer, bytes, after);
  };
}

std::string chunked(std::string_view body) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", body.size());
  out.append(size).append(body).append("\r\n");
  return out;
}

TEST(H1ClientTest, ReadAtMostKeepsTheLimitAndLeavesTheRestUnread) {
  constexpr std::size_t kLimit = 10;
  const std::string eleven = "0123456789A";
  struct Case {
    const char* name;
    ScriptedServer::Script script;
    const char* kept;
    bool truncated;
    const char* failure;    // start of the error text; empty: none
    std::size_t idleAfter;  // 1: the connection went back to the pool
  };
  std::vector<Case> cases = {
      {"length under the limit", writing(answer("012345678"), After::kKeepOpen), "012345678", false,
       "", 1},
      {"length at the limit", writing(answer("0123456789"), After::kKeepOpen), "0123456789", false,
       "", 1},
      // The declared length tells: nothing past the limit is read, so the unsent last byte is not
      // waited for (a wait would end in the time-out).
      {"declared one over, last byte never sent",
       writing("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n0123456789", After::kStall),
       "0123456789", true, "", 0},
      {"chunked at the limit", writing(chunked("0123456789") + "0\r\n\r\n", After::kKeepOpen),
       "0123456789", false, "", 1},
      // Without a length, the byte past the limit shows the body to be longer; the chunked body
      // never ends, and is not waited for.
      {"chunked one over, never ending", writing(chunked(eleven), After::kStall), "0123456789",
       true, "", 0},
      {"until close, over", writing("HTTP/1.1 200 OK\r\n\r\n" + eleven + eleven, After::kClose),
       "0123456789", true, "", 0},
      // A broken read keeps what arrived.
      {"cut under the limit",
       writing("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n0123", After::kClose), "0123", false,
       "read response body: ", 0},
  };
  for (auto& c : cases) {
    ScriptedServer server(c.script);
    RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto options = quickOptions();
      options.timeout = 2s;
      H1Client client(ex, options);
      HttpRequest request{"GET", server.Url("/"), {}, ""};
      auto stream = co_await client.Stream(request);
      EXPECT_TRUE(stream.ok()) << c.name << ": " << stream.error().text;
      if (!stream) co_return;
      H1Stream::Prefix prefix = co_await stream->ReadAtMost(kLimit);
      EXPECT_EQ(prefix.bytes, c.kept) << c.name;
      EXPECT_EQ(prefix.truncated, c.truncated) << c.name;
      if (*c.failure == '\0') {
        EXPECT_FALSE(prefix.failure.has_value()) << c.name << ": " << prefix.failure->text;
      } else {
        EXPECT_TRUE(prefix.failure && prefix.failure->text.starts_with(c.failure))
            << c.name << ": " << prefix.failure.value_or(Error("none")).text;
      }
      if (c.truncated) {
        auto after = co_await stream->Read();
        EXPECT_FALSE(after.ok()) << c.name;
        if (!after) {
          EXPECT_EQ(after.error().text, "transfer aborted") << c.name;
        }
      }
      EXPECT_EQ(client.IdleConnections(), c.idleAfter) << c.name;
    });
  }
}

TEST(H1ClientTest, ContentLengthIsTheDeclaredOne) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint64_t> length;
  };
  const Case cases[] = {
      {"declared", answer("hello"), 5},
      {"chunked", chunked("hello") + "0\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedServer server(writing(c.bytes, After::kKeepOpen));
    RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      H1Client client(ex, quickOptions());
      HttpRequest request{"GET", server.Url("/"), {}, ""};
      auto stream = co_await client.Stream(request);
      EXPECT_TRUE(stream.ok()) << c.name;
      if (!stream) co_return;
      EXPECT_EQ(stream->ContentLength(), c.length) << c.name;
      auto body = co_await stream->ReadAll();
      EXPECT_TRUE(body.ok() && *body == "hello") << c.name;
      EXPECT_EQ(stream->ContentLength(), c.length) << c.name << " after the body";
    });
  }
}

// ---- Through an account's proxy ----

unsigned short unusedPort() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io,
                                   asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

TEST(H1ClientProxyTest, TunnelsToTlsAndPlainTargetsAndKeepsTheTunnel) {
  testing::TestCertificates certs;
  testing::ConnectProxy proxy(testing::ProxyCredentials{"user", "pa@ss"});
  for (bool tls : {true, false}) {
    std::optional<testing::TlsIdentity> identity;
    if (tls) identity = certs.localhost;
    ScriptedServer server(&answerOk, identity);
    // The target's name is what TLS verifies and what the tunnel names, not the proxy's address.
    const std::string host = tls ? "localhost" : "127.0.0.1";
    const std::string authority = host + ":" + std::to_string(server.Port());
    RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto options = quickOptions();
      options.caFile = certs.caFile;
      H1Client client(ex, options);
      for (int i = 0; i < 3; ++i) {
        HttpRequest request{"POST", server.Url("/v1?x=1", host), {}, "payload"};
        request.proxyURL = proxy.Url("user:pa%40ss");
        auto response = co_await client.Do(request);
        EXPECT_TRUE(response.ok()) << authority << ": " << response.error().text;
        if (!response) co_return;
        EXPECT_EQ(response->body, "ok");
      }
      EXPECT_EQ(client.IdleConnections(), 1u);
    });
    EXPECT_EQ(proxy.Tunnels(authority), 1) << "one tunnel, kept alive";
    EXPECT_EQ(server.Connections(), 1);
    auto connects = proxy.Connects();
    ASSERT_FALSE(connects.empty());
    EXPECT_EQ(connects.back().authorization, "Basic dXNlcjpwYUBzcw==");
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    // Origin-form inside the tunnel, and the proxy's credentials stay with the proxy.
    EXPECT_EQ(requests[0].head, "POST /v1?x=1 HTTP/1.1\r\nHost: " + authority +
                                    "\r\nContent-Length: 7\r\nConnection: keep-alive\r\n\r\n");
  }
}

TEST(H1ClientProxyTest, ProxyFailuresAreErrorValuesWithoutThePassword) {
  testing::TestCertificates certs;
  testing::ConnectProxy guarded(testing::ProxyCredentials{"user", "secret"});
  testing::ConnectProxy open;
  ScriptedServer target(&answerOk, certs.localhost);
  ScriptedServer wrongCertificate(&answerOk, certs.otherHost);
  ScriptedServer silent(
      [](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> { co_await peer.Stall(); });
  ScriptedServer notAProxy([](ScriptedPeer& peer, ScriptedRequest) -> asio::awaitable<void> {
    co_await peer.Write("SSH-2.0-nonsense\r\n\r\n");
  });
  const unsigned short closedPort = unusedPort();
  const std::string closed = "127.0.0.1:" + std::to_string(closedPort);
  const auto at = [](const std::string& authority) { return "connect proxy " + authority + ": "; };
  const std::string guardedAt = "127.0.0.1:" + std::to_string(guarded.Port());
  const std::string openAt = "127.0.0.1:" + std::to_string(open.Port());
  const std::string silentAt = "127.0.0.1:" + std::to_string(silent.Port());
  const std::string notAProxyAt = "127.0.0.1:" + std::to_string(notAProxy.Port());
  struct Case {
    const char* name;
    std::string proxyURL;
    std::string url;
    std::string error;  // the whole text, or its beginning when it ends in ": "
  };
  const Case cases[] = {
      {"no credentials", guarded.Url(), target.Url("/", "localhost"),
       at(guardedAt) + "proxy answered 407"},
      {"wrong password", guarded.Url("user:wrong-secret"), target.Url("/", "localhost"),
       at(guardedAt) + "proxy answered 407"},
      {"proxy down", "http://user:secret@" + closed, target.Url("/", "localhost"),
       at(closed) + "connection refused"},
      // The connect time-out covers the CONNECT exchange too.
      {"proxy silent", "http://user:secret@" + silentAt, target.Url("/", "localhost"),
       at(silentAt) + "timed out"},
      {"proxy speaks no HTTP", "http://user:secret@" + notAProxyAt, target.Url("/", "localhost"),
       at(notAProxyAt)},
      {"target refused by the proxy", open.Url("user:secret"),
       "https://localhost:" + std::to_string(closedPort) + "/", at(openAt) + "proxy answered 502"},
      {"target certificate", open.Url("user:secret"), wrongCertificate.Url("/", "localhost"),
       "tls handshake: certificate verify failed: hostname mismatch"},
      {"not an http proxy", "socks5://user:secret@127.0.0.1:1080", target.Url("/", "localhost"),
       "proxy url: unsupported scheme \"socks5\": only http:// proxies"},
  };
  for (const auto& c : cases) {
    RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto options = quickOptions();
      options.caFile = certs.caFile;
      options.connectTimeout = 500ms;
      H1Client client(ex, options);
      HttpRequest request{"GET", c.url, {}, ""};
      request.proxyURL = c.proxyURL;
      auto response = co_await client.Do(request);
      EXPECT_FALSE(response.ok()) << c.name;
      if (response) co_return;
      const std::string& text = response.error().text;
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(text.starts_with(c.error)) << c.name << ": " << text;
      } else {
        EXPECT_EQ(text, c.error) << c.name;
      }
      EXPECT_EQ(text.find("secret"), std::string::npos) << c.name << ": " << text;
    });
  }
  EXPECT_EQ(target.Connections(), 0) << "nothing reached the target around the proxy";
}

TEST(H1ClientProxyTest, ConnectionCacheKeepsDirectAndProxiedApart) {
  testing::ConnectProxy first;
  testing::ConnectProxy second;
  ScriptedServer server(&answerOk);
  // Direct, two proxies, and the first proxy with other credentials: four ways to one target.
  const std::string routes[] = {"", first.Url(), second.Url(), first.Url("other:x")};
  RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    H1Client client(ex, quickOptions());
    for (int round = 0; round < 2; ++round) {
      for (const auto& route : routes) {
        HttpRequest request{"GET", server.Url("/"), {}, ""};
        request.proxyURL = route;
        auto response = co_await client.Do(request);
        EXPECT_TRUE(response.ok()) << route << ": " << response.error().text;
      }
    }
    EXPECT_EQ(client.IdleConnections(), 4u);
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

}  // namespace
}  // namespace zg::upstream
