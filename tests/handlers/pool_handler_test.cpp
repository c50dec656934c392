#include "handlers/pool_handler.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "pool/store.h"
#include "support/gateway_app.h"

namespace zg::handlers {
namespace {

using testing::GatewayApp;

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

// A body that is not an object is named by its kind alone, in the answer and so in the access
// log: a bare string posted here is most likely a refresh token.
TEST(ParseAddAccountTest, ARefusedBodyIsNeverQuoted) {
  GatewayApp app;
  const struct {
    const char* body;
    const char* kind;
  } cases[] = {
      {R"("rt-very-secret-token")", "a string"},
      {R"(["rt-very-secret-token"])", "an array"},
      {"12345678", "a number"},
      {"true", "a boolean"},
  };
  for (const auto& c : cases) {
    auto res = app.Call("POST", "/pool/accounts", c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.body, testing::APIErrorBody(
                            std::string("Invalid JSON: expected an object, got ") + c.kind));
  }
}

// A store whose every write fails, as on a full or broken disk.
class BrokenStore : public pool::AccountStore {
 public:
  boost::asio::awaitable<Result<std::vector<pool::StoredAccount>>> LoadAll() override {
    co_return std::vector<pool::StoredAccount>{};
  }
  boost::asio::awaitable<Result<void>> PutAccount(pool::StoredAccount) override {
    co_return broken();
  }
  boost::asio::awaitable<Result<void>> RemoveAccount(std::string) override { co_return broken(); }
  boost::asio::awaitable<Result<void>> SetLocked(std::string, bool, std::string) override {
    co_return broken();
  }
  boost::asio::awaitable<Result<void>> SaveTokens(std::string, pool::TokenUpdate) override {
    co_return broken();
  }
  void Close() override {}

 private:
  static Error broken() {
    return Error("store: write: database or disk is full", ErrorKind::kStoreFailed);
  }
};

TEST(PoolEndpointsTest, AChangeTheStoreCannotCommitAnswers500AndChangesNothing) {
  GatewayApp app;
  app.AddAccount("rt");  // acct-0, in memory before the store breaks
  app.Ctx().Embedded->SetStore(std::make_shared<BrokenStore>());
  const std::string before = app.Call("GET", "/pool/status").body;
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"POST", "/pool/accounts", R"({"refresh_token":"rt2"})", 500},
      {"POST", "/pool/accounts", R"({"refresh_token":"rt2","account_id":"acct-0"})", 500},
      {"POST", "/pool/accounts/acct-0/lock", "", 500},
      {"POST", "/pool/accounts/acct-0/unlock", "", 500},
      {"DELETE", "/pool/accounts/acct-0", "", 500},
      {"DELETE", "/pool/accounts/acct-9", "", 404},  // refused before any write
  };
  for (const auto& c : cases) {
    auto res = app.Call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    if (c.status == 500) {
      EXPECT_EQ(res.body, testing::APIErrorBody("store: write: database or disk is full"))
          << c.path;
    }
  }
  EXPECT_EQ(app.Call("GET", "/pool/status").body, before);
}

