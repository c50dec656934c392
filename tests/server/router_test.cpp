/*
 * Checks path cleaning, path escaping and pattern matching. Two tests call the path functions
 * directly; the others go through a fixture that registers four handlers, serves them from a
 * loopback server and sends raw request text over a socket. Each handler writes its own tag as the
 * body, so the body shows which pattern won.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include "support/loopback.h"

namespace zg::server {
namespace {

namespace asio = boost::asio;
using testing::RawClient;
using testing::RequestText;

TEST(CleanPathTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/", "/"},
      {"", "/"},
      {"//v1/messages", "/v1/messages"},  // doubled first slash
      {"/v1//messages", "/v1/messages"},
      {"/v1/./messages", "/v1/messages"},
      {"/v1/x/../messages", "/v1/messages"},
      {"/../..", "/"},                         // cannot climb above the root
      {"/pool/accounts/", "/pool/accounts/"},  // trailing slash kept
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"a/b", "/a/b"},  // made rooted
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

// CR and LF must leave as %0D and %0A because raw ones would end a header line and begin another;
// the colon and slashes stay as they are.
TEST(EscapePathTest, HeaderBreakingBytesAreEscaped) {
  EXPECT_EQ(EscapePath("/a b\r\nX: y"), "/a%20b%0D%0AX:%20y");
  EXPECT_EQ(EscapePath("/v1/messages"), "/v1/messages");
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The name is captured by value, as the handler runs long after this constructor's argument is
    // gone.
    auto tag = [](std::string name) {
      return [name](Request&, Response& w) -> asio::awaitable<void> {
        w.Write(name);
        co_return;
      };
    };
    router_.Handle("/v1/messages", tag("messages"));
    router_.Handle("/pool/accounts", tag("collection"));
    router_.Handle("/pool/accounts/", tag("item"));
    router_.Handle("/pool/accounts/special/", tag("special"));
    server_ = std::make_unique<testing::LoopbackServer>(router_);
  }
  // Each call uses a connection of its own, so a close after one answer cannot disturb the next
  // request.
  testing::RawResponse get(std::string_view method, std::string_view target) {
    RawClient c(server_->Port());
    return c.RoundTrip(RequestText(method, target));
  }
  // Declared before the server so that it is destroyed after it.
  Router router_;
  std::unique_ptr<testing::LoopbackServer> server_;
};

TEST_F(RouterTest, MatchingRules) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/v1/messages", 200, "messages"},
      {"DELETE", "/v1/messages?x=1", 200, "messages"},        // any method; query ignored
      {"GET", "/v1/messages/", 404, "404 page not found\n"},  // exact pattern only
      {"GET", "/pool/accounts", 200, "collection"},
      {"GET", "/pool/accounts/", 200, "item"},
      {"GET", "/pool/accounts/a/b", 200, "item"},
      {"GET", "/pool/accounts/special/x", 200, "special"},  // longest subtree wins
      {"GET", "/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto res = get(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << c.target;
    EXPECT_EQ(res.body, c.body) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(res.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(RouterTest, UncleanPathsRedirectWithQueryExceptConnect) {
  auto res = get("POST", "//v1/messages?a=1&b=2");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.Header("Location"), "/v1/messages?a=1&b=2");
  res = get("GET", "/v1/./x/../messages");
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.Header("Location"), "/v1/messages");
  // CONNECT gets no redirect: the doubled slash stays in the path, which then matches no pattern,
  // hence 404 rather than 301.
  res = get("CONNECT", "//v1/messages");
  EXPECT_EQ(res.status, 404);
}

}  // namespace
}  // namespace zg::server
