// The managed keys' administration routes and their use on the chat routes, in the in-process
// gateway.
#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "keys/key_store.h"
#include "support/gateway_app.h"
#include "support/redis_server.h"
#include "support/run_coroutine.h"
#include "support/wait_for.h"

namespace zg::handlers {
namespace {

using testing::GatewayApp;
namespace json = boost::json;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kAdmin = {{"x-api-key", "adm"}};

Headers bearer(const std::string& key) {
  return {{"Authorization", "Bearer " + key}};
}

const std::string kMissing =
    R"({"error":{"message":"Missing API key","type":"authentication_error"}})"
    "\n";
const std::string kInvalid =
    R"({"error":{"message":"Invalid API key","type":"authentication_error"}})"
    "\n";

json::object made(GatewayApp& app, std::string_view body) {
  auto res = app.Call("POST", "/keys", body, kAdmin);
  EXPECT_EQ(res.status, 201) << res.body;
  return res.status == 201 ? json::parse(res.body).as_object() : json::object();
}

TEST(KeysEndpointsTest, MakeListChangeRevoke) {
  GatewayApp app([](config::Config& c) { c.Server.AdminKeys = {"adm"}; });
  EXPECT_EQ(app.Call("POST", "/keys", R"({"name":"a"})").status, 401) << "behind the admin key";

  json::object a = made(app, R"({"name":"a","models":["claude-*"],"limits":{"max_inflight":2}})");
  const std::string id(a.at("id").as_string());
  const std::string secret(a.at("key").as_string());
  EXPECT_EQ(secret.size(), 46u);
  EXPECT_EQ(a.at("prefix").as_string(), secret.substr(0, 11));
  EXPECT_EQ(a.at("limits").at("max_inflight"), 2);

  auto res = app.Call("GET", "/keys", "", kAdmin);
  ASSERT_EQ(res.status, 200);
  json::array list = json::parse(res.body).at("keys").as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("id").as_string(), id);
  EXPECT_EQ(res.body.find(secret.substr(11)), std::string::npos) << "the secret is shown once";
  res = app.Call("GET", "/keys/" + id, "", kAdmin);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body.find(secret.substr(11)), std::string::npos);

  res = app.Call("PATCH", "/keys/" + id, R"({"limits":{"max_inflight":null,"tokens_per_day":9}})",
                 kAdmin);
  ASSERT_EQ(res.status, 200) << res.body;
  json::value changed = json::parse(res.body);
  EXPECT_TRUE(changed.at("limits").at("max_inflight").is_null());
  EXPECT_EQ(changed.at("limits").at("tokens_per_day"), 9);
  EXPECT_EQ(changed.at("models").as_array().size(), 1u) << "untouched";

  const struct {
    const char* method;
    std::string path;
    const char* body;
    int status;
    std::string answer;  // empty: not compared
  } cases[] = {
      {"POST", "/keys", R"({"name":"a"})", 409, testing::APIErrorBody("key name a is in use")},
      {"POST", "/keys", R"({"name":"bad name"})", 400,
       testing::APIErrorBody(
           "name: expected 1 to 64 characters of A-Z, a-z, 0-9, '.', '_' and '-'")},
      {"POST", "/keys", R"({"name":"b","limits":{"rpm":1}})", 400,
       testing::APIErrorBody(R"(limits: unknown member \"rpm\")")},
      {"PATCH", "/keys/" + id, R"({"disabled":1})", 400,
       testing::APIErrorBody("disabled: expected true or false")},
      {"GET", "/keys/key-none", "", 404, testing::APIErrorBody("key key-none not found")},
      {"PATCH", "/keys/key-none", R"({"disabled":true})", 404, ""},
      {"PUT", "/keys/" + id, "{}", 404, "404 page not found\n"},
      {"DELETE", "/keys/" + id, "", 200, "{\"id\":\"" + id + "\",\"status\":\"revoked\"}\n"},
      {"GET", "/keys/" + id, "", 404, ""},
      {"DELETE", "/keys/" + id, "", 404, ""},
  };
  for (const auto& c : cases) {
    res = app.Call(c.method, c.path, c.body, kAdmin);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer) << c.method << " " << c.path;
    }
  }
}

