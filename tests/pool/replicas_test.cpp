// Several real gateway processes on one real Redis server, with the fake service: limits, session
// affinity, token exchanges, administration and rate limits hold across them, a replica that dies
// gives its leases back, and an outage of Redis is answered clearly and healed.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "fake_zelto/fake_zelto.h"
#include "support/gateway_process.h"
#include "support/loopback.h"
#include "support/redis_server.h"
#include "support/scripted_server.h"
#include "support/wait_for.h"

namespace zg {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The one body chat() sends; requests differ only in the replica they go to and the session
// header.
constexpr std::string_view kChat =
    R"({"model":"claude-sonnet-4-5","max_tokens":10,"messages":[{"role":"user","content":"hi"}]})";

struct Settings {
  int perAccount = 5;
  int global = 50;
  int leaseExpirySeconds = 15;
  int requestsPerMinute = 0;
  std::string storeCaFile;  // for a rediss:// store
};

class ReplicasTest : public testing::RedisServerTest {
 protected:
  void SetUp() override {
    RedisServerTest::SetUp();
    if (!Ready()) return;
    auto fake = fake::FakeZelto::Start();
    ASSERT_TRUE(fake) << fake.error().text;
    fake_ = std::move(*fake);
    fake_->RejectRotatedTokens(true);
    fake_->RequireIssuedTokens(true);
  }

  std::string configFor(const Settings& s) const {
    return "server:\n  host: 127.0.0.1\n  threads: 2\n  accessLog: \"off\"\nzelto:\n  endpoint: "
           "\"" +
           fake_->UpstreamURL() + "\"\n  tokenEndpoint: \"" + fake_->TokenURL() +
           "\"\nrateLimit:\n  requestsPerMinute: " + std::to_string(s.requestsPerMinute) +
           "\n  trustedProxies: [\"127.0.0.1\"]\npool:\n  store: \"" + redis_->URL() +
           "\"\n  maxInflightPerAccount: " + std::to_string(s.perAccount) +
           "\n  maxGlobalInflight: " + std::to_string(s.global) +
           "\n  leaseExpirySeconds: " + std::to_string(s.leaseExpirySeconds) +
           "\n  storeCaFile: \"" + s.storeCaFile + "\"\n";
  }

  void startReplicas(int count, Settings s = {}) {
    const std::string yaml = configFor(s);
    for (int i = 0; i < count; ++i) {
      auto gw = testing::GatewayProcess::Start(yaml);
      ASSERT_TRUE(gw) << gw.error().text;
      replicas_.push_back(std::move(*gw));
    }
    for (auto& gw : replicas_) waitReady(*gw);
  }

  // Until the replica's connections to Redis are up (/ready counts accounts through it).
  void waitReady(testing::GatewayProcess& gw) {
    EXPECT_TRUE(testing::WaitFor([&] {
      return call(gw, "GET", "/ready").body.find("account store unavailable") == std::string::npos;
    })) << "replica never reached Redis";
  }

