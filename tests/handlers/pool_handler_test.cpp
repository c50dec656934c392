#include "handlers/pool_handler.h"

#include <gtest/gtest.h>

#include "support/gateway_app.h"

namespace zg::handlers {
namespace {

using testing::GatewayApp;

std::string apiError(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) +
         R"(","type":"api_error"}})"
         "\n";
}

TEST(ExtractPathParamTest, Table) {
  EXPECT_EQ(extractPathParam("/pool/accounts/acct-1/lock", "/pool/accounts/"), "acct-1");
  EXPECT_EQ(extractPathParam("/pool/accounts/acct-1", "/pool/accounts/"), "acct-1");
  EXPECT_EQ(extractPathParam("/pool/accounts/", "/pool/accounts/"), "");
  EXPECT_EQ(extractPathParam("/other/x", "/pool/accounts/"), "");
}

TEST(ParseAddAccountTest, ShapesOfTheBody) {
  auto ok = ParseAddAccountRequest(R"({"Refresh_Token":"rt","SOURCE":"s","x":1,"proxy_url":null})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->RefreshToken, "rt");
  EXPECT_EQ(ok->Source, "s");
  EXPECT_TRUE(ParseAddAccountRequest("null").ok());
  for (const char* bad : {"", "[]", "\"x\"", R"({"refresh_token":1})", R"({"source":{}})",
                          R"({"refresh_token":"a"} x)"}) {
    EXPECT_FALSE(ParseAddAccountRequest(bad).ok()) << bad;
  }
  auto wrongKind = ParseAddAccountRequest(R"({"refresh_token":true})");
  EXPECT_NE(wrongKind.error().text.find("refresh_token"), std::string::npos);
}

TEST(PoolEndpointsTest, AddLockUnlockHistoryRemove) {
  GatewayApp app([](config::Config& c) { c.Auth.APIKeys = {"k"}; });
  const std::vector<std::pair<std::string, std::string>> key = {{"x-api-key", "k"}};

  auto res = app.Call("POST", "/pool/accounts", "{}", key);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, apiError("refresh_token is required"));
  res = app.Call("POST", "/pool/accounts", "null", key);
  EXPECT_EQ(res.body, apiError("refresh_token is required"));
  res = app.Call("POST", "/pool/accounts", "", key);
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(res.body.starts_with(R"({"error":{"message":"Invalid JSON: )")) << res.body;

  res = app.Call("POST", "/pool/accounts", R"({"refresh_token":"secret-rt"})", key);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"id\":\"acct-0\",\"status\":\"added\"}\n");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  res = app.Call("POST", "/pool/accounts", R"({"refresh_token":"r2","account_id":"team/a"})", key);
  EXPECT_EQ(res.body, "{\"id\":\"team/a\",\"status\":\"added\"}\n");
  res = app.Call("POST", "/pool/accounts", R"({"refresh_token":"r3","account_id":"team/a"})", key);
  EXPECT_EQ(res.status, 201);  // replaces

  EXPECT_EQ(app.Call("POST", "/pool/accounts/team/a/lock", "", key).body,
            "{\"status\":\"locked\"}\n");
  EXPECT_EQ(app.Call("POST", "/pool/accounts/team/a/unlock", "", key).body,
            "{\"status\":\"unlocked\"}\n");
  res = app.Call("POST", "/pool/accounts/lock", "", key);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, apiError("account lock not found"));

  res = app.Call("GET", "/pool/accounts/acct-0/history", "", key);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\"id\":\"acct-0\""), std::string::npos);

  res = app.Call("GET", "/pool/status", "", key);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.starts_with("{\"account_count\":2,\"accounts\":")) << res.body;
  EXPECT_EQ(res.body.find("secret-rt"), std::string::npos);  // never echoed

  EXPECT_EQ(app.Call("DELETE", "/pool/accounts/", "", key).body,
            apiError("account_id is required"));
  EXPECT_EQ(app.Call("DELETE", "/pool/accounts/acct-0/history", "", key).body,
            "{\"status\":\"removed\"}\n");
  res = app.Call("DELETE", "/pool/accounts/acct-0", "", key);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, apiError("account acct-0 not found"));
}

TEST(PoolEndpointsTest, DispatcherNotFoundAndHealthPassNoGuard) {
  GatewayApp app([](config::Config& c) {
    c.Auth.APIKeys = {"k"};
    c.RateLimit.RequestsPerMinute = 1;
  });
  // One connection, so one rate-limit budget: the answers below must not spend it.
  testing::RawClient c(app.Port());
  for (auto [method, target] : std::vector<std::pair<const char*, const char*>>{
           {"GET", "/pool/accounts"},
           {"GET", "/pool/accounts/acct-0"},
           {"PUT", "/pool/accounts/acct-0/lock"},
           {"post", "/pool/accounts/acct-0/lock"}}) {  // methods compare case-sensitively
    auto res = c.RoundTrip(testing::RequestText(method, target));
    EXPECT_EQ(res.status, 404) << method << " " << target;
    EXPECT_EQ(res.body, "404 page not found\n");
  }
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto res = c.RoundTrip(testing::RequestText(method, "/health"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"status":"ok","accounts":0})");
  }
  EXPECT_EQ(c.RoundTrip(testing::RequestText("GET", "/pool/status")).status, 401);
  EXPECT_EQ(c.RoundTrip(testing::RequestText("GET", "/pool/status")).status, 429);
}

}  // namespace
}  // namespace zg::handlers
