// The guards in front of a real handler, through real HTTP on loopback.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "handlers/service_context.h"
#include "server/router.h"
#include "support/loopback.h"

namespace zg::guards {
namespace {

namespace asio = boost::asio;
using testing::RawClient;
using testing::RequestText;

// Reads the whole body before answering, so a body that passes its limit while arriving shows up
// as a failed read and a 400. The size in the answer shows how much got through.
asio::awaitable<void> readingHandler(server::Request& r, server::Response& w) {
  auto body = co_await r.ReadBody();
  if (!body) {
    w.WriteHeader(400);
    w.Write("Failed to read request body");
    co_return;
  }
  w.Write("got " + std::to_string(body->size()));
}

// Each test gets its own fixture and so its own rate budgets. Members are destroyed in reverse
// order: the server goes before the router it serves and the context its handler was chained with,
// and the io_context goes last. Keep that order when adding members.
class ChainTest : public ::testing::Test {
 protected:
  // A limit of 0 turns that guard off, and so does an empty key list. Call it before any client
  // connects, as it starts the server.
  void start(int64_t maxBody, int64_t perMinute, std::vector<std::string> keys,
             std::vector<std::string> trustedProxies = {}) {
    config::Config cfg;
    cfg.RateLimit.TrustedProxies = std::move(trustedProxies);
    cfg.Server.MaxBodySize = maxBody;
    cfg.RateLimit.RequestsPerMinute = perMinute;
    cfg.Auth.APIKeys = std::move(keys);
    // The chained handler is built from *ctx_, so the context has to exist before the route is
    // set.
    ctx_ = handlers::NewServiceContext(cfg, bg_.get_executor());
    router_.Handle("/h", handlers::chain(readingHandler, *ctx_));
    server_ = std::make_unique<testing::LoopbackServer>(router_);
  }
  asio::io_context bg_;
  std::unique_ptr<handlers::ServiceContext> ctx_;
  server::Router router_;
  std::unique_ptr<testing::LoopbackServer> server_;
};

TEST_F(ChainTest, BodyLimitRefusesDeclaredLengthAndCutsChunkedBodies) {
  start(10, 0, {});
  RawClient c(server_->Port());
  auto res = c.RoundTrip(RequestText("POST", "/h", std::string(10, 'a')));
  EXPECT_EQ(res.body, "got 10");  // exactly the limit passes
  res = c.RoundTrip(RequestText("POST", "/h", std::string(11, 'a')));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(
      res.body,
      R"j({"error":{"message":"Request body too large (max 10 bytes)","type":"invalid_request_error"}})j"
      "\n");
  EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");

  RawClient chunked(server_->Port());
  // No length is declared, so the refusal cannot come up front. The first 6 bytes fit, the second
  // chunk makes 12, over the limit of 10, and the handler's read fails.
  res = chunked.RoundTrip(
      "POST /h HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\naaaaaa\r\n6\r\nbbbbbb\r\n0\r\n\r\n");
  EXPECT_EQ(res.status, 400);
  // Part of the body may be unread, so the connection is closed; otherwise leftover bytes could be
  // taken for the next request.
  EXPECT_EQ(res.Header("Connection"), "close");
  EXPECT_TRUE(chunked.PeerClosed());
}

TEST_F(ChainTest, RateLimitCountsUnauthenticatedAndKeepsTheConnection) {
  // Two requests a minute: the 401 uses up the first, the accepted request the second, so the
  // third gets 429 despite its valid key.
  start(0, 2, {"secret"});
  RawClient c(server_->Port());
  auto res = c.RoundTrip(RequestText("POST", "/h", "x"));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"error":{"message":"Missing API key","type":"authentication_error"}})"
                      "\n");
  EXPECT_TRUE(res.keepAlive);
  res = c.RoundTrip(RequestText("POST", "/h", "x", {{"Authorization", "Bearer secret"}}));
  EXPECT_EQ(res.body, "got 1");  // same connection, after a refusal
  res = c.RoundTrip(RequestText("POST", "/h", "x", {{"Authorization", "Bearer secret"}}));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.Header("Retry-After"), "60");
  EXPECT_EQ(res.body, R"({"error":{"message":"Rate limit exceeded","type":"rate_limit_error"}})"
                      "\n");
  // Another connection has another port, so another budget.
  RawClient other(server_->Port());
  res = other.RoundTrip(RequestText("POST", "/h", "x", {{"x-api-key", "secret"}}));
  EXPECT_EQ(res.status, 200);
}

