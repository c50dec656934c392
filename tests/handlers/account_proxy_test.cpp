// The real binary with two accounts, one behind its own proxy (with credentials) and one without:
// the proxied account's token exchange and upstream exchanges pass through the proxy, the other
// account's never do, and no answer shows the proxy's password.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "fake_zelto/fake_zelto.h"
#include "support/connect_proxy.h"
#include "support/gateway_process.h"
#include "support/loopback.h"
#include "support/scripted_server.h"

namespace zg {
namespace {

constexpr const char* kPassword = "pa@ss-w0rd";
constexpr const char* kPasswordEncoded = "pa%40ss-w0rd";

std::string chatRequest(bool stream) {
  boost::json::object body{
      {"model", "claude-sonnet-4-5"},
      {"max_tokens", 100},
      {"stream", stream},
      {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", "hi"}}}}};
  return boost::json::serialize(body);
}

class AccountProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::FakeZeltoOptions options;
    options.certFile = certs_.localhost.certFile;
    options.keyFile = certs_.localhost.keyFile;
    auto fake = fake::FakeZelto::Start(options);
    ASSERT_TRUE(fake) << fake.error().text;
    fake_ = std::move(*fake);
    // The fake must answer only tokens it issued: the upstream exchange then shows that the
    // token obtained through the proxy is the one used.
    fake_->RequireIssuedTokens(true);
    auto gw = testing::GatewayProcess::Start(
        "server:\n  host: 127.0.0.1\n  threads: 2\nzelto:\n  endpoint: \"" + fake_->UpstreamURL() +
        "\"\n  tokenEndpoint: \"" + fake_->TokenURL() + "\"\n  caFile: \"" + certs_.caFile +
        "\"\nrateLimit:\n  requestsPerMinute: 0\n");
    ASSERT_TRUE(gw) << gw.error().text;
    gw_ = std::move(*gw);
  }

  testing::RawResponse call(std::string_view method, std::string_view path,
                            std::string_view body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    testing::RawClient client(gw_->Port());
    headers.emplace_back("Content-Type", "application/json");
    return client.RoundTrip(testing::RequestText(method, path, body, std::move(headers)));
  }

  // Three chat requests (two whole, one streamed) on fresh sessions.
  void chat(const std::string& sessionPrefix) {
    for (int i = 0; i < 3; ++i) {
      auto res = call("POST", "/v1/messages", chatRequest(i == 2),
                      {{"X-Session-ID", sessionPrefix + std::to_string(i)}});
      EXPECT_EQ(res.status, 200) << sessionPrefix << i << ": " << res.body;
      EXPECT_NE(res.body.find("hi"), std::string::npos) << res.body;
    }
  }

  testing::TestCertificates certs_;
  testing::ConnectProxy proxy_{testing::ProxyCredentials{"acct", kPassword}};
  std::unique_ptr<fake::FakeZelto> fake_;
  std::unique_ptr<testing::GatewayProcess> gw_;
};

TEST_F(AccountProxyTest, OnlyTheProxiedAccountGoesThroughItsProxy) {
  const std::string target = "localhost:" + std::to_string(fake_->Port());
  const std::string proxyURL = proxy_.Url(std::string("acct:") + kPasswordEncoded);
  ASSERT_EQ(call("POST", "/pool/accounts",
                 R"({"refresh_token":"rt-proxied","account_id":"proxied","proxy_url":")" +
                     proxyURL + "\"}")
                .status,
            201);
  ASSERT_EQ(call("POST", "/pool/accounts", R"({"refresh_token":"rt-direct","account_id":"direct"})")
                .status,
            201);

  // Pinned to the proxied account: the other one is locked.
  ASSERT_EQ(call("POST", "/pool/accounts/direct/lock").status, 200);
  chat("via-proxy-");
  EXPECT_EQ(fake_->TokenExchanges("rt-proxied"), 1u);
  EXPECT_EQ(fake_->TokenExchanges("rt-direct"), 0u);
  const int tunnels = proxy_.Tunnels(target);
  // One for the token exchange and at least one for the upstream exchanges, and nothing reached
  // the fake around the proxy.
  EXPECT_GE(tunnels, 2);
  EXPECT_EQ(fake_->ConnectionsAccepted(), static_cast<std::uint64_t>(tunnels));
  for (const auto& connect : proxy_.Connects()) {
    EXPECT_EQ(connect.status, 200) << connect.target;
    EXPECT_EQ(connect.target, target);
  }

  // Pinned to the direct account.
  ASSERT_EQ(call("POST", "/pool/accounts/direct/unlock").status, 200);
  ASSERT_EQ(call("POST", "/pool/accounts/proxied/lock").status, 200);
  const std::uint64_t connectionsBefore = fake_->ConnectionsAccepted();
  chat("direct-");
  EXPECT_EQ(fake_->TokenExchanges("rt-direct"), 1u);
  EXPECT_EQ(fake_->TokenExchanges("rt-proxied"), 1u);
  EXPECT_EQ(proxy_.Tunnels(target), tunnels) << "the direct account went through the proxy";
  EXPECT_GT(fake_->ConnectionsAccepted(), connectionsBefore)
      << "the direct account reused a tunnel of the proxied one";
  EXPECT_EQ(fake_->UpstreamRequests(), 6u);

  for (const char* path : {"/pool/status", "/pool/accounts/proxied/history"}) {
    auto res = call("GET", path);
    EXPECT_EQ(res.status, 200) << path;
    EXPECT_EQ(res.body.find(kPassword), std::string::npos) << path << ": " << res.body;
    EXPECT_EQ(res.body.find(kPasswordEncoded), std::string::npos) << path << ": " << res.body;
  }
}

TEST_F(AccountProxyTest, AProxyThatRefusesFailsTheRequestWithoutThePassword) {
  const std::string wrong = proxy_.Url("acct:wrong-w0rd");
  ASSERT_EQ(
      call("POST", "/pool/accounts",
           R"({"refresh_token":"rt-refused","account_id":"refused","proxy_url":")" + wrong + "\"}")
          .status,
      201);
  auto res = call("POST", "/v1/messages", chatRequest(false), {{"X-Session-ID", "s"}});
  // The token exchange is refused by the proxy, so the request fails before any upstream call.
  EXPECT_GE(res.status, 400) << res.body;
  EXPECT_EQ(res.body.find("wrong-w0rd"), std::string::npos) << res.body;
  EXPECT_EQ(fake_->ConnectionsAccepted(), 0u);
  EXPECT_EQ(fake_->UpstreamRequests(), 0u);
}

}  // namespace
}  // namespace zg
