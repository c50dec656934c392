// The real binary with two accounts, one behind its own proxy (with credentials) and one without:
// the proxied account's token exchange and upstream exchanges pass through the proxy, the other
// account's never do, and no answer shows the proxy's password.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
    startGateway();
  }

  // (Re)starts the gateway; it reads the proxy variables of this process's environment.
  void startGateway(const std::string& logPath = {}) {
    gw_.reset();
    auto gw = testing::GatewayProcess::Start(
        "server:\n  host: 127.0.0.1\n  threads: 2\nzelto:\n  endpoint: \"" + fake_->UpstreamURL() +
            "\"\n  tokenEndpoint: \"" + fake_->TokenURL() + "\"\n  caFile: \"" + certs_.caFile +
            "\"\nrateLimit:\n  requestsPerMinute: 0\n",
        {}, logPath);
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

// Sets or clears environment variables for one test and puts back what was there.
class ScopedEnvironment {
 public:
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(AccountProxyTest, AccountsWithoutAProxyExchangeTokensThroughTheEnvironmentsProxy) {
  testing::ConnectProxy environment(testing::ProxyCredentials{"env", "e-pass"});
  ScopedEnvironment env;
  for (const char* name : {"https_proxy", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.Set(name, nullptr);
  }
  env.Set("HTTPS_PROXY", environment.Url("env:e-pass").c_str());
  // Its own name: the start line in it gives the port, and two runs at once must not share one.
  const std::string logPath =
      ::testing::TempDir() + "account_proxy_env-" + std::to_string(::getpid()) + ".log";
  startGateway(logPath);

  const std::string target = "localhost:" + std::to_string(fake_->Port());
  ASSERT_EQ(call("POST", "/pool/accounts",
                 R"({"refresh_token":"rt-own","account_id":"own","proxy_url":")" +
                     proxy_.Url(std::string("acct:") + kPasswordEncoded) + "\"}")
                .status,
            201);
  ASSERT_EQ(
      call("POST", "/pool/accounts", R"({"refresh_token":"rt-env","account_id":"env"})").status,
      201);
  ASSERT_EQ(call("POST", "/pool/accounts/env/lock").status, 200);
  chat("own-");
  ASSERT_EQ(call("POST", "/pool/accounts/env/unlock").status, 200);
  ASSERT_EQ(call("POST", "/pool/accounts/own/lock").status, 200);
  chat("env-");

  EXPECT_EQ(fake_->TokenExchanges("rt-own"), 1u);
  EXPECT_EQ(fake_->TokenExchanges("rt-env"), 1u);
  // The account's own proxy wins over the environment's; the other account's token exchange (and
  // only that: upstream exchanges never read the environment) goes through the environment's.
  EXPECT_EQ(environment.Tunnels(target), 1);
  EXPECT_EQ(environment.Tunnels(), 1);
  auto connects = environment.Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].authorization, "Basic ZW52OmUtcGFzcw==");
  EXPECT_GE(proxy_.Tunnels(target), 2);
  EXPECT_EQ(fake_->UpstreamRequests(), 6u);

  std::ifstream in(logPath);
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("Token exchanges of accounts without a proxy_url go through http://env:****@" +
                     std::string("127.0.0.1:") + std::to_string(environment.Port())),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("e-pass"), std::string::npos) << log;
  std::remove(logPath.c_str());
}

}  // namespace
}  // namespace zg