  static testing::RawResponse call(testing::GatewayProcess& gw, std::string_view method,
                                   std::string_view path, std::string_view body = {},
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing::RawClient c(gw.Port());
    return c.RoundTrip(testing::RequestText(method, path, body, std::move(headers)));
  }
  testing::RawResponse chat(size_t replica, const std::string& session = {}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!session.empty()) headers.emplace_back("X-Session-ID", session);
    return call(*replicas_[replica % replicas_.size()], "POST", "/v1/messages", kChat, headers);
  }
  std::string add(size_t replica, const std::string& body) {
    auto r = call(*replicas_[replica], "POST", "/pool/accounts", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::string(json::parse(r.body).at("id").as_string()) : "";
  }
  json::object status(size_t replica) {
    auto r = call(*replicas_[replica], "GET", "/pool/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? json::parse(r.body).as_object() : json::object();
  }
  std::int64_t globalInflight(size_t replica) {
    json::object st = status(replica);
    return st.contains("global_inflight") ? st.at("global_inflight").as_int64() : -1;
  }
  // Polls until the pool, seen through `replica`, holds no lease; false after `limit`.
  bool drained(size_t replica, std::chrono::milliseconds limit) {
    return testing::WaitFor([&] { return globalInflight(replica) == 0; }, limit, 100ms);
  }

  // Runs `n` calls of `one(i)` at once, each on a thread of its own.
  template <class F>
  static void concurrently(int n, F one) {
    std::vector<std::thread> threads;
    threads.reserve(n);
    // `one` is captured by reference, which holds because every thread is joined before this
    // returns; `i` is copied, since the loop goes on changing it. Whatever `one` shares between
    // calls needs its own lock.
    for (int i = 0; i < n; ++i) threads.emplace_back([&one, i] { one(i); });
    for (auto& t : threads) t.join();
  }

  std::unique_ptr<fake::FakeZelto> fake_;
  // Declared last, so destroyed first: the gateways go before the fake service and the Redis
  // server they talk to.
  std::vector<std::unique_ptr<testing::GatewayProcess>> replicas_;
};

TEST_F(ReplicasTest, InFlightLimitsHoldAcrossReplicas) {
  // Two accounts of 5 could carry 10 requests, so a global limit of 8 binds before both are full,
  // for example at 5 and 3.
  startReplicas(3, Settings{.perAccount = 5, .global = 8});
  add(0, R"({"refresh_token":"a"})");
  add(1, R"({"refresh_token":"b"})");
  // Slow answers, so that requests overlap at the upstream.
  fake_->SetAccountScript("a", "delay=150");
  fake_->SetAccountScript("b", "delay=150");
  std::mutex mu;
  std::map<int, int> statuses;
  std::set<std::string> refusals;
  concurrently(200, [&](int i) {
    // A session of its own for each request keeps affinity from steering the load. The lock is
    // taken only after the answer, so the requests themselves still overlap.
    auto r = chat(i, "s-" + std::to_string(i));
    std::lock_guard lock(mu);
    ++statuses[r.status];
    if (r.status == 503) {
      json::value body = json::parse(r.body);
      refusals.insert(std::string(body.at("error").at("message").as_string()));
    }
  });
  // Measured at the upstream, so the check does not rest on the pool's own count of its leases.
  EXPECT_LE(fake_->PeakInProgressFor("a"), 5u);
  EXPECT_LE(fake_->PeakInProgressFor("b"), 5u);
  EXPECT_LE(fake_->PeakInProgress(), 8u);
  EXPECT_GE(statuses[200], 8) << "the limits were reached, not undercut";
  // Every request was either served or refused with a 503; no other status came up.
  EXPECT_EQ(statuses[200] + statuses[503], 200);
  for (const std::string& text : refusals) {
    EXPECT_TRUE(text == "gateway at capacity, please retry" || text == "no available accounts" ||
                text == "account at capacity, please retry")
        << text;
  }
  EXPECT_TRUE(drained(2, 5s)) << "every lease was given back";
  json::object after = status(0);
  for (const auto& a : after.at("accounts").as_array()) EXPECT_EQ(a.at("in_flight"), 0);
}

TEST_F(ReplicasTest, ASessionStaysOnItsAccountWhicheverReplicaServesIt) {
  startReplicas(2);
  add(0, R"({"refresh_token":"a"})");
  add(1, R"({"refresh_token":"b"})");
  constexpr int kSessions = 6;
  constexpr int kRequests = 6;
  for (int round = 0; round < kRequests; ++round) {
    for (int s = 0; s < kSessions; ++s) {
      // Adding the round moves each session to the other replica every time: session 1 goes to
      // replicas 1, 0, 1 and so on.
      auto r = chat(round + s, "session-" + std::to_string(s));
      ASSERT_EQ(r.status, 200) << r.body;
    }
  }
  // Each session is listed by exactly one account, with all of its requests.
  std::map<std::string, std::vector<std::int64_t>> seen;
  for (const char* id : {"acct-0", "acct-1"}) {
    auto r = call(*replicas_[1], "GET", std::string("/pool/accounts/") + id + "/history");
    ASSERT_EQ(r.status, 200) << r.body;
    json::value history = json::parse(r.body);
    for (const auto& s : history.at("sessions").as_array()) {
      // One entry per account that lists the session. A session split over both would show two
      // counts, such as 4 and 2, and fail the comparison with a single 6.
      seen[std::string(s.at("session_id").as_string())].push_back(s.at("request_count").as_int64());
    }
  }
  ASSERT_EQ(seen.size(), size_t{kSessions});
  for (const auto& [session, counts] : seen) {
    EXPECT_EQ(counts, std::vector<std::int64_t>{kRequests}) << session;
  }
  // 6 sessions with 6 requests each make 36 upstream calls, so none was repeated.
  EXPECT_EQ(fake_->UpstreamRequestsFor("a") + fake_->UpstreamRequestsFor("b"),
            std::uint64_t{kSessions * kRequests});
}

TEST_F(ReplicasTest, ConcurrentRequestsOnAStaleTokenMakeOneExchange) {
  // A limit of 16 lets all 16 requests hold a lease on the single account, so none is refused for
  // capacity while it waits for the token.
  startReplicas(3, Settings{.perAccount = 16});
  // Every exchange rotates the refresh token and retires the old one; a slow exchange makes
  // the others wait for it.
  add(0, R"({"refresh_token":"s;rotate=+;delay=300"})");
  std::atomic<int> ok{0};
  // The requests are spread over three processes, so a lock inside one process could not bring
  // them down to a single exchange.
  concurrently(16, [&](int i) {
    auto r = chat(i, "stale-" + std::to_string(i));
    if (r.status == 200)
      ++ok;
    else
      ADD_FAILURE() << r.status << " " << r.body;
  });
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(fake_->TotalTokenExchanges(), 1u);
  // The rotated token is the one stored: the next exchange (after a 401 drops the access
  // token) presents it and is accepted.
  fake_->QueueAccountScript("s", "status=401");
  EXPECT_EQ(chat(1).status, 200);
  EXPECT_EQ(fake_->TotalTokenExchanges(), 2u);
  // The first exchange turned the token "s;..." into "s~1;...". Counting by the new text shows
  // that the second exchange presented the replacement.
  EXPECT_EQ(fake_->TokenExchanges("s~1;rotate=+;delay=300"), 1u);
}

TEST_F(ReplicasTest, AdministrationThroughOneReplicaIsSeenByTheOthersAtOnce) {
  startReplicas(2);
  EXPECT_EQ(chat(1).status, 503) << "no account yet";
  EXPECT_EQ(add(0, R"({"refresh_token":"a","source":"ops"})"), "acct-0");
  EXPECT_EQ(chat(1).status, 200);
  // From here each change goes through one replica and is checked through the other with no wait
  // between, so a delay in passing it on would fail the test.
  EXPECT_EQ(call(*replicas_[1], "POST", "/pool/accounts/acct-0/lock").status, 200);
  auto refused = chat(0);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("no available accounts"), std::string::npos) << refused.body;
  EXPECT_EQ(call(*replicas_[0], "POST", "/pool/accounts/acct-0/unlock").status, 200);
  EXPECT_EQ(chat(0).status, 200);
  EXPECT_EQ(add(1, R"({"refresh_token":"b"})"), "acct-1") << "ids continue across replicas";
  EXPECT_EQ(call(*replicas_[1], "DELETE", "/pool/accounts/acct-0").status, 200);
  // The account is already gone for the replica that did not remove it.
  EXPECT_EQ(call(*replicas_[0], "DELETE", "/pool/accounts/acct-0").status, 404);
  json::object st = status(0);
  EXPECT_EQ(st.at("account_count"), 1);
  EXPECT_EQ(st.at("accounts").as_array().at(0).at("id"), "acct-1");
}

TEST_F(ReplicasTest, TheLeasesOfAKilledReplicaComeBackWithinTheExpiry) {
  startReplicas(2, Settings{.perAccount = 3, .leaseExpirySeconds = 2});
  add(0, R"({"refresh_token":"a"})");
  // The account's token is exchanged and stored first: a replica killed during the exchange would
  // leave its lock behind until it expires, and this test is about the leases.
  ASSERT_EQ(chat(1, "warm").status, 200);
  fake_->SetAccountScript("a", "delay=30000");
  std::vector<std::thread> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.emplace_back([this, i] { (void)chat(1, "held-" + std::to_string(i)); });
  }
  ASSERT_TRUE(testing::WaitFor([&] { return globalInflight(0) == 3; }))
      << "three requests held, seen through the other replica: " << globalInflight(0);
  EXPECT_EQ(chat(0, "other").status, 503) << "the account is full";
  replicas_[1]->Signal(SIGKILL);
  replicas_[1]->WaitExit(10);
  for (auto& t : stuck) t.join();
  // Renewed every expiry/3 while B lived; now nobody renews them.
  EXPECT_TRUE(drained(0, 6s)) << "the dead replica's leases were not given back";
  fake_->SetAccountScript("a", "");
  auto after = chat(0, "other");
  EXPECT_EQ(after.status, 200) << after.body;
}

