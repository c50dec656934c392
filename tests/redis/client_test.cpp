#include "redis/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "support/redis_server.h"
#include "support/scripted_server.h"
#include "support/wait_for.h"

namespace zg::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RedisServer;

// An event loop on a thread of its own, like a shard.
struct Loop {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread{[this] { ioc.run(); }};
  ~Loop() { Halt(); }
  void Halt() {
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
  asio::any_io_executor Ex() { return ioc.get_executor(); }
};

// Runs `f` (returning an awaitable<Result<Reply>>) on `ex`; the future has its result.
template <class F>
std::future<Result<Reply>> Spawn(asio::any_io_executor ex, F f) {
  auto p = std::make_shared<std::promise<Result<Reply>>>();
  auto fut = p->get_future();
  asio::co_spawn(
      ex, [p, f = std::move(f)]() mutable -> asio::awaitable<void> { p->set_value(co_await f()); },
      asio::detached);
  return fut;
}

template <class F>
Result<Reply> On(asio::any_io_executor ex, F f) {
  return Spawn(std::move(ex), std::move(f)).get();
}

Result<Reply> Cmd(Client& c, asio::any_io_executor ex, std::vector<std::string> args) {
  return On(ex, [&c, args = std::move(args)]() { return c.Command(args); });
}

bool WaitConnected(const Client& c) {
  return testing::WaitFor([&] { return c.Connected(); });
}

// Retries `args` until it succeeds (a connection being made again), up to 30 s.
Result<Reply> CmdEventually(Client& c, asio::any_io_executor ex, std::vector<std::string> args) {
  Result<Reply> r = Error("not sent");
  testing::WaitFor([&] { return (r = Cmd(c, ex, args)).ok(); }, 30s, 20ms);
  return r;
}

// Once this returns, everything posted to `ex` before it has run: the coroutines spawned there
// have sent their commands and wait for the replies.
void RoundTrip(asio::any_io_executor ex) {
  asio::post(ex, asio::use_future).get();
}

#define REQUIRE_REDIS() ZG_NEED_REDIS()

Endpoint At(const RedisServer& s) {
  return *ParseURL(s.URL());
}

// The test CA and the certificates it signed, made once for the executable.
const testing::TestCertificates& Certs() {
  static const testing::TestCertificates certs;
  return certs;
}

// A TLS-only server with `identity`, asking clients for a certificate from the test CA as
// `authClients` says.
testing::RedisTls ServerTls(const testing::TlsIdentity& identity, std::string authClients = "no") {
  return {identity.certFile, identity.keyFile, Certs().caFile, std::move(authClients)};
}

// Every client case runs over both transports: one code path above the bytes.
enum class Over { kPlain, kTls };

class RedisClient : public ::testing::TestWithParam<Over> {
 protected:
  bool Tls() const { return GetParam() == Over::kTls; }
  std::string Scheme() const { return Tls() ? "rediss://" : "redis://"; }
  // A server of this transport (over TLS with the test CA's certificate for localhost and
  // 127.0.0.1), not started yet; `args` go to redis-server.
  std::unique_ptr<RedisServer> Server(std::vector<std::string> args = {}) const {
    std::optional<testing::RedisTls> tls;
    if (Tls()) tls = ServerTls(Certs().localhost);
    return std::make_unique<RedisServer>(std::move(args), std::move(tls));
  }
  // `base` and, over TLS, the CA the client trusts the server with.
  Options With(Options base = {}) const {
    if (Tls()) base.tls.caFile = Certs().caFile;
    return base;
  }
};

INSTANTIATE_TEST_SUITE_P(Over, RedisClient, ::testing::Values(Over::kPlain, Over::kTls),
                         [](const ::testing::TestParamInfo<Over>& info) {
                           return std::string(info.param == Over::kTls ? "Tls" : "Plain");
                         });

TEST(RedisURL, ParseAndRedact) {
  struct Case {
    std::string url;
    std::optional<Endpoint> want;  // none: an error
  };
  auto at = [](std::string host, std::uint16_t port = 6379, std::string user = {},
               std::string password = {}, int db = 0, bool tls = false) {
    return Endpoint{std::move(host), port, std::move(user), std::move(password), db, tls};
  };
  const std::vector<Case> cases = {
      {"redis://localhost", at("localhost")},
      {"redis://127.0.0.1:6380/", at("127.0.0.1", 6380)},
      {"REDIS://cache.internal:7000/3", at("cache.internal", 7000, "", "", 3)},
      {"redis://:s3cret@h/2", at("h", 6379, "", "s3cret", 2)},
      {"redis://app:p%40ss%3Aw%2Fd@h:1", at("h", 1, "app", "p@ss:w/d")},
      {"redis://us%65r:pw@[::1]:6390/1", at("::1", 6390, "user", "pw", 1)},
      {"redis://[fe80::1]", at("fe80::1")},
      {"rediss://h", at("h", 6379, "", "", 0, true)},
      {"RedisS://app:pw@10.0.0.5:6380/4", at("10.0.0.5", 6380, "app", "pw", 4, true)},
      {"http://h:6379", {}},
      {"redisss://h", {}},
      {"redis://", {}},
      {"redis://h:0", {}},
      {"redis://h:70000", {}},
      {"redis://h:port", {}},
      {"redis://h/db", {}},
      {"redis://h/1/2", {}},
      {"redis://user@h", {}},
      {"redis://h?x=1", {}},
      {"redis://:pw%zz@h", {}},
      {"not a url", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ParseURL(c.url);
    ASSERT_EQ(r.ok(), c.want.has_value()) << (r ? "" : r.error().text);
    if (!r) {
      EXPECT_TRUE(r.error().text.starts_with("redis url: ")) << r.error().text;
      EXPECT_EQ(r.error().text.find(c.url), std::string::npos) << "quotes the URL";
      continue;
    }
    EXPECT_EQ(r->host, c.want->host);
    EXPECT_EQ(r->port, c.want->port);
    EXPECT_EQ(r->user, c.want->user);
    EXPECT_EQ(r->password, c.want->password);
    EXPECT_EQ(r->db, c.want->db);
    EXPECT_EQ(r->tls, c.want->tls);
  }

  const std::vector<std::pair<std::string, std::string>> redacted = {
      {"redis://h:6379/1", "redis://h:6379/1"},
      {"redis://:s3cret@h/2", "redis://:***@h/2"},
      {"redis://app:p%40ss@[::1]:1/0", "redis://app:***@[::1]:1/0"},
      {"redis://app:raw/p@ss@h", "redis://app:***@h"},
      {"redis://user@h", "redis://user@h"},
      {"rediss://:s3cret@h:6380", "rediss://:***@h:6380"},
  };
  for (const auto& [in, out] : redacted) EXPECT_EQ(RedactURL(in), out);

  EXPECT_EQ(Script("return 1").sha1, "e0e1f9fabfc9d4800c877a703b823ac0578ff8db");
}

TEST_P(RedisClient, CommandsRepliesErrorsAndScripts) {
  REQUIRE_REDIS();
  auto server = Server();
  ASSERT_TRUE(server->Start().ok());
  Loop loop;
  auto client = Client::New(At(*server), {loop.Ex()}, With());
  ASSERT_TRUE(WaitConnected(*client));
  auto ex = loop.Ex();

  auto set = Cmd(*client, ex, {"SET", "k", std::string("v\0w", 3)});
  ASSERT_TRUE(set.ok()) << set.error().text;
  EXPECT_EQ(set->type, Reply::Type::kStatus);
  EXPECT_EQ(set->str, "OK");
  auto get = Cmd(*client, ex, {"GET", "k"});
  ASSERT_TRUE(get.ok());
  EXPECT_EQ(get->type, Reply::Type::kString);
  EXPECT_EQ(get->str, std::string("v\0w", 3));
  auto incr = Cmd(*client, ex, {"INCR", "n"});
  ASSERT_TRUE(incr.ok());
  EXPECT_EQ(incr->type, Reply::Type::kInteger);
  EXPECT_EQ(incr->integer, 1);
  ASSERT_TRUE(Cmd(*client, ex, {"RPUSH", "l", "a", "b"}).ok());
  auto range = Cmd(*client, ex, {"LRANGE", "l", "0", "-1"});
  ASSERT_TRUE(range.ok());
  ASSERT_EQ(range->type, Reply::Type::kArray);
  ASSERT_EQ(range->elements.size(), 2u);
  EXPECT_EQ(range->elements[1].str, "b");
  auto missing = Cmd(*client, ex, {"GET", "nothing"});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->IsNil());
  // A value of many packets (TLS records) each way.
  std::string large(1 << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  ASSERT_TRUE(Cmd(*client, ex, {"SET", "large", large}).ok());
  auto back = Cmd(*client, ex, {"GET", "large"});
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_TRUE(back->str == large) << "a large value came back changed";

  auto wrong = Cmd(*client, ex, {"INCR", "k"});
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(wrong.error().text.starts_with("redis: ERR ")) << wrong.error().text;
  // The connection goes on after an error reply.
  EXPECT_TRUE(Cmd(*client, ex, {"PING"}).ok());

  const Script script("redis.call('SET', KEYS[1], ARGV[1]); return {KEYS[1], ARGV[2]}");
  auto eval = [&] {
    return On(ex, [&]() { return client->Eval(script, {"sk"}, {"sv", "extra"}); });
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(Cmd(*client, ex, {"SCRIPT", "FLUSH"}).ok());
    for (int i = 0; i < 2; ++i) {  // NOSCRIPT and EVAL, then EVALSHA
      auto r = eval();
      ASSERT_TRUE(r.ok()) << r.error().text;
      ASSERT_EQ(r->elements.size(), 2u);
      EXPECT_EQ(r->elements[0].str, "sk");
      EXPECT_EQ(r->elements[1].str, "extra");
    }
  }
  EXPECT_EQ(Cmd(*client, ex, {"GET", "sk"})->str, "sv");
  auto exists = Cmd(*client, ex, {"SCRIPT", "EXISTS", script.sha1});
  ASSERT_TRUE(exists.ok());
  EXPECT_EQ(exists->elements.at(0).integer, 1);

  // Off the client's executors.
  asio::io_context other;
  auto off = Spawn(other.get_executor(), [&] { return client->Command({"PING"}); });
  other.run();
  auto offResult = off.get();
  ASSERT_FALSE(offResult.ok());
  EXPECT_EQ(offResult.error().text, "redis: not on a client executor");

  // A database number: SELECT before the connection counts as up.
  Endpoint db2 = At(*server);
  db2.db = 2;
  auto second = Client::New(db2, {loop.Ex()}, With());
  ASSERT_TRUE(WaitConnected(*second));
  ASSERT_TRUE(Cmd(*second, ex, {"SET", "only-in-2", "x"}).ok());
  EXPECT_TRUE(Cmd(*client, ex, {"GET", "only-in-2"})->IsNil());
  EXPECT_EQ(Cmd(*second, ex, {"GET", "only-in-2"})->str, "x");
  second->Stop();
  client->Stop();
}

// Many coroutines on two shards (one through a strand): every reply belongs to its command.
TEST_P(RedisClient, ConcurrentCommandsOnTwoExecutors) {
  REQUIRE_REDIS();
  auto server = Server();
  ASSERT_TRUE(server->Start().ok());
  Loop a, b;
  auto client = Client::New(At(*server), {a.Ex(), b.Ex()}, With());
  ASSERT_TRUE(WaitConnected(*client));

  constexpr int kPerExecutor = 300;
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::future<void>> done;
  const std::vector<asio::any_io_executor> where = {a.Ex(), asio::make_strand(b.ioc)};
  for (std::size_t e = 0; e < where.size(); ++e) {
    for (int i = 0; i < kPerExecutor; ++i) {
      const std::string key = std::to_string(e) + "-" + std::to_string(i);
      done.push_back(asio::co_spawn(
          where[e],
          [&, key]() -> asio::awaitable<void> {
            // (The commands are built outside co_await: g++ 12 rejects string literals in a
            // braced list there.)
            std::vector<std::string> set1{"SET", key, key + "-value"}, incr1{"INCR", "counter"},
                get1{"GET", key};
            auto set = co_await client->Command(std::move(set1));
            auto incr = co_await client->Command(std::move(incr1));
            auto get = co_await client->Command(std::move(get1));
            if (!set || !incr || !get) {
              ++failures;
              co_return;
            }
            if (get->str != key + "-value" || incr->integer < 1) ++mismatches;
          },
          asio::use_future));
    }
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(Cmd(*client, a.Ex(), {"GET", "counter"})->str, std::to_string(2 * kPerExecutor));
}

TEST_P(RedisClient, Authentication) {
  REQUIRE_REDIS();
  auto server = Server({"--requirepass", "s3cret"});
  ASSERT_TRUE(server->Start().ok());
  Loop loop;
  const std::string hostPort = std::to_string(server->Port());
  for (const auto& url :
       std::vector<std::string>{Scheme() + ":s3cret@127.0.0.1:" + hostPort + "/1",
                                Scheme() + "default:s3cret@127.0.0.1:" + hostPort}) {
    auto client = Client::New(*ParseURL(url), {loop.Ex()}, With());
    ASSERT_TRUE(WaitConnected(*client)) << RedactURL(url);
    EXPECT_EQ(Cmd(*client, loop.Ex(), {"PING"})->str, "PONG");
    client->Stop();
  }

  Options fast;
  fast.reconnectMin = 20ms;
  for (const auto& url : std::vector<std::string>{Scheme() + ":wrong@127.0.0.1:" + hostPort,
                                                  Scheme() + "127.0.0.1:" + hostPort}) {
    auto client = Client::New(*ParseURL(url), {loop.Ex()}, With(fast));
    // Until the server has refused a connection attempt: a command then fails with its words,
    // WRONGPASS for a wrong password, NOAUTH without one.
    Result<Reply> r = Error("not sent");
    EXPECT_TRUE(testing::WaitFor([&] {
      r = Cmd(*client, loop.Ex(), {"PING"});
      return !r.ok() && (r.error().text.find("WRONGPASS") != std::string::npos ||
                         r.error().text.find("NOAUTH") != std::string::npos);
    })) << (r ? r->str : r.error().text);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(client->Connected()) << "a refused AUTH counted as a connection";
    EXPECT_EQ(r.error().text.find("wrong"), std::string::npos) << "the password leaked";
    client->Stop();
  }
}

// A server that goes away: commands fail fast; when it is back they work with the same Client.
TEST_P(RedisClient, ServerRestart) {
  REQUIRE_REDIS();
  auto server = Server();
  ASSERT_TRUE(server->Start().ok());
  Loop loop;
  Options opt;
  opt.reconnectMin = 20ms;
  opt.reconnectMax = 200ms;
  // Far above the bound below, so that a command waiting for its timeout cannot pass for one that
  // failed at once, while a loaded machine still keeps the bound.
  opt.commandTimeout = 20s;
  auto client = Client::New(At(*server), {loop.Ex()}, With(opt));
  ASSERT_TRUE(WaitConnected(*client));
  ASSERT_TRUE(Cmd(*client, loop.Ex(), {"SET", "kept", "yes"}).ok());

  server->Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return !client->Connected(); }))
      << "the client did not see the server go";
  for (int i = 0; i < 3; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Cmd(*client, loop.Ex(), {"GET", "kept"});
    ASSERT_FALSE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_TRUE(r.error().text.starts_with("redis: ")) << r.error().text;
    EXPECT_TRUE(r.error().text.find("Connection refused") != std::string::npos ||
                r.error().text.find("connection lost") != std::string::npos)
        << r.error().text;
    EXPECT_EQ(r.error().kind, ErrorKind::kTransport);
  }
  EXPECT_FALSE(client->Connected());

