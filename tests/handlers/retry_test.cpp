// Account health and retries through the whole gateway: failures before anything reached the
// client move the request to another account, the failing account cools down or is disabled, and
// nothing is tried again once the client has seen an event.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_app.h"
#include "support/wait_for.h"

namespace zg::handlers {
namespace {

using namespace std::chrono_literals;
using testing::GatewayApp;
namespace json = boost::json;

std::string chatBody(bool stream) {
  return std::string(R"({"model":"gpt-4o","stream":)") + (stream ? "true" : "false") +
         R"(,"messages":[{"role":"user","content":"hello there"}]})";
}

class RetryTest : public ::testing::Test {
 protected:
  explicit RetryTest(std::int64_t maxAttempts = 3)
      : app_([maxAttempts](config::Config& c) { c.Pool.MaxAttempts = maxAttempts; }) {}

  testing::RawResponse chat(std::string_view session, bool stream = false) {
    return app_.Call("POST", "/v1/chat/completions", chatBody(stream),
                     {{"X-Session-ID", std::string(session)}});
  }

  // Binds `session` to `id` by locking the others for one request.
  void bind(std::string_view session, const std::string& id, const std::vector<std::string>& all) {
    for (const auto& other : all) {
      if (other != id) {
        ASSERT_TRUE(app_.Ctx().Embedded->LockAccount(other).ok());
      }
    }
    ASSERT_EQ(chat(session).status, 200);
    for (const auto& other : all) {
      if (other != id) {
        ASSERT_TRUE(app_.Ctx().Embedded->UnlockAccount(other).ok());
      }
    }
  }

  json::object account(std::string_view id) {
    const json::object status = app_.Ctx().Embedded->GetStatus();
    for (const auto& item : status.at("accounts").as_array()) {
      if (item.at("id").as_string() == id) return item.as_object();
    }
    ADD_FAILURE() << "no account " << id;
    return {};
  }

  std::int64_t globalInflight() {
    return app_.Ctx().Embedded->GetStatus().at("global_inflight").as_int64();
  }

  GatewayApp app_;
};

// Each failure of the first account, whole and streamed: whether the request moved to the second
// and how the first account's health changed.
TEST_F(RetryTest, FailuresBeforeTheAnswerMoveToAnotherAccount) {
  struct Case {
    const char* name;
    std::string script;  // the first account's next answer
    bool retried;
    bool cooling;  // after this one failure
    int errorCount;
    int clientStatus;   // when not retried
    unsigned sent = 1;  // requests the first account sees
  } cases[] = {
      {"429 with Retry-After", "status=429 retryafter=40", true, true, 1, 0},
      {"500", "status=500", true, false, 1, 0},
      {"503", "status=503", true, false, 1, 0},
      // The transport sends again once on a fresh connection when a kept one breaks at once.
      {"connection reset", "reset", true, false, 1, 0, 2},
      {"answer cut short", "cut=0", true, false, 1, 0},
      // The upstream blamed the request: the client is told so, with that status.
      {"400 is the client's", "status=400", false, false, 0, 400},
      {"404 is the client's", "status=404", false, false, 0, 404},
      {"413 is the client's", "status=413", false, false, 0, 413},
      {"422 is the client's", "status=422", false, false, 0, 422},
  };
  const std::string a = app_.AddAccount("rt-a");
  const std::string b = app_.AddAccount("rt-b");
  int n = 0;
  for (const auto& c : cases) {
    for (bool stream : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (stream ? " (stream)" : " (whole)"));
      std::string session = "s" + std::to_string(n++);
      ASSERT_TRUE(
          app_.Ctx().Embedded->UnlockAccount(a).ok());  // clears health from the case before
      bind(session, a, {a, b});
      const auto beforeA = app_.Fake().UpstreamRequestsFor("rt-a");
      const auto beforeB = app_.Fake().UpstreamRequestsFor("rt-b");
      for (unsigned i = 0; i < c.sent; ++i) app_.Fake().QueueAccountScript("rt-a", c.script);
      auto res = chat(session, stream);
      EXPECT_EQ(app_.Fake().UpstreamRequestsFor("rt-a"), beforeA + c.sent);
      EXPECT_EQ(app_.Fake().UpstreamRequestsFor("rt-b"), beforeB + (c.retried ? 1 : 0));
      if (c.retried) {
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_NE(res.body.find("there"), std::string::npos) << res.body;
        // The session stays with the account that answered.
        ASSERT_EQ(chat(session).status, 200);
        EXPECT_EQ(app_.Fake().UpstreamRequestsFor("rt-b"), beforeB + 2);
      } else {
        EXPECT_EQ(res.status, c.clientStatus) << res.body;
        EXPECT_NE(res.body.find("zelto API error " + c.script.substr(7)), std::string::npos)
            << res.body;
      }
      json::object report = account(a);
      EXPECT_EQ(report.at("error_count").as_int64(), c.errorCount);
      EXPECT_EQ(report.at("cooldown_until").is_string(), c.cooling);
      if (c.errorCount > 0) {
        EXPECT_TRUE(report.at("last_error").is_string());
      }
      EXPECT_EQ(globalInflight(), 0);
    }
  }
}

TEST_F(RetryTest, EveryAccountFailingGivesTheLastFailureAfterMaxAttempts) {
  for (const char* rt : {"rt-a", "rt-b", "rt-c", "rt-d"}) {
    app_.AddAccount(rt);
    app_.Fake().SetAccountScript(rt, "status=502 message=down");
  }
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    const auto before = app_.Fake().UpstreamRequests();
    auto res = chat(stream ? "one" : "two", stream);
    EXPECT_EQ(app_.Fake().UpstreamRequests(), before + 3);
    EXPECT_EQ(res.status, 502);
    const std::string prefix = stream ? "Zelto stream error: " : "Zelto API error: ";
    EXPECT_EQ(res.body, R"({"error":{"message":")" + prefix +
                            R"(zelto API error 502: {\"message\":\"down\"}","type":"api_error"}})"
                            "\n");
  }
  EXPECT_EQ(globalInflight(), 0);
}

