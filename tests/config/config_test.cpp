#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>

namespace zg::config {
namespace {

// Runs loadConfig with a file holding `yaml` (none when null) and the given environment;
// returns the record and whatever was written to the log.
struct Loaded {
  Config cfg;
  std::string log;
};

Loaded load(const char* yaml, std::map<std::string, std::string> env) {
  char path[] = "/tmp/zg-config-XXXXXX";
  int fd = mkstemp(path);
  close(fd);
  if (yaml) {
    std::ofstream(path) << yaml;
    if (!env.count("CONFIG_PATH")) env["CONFIG_PATH"] = path;
  } else if (!env.count("CONFIG_PATH")) {
    env["CONFIG_PATH"] = "/nonexistent/gateway.yaml";
  }
  EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  ::testing::internal::CaptureStderr();
  Loaded out{loadConfig(lookup), ""};
  out.log = ::testing::internal::GetCapturedStderr();
  std::remove(path);
  return out;
}

TEST(ConfigTest, NoFileNoEnvironmentGivesTheDefaults) {
  auto [cfg, log] = load(nullptr, {});
  EXPECT_EQ(cfg.Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg.Server.Port, 8080);
  EXPECT_EQ(cfg.Server.MaxBodySize, 10485760);
  EXPECT_EQ(cfg.Server.StreamKeepAliveSeconds, 15.0);
  EXPECT_EQ(cfg.Server.AccessLog, "text");
  EXPECT_TRUE(cfg.Auth.APIKeys.empty());
  EXPECT_EQ(cfg.Zelto.Region, "east-1");
  EXPECT_EQ(cfg.Zelto.ProfileID, "");
  EXPECT_TRUE(cfg.Zelto.Endpoint.starts_with("https://"));
  EXPECT_TRUE(cfg.Zelto.Endpoint.ends_with("/"));
  EXPECT_TRUE(cfg.Zelto.TokenEndpoint.ends_with("/oauth2/token"));
  EXPECT_EQ(cfg.Pool.Dir, "accounts");
  EXPECT_EQ(cfg.Pool.MaxInflightPerAccount, 5);
  EXPECT_EQ(cfg.Pool.MaxGlobalInflight, 50);
  EXPECT_EQ(cfg.Pool.MaxAttempts, 3);
  EXPECT_EQ(cfg.Pool.BusyRetryAfterSeconds, 2.0);
  EXPECT_EQ(cfg.RateLimit.RequestsPerMinute, 60);
  EXPECT_TRUE(cfg.RateLimit.TrustedProxies.empty());
  EXPECT_TRUE(cfg.Models.Hidden.empty());
  EXPECT_TRUE(cfg.Models.Aliases.empty());
  EXPECT_EQ(log, "");
}

TEST(ConfigTest, FileValuesReplaceDefaults) {
  auto [cfg, log] = load(R"(
server:
  port: 9000
  accessLog: json
auth:
  apiKeys: [a, "b"]
zelto:
  profileId: p-1
  tokenEndpoint: http://127.0.0.1:1/oauth2/token
  unknownKey: 1
pool:
  busyRetryAfterSeconds: 3
rateLimit:
  trustedProxies: ["10.0.0.1"]
models:
  hidden:
    - id: m
      description: d
  aliases:
    x: y
extra: ignored
)",
                         {});
  EXPECT_EQ(log, "");
  EXPECT_EQ(cfg.Server.Port, 9000);
  EXPECT_EQ(cfg.Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg.Server.AccessLog, "json");
  EXPECT_EQ(cfg.Auth.APIKeys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.Zelto.ProfileID, "p-1");
  EXPECT_EQ(cfg.Zelto.TokenEndpoint, "http://127.0.0.1:1/oauth2/token");
  EXPECT_EQ(cfg.Pool.BusyRetryAfterSeconds, 3.0);  // a whole number fits a float key
  EXPECT_EQ(cfg.RateLimit.TrustedProxies, (std::vector<std::string>{"10.0.0.1"}));
  EXPECT_EQ(cfg.Models.Hidden, (std::vector<HiddenModelConfig>{{"m", "d"}}));
  EXPECT_EQ(cfg.Models.Aliases.at("x"), "y");
}

TEST(ConfigTest, StreamKeepAliveSeconds) {
  struct Case {
    const char* name;
    const char* value;
    double want;
    bool warns;
  } cases[] = {
      {"whole number", "5", 5.0, false},
      {"fraction", "2.5", 2.5, false},
      {"zero switches keep-alives off", "0", 0.0, false},
      {"empty keeps the default", "", 15.0, false},
      {"word", "soon", 15.0, true},
      {"list", "[1]", 15.0, true},
  };
  for (const auto& c : cases) {
    std::string yaml = std::string("server:\n  streamKeepAliveSeconds: ") + c.value + "\n";
    auto [cfg, log] = load(yaml.c_str(), {});
    EXPECT_EQ(cfg.Server.StreamKeepAliveSeconds, c.want) << c.name;
    EXPECT_EQ(log.find("Warning: failed to parse config: ") != std::string::npos, c.warns)
        << c.name << ": " << log;
  }
}

TEST(ConfigTest, PoolDir) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;
  } cases[] = {
      {"a path", "pool:\n  dir: /var/lib/zelto-gateway/accounts\n",
       "/var/lib/zelto-gateway/accounts"},
      {"quoted empty text keeps accounts in memory only", "pool:\n  dir: \"\"\n", ""},
      {"an empty value keeps the default", "pool:\n  dir:\n", "accounts"},
  };
  for (const auto& c : cases) {
    auto [cfg, log] = load(c.yaml, {});
    EXPECT_EQ(log, "") << c.name;
    EXPECT_EQ(cfg.Pool.Dir, c.want) << c.name;
  }
}