  ASSERT_TRUE(server->Start().ok());
  auto back = CmdEventually(*client, loop.Ex(), {"GET", "kept"});
  ASSERT_TRUE(back.ok()) << back.error().text;
  EXPECT_EQ(back->str, "yes");
  EXPECT_TRUE(client->Connected());
}

// A stalled server: the command times out, the connection is made again, and after the server
// resumes everything works.
TEST_P(RedisClient, StalledServerTimesOut) {
  REQUIRE_REDIS();
  auto server = Server();
  ASSERT_TRUE(server->Start().ok());
  Loop loop;
  Options opt;
  opt.commandTimeout = 300ms;
  opt.connectTimeout = 300ms;
  opt.reconnectMin = 20ms;
  opt.reconnectMax = 100ms;
  auto client = Client::New(At(*server), {loop.Ex()}, With(opt));
  ASSERT_TRUE(WaitConnected(*client));

  server->Pause();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<Result<Reply>>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(Spawn(loop.Ex(), [&] { return client->Command({"PING"}); }));
  std::vector<std::string> errors;
  for (auto& f : waiting) {
    auto r = f.get();
    ASSERT_FALSE(r.ok());
    errors.push_back(r.error().text);
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 2s);
  EXPECT_NE(std::find(errors.begin(), errors.end(), "redis: timed out"), errors.end());
  EXPECT_FALSE(client->Connected());

  server->Resume();
  auto r = CmdEventually(*client, loop.Ex(), {"PING"});
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_TRUE(client->Connected());
}

