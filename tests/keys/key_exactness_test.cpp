// A managed key's limits hold exactly under concurrency, over real sockets, against the real
// binary and the fake service holding its answers so that every admitted request is in flight at
// once: a burst far past a key's daily tokens admits exactly as many requests as fit, through one
// gateway or two on one Redis, and again with one of them killed mid-burst; a key revoked through
// one replica is refused by the other within a second while a stream it opened runs to its end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fake_zelto/fake_zelto.h"
#include "server/server.h"
#include "support/gateway_process.h"
#include "support/loopback.h"
#include "support/redis_server.h"
#include "support/required.h"
#include "support/sock.h"
#include "support/wait_for.h"

namespace zg {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::GatewayProcess;

constexpr int kBurst = 5000;
constexpr int kFits = 50;  // the reservations the key's day has room for
constexpr int kMaxTokens = 1000;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// One request of a burst and its answer.
struct Shot {
  uint16_t port = 0;
  std::string request;
  int status = 0;  // 0: the connection ended without an answer
  std::string retryAfter;
  std::string body;
};

// Whether `got` holds a whole answer; if so its status, Retry-After and body go to `shot`.
bool readAnswer(const std::string& got, Shot& shot) {
  const std::size_t headEnd = got.find("\r\n\r\n");
  if (headEnd == std::string::npos || !got.starts_with("HTTP/1.1 ")) return false;
  std::string head = got.substr(0, headEnd + 2);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string rest = got.substr(headEnd + 4);
  auto header = [&](std::string_view name) -> std::string {
    const std::size_t at = head.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return {};
    const std::size_t from = at + name.size() + 4;
    return got.substr(from, head.find("\r\n", from) - from);
  };
  if (const std::string length = header("content-length"); !length.empty()) {
    if (rest.size() < std::stoul(length)) return false;
  } else if (!rest.ends_with("\r\n0\r\n\r\n")) {
    return false;  // chunked, not ended yet
  }
  shot.status = std::stoi(got.substr(9, 3));
  shot.retryAfter = header("retry-after");
  shot.body = rest;
  return true;
}

// Many requests at once over plain non-blocking sockets, on one thread of its own: every
// connection is opened and its request written without waiting for any answer, and the answers
// are read as they come (epoll), so the client costs little beside the gateway.
class Burst {
 public:
  explicit Burst(std::vector<Shot> shots) : shots_(std::move(shots)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Burst() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Burst(const Burst&) = delete;
  Burst& operator=(const Burst&) = delete;

  // Requests answered, or whose connection ended.
  int Ended() const { return ended_.load(); }
  int Size() const { return static_cast<int>(shots_.size()); }
  // Until every request has ended; whether they did within `limit`. The shots are then read.
  bool Finish(Clock::duration limit = 60s) {
    const bool all = testing::WaitFor([&] { return Ended() == Size(); }, limit);
    stop_ = true;
    thread_.join();
    return all;
  }
  const std::vector<Shot>& Shots() const { return shots_; }
  // The answers by status, a 503 counted as the refusal (429) it stands for: on a loaded machine
  // an admission the gateway could not get from Redis within its command time-out is refused
  // with 503 and Retry-After 1 (expectRefusals checks those), never admitted.
  std::map<int, int> Statuses() const {
    std::map<int, int> n;
    for (const Shot& s : shots_) ++n[s.status == 503 ? 429 : s.status];
    return n;
  }

 private:
  struct Conn {
    int fd = -1;
    std::size_t sent = 0;
    std::string got;
  };

  void run() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::vector<Conn> conns(shots_.size());
    auto end = [&](std::size_t i) {
      readAnswer(conns[i].got, shots_[i]);
      ::close(conns[i].fd);  // leaves the epoll set with it
      conns[i].fd = -1;
      ++ended_;
    };
    for (std::size_t i = 0; i < shots_.size(); ++i) {
      Conn& c = conns[i];
      c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(shots_[i].port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
                       errno != EINPROGRESS)) {
        end(i);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLOUT;
      ev.data.u64 = i;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, c.fd, &ev);
    }
    std::vector<epoll_event> events(1024);
    while (!stop_ && ended_ < Size()) {
      const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) {
        const std::size_t i = events[e].data.u64;
        Conn& c = conns[i];
        if (c.fd < 0) continue;
        const std::string& request = shots_[i].request;
        if (c.sent < request.size()) {
          if (events[e].events & (EPOLLERR | EPOLLHUP)) {
            end(i);
            continue;
          }
          const ssize_t w =
              ::send(c.fd, request.data() + c.sent, request.size() - c.sent, MSG_NOSIGNAL);
          if (w < 0 && errno != EAGAIN) {
            end(i);
            continue;
          }
          if (w > 0) c.sent += static_cast<std::size_t>(w);
          if (c.sent == request.size()) {
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = i;
            ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          }
          continue;
        }
        char buf[16384];
        for (;;) {
          const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
          if (r > 0) {
            c.got.append(buf, static_cast<std::size_t>(r));
            continue;
          }
          if (r < 0 && errno == EAGAIN) {
            if (Shot probe; readAnswer(c.got, probe)) end(i);
          } else {
            end(i);  // closed or reset: whatever arrived is the answer
          }
          break;
        }
      }
    }
    for (Conn& c : conns) {
      if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep);
  }

  std::vector<Shot> shots_;
  std::atomic<int> ended_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