TEST_F(ChainTest, TooLargeIsRefusedBeforeTheRateLimiterCounts) {
  start(4, 1, {});
  RawClient c(server_->Port());
  EXPECT_EQ(c.RoundTrip(RequestText("POST", "/h", "12345")).status, 413);
  RawClient again(server_->Port());
  EXPECT_EQ(again.RoundTrip(RequestText("POST", "/h", "1234")).status, 200);
}

TEST_F(ChainTest, ForwardedForFromATrustedProxy) {
  // The loopback client stands for a proxy of ours that appends the address it saw; every
  // X-Forwarded-For header line counts, in order. One request per client a minute: the second
  // request of each row is refused exactly when it comes from the same client as the first.
  start(0, 1, {}, {"127.0.0.1", "10.0.0.9"});
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Headers first;
    Headers second;
    bool sameClient;
  } cases[] = {
      {"a forged entry in front does not make a new client",
       {{"X-Forwarded-For", "1.0.0.1"}},
       {{"X-Forwarded-For", "6.6.6.6, 1.0.0.1"}},
       true},
      {"a forged trusted address in front neither",
       {{"X-Forwarded-For", "1.0.0.2"}},
       {{"X-Forwarded-For", "10.0.0.9, 1.0.0.2"}},
       true},
      {"a second header line appended by a proxy",
       {{"X-Forwarded-For", "1.0.0.3"}},
       {{"X-Forwarded-For", "7.7.7.7"}, {"X-Forwarded-For", "1.0.0.3"}},
       true},
      {"a proxy of ours behind another",
       {{"X-Forwarded-For", "1.0.0.4, 10.0.0.9"}},
       {{"X-Forwarded-For", "8.8.8.8, 1.0.0.4"}, {"X-Forwarded-For", "10.0.0.9"}},
       true},
      {"two clients behind the proxy",
       {{"X-Forwarded-For", "2.0.0.1, 1.0.0.5"}},
       {{"X-Forwarded-For", "1.0.0.5, 2.0.0.1"}},
       false},
  };
  // The rows share one limiter and one minute, so each row uses client addresses that no earlier
  // row has spent.
  for (const auto& c : cases) {
    // A new connection for each request means a new port, so a 429 can only come from the address
    // in the header.
    RawClient a(server_->Port());
    EXPECT_EQ(a.RoundTrip(RequestText("POST", "/h", "x", c.first)).status, 200) << c.name;
    RawClient b(server_->Port());
    EXPECT_EQ(b.RoundTrip(RequestText("POST", "/h", "x", c.second)).status,
              c.sameClient ? 429 : 200)
        << c.name;
  }
  // Only proxies of ours in the header: the peer address, port included, is the key.
  RawClient p(server_->Port());
  Headers onlyOurs = {{"X-Forwarded-For", "10.0.0.9"}};
  EXPECT_EQ(p.RoundTrip(RequestText("POST", "/h", "x", onlyOurs)).status, 200);
  EXPECT_EQ(p.RoundTrip(RequestText("POST", "/h", "x", onlyOurs)).status, 429);
  RawClient q(server_->Port());
  EXPECT_EQ(q.RoundTrip(RequestText("POST", "/h", "x", onlyOurs)).status, 200);
}

TEST_F(ChainTest, ForwardedForFromAProxyInATrustedRange) {
  // The peer, 127.0.0.1, is trusted as part of a range: the clients behind it are counted apart,
  // not together under the balancer's address (one request a minute each).
  start(0, 1, {}, {"127.0.0.0/8"});
  RawClient balancer(server_->Port());
  auto from = [&](const char* client) {
    return balancer.RoundTrip(RequestText("POST", "/h", "x", {{"X-Forwarded-For", client}})).status;
  };
  EXPECT_EQ(from("1.0.0.1"), 200);
  EXPECT_EQ(from("1.0.0.2"), 200) << "another client behind the same balancer";
  EXPECT_EQ(from("1.0.0.1"), 429) << "the first client again";
}

}  // namespace
}  // namespace zg::guards