TEST_F(ReplicasTest, ARedisOutageIsAnsweredClearlyAndHealsWithoutLeaks) {
  startReplicas(2, Settings{.leaseExpirySeconds = 3});
  add(0, R"({"refresh_token":"a"})");
  add(0, R"({"refresh_token":"b"})");
  fake_->SetAccountScript("a", "delay=20");
  fake_->SetAccountScript("b", "delay=20");
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::map<int, int> statuses;
  std::set<std::string> unavailable;
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        auto r = chat(i + n, "load-" + std::to_string(i));
        std::lock_guard lock(mu);
        ++statuses[r.status];
        if (r.status == 503) {
          unavailable.insert(
              std::string(json::parse(r.body).at("error").at("message").as_string()));
          EXPECT_EQ(r.Header("Retry-After"), "1");
        }
      }
    });
  }
  auto seen = [&](int status) {
    return testing::WaitFor([&] {
      std::lock_guard lock(mu);
      return statuses[status] > 0;
    });
  };
  ASSERT_TRUE(seen(200)) << "the load is served before the outage";
  redis_->Stop();
  // Each replica finds out by itself, as its connections fail.
  for (auto& gw : replicas_) {
    EXPECT_TRUE(testing::WaitFor([&] {
      auto ready = call(*gw, "GET", "/ready");
      return ready.status == 503 &&
             ready.body.find("account store unavailable") != std::string::npos;
    })) << "/ready did not report the outage";
  }
  EXPECT_EQ(call(*replicas_[1], "GET", "/health").status, 200) << "alive, though not ready";
  EXPECT_TRUE(seen(503)) << "the outage was seen by the load";
  auto restarted = redis_->Start();
  ASSERT_TRUE(restarted) << restarted.error().text;
  // Back to normal answers by itself.
  const bool healed = testing::WaitFor(
      [&] {
        std::lock_guard lock(mu);
        return chat(0).status == 200 && chat(1).status == 200;
      },
      30s, 100ms);
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_TRUE(healed);
  EXPECT_GT(statuses[200], 0);
  EXPECT_EQ(statuses[200] + statuses[503], [&] {
    int all = 0;
    for (auto [code, n] : statuses) all += n;
    return all;
  }()) << "only answers and clear refusals";
  EXPECT_EQ(unavailable, std::set<std::string>{"account store unavailable, please retry"});
  EXPECT_TRUE(drained(0, 5s)) << "leases leaked across the outage";
  EXPECT_EQ(call(*replicas_[1], "GET", "/ready").status, 200);
}