testing::RawResponse call(uint16_t port, std::string_view method, std::string_view path,
                          std::string_view body = {},
                          std::vector<std::pair<std::string, std::string>> headers = {}) {
  testing::RawClient c(port);
  return c.RoundTrip(testing::RequestText(method, path, body, std::move(headers)));
}

// A chat body whose answer the fake holds at `gate` (none when empty).
std::string chatBody(const std::string& gate, bool stream = false) {
  json::object body{
      {"model", "claude-sonnet-4-5"},
      {"max_tokens", kMaxTokens},
      {"stream", stream},
      {"messages",
       json::array{json::object{
           {"role", "user"},
           {"content", (gate.empty() ? std::string("script: usage=9,4") : "script: gate=" + gate) +
                           "\nhello there"}}}}};
  return json::serialize(body);
}

struct Key {
  std::string id;
  std::string secret;
};

class KeyExactnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server::RaiseOpenFileLimit();
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < kBurst + 1000) {
      ZG_SKIP_WITHOUT("a burst of " + std::to_string(kBurst) +
                      " connections: the descriptor limit is " + std::to_string(lim.rlim_cur));
    }
    auto fake = fake::FakeZelto::Start();
    ASSERT_TRUE(fake) << fake.error().text;
    fake_ = std::move(*fake);
  }

  void startRedis() {
    ZG_NEED_REDIS();
    auto redis = testing::RedisServer::Started();
    ASSERT_TRUE(redis) << redis.error().text;
    redis_ = std::move(*redis);
  }

  // `count` gateways on the embedded store, or on the Redis server when one was started; the
  // pool has one account, its token already exchanged. No limit but the key's: no request rate,
  // no in-flight cap on the pool. Leases and reservations of a dead gateway expire after
  // `leaseSeconds`. A live one renews them every third of that, each renewal queued behind the
  // burst's admissions on its Redis connection (up to 2 s on a loaded machine): much shorter, and a
  // live gateway would lose reservations it still holds.
  void startGateways(int count, int leaseSeconds = 15) {
    const std::string store = redis_ ? "\"" + redis_->URL() + "\"" : std::string("sqlite");
    const std::string yaml =
        "server:\n  host: 127.0.0.1\n  threads: 2\n  accessLog: \"off\"\n  maxConnections: 0\n"
        "zelto:\n  endpoint: \"" +
        fake_->UpstreamURL() + "\"\n  tokenEndpoint: \"" + fake_->TokenURL() +
        "\"\nrateLimit:\n  requestsPerMinute: 0\npool:\n  dir: \"\"\n  store: " + store +
        "\n  maxInflightPerAccount: -1\n  maxGlobalInflight: -1\n  leaseExpirySeconds: " +
        std::to_string(leaseSeconds) + "\n";
    for (int i = 0; i < count; ++i) {
      auto gw = GatewayProcess::Start(yaml);
      ASSERT_TRUE(gw) << gw.error().text;
      gateways_.push_back(std::move(*gw));
    }
    for (auto& gw : gateways_) {
      // With Redis, ready once the replica reaches it (/ready counts the accounts through it).
      ASSERT_TRUE(testing::WaitFor([&] {
        return call(gw->Port(), "GET", "/ready").body.find("unavailable") == std::string::npos;
      }));
    }
    ASSERT_EQ(call(port(0), "POST", "/pool/accounts", R"({"refresh_token":"a"})").status, 201);
    for (int i = 0; i < count; ++i) {
      auto warm = call(port(i), "POST", "/v1/messages", chatBody(""));
      ASSERT_EQ(warm.status, 200) << warm.body;
    }
    warmUp_ = fake_->ReportedUsage();
  }
  // What the fake reported for the key's requests: all but the warm-up's.
  fake::FakeZelto::UsageSum reportedForKey() const {
    fake::FakeZelto::UsageSum u = fake_->ReportedUsage();
    u.answers -= warmUp_.answers;
    u.inputTokens -= warmUp_.inputTokens;
    u.outputTokens -= warmUp_.outputTokens;
    return u;
  }
  uint16_t port(std::size_t i) const { return gateways_.at(i)->Port(); }

  // A key made through gateway 0 with these limits (JSON); unless `await` is false, known to
  // every gateway when it returns.
  Key makeKey(const std::string& limits, const std::string& name = "burst", bool await = true) {
    auto made =
        call(port(0), "POST", "/keys", R"({"name":")" + name + R"(","limits":)" + limits + "}");
    EXPECT_EQ(made.status, 201) << made.body;
    if (made.status != 201) return {};
    const json::object o = json::parse(made.body).as_object();
    Key key{std::string(o.at("id").as_string()), std::string(o.at("key").as_string())};
    if (!await) return key;
    // Known to a gateway once it takes this key and refuses others: before it knows of any key
    // its chat routes are open to all.
    const Key stranger{"", "zk-" + std::string(43, 'A')};
    auto counted = [&](std::size_t i, const Key& k) {
      return call(port(i), "POST", "/v1/messages/count_tokens", chatBody("a1"), auth(k)).status;
    };
    for (std::size_t i = 0; i < gateways_.size(); ++i) {
      EXPECT_TRUE(testing::WaitFor([&] {
        return counted(i, stranger) == 401 && counted(i, key) == 200;
      })) << "gateway "
          << i << " never learnt the key";
    }
    return key;
  }
  // Room in a day for exactly kFits reservations of `reservation` tokens, not one token more.
  static std::int64_t perDay(std::int64_t reservation) {
    return kFits * reservation + reservation - 1;
  }
  Key makeKeyFor(std::int64_t reservation) {
    return makeKey(R"({"tokens_per_day":)" + std::to_string(perDay(reservation)) + "}");
  }
  static std::vector<std::pair<std::string, std::string>> auth(const Key& key) {
    return {{"x-api-key", key.secret}};
  }

  // What a request with `body` reserves: its input estimate (as count_tokens counts it) plus its
  // output limit.
  std::int64_t reservationOf(const std::string& body) {
    auto counted = call(port(0), "POST", "/v1/messages/count_tokens", body);
    EXPECT_EQ(counted.status, 200) << counted.body;
    if (counted.status != 200) return 0;
    return json::parse(counted.body).at("input_tokens").as_int64() + kMaxTokens;
  }

  // `n` requests of `key`, the i-th through lane i % lanes.size(): that gateway, its answer held
  // at that gate.
  struct Lane {
    std::size_t gateway;
    std::string gate;
  };
  std::vector<Shot> shots(int n, const Key& key, const std::vector<Lane>& lanes) {
    std::vector<Shot> out(n);
    for (int i = 0; i < n; ++i) {
      const Lane& lane = lanes[static_cast<std::size_t>(i) % lanes.size()];
      out[i].port = port(lane.gateway);
      out[i].request = testing::RequestText("POST", "/v1/messages", chatBody(lane.gate), auth(key));
    }
    return out;
  }

  // Until every request of `burst` is decided: refused, or held at one of the lanes' gates; how
  // many are held. Past the deadline, what is held then.
  std::uint64_t decided(const Burst& burst, const std::vector<Lane>& lanes) {
    std::uint64_t held = 0;
    testing::WaitFor(
        [&] {
          held = 0;
          for (const Lane& l : lanes) held += fake_->GateWaiting(l.gate);
          return static_cast<int>(held) + burst.Ended() >= burst.Size();
        },
        60s);
    return held;
  }

  json::object usage(std::size_t gateway, const Key& key) {
    auto r = call(port(gateway), "GET", "/keys/" + key.id);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return json::parse(r.body).at("usage").as_object();
  }
  static std::int64_t day(const json::object& u, std::string_view field) {
    return u.at("day").at(field).as_int64();
  }

  // The refusals of a burst: 429 rate_limit_error for the day's tokens, with a Retry-After of a
  // whole number of seconds up to a day; or, for one Redis did not answer in time, 503 with
  // Retry-After 1.
  static void expectRefusals(const Burst& burst) {
    int checked = 0;
    for (const Shot& s : burst.Shots()) {
      if (s.status == 503) {
        EXPECT_EQ(s.retryAfter, "1") << s.body;
        EXPECT_NE(s.body.find("unavailable"), std::string::npos) << s.body;
        continue;
      }
      if (s.status != 429) continue;
      ++checked;
      ASSERT_FALSE(s.retryAfter.empty()) << s.body;
      const long after = std::stol(s.retryAfter);
      EXPECT_TRUE(after >= 1 && after <= 86400) << s.retryAfter;
      EXPECT_NE(s.body.find(R"("type":"rate_limit_error")"), std::string::npos) << s.body;
      ASSERT_NE(s.body.find("tokens per day exceeded"), std::string::npos) << s.body;
    }
    EXPECT_GT(checked, 0);
  }

  // The input and output tokens the admitted answers of `burst` carried.
  static std::pair<std::int64_t, std::int64_t> answeredUsage(const Burst& burst) {
    std::int64_t in = 0, out = 0;
    for (const Shot& s : burst.Shots()) {
      if (s.status != 200) continue;
      const json::value v = json::parse(s.body);
      in += v.at("usage").at("input_tokens").as_int64();
      out += v.at("usage").at("output_tokens").as_int64();
    }
    return {in, out};
  }

  // Once everything has settled: the key's day holds what the fake reported and nothing in
  // flight, and its reservations are gone: a further burst admits exactly what the rest of the
  // day has room for (held at `gate` of gateway `via`, then let go).
  void expectSettled(const Key& key, std::int64_t reservation, std::int64_t requests,
                     std::size_t via, const std::string& gate) {
    const fake::FakeZelto::UsageSum reported = reportedForKey();
    // A settlement may still be on its way when the client has its answer (with Redis it is sent
    // without waiting for its reply, maybe by the other replica).
    json::object u;
    EXPECT_TRUE(testing::WaitFor([&] {
      u = usage(via, key);
      return u.at("inflight").as_int64() == 0;
    })) << json::serialize(u);
    EXPECT_EQ(day(u, "requests"), requests);
    EXPECT_EQ(day(u, "input_tokens"), reported.inputTokens);
    EXPECT_EQ(day(u, "output_tokens"), reported.outputTokens);
    const std::int64_t room = perDay(reservation) - reported.inputTokens - reported.outputTokens;
    const int more = static_cast<int>(room / reservation);
    const std::vector<Lane> lane{{via, gate}};
    Burst again(shots(more + kFits, key, lane));
    EXPECT_EQ(decided(again, lane), static_cast<std::uint64_t>(more)) << "room for " << room;
    fake_->OpenGate(gate);
    ASSERT_TRUE(again.Finish());
    EXPECT_EQ(again.Statuses(), (std::map<int, int>{{200, more}, {429, kFits}}));
    std::printf("after settling: %lld tokens used, room for %d more: %d admitted of %d\n",
                static_cast<long long>(reported.inputTokens + reported.outputTokens), more,
                again.Statuses()[200], again.Size());
  }

  std::unique_ptr<fake::FakeZelto> fake_;
  std::unique_ptr<testing::RedisServer> redis_;
  std::vector<std::unique_ptr<GatewayProcess>> gateways_;
  fake::FakeZelto::UsageSum warmUp_;
};