TEST(PoolEndpointsTest, AddLockUnlockHistoryRemove) {
  GatewayApp app([](config::Config& c) { c.Auth.APIKeys = {"k"}; });
  const std::vector<std::pair<std::string, std::string>> key = {{"x-api-key", "k"}};

  auto res = app.Call("POST", "/pool/accounts", "{}", key);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, testing::APIErrorBody("refresh_token is required"));
  res = app.Call("POST", "/pool/accounts", "null", key);
  EXPECT_EQ(res.body, testing::APIErrorBody("refresh_token is required"));
  res = app.Call("POST", "/pool/accounts", "", key);
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(res.body.starts_with(R"({"error":{"message":"Invalid JSON: )")) << res.body;

  res = app.Call("POST", "/pool/accounts", R"({"refresh_token":"secret-rt"})", key);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "{\"id\":\"acct-0\",\"status\":\"added\"}\n");
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  res = app.Call("POST", "/pool/accounts", R"({"refresh_token":"r2","account_id":"team.a"})", key);
  EXPECT_EQ(res.body, "{\"id\":\"team.a\",\"status\":\"added\"}\n");
  res = app.Call("POST", "/pool/accounts", R"({"refresh_token":"r3","account_id":"team.a"})", key);
  EXPECT_EQ(res.status, 201);  // replaces

  EXPECT_EQ(app.Call("POST", "/pool/accounts/team.a/lock", "", key).body,
            "{\"status\":\"locked\"}\n");
  EXPECT_EQ(app.Call("POST", "/pool/accounts/team.a/unlock", "", key).body,
            "{\"status\":\"unlocked\"}\n");
  res = app.Call("POST", "/pool/accounts/lock", "", key);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, testing::APIErrorBody("account lock not found"));

  res = app.Call("GET", "/pool/accounts/acct-0/history", "", key);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("\"id\":\"acct-0\""), std::string::npos);

  res = app.Call("GET", "/pool/status", "", key);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.starts_with("{\"account_count\":2,\"accounts\":")) << res.body;
  EXPECT_EQ(res.body.find("secret-rt"), std::string::npos);  // never echoed

  EXPECT_EQ(app.Call("DELETE", "/pool/accounts/", "", key).body,
            testing::APIErrorBody("account_id is required"));
  // A DELETE on an operation's path is not a removal: answered as any other method there.
  for (const char* op : {"history", "lock", "unlock"}) {
    res = app.Call("DELETE", "/pool/accounts/acct-0/" + std::string(op), "", key);
    EXPECT_EQ(res.status, 404) << op;
    EXPECT_EQ(res.body, "404 page not found\n") << op;
  }
  EXPECT_EQ(app.Call("GET", "/pool/accounts/acct-0/history", "", key).status, 200);
  EXPECT_EQ(app.Call("DELETE", "/pool/accounts/acct-0", "", key).body,
            "{\"status\":\"removed\"}\n");
  res = app.Call("DELETE", "/pool/accounts/acct-0", "", key);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, testing::APIErrorBody("account acct-0 not found"));
}

TEST(PoolEndpointsTest, AddRefusesAnAccountIDThatIsNoPlainName) {
  GatewayApp app([](config::Config& c) { c.Auth.APIKeys = {"k"}; });
  const std::vector<std::pair<std::string, std::string>> key = {{"x-api-key", "k"}};
  struct Case {
    std::string id;  // as written in the JSON body
    bool accepted;
  } cases[] = {
      {"a", true},
      {"Team_1.prod-EU", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"team/a", false},  // would take the path of an operation
      {"a b", false},
      {"..", false},  // a path cannot name it
      {".", false},
      {"x%2Fy", false},
      {"\u00e9t\u00e9", false},
      {"a\\n", false},       // a line feed
      {"a\\u0000b", false},  // JSON escapes: a NUL
  };
  int added = 0;
  for (const auto& c : cases) {
    auto res = app.Call("POST", "/pool/accounts",
                        R"({"refresh_token":"rt","account_id":")" + c.id + "\"}", key);
    if (c.accepted) {
      EXPECT_EQ(res.status, 201) << c.id << ": " << res.body;
      ++added;
    } else {
      EXPECT_EQ(res.status, 400) << c.id;
      EXPECT_EQ(res.body,
                testing::APIErrorBody("account_id must be 1 to 64 characters of A-Z, a-z, 0-9, "
                                      "'.', '_' and '-'"))
          << c.id;
    }
  }
  // Absent, null or empty: the pool chooses one, as before.
  for (const char* body :
       {R"({"refresh_token":"rt"})", R"({"refresh_token":"rt","account_id":null})",
        R"({"refresh_token":"rt","account_id":""})"}) {
    auto res = app.Call("POST", "/pool/accounts", body, key);
    EXPECT_EQ(res.status, 201) << body;
    EXPECT_TRUE(res.body.starts_with("{\"id\":\"acct-")) << res.body;
    ++added;
  }
  auto status = app.Call("GET", "/pool/status", "", key);
  EXPECT_NE(status.body.find("\"account_count\":" + std::to_string(added)), std::string::npos)
      << status.body;
}