// A managed key opens the chat routes in the same headers as a configured key; once one exists
// a key is needed there even with none configured; it never opens the administration.
TEST(KeysEndpointsTest, AManagedKeyOpensChatAndNothingElse) {
  GatewayApp app([](config::Config& c) { c.Server.AdminKeys = {"adm"}; });
  EXPECT_EQ(app.Call("GET", "/v1/models").status, 200) << "no key configured: open";

  json::object k = made(app, R"({"name":"agent"})");
  const std::string id(k.at("id").as_string());
  const std::string secret(k.at("key").as_string());
  auto res = app.Call("GET", "/v1/models");
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kMissing);
  EXPECT_EQ(app.Call("GET", "/v1/models", "", bearer(secret)).status, 200);
  EXPECT_EQ(app.Call("GET", "/v1/models", "", {{"x-api-key", secret}}).status, 200);
  EXPECT_EQ(app.Call("GET", "/v1/models", "", bearer(secret + "x")).body, kInvalid);
  EXPECT_EQ(app.Call("GET", "/keys", "", bearer(secret)).status, 401);
  EXPECT_EQ(app.Call("GET", "/pool/status", "", bearer(secret)).status, 401);

  ASSERT_EQ(app.Call("PATCH", "/keys/" + id, R"({"disabled":true})", kAdmin).status, 200);
  res = app.Call("GET", "/v1/models", "", bearer(secret));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, kInvalid) << "as an unknown key";
  ASSERT_EQ(app.Call("PATCH", "/keys/" + id,
                     R"({"expires_at":"2000-01-01T00:00:00Z",)"
                     R"("disabled":false})",
                     kAdmin)
                .status,
            200);
  EXPECT_EQ(app.Call("GET", "/v1/models", "", bearer(secret)).body, kInvalid) << "expired";
  ASSERT_EQ(app.Call("PATCH", "/keys/" + id, R"({"expires_at":null})", kAdmin).status, 200);
  EXPECT_EQ(app.Call("GET", "/v1/models", "", bearer(secret)).status, 200);
  json::value used = json::parse(app.Call("GET", "/keys/" + id, "", kAdmin).body);
  EXPECT_FALSE(used.at("last_used_at").is_null());

  ASSERT_EQ(app.Call("DELETE", "/keys/" + id, "", kAdmin).status, 200);
  EXPECT_EQ(app.Call("GET", "/v1/models", "", bearer(secret)).status, 200)
      << "no managed key left and none configured: open again";
  made(app, R"({"name":"other"})");
  EXPECT_EQ(app.Call("GET", "/v1/models", "", bearer(secret)).body, kInvalid) << "revoked";
}

// Without admin keys the configured API keys guard the administration; a managed key still does
// not open it.
TEST(KeysEndpointsTest, ConfiguredKeysKeepGuardingTheAdministration) {
  GatewayApp app([](config::Config& c) { c.Auth.APIKeys = {"k"}; });
  auto res = app.Call("POST", "/keys", R"({"name":"a"})", bearer("k"));
  ASSERT_EQ(res.status, 201);
  const std::string secret(json::parse(res.body).at("key").as_string());
  EXPECT_EQ(app.Call("GET", "/v1/models", "", bearer(secret)).status, 200);
  EXPECT_EQ(app.Call("GET", "/v1/models", "", bearer("k")).status, 200);
  EXPECT_EQ(app.Call("GET", "/keys", "", bearer(secret)).status, 401);
  EXPECT_EQ(app.Call("GET", "/pool/status", "", bearer(secret)).status, 401);
}