// On a Redis server that speaks TLS only: replicas that trust its CA share the pool; one that
// trusts another CA is refused, says why on the administration routes and is not ready.
TEST_F(ReplicasTest, OverTlsTheServerIsVerified) {
  testing::TestCertificates certs;
  auto tlsServer = testing::RedisServer::Started(
      {}, testing::RedisTls{certs.localhost.certFile, certs.localhost.keyFile, certs.caFile});
  ASSERT_TRUE(tlsServer) << tlsServer.error().text;
  redis_ = std::move(*tlsServer);
  startReplicas(2, Settings{.storeCaFile = certs.caFile});
  add(0, R"({"refresh_token":"a"})");
  EXPECT_EQ(chat(1).status, 200);
  EXPECT_EQ(status(1).at("accounts").as_array().size(), 1u) << "the pool is shared over TLS";

  auto refused =
      testing::GatewayProcess::Start(configFor(Settings{.storeCaFile = certs.strangerCaFile}));
  ASSERT_TRUE(refused) << refused.error().text;
  auto ready = call(**refused, "GET", "/ready");
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_NE(ready.body.find("account store unavailable"), std::string::npos) << ready.body;
  testing::RawResponse r;
  EXPECT_TRUE(testing::WaitFor([&] {
    r = call(**refused, "POST", "/pool/accounts", R"({"refresh_token":"b"})");
    return r.body.find("certificate verify failed") != std::string::npos;
  })) << r.status
      << " " << r.body;
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.body.find("store: redis: connect 127.0.0.1:" + std::to_string(redis_->Port()) +
                        ": tls handshake: certificate verify failed: "),
            std::string::npos)
      << r.body;
}