// Stop with commands waiting: each fails once with "client stopped"; later ones fail at once.
// A second client is destroyed with commands waiting after its loop has stopped.
TEST_P(RedisClient, StopWithCommandsWaiting) {
  REQUIRE_REDIS();
  auto server = Server();
  ASSERT_TRUE(server->Start().ok());
  Loop loop;
  auto client = Client::New(At(*server), {loop.Ex()}, With());
  ASSERT_TRUE(WaitConnected(*client));

  server->Pause();
  std::atomic<int> completions{0};
  std::vector<std::future<std::string>> waiting;
  for (int i = 0; i < 5; ++i) {
    waiting.push_back(asio::co_spawn(
        loop.Ex(),
        [&]() -> asio::awaitable<std::string> {
          std::vector<std::string> ping{"PING"};
          auto r = co_await client->Command(std::move(ping));
          ++completions;
          co_return r ? "ok" : r.error().text;
        },
        asio::use_future));
  }
  RoundTrip(loop.Ex());
  client->Stop();
  client->Stop();
  for (auto& f : waiting) EXPECT_EQ(f.get(), "redis: client stopped");
  RoundTrip(loop.Ex());  // a second completion, had Stop queued one, has run by now
  EXPECT_EQ(completions, 5);
  EXPECT_FALSE(client->Connected());
  EXPECT_EQ(Cmd(*client, loop.Ex(), {"PING"}).error().text, "redis: client stopped");

  server->Resume();
  {
    auto loop2 = std::make_unique<Loop>();
    auto second = Client::New(At(*server), {loop2->Ex()}, With());
    ASSERT_TRUE(WaitConnected(*second));
    server->Pause();
    for (int i = 0; i < 3; ++i) Spawn(loop2->Ex(), [&] { return second->Command({"PING"}); });
    RoundTrip(loop2->Ex());
    loop2->Halt();
    second.reset();  // the loop no longer runs: the context is freed here
  }
  server->Resume();
}