TEST(PoolEndpointsTest, AddRefusesAProxyURLThatIsNoHttpProxy) {
  GatewayApp app([](config::Config& c) { c.Auth.APIKeys = {"k"}; });
  const std::vector<std::pair<std::string, std::string>> key = {{"x-api-key", "k"}};
  struct Case {
    const char* proxyURL;
    const char* message;  // empty: accepted
  };
  const Case cases[] = {
      {"http://user:pa%40ss-secret@127.0.0.1:3128", ""},
      {"http://proxy.internal:8080/", ""},
      {"https://user:secret@proxy:3128",
       "Invalid proxy_url: unsupported scheme \\\"https\\\": only http:// proxies"},
      {"socks5://user:secret@proxy:1080",
       "Invalid proxy_url: unsupported scheme \\\"socks5\\\": only http:// proxies"},
      {"user:secret@proxy:3128",
       "Invalid proxy_url: unsupported scheme \\\"user\\\": only http:// proxies"},
      {"http://user:secret@:3128", "Invalid proxy_url: missing host"},
      {"http://user:secret@proxy:3128/path",
       "Invalid proxy_url: a proxy URL has no path, query or fragment"},
  };
  int added = 0;
  for (const auto& c : cases) {
    std::string body = R"({"refresh_token":"rt","proxy_url":")" + std::string(c.proxyURL) + "\"}";
    auto res = app.Call("POST", "/pool/accounts", body, key);
    if (*c.message == '\0') {
      EXPECT_EQ(res.status, 201) << c.proxyURL << ": " << res.body;
      ++added;
    } else {
      EXPECT_EQ(res.status, 400) << c.proxyURL;
      EXPECT_EQ(res.body, testing::APIErrorBody(c.message)) << c.proxyURL;
    }
    EXPECT_EQ(res.body.find("secret"), std::string::npos) << res.body;
  }
  auto status = app.Call("GET", "/pool/status", "", key);
  EXPECT_NE(status.body.find("\"account_count\":" + std::to_string(added)), std::string::npos)
      << "refused accounts were added: " << status.body;
  EXPECT_EQ(status.body.find("secret"), std::string::npos) << status.body;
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

