// The real binary on each account store, against the fake identity service that accepts only the
// latest refresh token: a store written in the clear is sealed at the first start with a key, what
// is written afterwards is sealed as it is written, only the keys that sealed it open it (any
// other stops the start, status 2), and a previous key hands the store over to a new one.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "fake_zelto/fake_zelto.h"
#include "redis/client.h"
#include "support/gateway_process.h"
#include "support/loopback.h"
#include "support/redis_server.h"
#include "support/run_coroutine.h"
#include "support/wait_for.h"

namespace zg {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Two keys (openssl rand -base64 32).
constexpr std::string_view kKeyOne = "q0Jx2m0x3o7mJmWZ9PZL3rYQm1R0fC2x3wq0l3x3VbM=";
constexpr std::string_view kKeyTwo = "Cq4y8Q0oJvW2k6H3nq8m8Yp1g9X5bT7cR2sL0dE4fUw=";

// What the accounts hold: every token the fake issues for them carries its account's name
// ("alpha-rt~2", "at-alpha-rt-3"), and the proxy its password.
constexpr std::string_view kAlpha = "alpha-rt";
constexpr std::string_view kBeta = "beta-rt";
constexpr std::string_view kGamma = "gamma-rt";
constexpr std::string_view kProxyPassword = "proxy-pw-9f3";

enum class Store { kSqlite, kRedis };

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file under `dir`, byte for byte.
std::string filesUnder(const fs::path& dir) {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(dir, ec)) {
    if (entry.is_regular_file()) out += readFile(entry.path());
  }
  return out;
}

void appendReply(const redis::Reply& r, std::string& out) {
  out += r.str;
  out += '\n';
  for (const redis::Reply& e : r.elements) appendReply(e, out);
}