TEST_F(KeyExactnessTest, ABurstGetsExactlyTheReservationsTheDayHasRoomFor) {
  startGateways(1);
  const std::int64_t reservation = reservationOf(chatBody("a1"));
  const Key key = makeKeyFor(reservation);
  const auto start = Clock::now();
  const std::vector<Lane> lane{{0, "a1"}};
  Burst burst(shots(kBurst, key, lane));
  const std::uint64_t held = decided(burst, lane);
  EXPECT_EQ(held, std::uint64_t{kFits});
  EXPECT_EQ(burst.Ended(), kBurst - kFits) << "refused while the admitted ones are held";
  const json::object during = usage(0, key);
  EXPECT_EQ(during.at("inflight").as_int64(), kFits);
  EXPECT_EQ(day(during, "requests"), kFits);
  fake_->OpenGate("a1");
  ASSERT_TRUE(burst.Finish());
  const double wall = secondsSince(start);
  EXPECT_EQ(burst.Statuses(), (std::map<int, int>{{200, kFits}, {429, kBurst - kFits}}));
  expectRefusals(burst);
  const fake::FakeZelto::UsageSum reported = reportedForKey();
  EXPECT_EQ(reported.answers, std::uint64_t{kFits});
  EXPECT_EQ(answeredUsage(burst), std::make_pair(reported.inputTokens, reported.outputTokens));
  std::printf("embedded: reservation %lld, %d admitted of %d, %d refused, %.1f s\n",
              static_cast<long long>(reservation), burst.Statuses()[200], kBurst,
              burst.Statuses()[429], wall);
  expectSettled(key, reservation, kFits, 0, "a2");
}