// The server is verified, by name or by address, against the CA file or else the system's CAs, and
// a client certificate goes to a server that asks for one. Each refusal names its cause and no
// password.
TEST(RedisTls, VerifiesTheServerAndPresentsTheClientCertificate) {
  REQUIRE_REDIS();
  const testing::TestCertificates& certs = Certs();
  const TlsFiles trusting{certs.caFile, "", ""};
  const TlsFiles withCertificate{certs.caFile, certs.localhost.certFile, certs.localhost.keyFile};
  const TlsFiles strangersCertificate{certs.caFile, certs.unknownAuthority.certFile,
                                      certs.unknownAuthority.keyFile};
  struct Case {
    const char* name;
    const testing::TlsIdentity& server;
    const char* authClients;
    const char* host;
    TlsFiles client;
    std::string refusal;  // empty: the connection works
  } cases[] = {
      {"the test CA, by address", certs.localhost, "no", "127.0.0.1", trusting, ""},
      {"the test CA, by name", certs.localhost, "no", "localhost", trusting, ""},
      {"a server certificate from another CA", certs.unknownAuthority, "no", "127.0.0.1", trusting,
       "tls handshake: certificate verify failed: unable to get local issuer certificate"},
      // The server sends the test CA with its certificate: a root the system does not trust.
      {"the system's CAs",
       certs.localhost,
       "no",
       "127.0.0.1",
       {},
       "tls handshake: certificate verify failed: self-signed certificate in certificate chain"},
      {"another host name", certs.otherHost, "no", "localhost", trusting,
       "tls handshake: certificate verify failed: hostname mismatch"},
      {"another address", certs.otherHost, "no", "127.0.0.1", trusting,
       "tls handshake: certificate verify failed: IP address mismatch"},
      {"a client certificate asked for and given", certs.localhost, "yes", "127.0.0.1",
       withCertificate, ""},
      {"a client certificate asked for, none given", certs.localhost, "yes", "127.0.0.1", trusting,
       "certificate required"},
      {"a client certificate from another CA", certs.localhost, "yes", "127.0.0.1",
       strangersCertificate, "unknown ca"},
  };
  Loop loop;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        RedisServer::Started({"--requirepass", "s3cret-pw"}, ServerTls(c.server, c.authClients));
    ASSERT_TRUE(server) << server.error().text;
    Options opt;
    opt.reconnectMin = 20ms;
    opt.tls = c.client;
    const std::string url =
        "rediss://:s3cret-pw@" + std::string(c.host) + ":" + std::to_string((*server)->Port());
    auto client = Client::New(*ParseURL(url), {loop.Ex()}, opt);
    if (c.refusal.empty()) {
      ASSERT_TRUE(WaitConnected(*client));
      auto pong = Cmd(*client, loop.Ex(), {"PING"});
      ASSERT_TRUE(pong.ok()) << pong.error().text;
      EXPECT_EQ(pong->str, "PONG");
    } else {
      Result<Reply> r = Error("not sent");
      EXPECT_TRUE(testing::WaitFor([&] {
        r = Cmd(*client, loop.Ex(), {"PING"});
        return !r.ok() && r.error().text.find(c.refusal) != std::string::npos;
      })) << (r ? r->str : r.error().text);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().text.starts_with("redis: connect ")) << r.error().text;
      EXPECT_EQ(r.error().text.find("s3cret"), std::string::npos) << "the password leaked";
      EXPECT_FALSE(client->Connected());
    }
    client->Stop();
  }
}