TEST(ConfigTest, EmptyValues) {
  auto [cfg, log] = load("server:\n  host:\nauth:\n  apiKeys:\nzelto:\n", {});
  EXPECT_EQ(log, "");
  EXPECT_EQ(cfg.Server.Host, "0.0.0.0");  // empty scalar keeps its default
  EXPECT_TRUE(cfg.Auth.APIKeys.empty());
  EXPECT_EQ(cfg.Zelto.Region, "east-1");  // empty section keeps its defaults
}

TEST(ConfigTest, BadFilesWarnOnceAndKeepWhatFits) {
  const std::string warning = "Warning: failed to parse config: ";
  {
    auto [cfg, log] = load("server: [port: 7000\n", {{"PORT", "9001"}});
    EXPECT_EQ(cfg.Server.Port, 9001);
    EXPECT_NE(log.find(warning), std::string::npos);
    EXPECT_NE(log.find(", using defaults\n"), std::string::npos);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  }
  {
    auto [cfg, log] = load("server:\n  host: 127.0.0.1\n  port: eighty\n", {});
    EXPECT_EQ(cfg.Server.Host, "127.0.0.1");
    EXPECT_EQ(cfg.Server.Port, 8080);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_NE(log.find(warning), std::string::npos);
  }
  {
    // A mapping naming a key twice is not applied at all.
    auto [cfg, log] =
        load("server:\n  host: 1.2.3.4\n  port: 1\n  port: 2\nauth:\n  apiKeys: [k]\n", {});
    EXPECT_EQ(cfg.Server.Host, "0.0.0.0");
    EXPECT_EQ(cfg.Server.Port, 8080);
    EXPECT_EQ(cfg.Auth.APIKeys, (std::vector<std::string>{"k"}));
    EXPECT_NE(log.find(warning), std::string::npos);
  }
  {
    auto [cfg, log] = load("auth:\n  apiKeys: {a: b}\nserver:\n  port: 7\n", {});
    EXPECT_TRUE(cfg.Auth.APIKeys.empty());
    EXPECT_EQ(cfg.Server.Port, 7);
    EXPECT_NE(log.find(warning), std::string::npos);
  }
  {
    // A key written where a list belongs must not reach the log.
    auto [cfg, log] = load("auth:\n  apiKeys: sk-very-secret\n", {});
    EXPECT_TRUE(cfg.Auth.APIKeys.empty());
    EXPECT_NE(log.find(warning), std::string::npos);
    EXPECT_EQ(log.find("sk-very-secret"), std::string::npos) << log;
  }
}

