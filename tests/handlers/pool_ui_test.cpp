#include "handlers/pool_ui.h"

#include <gtest/gtest.h>

#include "support/gateway_app.h"

namespace zg::handlers {
namespace {

using testing::GatewayApp;

// SHA-256 of the empty text, base64.
constexpr std::string_view kEmptyHash = "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='";

TEST(InlineBlockHashesTest, Table) {
  struct Case {
    const char* name;
    std::string_view html;
    std::string want;
  };
  const Case cases[] = {
      {"none", "<p>x</p>", ""},
      {"empty block", "<script></script>", std::string(kEmptyHash)},
      // The hash covers exactly the bytes between the tags, whitespace included.
      {"content", "<script>\n</script>", "'sha256-AbpHGcgLb+kRsJGnwFEktk7uzpZOCcBY74+YBdrKVGs='"},
      {"every block in order", "<script></script><p/><script>\n</script>",
       std::string(kEmptyHash) + " 'sha256-AbpHGcgLb+kRsJGnwFEktk7uzpZOCcBY74+YBdrKVGs='"},
      {"unterminated block ignored", "<script></script><script>x", std::string(kEmptyHash)},
      {"other tags ignored", "<style></style>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(InlineBlockHashes(c.html, "script"), c.want) << c.name;
  EXPECT_EQ(InlineBlockHashes("<style>\n</style>", "style"),
            "'sha256-AbpHGcgLb+kRsJGnwFEktk7uzpZOCcBY74+YBdrKVGs='");
}

// A <script> or <style> tag with attributes would not be hashed, and the browser would block it.
TEST(PoolUIPageTest, EveryInlineBlockIsHashedByThePolicy) {
  std::string_view page = PoolUIPage();
  for (std::string_view tag : {"script", "style"}) {
    std::string open = std::string(1, '<').append(tag);
    size_t opened = 0, bare = 0;
    for (size_t p = page.find(open); p != std::string_view::npos; p = page.find(open, p + 1)) {
      ++opened;
      if (page.substr(p + open.size()).starts_with('>')) ++bare;
    }
    EXPECT_EQ(opened, 1u) << tag;
    EXPECT_EQ(bare, opened) << tag;
    EXPECT_NE(PoolUIContentSecurityPolicy().find(InlineBlockHashes(page, tag)), std::string::npos);
  }
  // Nothing loaded from elsewhere, and no data inserted as markup.
  for (std::string_view banned : {"src=", "href=", "url(", "@import", "https://", "innerHTML",
                                  "outerHTML", "insertAdjacentHTML", "document.write"}) {
    EXPECT_EQ(page.find(banned), std::string_view::npos) << banned;
  }
}

TEST(PoolUIRouteTest, ShellWithoutKeyDataWithKeyOnly) {
  GatewayApp app([](config::Config& c) {
    c.Auth.APIKeys = {"client"};
    c.Server.AdminKeys = {"admin"};
  });
  auto res = app.Call("GET", "/pool/ui");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, PoolUIPage());
  EXPECT_EQ(res.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(res.Header("Content-Security-Policy"), PoolUIContentSecurityPolicy());
  EXPECT_TRUE(res.Header("Content-Security-Policy").starts_with("default-src 'self'; "));
  EXPECT_NE(res.Header("Content-Security-Policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");

  // What the page reads still needs the admin key; a client key no longer opens it.
  EXPECT_EQ(app.Call("GET", "/pool/status").status, 401);
  EXPECT_EQ(app.Call("GET", "/pool/status", "", {{"Authorization", "Bearer client"}}).status, 401);
  EXPECT_EQ(app.Call("GET", "/pool/status", "", {{"Authorization", "Bearer admin"}}).status, 200);

  for (const char* method : {"POST", "PUT", "DELETE"}) {
    res = app.Call(method, "/pool/ui", "", {{"Authorization", "Bearer admin"}});
    EXPECT_EQ(res.status, 404) << method;
    EXPECT_EQ(res.body, "404 page not found\n") << method;
  }
  EXPECT_EQ(app.Call("GET", "/pool/ui/x").status, 404);
}

TEST(PoolUIRouteTest, ShellPassesTheRateLimit) {
  GatewayApp app([](config::Config& c) {
    c.Auth.APIKeys = {"client"};
    c.RateLimit.RequestsPerMinute = 2;
  });
  // One connection, so one rate-limit budget.
  zg::testing::RawClient c(app.Port());
  EXPECT_EQ(c.RoundTrip(zg::testing::RequestText("GET", "/pool/ui")).status, 200);
  EXPECT_EQ(c.RoundTrip(zg::testing::RequestText("GET", "/pool/ui")).status, 200);
  EXPECT_EQ(c.RoundTrip(zg::testing::RequestText("GET", "/pool/ui")).status, 429);
}

}  // namespace
}  // namespace zg::handlers