TEST_F(KeyExactnessTest, TwoReplicasOnOneRedisAdmitExactlyTheRoomBetweenThem) {
  startRedis();
  if (!redis_) return;
  startGateways(2);
  const std::int64_t reservation = reservationOf(chatBody("a1"));
  ASSERT_EQ(reservationOf(chatBody("b1")), reservation);
  const Key key = makeKeyFor(reservation);
  const auto start = Clock::now();
  const std::vector<Lane> lanes{{0, "a1"}, {1, "b1"}};
  Burst burst(shots(kBurst, key, lanes));
  EXPECT_EQ(decided(burst, lanes), std::uint64_t{kFits});
  const std::uint64_t heldA = fake_->GateWaiting("a1"), heldB = fake_->GateWaiting("b1");
  for (std::size_t via : {0, 1}) {
    const json::object during = usage(via, key);
    EXPECT_EQ(during.at("inflight").as_int64(), kFits) << "seen through " << via;
    EXPECT_EQ(day(during, "requests"), kFits) << "seen through " << via;
  }
  fake_->OpenGate("a1");
  fake_->OpenGate("b1");
  ASSERT_TRUE(burst.Finish());
  const double wall = secondsSince(start);
  EXPECT_EQ(burst.Statuses(), (std::map<int, int>{{200, kFits}, {429, kBurst - kFits}}));
  expectRefusals(burst);
  const fake::FakeZelto::UsageSum reported = reportedForKey();
  EXPECT_EQ(answeredUsage(burst), std::make_pair(reported.inputTokens, reported.outputTokens));
  std::printf(
      "two replicas: reservation %lld, %d admitted of %d (%llu by one, %llu by the "
      "other), %d refused, %.1f s\n",
      static_cast<long long>(reservation), burst.Statuses()[200], kBurst,
      static_cast<unsigned long long>(heldA), static_cast<unsigned long long>(heldB),
      burst.Statuses()[429], wall);
  expectSettled(key, reservation, kFits, 1, "b2");
}