// Keys made through one process are in the pool's database for the next.
TEST(KeysEndpointsTest, KeysOutliveTheProcessInThePoolDatabase) {
  char tmpl[] = "/tmp/zg-keys-db-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  auto withDir = [&](config::Config& c) {
    c.Pool.Dir = dir;
    c.Server.AdminKeys = {"adm"};
  };
  std::string secret;
  {
    GatewayApp app(withDir);
    secret = std::string(made(app, R"({"name":"kept"})").at("key").as_string());
  }
  {
    GatewayApp app(withDir);
    EXPECT_EQ(app.Call("GET", "/v1/models").status, 401);
    EXPECT_EQ(app.Call("GET", "/v1/models", "", bearer(secret)).status, 200);
  }
  std::filesystem::remove_all(dir);
}

// A gateway on `redis`, administered with the key "adm": one replica of several.
std::function<void(config::Config&)> onRedis(const testing::RedisServer& redis) {
  return [url = redis.URL()](config::Config& c) {
    c.Pool.Store = url;
    c.Server.AdminKeys = {"adm"};
  };
}

// Two gateways on one Redis: a key made through one opens the other; revoked through one, the
// other refuses it by its own refresh.
TEST(KeysEndpointsTest, ReplicasOnOneRedisShareTheKeys) {
  ZG_NEED_REDIS();
  auto redis = testing::RedisServer::Started();
  ASSERT_TRUE(redis) << redis.error().text;
  GatewayApp a(onRedis(**redis));
  GatewayApp b(onRedis(**redis));
  made(a, R"({"name":"stays"})");  // so that revoking the other leaves the routes guarded
  json::object k = made(a, R"({"name":"shared"})");
  const std::string id(k.at("id").as_string());
  const std::string secret(k.at("key").as_string());
  auto opens = [&](GatewayApp& app) {
    return app.Call("GET", "/v1/models", "", bearer(secret)).status == 200;
  };
  EXPECT_TRUE(testing::WaitFor([&] { return opens(b); }, std::chrono::seconds(5)));
  EXPECT_EQ(b.Call("GET", "/v1/models").status, 401) << "a key is asked for on every replica";
  EXPECT_EQ(b.Call("GET", "/keys/" + id, "", kAdmin).status, 200);

  ASSERT_EQ(a.Call("DELETE", "/keys/" + id, "", kAdmin).status, 200);
  EXPECT_FALSE(opens(a)) << "at once on the replica that revoked it";
  EXPECT_TRUE(testing::WaitFor([&] { return !opens(b); }, std::chrono::seconds(5)));
  EXPECT_EQ(b.Call("GET", "/keys/" + id, "", kAdmin).status, 404);
}

// A replica that has not read the keys from Redis yet lets no keyless request in: it answers 503
// until it can; a configured key needs no reading.
TEST(KeysEndpointsTest, UntilTheKeysAreReadOnlyConfiguredKeysPass) {
  GatewayApp app([](config::Config& c) {
    c.Pool.Store = "redis://127.0.0.1:1";  // nothing listens there
    c.Auth.APIKeys = {"k"};
  });
  auto res = app.Call("GET", "/v1/models", "", bearer("zk-anything"));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.Header("Retry-After"), "1");
  EXPECT_EQ(app.Call("GET", "/v1/models").status, 503);
  EXPECT_EQ(app.Call("GET", "/v1/models", "", bearer("k")).status, 200);
}

}  // namespace
}  // namespace zg::handlers