TEST_F(ReplicasTest, TheRateLimitHoldsAcrossReplicas) {
  startReplicas(3, Settings{.requestsPerMinute = 6});
  // One client behind the load balancer in front of the replicas; each request on a connection
  // of its own.
  int passed = 0;
  int limited = 0;
  for (int i = 0; i < 12; ++i) {
    // Each replica gets 4 of the 12 requests, so separate limits of 6 would let all of them pass.
    // Only a shared count stops after 6.
    auto r = call(*replicas_[i % 3], "GET", "/v1/models", {}, {{"X-Forwarded-For", "203.0.113.7"}});
    passed += r.status == 200;
    limited += r.status == 429;
  }
  EXPECT_EQ(passed, 6);
  EXPECT_EQ(limited, 6);
}

// Another gateway holds the account's token lock (or died holding it): the request waits no longer
// than a store command may take, moves to another account if there is one, else is answered as a
// store that is away, and gives its lease back.
TEST_F(ReplicasTest, ATokenLockHeldElsewhereAnswers503WithinTheStoreTimeOut) {
  startReplicas(1);
  const std::string id = add(0, R"({"refresh_token":"a"})");
  ASSERT_FALSE(id.empty());
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket redis(io);
    redis.connect({boost::asio::ip::make_address("127.0.0.1"), redis_->Port()});
    const std::string key = "zg:tl:" + id;
    const std::string set =
        "*6\r\n$3\r\nSET\r\n$" + std::to_string(key.size()) + "\r\n" + key +
        "\r\n$15\r\nanother-gateway\r\n$2\r\nNX\r\n$2\r\nPX\r\n$6\r\n600000\r\n";
    boost::asio::write(redis, boost::asio::buffer(set));
    char reply[5];
    boost::asio::read(redis, boost::asio::buffer(reply));
    ASSERT_EQ(std::string_view(reply, 5), "+OK\r\n");
  }
  const auto asked = std::chrono::steady_clock::now();
  auto r = chat(0);
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.Header("Retry-After"), "1");
  EXPECT_NE(r.body.find("account store unavailable, please retry"), std::string::npos) << r.body;
  EXPECT_LT(took, 2s) << "the Redis client's command time-out";
  EXPECT_TRUE(drained(0, 5s)) << "the lease was not given back";
  EXPECT_EQ(
      json::value_to<std::int64_t>(status(0).at("accounts").as_array().at(0).at("error_count")), 0)
      << "the store's trouble is not the account's";
  // With another account, the request moves there instead.
  add(0, R"({"refresh_token":"b"})");
  EXPECT_EQ(chat(0).status, 200);
}

}  // namespace
}  // namespace zg