std::string authError(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) +
         R"(","type":"authentication_error"}})"
         "\n";
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Who may open the administration routes, with and without admin keys; /health stays open.
TEST(PoolEndpointsTest, AdminKeysGuardThePoolRoutes) {
  struct Route {
    const char* method;
    const char* target;
    const char* body;
    int passStatus;  // the handler's answer once the guards let the request through
  };
  const Route routes[] = {
      {"GET", "/pool/status", "", 200},
      {"POST", "/pool/accounts", R"({"refresh_token":"rt"})", 201},
      {"POST", "/pool/accounts/none/lock", "", 404},
      {"DELETE", "/pool/accounts/none", "", 404},
  };
  enum Outcome { kPass, kMissing, kInvalid };
  struct Case {
    const char* name;
    Headers headers;
    Outcome withAdminKeys;     // adminKeys {"adm1","adm2"}, apiKeys {"client"}
    Outcome withoutAdminKeys;  // adminKeys empty, apiKeys {"client"}
  };
  const Case cases[] = {
      {"no key", {}, kMissing, kMissing},
      {"client key, Bearer", {{"Authorization", "Bearer client"}}, kInvalid, kPass},
      {"client key, x-api-key", {{"x-api-key", "client"}}, kInvalid, kPass},
      {"admin key, Bearer", {{"Authorization", "Bearer adm1"}}, kPass, kInvalid},
      {"admin key, bare Authorization", {{"Authorization", "adm2"}}, kPass, kInvalid},
      {"admin key, x-api-key", {{"x-api-key", "adm2"}}, kPass, kInvalid},
      {"admin key, empty Authorization",
       {{"Authorization", ""}, {"x-api-key", "adm1"}},
       kPass,
       kInvalid},
      {"wrong Authorization beats an admin x-api-key",
       {{"Authorization", "Bearer client"}, {"x-api-key", "adm1"}},
       kInvalid,
       kPass},
      {"admin key in another case", {{"x-api-key", "ADM1"}}, kInvalid, kInvalid},
  };
  for (bool adminKeys : {true, false}) {
    GatewayApp app([&](config::Config& c) {
      c.Auth.APIKeys = {"client"};
      if (adminKeys) c.Server.AdminKeys = {"adm1", "", "adm2"};
    });
    for (const auto& route : routes) {
      for (const auto& tc : cases) {
        const Outcome want = adminKeys ? tc.withAdminKeys : tc.withoutAdminKeys;
        auto res = app.Call(route.method, route.target, route.body, tc.headers);
        SCOPED_TRACE(std::string(adminKeys ? "admin keys, " : "no admin keys, ") + route.method +
                     " " + route.target + ", " + tc.name);
        switch (want) {
          case kPass:
            EXPECT_EQ(res.status, route.passStatus);
            break;
          case kMissing:
            EXPECT_EQ(res.status, 401);
            EXPECT_EQ(res.body, authError("Missing API key"));
            break;
          case kInvalid:
            EXPECT_EQ(res.status, 401);
            EXPECT_EQ(res.body, authError("Invalid API key"));
            break;
        }
      }
    }
    // The health route passes no guard either way.
    for (const Headers& h :
         {Headers{}, Headers{{"x-api-key", "client"}}, Headers{{"x-api-key", "wrong"}}}) {
      auto res = app.Call("GET", "/health", "", h);
      EXPECT_EQ(res.status, 200);
      EXPECT_TRUE(res.body.starts_with(R"({"status":"ok","accounts":)")) << res.body;
    }
    // The client routes keep the client keys: admin keys do not open them.
    EXPECT_EQ(app.Call("GET", "/v1/models", "", {{"x-api-key", "client"}}).status, 200);
    auto res = app.Call("GET", "/v1/models", "", {{"x-api-key", "adm1"}});
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, authError("Invalid API key"));
  }
}

TEST(PoolEndpointsTest, AdminKeysAloneCloseOnlyThePoolRoutes) {
  GatewayApp app([](config::Config& c) { c.Server.AdminKeys = {"adm"}; });
  auto res = app.Call("GET", "/pool/status");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, authError("Missing API key"));
  EXPECT_EQ(app.Call("GET", "/pool/status", "", {{"x-api-key", "other"}}).body,
            authError("Invalid API key"));
  EXPECT_EQ(app.Call("GET", "/pool/status", "", {{"Authorization", "Bearer adm"}}).status, 200);
  EXPECT_EQ(app.Call("GET", "/v1/models").status, 200);  // no API keys: the client routes are open
  EXPECT_EQ(app.Call("GET", "/health").status, 200);
}

// /metrics takes the keys of the administration routes: the admin keys when set, else the client
// keys when set, else it is open.
TEST(PoolEndpointsTest, MetricsTakesTheAdministrationKeys) {
  struct Case {
    const char* name;
    std::vector<std::string> adminKeys;
    std::vector<std::string> apiKeys;
    Headers headers;
    int want;
  } cases[] = {
      {"no keys at all: open", {}, {}, {}, 200},
      {"client keys only: a client key opens it", {}, {"client"}, {{"x-api-key", "client"}}, 200},
      {"client keys only: no key", {}, {"client"}, {}, 401},
      {"client keys only: a wrong key", {}, {"client"}, {{"x-api-key", "other"}}, 401},
      {"admin keys: the admin key", {"adm"}, {"client"}, {{"Authorization", "Bearer adm"}}, 200},
      {"admin keys: a client key no longer", {"adm"}, {"client"}, {{"x-api-key", "client"}}, 401},
      {"admin keys alone: no key", {"adm"}, {}, {}, 401},
  };
  for (const auto& c : cases) {
    GatewayApp app([&](config::Config& cfg) {
      cfg.Server.AdminKeys = c.adminKeys;
      cfg.Auth.APIKeys = c.apiKeys;
    });
    EXPECT_EQ(app.Call("GET", "/metrics", "", c.headers).status, c.want) << c.name;
  }
}