TEST_F(KeyExactnessTest, AKilledReplicasReservationsExpireAndTheSurvivorAdmitsByWhatIsLeft) {
  startRedis();
  if (!redis_) return;
  startGateways(2, 5);
  const std::int64_t reservation = reservationOf(chatBody("a1"));
  const Key key = makeKeyFor(reservation);
  const std::vector<Lane> lanes{{0, "a1"}, {1, "b1"}};
  Burst burst(shots(kBurst, key, lanes));
  ASSERT_EQ(decided(burst, lanes), std::uint64_t{kFits});
  // The replica holding more of the admitted requests is killed: its share is what must come
  // back.
  const std::size_t victim = fake_->GateWaiting("a1") >= fake_->GateWaiting("b1") ? 0 : 1;
  const std::size_t survivor = 1 - victim;
  const std::uint64_t lost = fake_->GateWaiting(lanes[victim].gate);
  const std::uint64_t kept = kFits - lost;

  gateways_[victim]->Signal(SIGKILL);
  gateways_[victim]->WaitExit(10);
  const auto killed = Clock::now();
  // Its clients lose their connections, and the fake the requests it had sent.
  EXPECT_TRUE(testing::WaitFor([&] { return fake_->GateWaiting(lanes[victim].gate) == 0; }));
  EXPECT_TRUE(testing::WaitFor([&] { return burst.Ended() == kBurst - static_cast<int>(kept); }));
  // Nothing renews its reservations now: they expire as its leases do, and the counts hold only
  // the survivor's own.
  EXPECT_TRUE(testing::WaitFor(
      [&] {
        return usage(survivor, key).at("inflight").as_int64() == static_cast<std::int64_t>(kept);
      },
      30s, 50ms));
  const double expiredAfter = secondsSince(killed);
  // The day has room again for what the killed replica had reserved, and not one more.
  const std::vector<Lane> lane{{survivor, "c2"}};
  Burst after(shots(static_cast<int>(lost) + kFits, key, lane));
  EXPECT_EQ(decided(after, lane), lost);
  fake_->OpenGate(lanes[survivor].gate);
  fake_->OpenGate("c2");
  ASSERT_TRUE(burst.Finish());
  ASSERT_TRUE(after.Finish());
  std::map<int, int> statuses{{0, static_cast<int>(lost)}, {429, kBurst - kFits}};
  if (kept > 0) statuses[200] = static_cast<int>(kept);
  EXPECT_EQ(burst.Statuses(), statuses) << "the killed replica's clients got no answer";
  EXPECT_EQ(after.Statuses(), (std::map<int, int>{{200, static_cast<int>(lost)}, {429, kFits}}));
  expectRefusals(burst);
  expectRefusals(after);
  std::printf(
      "killed replica: %llu held by the survivor, %llu by the killed one; its reservations gone "
      "%.1f s after the kill; then %d admitted of %d\n",
      static_cast<unsigned long long>(kept), static_cast<unsigned long long>(lost), expiredAfter,
      after.Statuses()[200], after.Size());
  expectSettled(key, reservation, kFits + static_cast<std::int64_t>(lost), survivor, "c3");
}