TEST(ConfigTest, EnvironmentOverrides) {
  struct Case {
    const char* name;
    const char* port;
    int64_t want;
  } ports[] = {
      {"plain", "9000", 9000},
      {"leading blank", " 8081", 8081},
      {"trailing letters", "8081abc", 8081},
      {"negative", "-1", -1},
      {"word", "http", 7000},
      {"overflow", "99999999999999999999", 7000},
      {"sign only", "+", 7000},
      {"tab then plus", "\t+42", 42},
  };
  for (const auto& c : ports) {
    auto [cfg, log] = load("server:\n  port: 7000\n", {{"PORT", c.port}});
    EXPECT_EQ(cfg.Server.Port, c.want) << c.name;
    EXPECT_EQ(log, "") << c.name;
  }
  auto [cfg, log] = load("auth:\n  apiKeys: [file]\n", {{"API_KEYS", "a, b,,c"},
                                                        {"ADMIN_KEYS", "x,y"},
                                                        {"ZELTO_REGION", "west-2"},
                                                        {"ZELTO_PROFILE_ID", "p"},
                                                        {"REDIS_URL", "redis://r:6379/1"}});
  EXPECT_EQ(cfg.Auth.APIKeys, (std::vector<std::string>{"a", " b", "", "c"}));
  EXPECT_EQ(cfg.Server.AdminKeys, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(cfg.Zelto.Region, "west-2");
  EXPECT_EQ(cfg.Zelto.ProfileID, "p");
  EXPECT_EQ(cfg.Pool.Store, "redis://r:6379/1");
  auto comma = load(nullptr, {{"API_KEYS", ","}});
  EXPECT_EQ(comma.cfg.Auth.APIKeys, (std::vector<std::string>{"", ""}));
}

TEST(ConfigTest, ShippedFileHoldsTheDefaults) {
  auto [cfg, log] = load(nullptr, {{"CONFIG_PATH", "etc/gateway.yaml"}});
  EXPECT_EQ(log, "");
  EXPECT_EQ(cfg.Server.Port, 8080);
  EXPECT_EQ(cfg.Server.StreamKeepAliveSeconds, 15.0);
  EXPECT_EQ(cfg.Pool.MaxGlobalInflight, 50);
  const Config defaults = DefaultConfig();
  EXPECT_EQ(cfg.Server.ReadTimeoutSeconds, defaults.Server.ReadTimeoutSeconds);
  EXPECT_EQ(cfg.Server.HeaderTimeoutSeconds, defaults.Server.HeaderTimeoutSeconds);
  EXPECT_EQ(cfg.Server.IdleTimeoutSeconds, defaults.Server.IdleTimeoutSeconds);
  EXPECT_EQ(cfg.Server.WriteTimeoutSeconds, defaults.Server.WriteTimeoutSeconds);
  EXPECT_EQ(cfg.Server.MaxConnections, defaults.Server.MaxConnections);
  EXPECT_EQ(cfg.Server.MaxBufferedBodyBytes, defaults.Server.MaxBufferedBodyBytes);
  EXPECT_TRUE(cfg.Server.AdminKeys.empty());
  EXPECT_EQ(cfg.Server.AccessLog, defaults.Server.AccessLog);
  EXPECT_EQ(cfg.Pool.Store, defaults.Pool.Store);
  EXPECT_EQ(cfg.Pool.LeaseExpirySeconds, defaults.Pool.LeaseExpirySeconds);
  EXPECT_EQ(cfg.Zelto.MaxResponseBytes, defaults.Zelto.MaxResponseBytes);
  EXPECT_EQ(cfg.Zelto.MaxStreamQueueBytes, defaults.Zelto.MaxStreamQueueBytes);
  EXPECT_EQ(cfg.RateLimit.MaxClients, defaults.RateLimit.MaxClients);
  EXPECT_TRUE(cfg.Models.Hidden.empty());
  EXPECT_TRUE(cfg.Models.Aliases.empty());
}

}  // namespace
}  // namespace zg::config