TEST(PoolEndpointsTest, OnlyEmptyAdminKeysCountAsNone) {
  // ADMIN_KEYS="," gives two empty keys: no admin key at all, so the API keys guard /pool/*.
  GatewayApp app([](config::Config& c) {
    c.Server.AdminKeys = {"", ""};
    c.Auth.APIKeys = {"client"};
  });
  EXPECT_EQ(app.Call("GET", "/pool/status").status, 401);
  EXPECT_EQ(app.Call("GET", "/pool/status", "", {{"x-api-key", "client"}}).status, 200);
}

TEST(PoolEndpointsTest, AdminGuardStillCountsAgainstTheRateLimit) {
  GatewayApp app([](config::Config& c) {
    c.Server.AdminKeys = {"adm"};
    c.RateLimit.RequestsPerMinute = 1;
    c.Server.MaxBodySize = 4;
  });
  // The body-size guard stands in front of the admin key check: no key, yet 413.
  auto res = app.Call("POST", "/pool/accounts", "12345");
  EXPECT_EQ(res.status, 413);
  // One connection, one budget: a request without a key spends it, like any other.
  testing::RawClient c(app.Port());
  EXPECT_EQ(c.RoundTrip(testing::RequestText("GET", "/pool/status")).status, 401);
  res = c.RoundTrip(testing::RequestText("GET", "/pool/status", "", {{"x-api-key", "adm"}}));
  EXPECT_EQ(res.status, 429);
}

TEST(PoolEndpointsTest, ReadyWhileSomeAccountIsUsable) {
  GatewayApp app([](config::Config& c) { c.Auth.APIKeys = {"k"}; });
  auto ready = [&] { return app.Call("GET", "/ready"); };  // no key needed
  auto r = ready();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"status":"not ready","reason":"no usable account"})");
  std::string id = app.AddAccount("rt-1");
  app.AddAccount("rt-2");
  r = ready();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"ready","usable_accounts":2})");
  ASSERT_TRUE(app.Ctx().Embedded->LockAccount(id));
  EXPECT_EQ(ready().body, R"({"status":"ready","usable_accounts":1})");
  app.Ctx().Draining = true;
  r = ready();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"status":"not ready","reason":"draining"})");
  EXPECT_EQ(app.Call("GET", "/health").body, R"({"status":"draining"})");
}

// A session id is bound as sent up to 128 bytes; a longer one, from the header or the body, is
// bound under its digest.
TEST(PoolEndpointsTest, LongSessionIDsAreBoundUnderTheirDigest) {
  GatewayApp app;
  const std::string id = app.AddAccount("rt-1");
  auto digest = [](std::string_view text) {
    unsigned char sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sum);
    unsigned char encoded[64];
    int n = EVP_EncodeBlock(encoded, sum, sizeof sum);
    return "sha256:" + std::string(reinterpret_cast<const char*>(encoded), n);
  };
  const std::string fits(128, 'h'), over(129, 'h'), huge(4000, 'x'), key(129, 'k');
  struct Case {
    const char* name;
    std::string header;    // X-Session-ID; empty: none
    std::string cacheKey;  // prompt_cache_key; empty: none
    std::string bound;
  } cases[] = {
      {"a header of 128 bytes", fits, "", fits},
      {"a header of 129 bytes", over, "", digest(over)},
      {"a header of 4000 bytes", huge, "", digest(huge)},
      {"the header wins over a long key", over, key, digest(over)},
      {"a key of 129 bytes", "", key, "prompt_cache_key:" + digest(key)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}])";
    if (!c.cacheKey.empty()) body += R"(,"prompt_cache_key":")" + c.cacheKey + "\"";
    body += "}";
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.header.empty()) headers.emplace_back("X-Session-ID", c.header);
    ASSERT_EQ(app.Call("POST", "/v1/chat/completions", body, headers).status, 200);
    auto history = app.Ctx().Embedded->GetAccountHistory(id);
    ASSERT_TRUE(history);
    std::vector<std::string> bound;
    for (const auto& s : history->at("sessions").as_array()) {
      bound.emplace_back(s.at("session_id").as_string());
    }
    EXPECT_NE(std::find(bound.begin(), bound.end(), c.bound), bound.end());
  }
}