// When every try was limited the client is limited too, and told when the soonest account is back;
// one try that failed otherwise keeps the 502.
TEST_F(RetryTest, EveryTryLimitedAnswers429WithTheSoonestRetryAfter) {
  app_.AddAccount("rt-a");
  app_.AddAccount("rt-b");
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "whole");
    app_.Fake().QueueAccountScript("rt-a", "status=429 retryafter=40");
    app_.Fake().QueueAccountScript("rt-b", "status=429 retryafter=7");
    auto res = chat(stream ? "one" : "two", stream);
    EXPECT_EQ(res.status, 429) << res.body;
    EXPECT_EQ(res.headers[boost::beast::http::field::retry_after], "7");
    EXPECT_NE(res.body.find(R"("type":"rate_limit_error")"), std::string::npos) << res.body;
    // Unlocking clears the cooldowns the 429s set.
    const json::object status = app_.Ctx().Embedded->GetStatus();
    for (const auto& item : status.at("accounts").as_array()) {
      ASSERT_TRUE(app_.Ctx().Embedded->UnlockAccount(std::string(item.at("id").as_string())).ok());
    }
  }
  app_.Fake().QueueAccountScript("rt-a", "status=429 retryafter=40");
  app_.Fake().QueueAccountScript("rt-b", "status=500");
  EXPECT_EQ(chat("three").status, 502);
}

// Each dialect names the client's mistake in its own words.
TEST(ClientMistakeTest, EachDialectAnswersInItsShape) {
  GatewayApp app;
  app.AddAccount("rt");
  struct Case {
    const char* path;
    std::string body;
    std::string answer;
  } cases[] = {
      {"/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":5,"messages":[{"role":"user","content":"x"}]})",
       R"({"error":{"message":"Zelto API error: zelto API error 404: {\"message\":\"fake status 404\"}","type":"not_found_error"},"type":"error"})"},
      {"/v1/chat/completions", R"({"model":"gpt-4o","messages":[{"role":"user","content":"x"}]})",
       R"({"error":{"message":"Zelto API error: zelto API error 404: {\"message\":\"fake status 404\"}","type":"invalid_request_error"}})"},
      {"/v1/responses", R"({"model":"gpt-4o","input":"x"})",
       R"({"error":{"message":"Zelto API error: zelto API error 404: {\"message\":\"fake status 404\"}","type":"invalid_request_error","param":null,"code":null}})"},
  };
  for (const auto& c : cases) {
    app.Fake().QueueAccountScript("rt", "status=404");
    auto res = app.Call("POST", c.path, c.body);
    EXPECT_EQ(res.status, 404) << c.path;
    EXPECT_EQ(res.body, c.answer + "\n") << c.path;
  }
}

// Once the client saw an event the answer is the stream's own, with its error ending.
TEST_F(RetryTest, NoRetryAfterAnEventReachedTheClient) {
  const std::string a = app_.AddAccount("rt-a");
  const std::string b = app_.AddAccount("rt-b");
  bind("s", a, {a, b});
  app_.Fake().QueueAccountScript("rt-a", "cut=3");
  auto res = chat("s", true);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("data: "), std::string::npos);
  EXPECT_NE(res.body.find("error"), std::string::npos) << res.body;
  EXPECT_EQ(app_.Fake().UpstreamRequestsFor("rt-a"), 2u);
  EXPECT_EQ(app_.Fake().UpstreamRequestsFor("rt-b"), 0u);
  EXPECT_EQ(account(a).at("error_count").as_int64(), 1);
  EXPECT_EQ(globalInflight(), 0);
}