TEST_F(KeyExactnessTest, ARevokedKeyIsRefusedByTheOtherReplicaWithinASecondWhileItsStreamEnds) {
  startRedis();
  if (!redis_) return;
  startGateways(2);
  // Another key stays: with no key configured and none made, the chat routes would be open to
  // anyone again once this one is gone. (Made first: the gateways learn both at once.)
  const Key other = makeKey("{}", "other", false);
  const Key key = makeKey("{}");
  // A stream the key opens through the second replica, held after its message_start.
  testing::Sock stream(port(1));
  ASSERT_TRUE(
      stream.Send(testing::RequestText("POST", "/v1/messages", chatBody("s", true), auth(key))));
  std::string got = stream.ReadUntil("message_start", 30s);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  ASSERT_TRUE(testing::WaitFor([&] { return fake_->GateWaiting("s") == 1; }));

  auto revoked = call(port(0), "DELETE", "/keys/" + key.id);
  ASSERT_EQ(revoked.status, 200) << revoked.body;
  const auto at = Clock::now();
  auto refused = [&](std::size_t via) {
    return call(port(via), "POST", "/v1/messages", chatBody(""), auth(key)).status == 401;
  };
  EXPECT_TRUE(refused(0)) << "the replica that revoked it refuses it at once";
  ASSERT_TRUE(testing::WaitFor([&] { return refused(1); }, 10s, 10ms));
  const double refusedAfter = secondsSince(at);
  EXPECT_LT(refusedAfter, 1.0);
  EXPECT_EQ(call(port(1), "POST", "/v1/messages", chatBody(""), auth(other)).status, 200);

  fake_->OpenGate("s");
  got += stream.ReadUntil("\r\n0\r\n\r\n", 30s);
  EXPECT_NE(got.find("event: message_stop"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("text":"there")"), std::string::npos) << got;
  EXPECT_EQ(got.find("event: error"), std::string::npos) << got;
  std::printf("revoked through one replica: refused by the other after %.3f s\n", refusedAfter);
}

}  // namespace
}  // namespace zg