namespace zg::handlers {
namespace {

std::string messages(std::string_view model, int maxTokens) {
  return R"({"model":")" + std::string(model) + R"(","max_tokens":)" + std::to_string(maxTokens) +
         R"(,"messages":[{"role":"user","content":"Hi"}]})";
}

// The counts of a key, which these gateways keep in their own process.
keys::KeyUsageNow embeddedUsage(GatewayApp& app, const std::string& keyID) {
  return dynamic_cast<keys::EmbeddedKeyLimiter&>(*app.Ctx().KeyLimits).UsageOf(keyID);
}

// A managed key's limits refuse a request before any lease or upstream call: 403 in the dialect's
// permission error for a model it may not use, 429 with Retry-After for a limit without room.
TEST(KeyLimitsTest, RequestsBeyondAKeysLimitsNeverReachTheUpstream) {
  GatewayApp app([](config::Config& c) { c.Server.AdminKeys = {"adm"}; });
  app.AddAccount("rt");
  const std::string limited(
      made(app, R"({"name":"lim","models":["claude-*"],"limits":{"requests_per_minute":1}})")
          .at("key")
          .as_string());
  json::object dailyKey = made(app, R"({"name":"daily","limits":{"tokens_per_day":60}})");
  const std::string daily(dailyKey.at("key").as_string());
  const std::string dailyID(dailyKey.at("id").as_string());

  auto res = app.Call("POST", "/v1/messages", messages("gpt-4o", 16), bearer(limited));
  EXPECT_EQ(res.status, 403);
  EXPECT_NE(res.body.find(R"("type":"permission_error")"), std::string::npos) << res.body;
  res = app.Call("POST", "/v1/chat/completions",
                 R"({"model":"gpt-4o","messages":[{"role":"user","content":"Hi"}]})",
                 bearer(limited));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(app.Fake().UpstreamRequests(), 0u);

  EXPECT_EQ(
      app.Call("POST", "/v1/messages", messages("claude-sonnet-4", 16), bearer(limited)).status,
      200);
  res = app.Call("POST", "/v1/messages", messages("claude-sonnet-4", 16), bearer(limited));
  EXPECT_EQ(res.status, 429);
  EXPECT_NE(res.body.find(R"("type":"rate_limit_error")"), std::string::npos) << res.body;
  const int retry = std::atoi(res.Header("Retry-After").c_str());
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);