TEST_F(RetryTest, ARefusedAccessTokenIsExchangedOnceBeforeItCounts) {
  const std::string a = app_.AddAccount("rt-a");
  const std::string b = app_.AddAccount("rt-b");
  bind("s", a, {a, b});
  ASSERT_EQ(app_.Fake().TokenExchanges("rt-a"), 1u);
  // Refused once: a new token, and the same account answers.
  app_.Fake().QueueAccountScript("rt-a", "status=401");
  EXPECT_EQ(chat("s").status, 200);
  EXPECT_EQ(app_.Fake().TokenExchanges("rt-a"), 2u);
  EXPECT_EQ(app_.Fake().UpstreamRequestsFor("rt-a"), 3u);
  EXPECT_EQ(account(a).at("error_count").as_int64(), 0);
  // Refused with the new token too: a failure of the account, and the request moves.
  app_.Fake().QueueAccountScript("rt-a", "status=403");
  app_.Fake().QueueAccountScript("rt-a", "status=403");
  EXPECT_EQ(chat("s").status, 200);
  EXPECT_EQ(app_.Fake().TokenExchanges("rt-a"), 3u);
  EXPECT_EQ(app_.Fake().UpstreamRequestsFor("rt-a"), 5u);
  EXPECT_EQ(app_.Fake().UpstreamRequestsFor("rt-b"), 1u);
  EXPECT_EQ(account(a).at("error_count").as_int64(), 1);
}

TEST_F(RetryTest, ARejectedRefreshTokenDisablesTheAccount) {
  const std::string a = app_.AddAccount("rt-a");
  const std::string b = app_.AddAccount("rt-b");
  app_.Fake().SetTokenBehavior(
      "rt-a", fake::TokenBehavior::Status(
                  400, R"({"error":"invalid_grant","error_description":"token revoked"})"));
  // New sessions start on either account at random: go on until one has tried "a".
  for (int i = 0; i < 40 && app_.Fake().TokenExchanges("rt-a") == 0; ++i) {
    EXPECT_EQ(chat("s" + std::to_string(i)).status, 200);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(chat("after" + std::to_string(i)).status, 200);
  EXPECT_EQ(app_.Fake().TokenExchanges("rt-a"), 1u) << "a disabled account is not tried again";
  json::object report = account(a);
  EXPECT_TRUE(report.at("disabled").as_bool());
  EXPECT_EQ(report.at("disabled_reason").as_string(), "refresh token rejected");
  EXPECT_EQ(app_.Call("GET", "/ready").body, R"({"status":"ready","usable_accounts":1})");
  // The last failure as the client sees it when no other account is left.
  ASSERT_TRUE(app_.Ctx().Embedded->LockAccount(b).ok());
  ASSERT_TRUE(app_.Ctx().Embedded->UnlockAccount(a).ok());
  auto res = chat("t");
  EXPECT_EQ(res.status, 500);
  EXPECT_NE(res.body.find("Authentication failed: token request returned 400"), std::string::npos)
      << res.body;
  EXPECT_EQ(res.body.find("rt-a"), std::string::npos);
}

// Credentials of a kind that cannot obtain a token disable their account on its first try, with
// the reason, as a rejected refresh token does.
TEST_F(RetryTest, AnAccountThatCannotAuthenticateIsDisabledOnItsFirstTry) {
  const std::string b = app_.AddAccount("rt-b");
  auto added = app_.Call("POST", "/pool/accounts",
                         R"({"refresh_token":"rt-s","account_id":"sso-1","auth_type":"sso"})");
  ASSERT_EQ(added.status, 201) << added.body;
  for (int i = 0; i < 40 && !account("sso-1").at("disabled").as_bool(); ++i) {
    EXPECT_EQ(chat("s" + std::to_string(i)).status, 200);
  }
  json::object report = account("sso-1");
  EXPECT_TRUE(report.at("disabled").as_bool());
  EXPECT_EQ(report.at("disabled_reason").as_string(),
            "SSO auth not yet implemented - use refresh_token");
  EXPECT_EQ(app_.Call("GET", "/ready").body, R"({"status":"ready","usable_accounts":1})");
}

// A 429 account sits out its Retry-After while requests go to the other, then comes back.
TEST_F(RetryTest, ARateLimitedAccountCoolsDownAndComesBack) {
  const std::string a = app_.AddAccount("rt-a");
  const std::string b = app_.AddAccount("rt-b");
  bind("s", a, {a, b});
  app_.Fake().QueueAccountScript("rt-a", "status=429 retryafter=1");
  EXPECT_EQ(chat("s").status, 200);
  EXPECT_TRUE(account(a).at("cooldown_until").is_string());
  EXPECT_EQ(app_.Call("GET", "/ready").body, R"({"status":"ready","usable_accounts":1})");
  const auto triedA = app_.Fake().UpstreamRequestsFor("rt-a");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(chat("n" + std::to_string(i)).status, 200);
  EXPECT_EQ(app_.Fake().UpstreamRequestsFor("rt-a"), triedA);
  // Waits until the cooldown the upstream asked for is over, however long the machine takes.
  EXPECT_TRUE(
      testing::WaitFor([&] { return account(a).at("cooldown_until").is_null(); }, 30s, 50ms));
  ASSERT_TRUE(app_.Ctx().Embedded->LockAccount(b).ok());
  EXPECT_EQ(chat("later").status, 200);
  EXPECT_EQ(app_.Fake().UpstreamRequestsFor("rt-a"), triedA + 1);
  EXPECT_EQ(account(a).at("error_count").as_int64(), 0);
}

}  // namespace
}  // namespace zg::handlers