// Every key of the Redis server and all it holds, as the server answers them (a DUMP would
// compress long values).
std::string redisValues(const testing::RedisServer& server) {
  std::string out;
  testing::RunCoroutine([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto client = redis::Client::New(*redis::ParseURL(server.URL()), {ex});
    asio::steady_timer pause(ex);
    for (int i = 0; i < 500 && !client->Connected(); ++i) {
      pause.expires_after(10ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::vector<std::string> all{"KEYS", "*"};
    Result<redis::Reply> keys = co_await client->Command(std::move(all));
    EXPECT_TRUE(keys) << keys.error().text;
    for (const redis::Reply& key : keys ? keys->elements : std::vector<redis::Reply>{}) {
      std::vector<std::string> typeOf{"TYPE", key.str};
      Result<redis::Reply> type = co_await client->Command(std::move(typeOf));
      const std::string kind = type ? type->str : "";
      std::vector<std::string> read;
      if (kind == "string") read = {"GET", key.str};
      if (kind == "hash") read = {"HGETALL", key.str};
      if (kind == "zset") read = {"ZRANGE", key.str, "0", "-1", "WITHSCORES"};
      if (kind == "set") read = {"SMEMBERS", key.str};
      if (kind == "list") read = {"LRANGE", key.str, "0", "-1"};
      EXPECT_FALSE(read.empty()) << key.str << " is a " << kind;
      if (read.empty()) continue;
      Result<redis::Reply> value = co_await client->Command(std::move(read));
      EXPECT_TRUE(value) << value.error().text;
      out += key.str + "\n";
      if (value) appendReply(*value, out);
    }
    client->Stop();
  });
  return out;
}

class SecretsAtRestTest : public ::testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::kRedis) {
      ZG_NEED_REDIS();
      auto redis = testing::RedisServer::Started();
      ASSERT_TRUE(redis) << redis.error().text;
      redis_ = std::move(*redis);
    }
    auto fake = fake::FakeZelto::Start();
    ASSERT_TRUE(fake) << fake.error().text;
    fake_ = std::move(*fake);
    fake_->RejectRotatedTokens(true);
    fake_->RequireIssuedTokens(true);
    std::string pattern = (fs::temp_directory_path() / "zg-secrets-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    poolDir_ = dir_ + "/accounts";
    configPath_ = dir_ + "/gateway.yaml";
    std::string yaml =
        "server:\n  host: 127.0.0.1\n  threads: 2\n  accessLog: \"off\"\n"
        "zelto:\n  endpoint: \"" +
        fake_->UpstreamURL() + "\"\n  tokenEndpoint: \"" + fake_->TokenURL() +
        "\"\nrateLimit:\n  requestsPerMinute: 0\npool:\n";
    yaml += redis_ ? "  store: \"" + redis_->URL() + "\"\n" : "  dir: \"" + poolDir_ + "\"\n";
    // The first key comes from a file, as a mounted secret gives it.
    keyFile_ = dir_ + "/secret.key";
    std::ofstream(keyFile_) << kKeyOne << "\n";
    yamlWithKeyFile_ = yaml + "secrets:\n  keyFile: \"" + keyFile_ + "\"\n";
    yaml_ = yaml;
    std::ofstream(configPath_) << yaml_;
  }
  void TearDown() override {
    gw_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void start(const std::vector<std::string>& env, bool keyFile = false, bool storeUp = true) {
    gw_.reset();
    auto gw = testing::GatewayProcess::Start(keyFile ? yamlWithKeyFile_ : yaml_, dir_, {}, env);
    ASSERT_TRUE(gw) << gw.error().text;
    gw_ = std::move(*gw);
    // With Redis, until its shards' connections are up (they connect in the background).
    if (redis_ && storeUp) {
      EXPECT_TRUE(testing::WaitFor([&] {
        return call("GET", "/ready").body.find("account store unavailable") == std::string::npos;
      })) << "never reached Redis";
    }
  }
  void stop() {
    gw_->Signal(SIGTERM);
    EXPECT_EQ(gw_->WaitExit(20), 0);
  }
  // A start that must not get as far as listening: its status and its log.
  testing::GatewayProcess::Exit refusedStart(const std::vector<std::string>& env) {
    auto run = testing::GatewayProcess::RunToExit(configPath_, 30, env);
    EXPECT_TRUE(run) << run.error().text;
    return run ? *run : testing::GatewayProcess::Exit{};
  }

  testing::RawResponse call(std::string_view method, std::string_view path,
                            std::string_view body = {}) {
    testing::RawClient c(gw_->Port());
    return c.RoundTrip(testing::RequestText(method, path, body));
  }
  int chat() {
    return call("POST", "/v1/messages",
                R"({"model":"claude-sonnet-4-5","max_tokens":10,)"
                R"("messages":[{"role":"user","content":"hello"}]})")
        .status;
  }
  // What the store holds at rest: the database's files, or every value in Redis.
  std::string atRest() const { return redis_ ? redisValues(*redis_) : filesUnder(poolDir_); }
  // The secrets found in `bytes` in the clear.
  static std::vector<std::string_view> clearSecretsIn(const std::string& bytes) {
    std::vector<std::string_view> found;
    for (std::string_view secret : {kAlpha, kBeta, kGamma, kProxyPassword}) {
      if (bytes.find(secret) != std::string::npos) found.push_back(secret);
    }
    return found;
  }

  std::unique_ptr<testing::RedisServer> redis_;
  std::unique_ptr<fake::FakeZelto> fake_;
  std::unique_ptr<testing::GatewayProcess> gw_;
  std::string dir_, poolDir_, configPath_, keyFile_, yaml_, yamlWithKeyFile_;
};

TEST_P(SecretsAtRestTest, AClearStoreIsSealedAtStartAndOnlyItsKeysOpenIt) {
  const std::string keyOne = "ZG_SECRET_KEY=" + std::string(kKeyOne);
  const std::string keyTwo = "ZG_SECRET_KEY=" + std::string(kKeyTwo);
  const std::string previousOne = "ZG_SECRET_KEY_PREVIOUS=" + std::string(kKeyOne);
  constexpr std::string_view kWarning = "Warning: secrets are stored in the clear";

  // Without a key, as before: every secret in the clear, and a warning that says so. Each
  // exchange of alpha rotates its refresh token; beta sits behind a proxy with a password; only
  // alpha serves for now.
  start({});
  EXPECT_NE(gw_->Log().find(kWarning), std::string::npos) << gw_->Log();
  EXPECT_EQ(
      call("POST", "/pool/accounts", R"({"refresh_token":"alpha-rt;rotate=+;expires=1"})").status,
      201);
  EXPECT_EQ(
      call("POST", "/pool/accounts",
           R"({"refresh_token":"beta-rt","proxy_url":"http://user:proxy-pw-9f3@127.0.0.1:9/"})")
          .status,
      201);
  EXPECT_EQ(call("POST", "/pool/accounts", R"({"refresh_token":"gamma-rt"})").status, 201);
  EXPECT_EQ(call("POST", "/pool/accounts/acct-1/lock").status, 200);
  EXPECT_EQ(call("POST", "/pool/accounts/acct-2/lock").status, 200);
  EXPECT_EQ(chat(), 200);
  stop();
  EXPECT_EQ(clearSecretsIn(atRest()).size(), 4u) << "the search finds what is in the clear";

  // The first start with a key (from secrets.keyFile) seals all of it before it serves, and
  // what comes later (rotated refresh tokens, new access tokens) is sealed as it is written.
  start({}, /*keyFile=*/true);
  EXPECT_NE(gw_->Log().find("🔐 Secrets: 5 stored values sealed again under the current key"),
            std::string::npos)
      << gw_->Log();
  EXPECT_EQ(gw_->Log().find(kWarning), std::string::npos) << gw_->Log();
  EXPECT_EQ(chat(), 200);
  EXPECT_EQ(chat(), 200);
  EXPECT_EQ(clearSecretsIn(atRest()), std::vector<std::string_view>{});
  stop();
  const std::string sealed = atRest();
  EXPECT_EQ(clearSecretsIn(sealed), std::vector<std::string_view>{});
  EXPECT_NE(sealed.find("enc:v1:"), std::string::npos);
  if (redis_) {
    // Nothing issued since the key was set ever reached Redis's own files in the clear.
    const std::string files = filesUnder(redis_->Dir());
    for (const char* issued : {"alpha-rt~2", "alpha-rt~3"}) {
      EXPECT_EQ(files.find(issued), std::string::npos) << issued;
    }
  }

  // Another key, or none, cannot open them: the start stops with one line, before anything
  // listens.
  struct Refusal {
    const char* name;
    std::vector<std::string> env;
    std::string line;
  } refusals[] = {
      {"another key",
       {keyTwo},
       "Config error: secrets: account acct-0 refresh_token: cannot be decrypted with "
       "ZG_SECRET_KEY (another key, or a value altered or moved)\n"},
      {"no key",
       {},
       "Config error: secrets: account acct-0 refresh_token: sealed, and no key is set "
       "(ZG_SECRET_KEY or secrets.keyFile)\n"},
  };
  for (const Refusal& r : refusals) {
    testing::GatewayProcess::Exit run = refusedStart(r.env);
    EXPECT_EQ(run.status, 2) << r.name << ": " << run.log;
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), '\n'), 1) << r.name << ": " << run.log;
    EXPECT_TRUE(run.log.ends_with(r.line)) << r.name << ": " << run.log;
  }

  // Rotation: the new key, the old one as previous. Everything is sealed again under the new
  // one, and the old one alone no longer opens the store.
  start({keyTwo, previousOne});
  EXPECT_NE(gw_->Log().find("🔐 Secrets: "), std::string::npos) << gw_->Log();
  EXPECT_EQ(chat(), 200);
  stop();
  testing::GatewayProcess::Exit old = refusedStart({keyOne});
  EXPECT_EQ(old.status, 2) << old.log;
  EXPECT_NE(old.log.find("cannot be decrypted with ZG_SECRET_KEY"), std::string::npos) << old.log;

  // The new key alone serves: a rotated token saved under it is the latest, and an access token
  // the upstream refuses is dropped from the store (compared as sealed text), so the retry gets a
  // new one rather than the refused one again.
  start({keyTwo});
  EXPECT_EQ(gw_->Log().find("🔐 Secrets: "), std::string::npos) << "nothing left to seal";
  EXPECT_EQ(chat(), 200);
  EXPECT_EQ(call("POST", "/pool/accounts/acct-0/lock").status, 200);
  EXPECT_EQ(call("POST", "/pool/accounts/acct-2/unlock").status, 200);
  EXPECT_EQ(chat(), 200);
  fake_->QueueAccountScript(std::string(kGamma), "status=401");
  EXPECT_EQ(chat(), 200);
  EXPECT_EQ(fake_->TokenExchanges(std::string(kGamma)), 2u);
  EXPECT_EQ(clearSecretsIn(atRest()), std::vector<std::string_view>{});
  stop();

  // A Redis that does not answer at start does not stop it; once it answers, its secrets are
  // checked all the same, and a key that does not open them ends the process as the start would.
  if (redis_) {
    redis_->Stop();
    start({keyOne}, /*keyFile=*/false, /*storeUp=*/false);
    EXPECT_NE(gw_->Log().find("Secrets: Redis does not answer yet"), std::string::npos)
        << gw_->Log();
    ASSERT_TRUE(redis_->Start());
    EXPECT_EQ(gw_->WaitExit(30), 2) << gw_->Log();
    EXPECT_NE(gw_->Log().find("Config error: secrets: account acct-0 refresh_token: cannot be "
                              "decrypted with ZG_SECRET_KEY"),
              std::string::npos)
        << gw_->Log();
  }
}

INSTANTIATE_TEST_SUITE_P(BothStores, SecretsAtRestTest,
                         ::testing::Values(Store::kSqlite, Store::kRedis),
                         [](const ::testing::TestParamInfo<Store>& info) {
                           return std::string(info.param == Store::kSqlite ? "Sqlite" : "Redis");
                         });

}  // namespace
}  // namespace zg