// Files a TLS connection cannot be made with: the check names the file and the cause, and a client
// made with them fails every command with that error.
TEST(RedisTls, FilesThatCannotBeLoaded) {
  const testing::TestCertificates& certs = Certs();
  const std::string missing = certs.dir + "/missing.pem";
  const std::string notPEM = certs.dir + "/not-pem.pem";
  std::ofstream(notPEM) << "not a certificate\n";
  const std::string& cert = certs.localhost.certFile;
  const struct {
    TlsFiles files;
    std::string want;  // the start of the error; empty: loaded
  } cases[] = {
      {{certs.caFile, cert, certs.localhost.keyFile}, ""},
      {{"", "", ""}, ""},  // the system's CAs
      {{missing, "", ""}, "load ca file " + missing + ": no such file or directory"},
      {{notPEM, "", ""}, "load ca file " + notPEM + ": no certificate or crl found"},
      {{certs.caFile, missing, ""}, "load certificate file " + missing + ": "},
      {{certs.caFile, cert, ""},
       "load key file " + cert + ": "},  // no key in the certificate's file
      {{certs.caFile, cert, certs.otherHost.keyFile},
       "load key file " + certs.otherHost.keyFile + ": key values mismatch"},
      {{certs.caFile, "", certs.localhost.keyFile},
       "load key file " + certs.localhost.keyFile + ": no certificate file for it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Result<void> checked = CheckTlsFiles(c.files);
    if (c.want.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().text;
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_TRUE(checked.error().text.starts_with(c.want)) << checked.error().text;
    }
  }

  Loop loop;
  Options opt;
  opt.tls.caFile = missing;
  auto client = Client::New(*ParseURL("rediss://127.0.0.1:1"), {loop.Ex()}, opt);
  Result<Reply> r = Error("not sent");
  EXPECT_TRUE(testing::WaitFor([&] {
    r = Cmd(*client, loop.Ex(), {"PING"});
    return !r.ok() && r.error().text.find("load ca file") != std::string::npos;
  })) << (r ? r->str : r.error().text);
  client->Stop();
}

}  // namespace
}  // namespace zg::redis