  // Its output limit is reserved beside the input's estimate: 64 tokens never fit in 60.
  res = app.Call("POST", "/v1/messages", messages("claude-sonnet-4", 64), bearer(daily));
  EXPECT_EQ(res.status, 429);
  EXPECT_GE(std::atoi(res.Header("Retry-After").c_str()), 1) << "until the UTC day ends";
  res = app.Call("POST", "/v1/messages", messages("claude-sonnet-4", 16), bearer(daily));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(app.Fake().UpstreamRequests(), 2u);
  // Settled with what the upstream reported once it ended; nothing left in flight.
  json::value usage = json::parse(res.body).at("usage");
  keys::KeyUsageNow now = embeddedUsage(app, dailyID);
  EXPECT_EQ(now.TokensDay,
            usage.at("input_tokens").as_int64() + usage.at("output_tokens").as_int64());
  EXPECT_EQ(now.Inflight, 0);
  // The record shows the same counts, the refused request not among them.
  res = app.Call("GET", "/keys/" + dailyID, "", kAdmin);
  ASSERT_EQ(res.status, 200) << res.body;
  json::value shown = json::parse(res.body).at("usage");
  for (const char* period : {"minute", "day"}) {
    EXPECT_EQ(shown.at(period).at("requests"), 1) << period;
    EXPECT_EQ(shown.at(period).at("input_tokens"), usage.at("input_tokens")) << period;
    EXPECT_EQ(shown.at(period).at("output_tokens"), usage.at("output_tokens")) << period;
  }
  EXPECT_EQ(shown.at("inflight"), 0);
  res = app.Call("GET", "/keys", "", kAdmin);
  const json::value listed = json::parse(res.body);
  for (const json::value& k : listed.at("keys").as_array()) {
    EXPECT_TRUE(k.at("usage").is_object()) << k;
  }
}

// A request that ends without an answer from the upstream gives its reservation back.
TEST(KeyLimitsTest, ARequestRefusedAfterAdmissionGivesItsReservationBack) {
  GatewayApp app([](config::Config& c) { c.Server.AdminKeys = {"adm"}; });  // no account
  json::object k = made(app, R"({"name":"k","limits":{"max_inflight":1,"tokens_per_day":100}})");
  const std::string secret(k.at("key").as_string());
  for (int i = 0; i < 3; ++i) {
    auto res = app.Call("POST", "/v1/messages", messages("claude-sonnet-4", 40), bearer(secret));
    EXPECT_EQ(res.status, 503) << i << ": no account, never 429: " << res.body;
  }
  keys::KeyUsageNow now = embeddedUsage(app, std::string(k.at("id").as_string()));
  EXPECT_EQ(now.Inflight, 0);
  EXPECT_EQ(now.TokensDay, 0);
}

// Two gateways on one Redis count a key's requests together: the one admitted through the
// first (then answered 503: there is no account) leaves no room on the second.
TEST(KeyLimitsTest, ReplicasOnOneRedisShareAKeysLimits) {
  ZG_NEED_REDIS();
  auto redis = testing::RedisServer::Started();
  ASSERT_TRUE(redis) << redis.error().text;
  GatewayApp a(onRedis(**redis));
  GatewayApp b(onRedis(**redis));
  json::object k = made(a, R"({"name":"shared","limits":{"requests_per_minute":1}})");
  const std::string secret(k.at("key").as_string());
  const std::string id(k.at("id").as_string());
  // Until b knows the key (and so refuses others: before it knows of any, its routes are open)
  // and both reach Redis on every worker.
  const std::string stranger = "zk-" + std::string(43, 'A');
  ASSERT_TRUE(testing::WaitFor(
      [&] {
        return b.Call("GET", "/v1/models", "", bearer(secret)).status == 200 &&
               b.Call("GET", "/v1/models", "", bearer(stranger)).status == 401 &&
               a.Ctx().Redis->Connected() && b.Ctx().Redis->Connected();
      },
      std::chrono::seconds(5)));
  auto res = a.Call("POST", "/v1/messages", messages("claude-sonnet-4", 16), bearer(secret));
  EXPECT_EQ(res.status, 503) << "admitted, then no account: " << res.body;
  res = b.Call("POST", "/v1/messages", messages("claude-sonnet-4", 16), bearer(secret));
  EXPECT_EQ(res.status, 429) << res.body;
  EXPECT_NE(res.body.find(R"("type":"rate_limit_error")"), std::string::npos) << res.body;
  const int retry = std::atoi(res.Header("Retry-After").c_str());
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 60);
  // Either replica shows the shared counts: one request this minute, given back (no tokens).
  auto usage = [&] {
    return json::parse(b.Call("GET", "/keys/" + id, "", kAdmin).body).at("usage");
  };
  EXPECT_TRUE(testing::WaitFor([&] { return usage().at("inflight") == 0; }));
  json::value u = usage();
  EXPECT_EQ(u.at("minute").at("requests"), 1);
  EXPECT_EQ(u.at("day").at("requests"), 1);
  EXPECT_EQ(u.at("day").at("input_tokens"), 0);
}

}  // namespace
}  // namespace zg::handlers

