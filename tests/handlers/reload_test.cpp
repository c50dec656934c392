// The real binary told to read its configuration again (SIGHUP): new keys, a new rate limit and a
// new model alias hold for the requests that follow, on connections opened before too, while a
// stream opened before runs to its end; a file that cannot be read whole changes nothing; a key
// that needs a restart is named and keeps its running value.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_zelto/fake_zelto.h"
#include "support/gateway_process.h"
#include "support/loopback.h"
#include "support/sock.h"
#include "support/wait_for.h"

namespace zg {
namespace {

using namespace std::chrono_literals;

// The settings the tests change, and the file that holds them.
struct Settings {
  std::string apiKey;
  long requestsPerMinute;
  std::string fastModel;  // what the alias "fast" stands for
  int threads;
};

std::string configText(const fake::FakeZelto& fake, const Settings& s) {
  return "server:\n  host: 127.0.0.1\n  threads: " + std::to_string(s.threads) +
         "\nauth:\n  apiKeys: [\"" + s.apiKey + "\"]\nzelto:\n  endpoint: \"" + fake.UpstreamURL() +
         "\"\n  tokenEndpoint: \"" + fake.TokenURL() +
         "\"\nrateLimit:\n  requestsPerMinute: " + std::to_string(s.requestsPerMinute) +
         "\npool:\n  maxInflightPerAccount: 50\nmodels:\n  aliases:\n    fast: \"" + s.fastModel +
         "\"\n";
}

std::string modelsRequest(const std::string& key) {
  return testing::RequestText("GET", "/v1/models", {}, {{"x-api-key", key}});
}

std::string messagesRequest(const std::string& key, bool stream, std::string_view text) {
  boost::json::object body{
      {"model", "fast"},
      {"max_tokens", 100},
      {"stream", stream},
      {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", text}}}}};
  return testing::RequestText("POST", "/v1/messages", boost::json::serialize(body),
                              {{"Content-Type", "application/json"}, {"x-api-key", key}});
}

size_t count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ReloadTest : public ::testing::Test {
 protected:
  void start(const Settings& s) {
    auto fake = fake::FakeZelto::Start();
    ASSERT_TRUE(fake) << fake.error().text;
    fake_ = std::move(*fake);
    auto gw = testing::GatewayProcess::Start(configText(*fake_, s));
    ASSERT_TRUE(gw) << gw.error().text;
    gw_ = std::move(*gw);
    testing::RawClient admin(gw_->Port());
    ASSERT_EQ(
        admin
            .RoundTrip(testing::RequestText("POST", "/pool/accounts", R"({"refresh_token":"rt-1"})",
                                            {{"x-api-key", s.apiKey}}))
            .status,
        201);
  }

  // Writes `text` over the file the gateway started with (nothing: removes it) and signals it.
  void reload(const std::optional<std::string>& text) {
    if (text) {
      std::ofstream(gw_->ConfigPath(), std::ios::trunc) << *text;
    } else {
      std::remove(gw_->ConfigPath().c_str());
    }
    gw_->Signal(SIGHUP);
  }

  // The status of GET /v1/models with `key`, on a connection of its own (its own rate window).
  int statusWith(const std::string& key) {
    testing::RawClient c(gw_->Port());
    return c.RoundTrip(modelsRequest(key)).status;
  }

  std::unique_ptr<fake::FakeZelto> fake_;
  std::unique_ptr<testing::GatewayProcess> gw_;
};

TEST_F(ReloadTest, KeysRateLimitAndAliasChangeWhileAStreamRunsToItsEnd) {
  ASSERT_NO_FATAL_FAILURE(start({"old-key", 1000, "zelto.old-v1", 2}));
  // A kept-alive connection that asked something before, and a stream of about five seconds,
  // under the old key and alias.
  testing::RawClient kept(gw_->Port());
  ASSERT_EQ(kept.RoundTrip(modelsRequest("old-key")).status, 200);
  testing::Sock stream(gw_->Port());
  ASSERT_TRUE(
      stream.Send(messagesRequest("old-key", true, "script: events=50 pace=100\nlong answer")));
  ASSERT_NE(stream.ReadUntil("message_start", 10s).find("message_start"), std::string::npos);
  EXPECT_NE(fake_->LastUpstreamRequest().body.find(R"("modelId":"zelto.old-v1")"),
            std::string::npos);

  reload(configText(*fake_, {"new-key", 3, "zelto.new-v2", 3}));
  EXPECT_TRUE(testing::WaitFor([&] { return statusWith("new-key") == 200; }, 1s))
      << "the new key is not taken within a second\n"
      << gw_->Log();
  ASSERT_TRUE(gw_->WaitForLog("Config reloaded: ", 10)) << gw_->Log();
  const std::string log = gw_->Log();
  EXPECT_EQ(count(log,
                  " Config reloaded: 3 settings changed: auth.apiKeys, "
                  "rateLimit.requestsPerMinute, models.aliases\n"),
            1u)
      << log;
  EXPECT_EQ(count(log,
                  " Warning: config reload: server.threads changed; it keeps the running "
                  "value until a restart\n"),
            1u)
      << log;

  // The connection opened before stays open and is served under the new keys.
  EXPECT_EQ(kept.RoundTrip(modelsRequest("old-key")).status, 401);
  EXPECT_EQ(kept.RoundTrip(modelsRequest("new-key")).status, 200);
  // Three requests a minute per client now (a connection is a client here).
  testing::RawClient limited(gw_->Port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limited.RoundTrip(modelsRequest("new-key")).status, 200);
  EXPECT_EQ(limited.RoundTrip(modelsRequest("new-key")).status, 429);
  // The alias stands for the new model.
  testing::RawClient whole(gw_->Port());
  EXPECT_EQ(whole.RoundTrip(messagesRequest("new-key", false, "hello")).status, 200);
  EXPECT_NE(fake_->LastUpstreamRequest().body.find(R"("modelId":"zelto.new-v2")"),
            std::string::npos)
      << fake_->LastUpstreamRequest().body;

  // All of this while the stream from before was still running; it ends as it began.
  EXPECT_EQ(fake_->ActiveStreams(), 1u) << "the stream ended before the reload was checked";
  const std::string rest = stream.ReadUntil("event: message_stop", 20s);
  EXPECT_NE(rest.find("event: message_stop"), std::string::npos) << "the stream was cut";
}

TEST_F(ReloadTest, AFileThatCannotBeReadWholeChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(start({"old-key", 1000, "zelto.old-v1", 2}));
  const std::string path = gw_->ConfigPath();
  const std::string mended = configText(*fake_, {"new-key", 1000, "zelto.old-v1", 2});
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: the file is gone
    std::string fault;                // the middle of the log line
  } cases[] = {
      {"not well-formed", "auth:\n  apiKeys: [\"new-key\"\n", ": line 3: "},
      {"a section named twice", mended + "rateLimit:\n  requestsPerMinute: 5\n",
       ": line 16: key \"rateLimit\" named twice"},
      // The whole file is refused with the one value that cannot be used, its new API key too.
      {"a number out of range", configText(*fake_, {"new-key", -1, "zelto.old-v1", 2}),
       ": line 10: rateLimit.requestsPerMinute: out of range: expected 0 or more"},
      {"no file", std::nullopt, ": cannot read the file: No such file or directory"},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    reload(c.text);
    ++refused;
    ASSERT_TRUE(testing::WaitFor([&] {
      return count(gw_->Log(), "; the running configuration is kept\n") == refused;
    })) << c.name
        << "\n"
        << gw_->Log();
    const std::string log = gw_->Log();
    EXPECT_EQ(count(log, " Config error: " + path + c.fault), 1u) << c.name << "\n" << log;
    EXPECT_EQ(statusWith("old-key"), 200) << c.name;
    EXPECT_EQ(statusWith("new-key"), 401) << c.name;
  }
  EXPECT_EQ(count(gw_->Log(), "Config reloaded"), 0u) << gw_->Log();

  // Mended, the same signal applies it.
  reload(mended);
  EXPECT_TRUE(testing::WaitFor([&] { return statusWith("new-key") == 200; })) << gw_->Log();
  EXPECT_EQ(statusWith("old-key"), 401);
}

}  // namespace
}  // namespace zg
