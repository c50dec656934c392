// Clients that trickle, stall, hoard connections or flood bodies, over real sockets against the
// whole gateway: each costs bounded memory, holds no lease, and leaves the gateway serving.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "server/server.h"
#include "support/gateway_app.h"
#include "support/gateway_process.h"
#include "support/sock.h"

namespace zg {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Sock;

// Reads the count straight from the pool inside this process rather than over HTTP, so polling it
// opens no connection of its own and works even while the gateway is full.
int64_t globalInflight(testing::GatewayApp& app) {
  return app.Ctx().Embedded->GetStatus().at("global_inflight").as_int64();
}

// What every case must leave behind: no lease held, and the gateway answering.
void expectServing(testing::GatewayApp& app) {
  // A lease can come back a little after the client has left, so the count is polled for up to 30
  // s. The check after the loop reads it afresh, which turns a run-out deadline into a failure.
  auto until = Clock::now() + 30s;
  while (globalInflight(app) != 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(globalInflight(app), 0);
  EXPECT_EQ(app.Call("GET", "/health").status, 200);
}

// The script goes through the JSON serializer, so callers pass a real newline and it arrives
// escaped as it should.
std::string messagesBody(std::string_view script, bool stream) {
  boost::json::object body{
      {"model", "claude-sonnet-4-5"},
      {"max_tokens", 100},
      {"stream", stream},
      {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", script}}}}};
  return boost::json::serialize(body);
}

std::string post(std::string_view target, const std::string& body) {
  return testing::RequestText("POST", target, body, {{"Content-Type", "application/json"}});
}

// The head limit is 2 s and the others 1 s. The cases below depend on both figures: the trickled
// head has to outlast the read limit, and the slow upstream has to outlast all four.
void shortTimeouts(config::Config& c) {
  c.Server.ReadTimeoutSeconds = 1;
  c.Server.HeaderTimeoutSeconds = 2;
  c.Server.IdleTimeoutSeconds = 1;
  c.Server.WriteTimeoutSeconds = 1;
}

// Each case runs on a gateway of its own, all at once: most of them wait for a time-out, and the
// waits overlap instead of adding up.
TEST(AbuseTest, SlowAndStalledClientsAreCutAndHoldNothing) {
  // A stream of about 6 MB, far beyond what socket buffers hold.
  const std::string longStream =
      messagesBody("script: events=3000\n" + std::string(2000, 'w'), true);

  struct Case {
    const char* name;
    std::function<void(testing::GatewayApp& app, uint16_t port)> run;
  };
  const Case cases[] = {
      {"a head trickled one byte at a time is cut at the head time-out, with 408",
       [&](testing::GatewayApp&, uint16_t port) {
         Sock s(port);
         ASSERT_TRUE(s.Send("GET /health HTTP/1.1\r\nX-Slow: "));
         std::string got;
         bool closed = false;
         for (int i = 0; i < 100 && !closed; ++i) {
           s.Send("a");
           closed = s.Closed(200ms, got);  // 20 s of trickle if nothing cut it
         }
         EXPECT_TRUE(closed);
         EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
       }},
      {"a connection that never says anything is closed without an answer",
       [&](testing::GatewayApp&, uint16_t port) {
         Sock s(port);
         std::string got;
         EXPECT_TRUE(s.Closed(10s, got));
         EXPECT_EQ(got, "");
       }},
      {"a kept-alive connection idle after its answer is closed",
       [&](testing::GatewayApp&, uint16_t port) {
         Sock s(port);
         ASSERT_TRUE(s.Send(testing::RequestText("GET", "/health")));
         std::string got;
         EXPECT_TRUE(s.Closed(10s, got));
         EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
       }},
      {"a body that stops half-way is answered 408 and closed",
       [&](testing::GatewayApp&, uint16_t port) {
         Sock s(port);
         ASSERT_TRUE(s.Send(
             "POST /v1/messages HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\n{\"model\""));
         std::string got;
         EXPECT_TRUE(s.Closed(10s, got));
         EXPECT_TRUE(got.starts_with("HTTP/1.1 408 ")) << got;
       }},
      {"a reader with a 4 KiB window that stops reading is dropped; the lease goes back",
       [&](testing::GatewayApp& app, uint16_t port) {
         Sock s(port, 4096);
         ASSERT_TRUE(s.Send(post("/v1/messages", longStream)));
         // The client reads nothing; the gateway must give the lease back on its own, once
         // the upstream's answer has been read to its end.
         auto until = Clock::now() + 60s;
         std::this_thread::sleep_for(200ms);
         while (globalInflight(app) != 0 && Clock::now() < until) {
           std::this_thread::sleep_for(50ms);
         }
         EXPECT_EQ(globalInflight(app), 0);
         std::string got;
         EXPECT_TRUE(s.Closed(20s, got));
         EXPECT_EQ(got.find("message_stop"), std::string::npos) << "the stream was not cut";
       }},
      {"a reading client is never cut, though the upstream is silent longer than every "
       "time-out",
       [&](testing::GatewayApp&, uint16_t port) {
         Sock s(port);
         ASSERT_TRUE(
             s.Send(post("/v1/messages", messagesBody("script: events=2 pace=2500\nslow", true))));
         std::string got = s.ReadUntil("message_stop", 30s);
         EXPECT_NE(got.find("event: message_stop"), std::string::npos) << got;
       }},
  };
  std::vector<std::thread> runs;
  for (const auto& c : cases) {
    runs.emplace_back([&c] {
      SCOPED_TRACE(c.name);
      auto start = Clock::now();
      try {  // off the test's thread, where gtest would not catch it
        testing::GatewayApp app(shortTimeouts);
        app.AddAccount("rt-1");
        c.run(app, app.Port());
        expectServing(app);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
      std::printf("%s: %.1f s\n", c.name,
                  std::chrono::duration<double>(Clock::now() - start).count());
    });
  }
  for (auto& t : runs) t.join();
}

TEST(AbuseTest, ConnectionCapHoldsAndTheListenerResumes) {
  constexpr int kCap = 1000;
  constexpr int kOpen = 2000;
  // Must come before getrlimit, so that the soft limit read below is the raised one.
  server::RaiseOpenFileLimit();
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Client and gateway ends share this process's descriptor table. The need is put at 2 * 2000 +
  // 1000 + 200 = 5200.
  if (lim.rlim_cur < 2 * kOpen + kCap + 200) {
    GTEST_SKIP() << "needs " << 2 * kOpen + kCap + 200 << " descriptors, the limit is "
                 << lim.rlim_cur;
  }
  testing::GatewayApp app([](config::Config& c) {
    c.Server.MaxConnections = kCap;
    c.Server.ReadTimeoutSeconds = 60;  // the idle ones must stay for the whole case
    c.Server.HeaderTimeoutSeconds = 60;
  });
  std::vector<std::unique_ptr<Sock>> idle;
  for (int i = 0; i < kOpen; ++i) {
    idle.push_back(std::make_unique<Sock>(app.Port()));
    // Connecting succeeds even beyond the cap, because the kernel completes handshakes for sockets
    // still waiting in the listen queue. It does not show that the gateway has accepted them.
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  auto until = Clock::now() + 10s;
  while (app.Server().OpenConnections() < kCap && Clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop stops as soon as the cap is reached. This extra wait lets an overshoot show before
  // the exact comparison.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(app.Server().OpenConnections(), static_cast<size_t>(kCap));

  Sock late(app.Port());
  ASSERT_TRUE(late.Send(testing::RequestText("GET", "/health")));
  std::string early;
  // Used as a timed read: the result does not matter, only that no byte of an answer came within
  // 300 ms.
  late.Closed(300ms, early);
  EXPECT_EQ(early, "") << "served past the cap";
  // Others leave; the waiting connections, the late one among them, are taken in.
  idle.erase(idle.begin(), idle.begin() + 1200);
  std::string got = late.ReadUntil("\r\n\r\n", 20s);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got;
  EXPECT_LE(app.Server().OpenConnections(), static_cast<size_t>(kCap));
  idle.clear();
  expectServing(app);
}

// A message list whose first user turn carries `size` bytes of text and whose last asks for a
// short reply, so the answer stays small while the request is large.
std::string bigBody(size_t size) {
  boost::json::array messages{
      boost::json::object{{"role", "user"}, {"content", std::string(size, 'a')}},
      boost::json::object{{"role", "assistant"}, {"content", "noted"}},
      boost::json::object{{"role", "user"}, {"content", "script: delay=200\nok"}}};
  boost::json::object body{
      {"model", "claude-sonnet-4-5"}, {"max_tokens", 10}, {"messages", std::move(messages)}};
  return boost::json::serialize(body);
}

// A status of 0 means that no HTTP/1.1 status line was received.
struct Answer {
  int status = 0;
  bool retryAfter = false;
};

// Reads until the gateway closes, so the request should carry "Connection: close"; a kept-alive
// one would hold the caller until an idle time-out or the 60 s limit.
Answer send(uint16_t port, const std::string& request) {
  Sock s(port);
  s.Send(request);  // may fail part-way when the gateway refuses early; the answer still comes
  std::string got;
  s.Closed(60s, got);
  Answer a;
  // "HTTP/1.1 " is 9 characters long, so the code occupies positions 9 to 11, and the size check
  // makes sure they are there.
  if (got.size() > 12 && got.starts_with("HTTP/1.1 ")) a.status = std::stoi(got.substr(9, 3));
  a.retryAfter = got.find("\r\nRetry-After: ") != std::string::npos;
  return a;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMeasuresMemory = false;  // shadow memory and quarantines swamp the figures
#else
constexpr bool kMeasuresMemory = true;
#endif

TEST(AbuseTest, BodiesStayWithinTheBudgetAndAFewTimesTheirSize) {
  constexpr long kMiB = 1024;  // in KiB
  // The figures need bodies far above the allocator's noise. Where they are not measured, a fifth
  // of the size, with the budget in the same ratio (six bodies fit), takes the same paths in a
  // fifth of the time.
  constexpr size_t kBody = (kMeasuresMemory ? 10 : 2) * 1024 * 1024;
  constexpr int64_t kBudget = static_cast<int64_t>(kBody) * 64 / 10;
  auto fake = fake::FakeZelto::Start();
  ASSERT_TRUE(fake) << fake.error().text;
  auto gw = testing::GatewayProcess::Start(
      "server:\n  host: 127.0.0.1\n  threads: 2\n  maxBodySize: " + std::to_string(2 * kBody) +
      "\n  maxBufferedBodyBytes: " + std::to_string(kBudget) + "\nzelto:\n  endpoint: \"" +
      (*fake)->UpstreamURL() + "\"\n  tokenEndpoint: \"" + (*fake)->TokenURL() +
      "\"\npool:\n  maxInflightPerAccount: 100\n  maxGlobalInflight: 100\n"
      "rateLimit:\n  requestsPerMinute: 0\n");
  ASSERT_TRUE(gw) << gw.error().text;
  const uint16_t port = (*gw)->Port();
  testing::RawClient admin(port);
  ASSERT_EQ(admin.RoundTrip(post("/pool/accounts", R"({"refresh_token":"rt-1"})")).status, 201);

  const std::string request =
      testing::RequestText("POST", "/v1/messages", bigBody(kBody),
                           {{"Content-Type", "application/json"}, {"Connection", "close"}});
  // Warm up the allocator of every shard and the upstream connections, then measure one alone.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(send(port, request).status, 200);
  const long files = (*gw)->OpenFiles();
  long base = (*gw)->RSSKiB();
  (*gw)->ResetPeak();
  ASSERT_EQ(send(port, request).status, 200);
  long one = (*gw)->PeakRSSKiB() - base;
  std::printf("one %zu MiB body: peak %ld KiB above the idle %ld KiB\n", kBody >> 20, one, base);
  if (kMeasuresMemory) {
    EXPECT_LE(one, 3 * static_cast<long>(kBody >> 20) * kMiB);
  }

  base = (*gw)->RSSKiB();
  (*gw)->ResetPeak();
  std::vector<Answer> answers(64);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < answers.size(); ++i) {
    clients.emplace_back([&, i] { answers[i] = send(port, request); });
  }
  for (auto& t : clients) t.join();
  long flood = (*gw)->PeakRSSKiB() - base;
  int ok = 0, busy = 0;
  for (const auto& a : answers) {
    if (a.status == 200) ++ok;
    if (a.status == 503) {
      ++busy;
      EXPECT_TRUE(a.retryAfter);
    }
  }
  std::printf("64 bodies at once: %d answered, %d refused with 503; peak %ld KiB above %ld KiB\n",
              ok, busy, flood, base);
  EXPECT_EQ(ok + busy, 64);
  EXPECT_GT(ok, 0);
  if (kMeasuresMemory) {
    EXPECT_LE(flood, 3 * kBudget / 1024);
  }

  testing::RawClient after(port);
  auto status = after.RoundTrip(testing::RequestText("GET", "/pool/status"));
  EXPECT_EQ(boost::json::parse(status.body).at("global_inflight").as_int64(), 0);
  EXPECT_EQ(after.RoundTrip(testing::RequestText("GET", "/health")).status, 200);
  // Each exchange answered at once may leave one idle upstream connection in the client's pool.
  EXPECT_LE((*gw)->OpenFiles(), files + ok) << "descriptors leaked";
}

}  // namespace
}  // namespace zg