TEST(OpenAdminWarningTest, Table) {
  struct Case {
    std::string host;
    std::vector<std::string> adminKeys;
    std::vector<std::string> apiKeys;
    bool warns;
  } cases[] = {
      {"0.0.0.0", {}, {}, true},  // the default
      {"", {}, {}, true},         // all interfaces
      {"[::]", {}, {}, true},
      {"192.168.1.5", {}, {}, true},
      {"[2001:db8::1]", {}, {}, true},
      {"gateway.internal", {}, {}, true},  // a name other than localhost is not known loopback
      {"localhost.evil", {}, {}, true},
      {"128.0.0.1", {}, {}, true},
      {"0.0.0.0", {""}, {"", ""}, true},  // empty keys are no keys
      {"127.0.0.1", {}, {}, false},
      {"127.1.2.3", {}, {}, false},  // all of 127.0.0.0/8
      {"localhost", {}, {}, false},
      {"LocalHost", {}, {}, false},
      {"[::1]", {}, {}, false},
      {"::1", {}, {}, false},
      {"[::ffff:127.0.0.1]", {}, {}, false},
      {"0.0.0.0", {"adm"}, {}, false},
      {"0.0.0.0", {}, {"client"}, false},
      {"0.0.0.0", {"adm"}, {"client"}, false},
      {"", {}, {"client"}, false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Server.Host = c.host;
    cfg.Server.AdminKeys = c.adminKeys;
    cfg.Auth.APIKeys = c.apiKeys;
    const std::string address = c.host + ":8080";
    auto warning = OpenAdminWarning(cfg, address);
    EXPECT_EQ(warning.has_value(), c.warns) << "[" << c.host << "]";
    if (warning) {
      EXPECT_EQ(*warning,
                "Warning: chat (/v1/*) and administration (/pool/*, /keys) are open to anyone "
                "who can reach " +
                    address +
                    "; set auth.apiKeys or API_KEYS (or make a managed key: POST /keys), and "
                    "server.adminKeys or ADMIN_KEYS");
    }
  }
  // With managed keys chat asks for one; the administration is what stays open.
  config::Config open;
  open.Server.Host = "0.0.0.0";
  EXPECT_EQ(OpenAdminWarning(open, "0.0.0.0:8080", true),
            "Warning: administration (/pool/*, /keys) is open to anyone who can reach "
            "0.0.0.0:8080 (chat asks for a managed key); set server.adminKeys or ADMIN_KEYS");
  open.Server.AdminKeys = {"adm"};
  EXPECT_FALSE(OpenAdminWarning(open, "0.0.0.0:8080", true));
}

// Each worker keeps as many idle upstream connections per host as requests may be in flight, so
// a steady load reuses them; the setting can raise that, never lower it.
TEST(IdleConnectionsPerHostTest, Table) {
  struct Case {
    std::int64_t setting, maxGlobalInflight, want;
  } cases[] = {
      {0, 50, 50},     // the defaults: one per request in flight
      {0, 0, 1024},    // unlimited in flight
      {200, 50, 200},  // raised
      {10, 50, 50},    // never fewer than in flight
      {-1, 300, 300},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Zelto.MaxIdleConnsPerHost = c.setting;
    cfg.Pool.MaxGlobalInflight = c.maxGlobalInflight;
    EXPECT_EQ(IdleConnectionsPerHost(cfg), c.want) << c.setting << "/" << c.maxGlobalInflight;
  }
}

}  // namespace
}  // namespace zg::handlers