namespace zg::handlers {
namespace {

// Every chat request counts in its key's hourly usage per account and model, refused ones as
// errors; a configured key under its label. The routes read what the recorder flushed.
TEST(KeyUsageTest, ChatRequestsCountPerKeyAccountAndModel) {
  GatewayApp app([](config::Config& c) {
    c.Server.AdminKeys = {"adm"};
    c.Auth.APIKeys = {"cfg"};
  });
  const std::string account = app.AddAccount("rt");
  json::object k = made(app, R"({"name":"agent","models":["claude-*"]})");
  const std::string id(k.at("id").as_string());
  const std::string secret(k.at("key").as_string());
  auto res = app.Call("POST", "/v1/messages", messages("claude-sonnet-4", 16), bearer(secret));
  ASSERT_EQ(res.status, 200) << res.body;
  const json::value reported = json::parse(res.body).at("usage");
  EXPECT_EQ(app.Call("POST", "/v1/messages", messages("gpt-4o", 16), bearer(secret)).status, 403);
  EXPECT_EQ(app.Call("POST", "/v1/messages", messages("claude-sonnet-4", 16), bearer("cfg")).status,
            200);
  testing::RunCoroutine([&]() -> boost::asio::awaitable<void> {
    Result<void> flushed = co_await app.Ctx().Usage->Flush();
    EXPECT_TRUE(flushed) << flushed.error().text;
  });

  res = app.Call("GET", "/keys/" + id + "/usage?hours=2", "", kAdmin);
  ASSERT_EQ(res.status, 200) << res.body;
  json::object usage = json::parse(res.body).as_object();
  EXPECT_EQ(usage.at("hours"), 2);
  json::array rows = usage.at("usage").as_array();
  ASSERT_EQ(rows.size(), 2u) << res.body;
  for (const json::value& row : rows) {
    EXPECT_TRUE(row.at("hour").as_string().ends_with(":00:00Z")) << row;
    if (row.at("model") == "gpt-4o") {
      EXPECT_EQ(row.at("account"), "") << "refused before any lease";
      EXPECT_EQ(row.at("requests"), 1);
      EXPECT_EQ(row.at("errors"), 1);
      EXPECT_EQ(row.at("input_tokens"), 0);
    } else {
      EXPECT_EQ(row.at("model"), "claude-sonnet-4");
      EXPECT_EQ(row.at("account").as_string(), account);
      EXPECT_EQ(row.at("requests"), 1);
      EXPECT_EQ(row.at("errors"), 0);
      EXPECT_EQ(row.at("input_tokens"), reported.at("input_tokens"));
      EXPECT_EQ(row.at("output_tokens"), reported.at("output_tokens"));
    }
  }

  res = app.Call("GET", "/usage", "", kAdmin);
  ASSERT_EQ(res.status, 200) << res.body;
  json::array byKey = json::parse(res.body).at("usage").as_array();
  ASSERT_EQ(byKey.size(), 2u) << res.body;
  const std::string label = keys::ConfiguredKeyLabel("cfg");
  for (const json::value& g : byKey) {
    const std::string key(g.at("key").as_string());
    const bool managed = key == id;
    EXPECT_TRUE(managed || key == label) << g;
    EXPECT_EQ(g.at("name").as_string(), managed ? "agent" : label);
    EXPECT_EQ(g.at("requests"), managed ? 2 : 1);
  }
  EXPECT_EQ(res.body.find("cfg\""), std::string::npos) << "never the configured key itself";
  res = app.Call("GET", "/usage?by=model&hours=1", "", kAdmin);
  json::array byModel = json::parse(res.body).at("usage").as_array();
  ASSERT_EQ(byModel.size(), 2u) << res.body;
  EXPECT_EQ(byModel[0].at("model"), "claude-sonnet-4") << "the most tokens first";
  EXPECT_EQ(byModel[0].at("requests"), 2);

  const struct {
    std::string target;
    int status;
    std::string answer;
  } refused[] = {
      {"/usage?by=team", 400, testing::APIErrorBody("by: expected key, account or model")},
      {"/usage?hours=0", 400,
       testing::APIErrorBody("hours: expected a whole number from 1 to 2160")},
      {"/usage?hours=2161", 400, ""},
      {"/usage?hours=1x", 400, ""},
      {"/keys/key-none/usage", 404, testing::APIErrorBody("key key-none not found")},
  };
  for (const auto& c : refused) {
    res = app.Call("GET", c.target, "", kAdmin);
    EXPECT_EQ(res.status, c.status) << c.target;
    if (!c.answer.empty()) {
      EXPECT_EQ(res.body, c.answer) << c.target;
    }
  }
  EXPECT_EQ(app.Call("GET", "/usage", "", bearer(secret)).status, 401) << "administration only";
}

}  // namespace
}  // namespace zg::handlers
