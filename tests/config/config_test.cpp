/*
 * These tests hand YAML text and a made-up environment to loadConfig and compare the resulting
 * record, the error text and the stderr log with exact expectations. Most cases pass through run,
 * which puts the text in a temporary file and points CONFIG_PATH at it; load wraps run for input
 * that must succeed. The reload tests work on records in memory with PlanReload, or call
 * loadConfigAgain on the default path. That default path is relative, so two tests change the
 * working directory of the whole process and must put it back, because the last test reads
 * etc/gateway.yaml from wherever the process stands.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace zg::config {
namespace {

// Runs loadConfig with a file holding `yaml` (empty when null) and the given environment;
// returns its result and whatever was written to the log.
struct Outcome {
  // Holds an error instead of a record when the load was refused, so a test checks ok() before it
  // dereferences this.
  Result<Config> result;
  // Each warning ends with a newline, which lets a test count warnings by counting newlines.
  std::string log;
};

// Takes env by value because it adds CONFIG_PATH to its own copy. A caller that sets CONFIG_PATH
// keeps its own path; the temporary file is then still created and removed, but nothing points at
// it.
Outcome run(const char* yaml, std::map<std::string, std::string> env) {
  char path[] = "/tmp/zg-config-XXXXXX";
  // mkstemp overwrites the six X characters in place, so path has to be a writable array and not a
  // pointer to a literal. It also creates the file, which is why a null yaml still gives an
  // existing, empty one.
  int fd = mkstemp(path);
  close(fd);
  if (yaml) std::ofstream(path) << yaml;  // else the file stays empty
  // Tests for presence, not content: a caller's {"CONFIG_PATH", ""} counts as set here and is left
  // alone.
  if (!env.count("CONFIG_PATH")) env["CONFIG_PATH"] = path;
  // Captures env by reference, which holds because the lookup is used only while this function
  // runs.
  EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // An empty variable reads as unset. Together with the presence test above, this is how a
    // caller gets loadConfig to fall back to its default path.
    if (it == env.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
  ::testing::internal::CaptureStderr();
  // Has to run between the start of the capture and GetCapturedStderr. GoogleTest allows one
  // stderr capture at a time, so an early return in between would break the next call of run.
  Result<Config> result = loadConfig(lookup);
  // Fetching the text also ends the capture. It happens before any check, so a refused load leaves
  // nothing behind for the next case.
  Outcome out{std::move(result), ::testing::internal::GetCapturedStderr()};
  std::remove(path);
  return out;
}

// For a file that must load: the record and the log.
struct Loaded {
  // A value-initialized Config when the load failed, not the result of DefaultConfig.
  Config cfg;
  std::string log;
};

// Reports a failed load with EXPECT rather than ASSERT, because ASSERT returns without a value and
// cannot be used in a function that returns one.
Loaded load(const char* yaml, std::map<std::string, std::string> env) {
  Outcome out = run(yaml, std::move(env));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // result that holds a record.
  EXPECT_TRUE(out.result.ok()) << out.result.error().text;
  // Falls back to an empty record so that the caller can go on after a failed load instead of
  // dereferencing an error.
  return {out.result ? *out.result : Config{}, out.log};
}

// Moves into an empty directory so that the relative default path names nothing, then loads with
// no variable set.
TEST(ConfigTest, NoFileNoEnvironmentGivesTheDefaults) {
  // The default file is the only one that may be missing, and then silently.
  const auto cwd = std::filesystem::current_path();
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto empty =
      std::filesystem::temp_directory_path() / ("zg-config-cwd-" + std::to_string(getpid()));
  std::filesystem::create_directory(empty);
  std::filesystem::current_path(empty);
  // run sees CONFIG_PATH as present and does not fill in its temporary file, while the lookup
  // reports it as unset, so the default path is used.
  Outcome out = run(nullptr, {{"CONFIG_PATH", ""}});
  // Restored before the first ASSERT, which could return early and leave later tests in a
  // directory that is gone.
  std::filesystem::current_path(cwd);
  // remove throws on a directory that is not empty, so a load that left a file behind would fail
  // the test here.
  std::filesystem::remove(empty);
  ASSERT_TRUE(out.result.ok()) << out.result.error().text;
  const Config& cfg = *out.result;
  const std::string& log = out.log;
  EXPECT_EQ(cfg.Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg.Server.Port, 8080);
  // 10 MiB: 10 * 1024 * 1024 = 10485760.
  EXPECT_EQ(cfg.Server.MaxBodySize, 10485760);
  EXPECT_EQ(cfg.Server.StreamKeepAliveSeconds, 15.0);
  EXPECT_EQ(cfg.Server.AccessLog, "text");
  EXPECT_TRUE(cfg.Auth.APIKeys.empty());
  EXPECT_EQ(cfg.Zelto.Region, "east-1");
  EXPECT_EQ(cfg.Zelto.ProfileID, "");
  // Only the scheme and the closing slash are pinned, so the host in between may change without
  // touching this test.
  EXPECT_TRUE(cfg.Zelto.Endpoint.starts_with("https://"));
  EXPECT_TRUE(cfg.Zelto.Endpoint.ends_with("/"));
  EXPECT_TRUE(cfg.Zelto.TokenEndpoint.ends_with("/oauth2/token"));
  EXPECT_EQ(cfg.Pool.Dir, "accounts");
  EXPECT_EQ(cfg.Pool.MaxInflightPerAccount, 5);
  EXPECT_EQ(cfg.Pool.MaxGlobalInflight, 50);
  EXPECT_EQ(cfg.Pool.MaxAttempts, 3);
  EXPECT_EQ(cfg.Pool.MaxSessions, 100000);
  EXPECT_EQ(cfg.Pool.BusyRetryAfterSeconds, 2.0);
  EXPECT_EQ(cfg.RateLimit.RequestsPerMinute, 60);
  EXPECT_TRUE(cfg.RateLimit.TrustedProxies.empty());
  EXPECT_TRUE(cfg.Models.Hidden.empty());
  EXPECT_TRUE(cfg.Models.Aliases.empty());
  EXPECT_EQ(cfg.Secrets.KeyFile, "");
  EXPECT_EQ(log, "");
}

// Sets some keys in each section and leaves others out, to show that a file is laid over the
// defaults key by key and not section by section.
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
secrets:
  keyFile: /run/secrets/zg-key
)",
                         {});
  // Two newlines for two unknown keys: the known keys of the file cause no message.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  EXPECT_NE(log.find("line 10: unknown key zelto.unknownKey ignored\n"), std::string::npos) << log;
  EXPECT_NE(log.find("line 21: unknown key extra ignored\n"), std::string::npos) << log;
  EXPECT_EQ(cfg.Server.Port, 9000);
  // The file has a server section without host, and the default survives inside it.
  EXPECT_EQ(cfg.Server.Host, "0.0.0.0");
  EXPECT_EQ(cfg.Server.AccessLog, "json");
  // A plain and a quoted scalar give the same kind of text.
  EXPECT_EQ(cfg.Auth.APIKeys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cfg.Zelto.ProfileID, "p-1");
  EXPECT_EQ(cfg.Zelto.TokenEndpoint, "http://127.0.0.1:1/oauth2/token");
  EXPECT_EQ(cfg.Pool.BusyRetryAfterSeconds, 3.0);  // a whole number fits a float key
  EXPECT_EQ(cfg.RateLimit.TrustedProxies, (std::vector<std::string>{"10.0.0.1"}));
  // Compares the whole entry, with the id first and the description second.
  EXPECT_EQ(cfg.Models.Hidden, (std::vector<HiddenModelConfig>{{"m", "d"}}));
  EXPECT_EQ(cfg.Models.Aliases.at("x"), "y");
  EXPECT_EQ(cfg.Secrets.KeyFile, "/run/secrets/zg-key");
}

// Shows that zero is a setting of its own, distinct both from an empty value (the default, 15) and
// from a refusal.
TEST(ConfigTest, StreamKeepAliveSeconds) {
  struct Case {
    const char* name;
    const char* value;
    double want;  // negative: the start is refused
  } cases[] = {
      {"whole number", "5", 5.0},
      {"fraction", "2.5", 2.5},
      {"zero switches keep-alives off", "0", 0.0},
      {"empty keeps the default", "", 15.0},
      {"word", "soon", -1},
      {"list", "[1]", -1},
  };
  for (const auto& c : cases) {
    // The value goes in unquoted, so YAML decides its kind: "[1]" becomes a list, and the empty
    // text leaves the key with no value at all.
    std::string yaml = std::string("server:\n  streamKeepAliveSeconds: ") + c.value + "\n";
    Outcome out = run(yaml.c_str(), {});
    // The sign of want selects the expected outcome: 0.0 >= 0 demands a successful load, -1
    // demands an error.
    EXPECT_EQ(out.result.ok(), c.want >= 0) << c.name;
    if (out.result) {
      EXPECT_EQ(out.result->Server.StreamKeepAliveSeconds, c.want) << c.name;
    }
    // Holds for refusals too: they reach the caller as an error and are not logged by the load
    // itself.
    EXPECT_EQ(out.log, "") << c.name;
  }
}

// Separates two kinds of empty: dir: "" is a text of length zero and replaces the default, while
// dir: with nothing after it has no value and leaves "accounts" in place.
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

// A key with nothing after it is accepted silently at each level tried here: a scalar, a list and
// a whole section.
TEST(ConfigTest, EmptyValues) {
  auto [cfg, log] = load("server:\n  host:\nauth:\n  apiKeys:\nzelto:\n", {});
  EXPECT_EQ(log, "");
  EXPECT_EQ(cfg.Server.Host, "0.0.0.0");  // empty scalar keeps its default
  EXPECT_TRUE(cfg.Auth.APIKeys.empty());
  EXPECT_EQ(cfg.Zelto.Region, "east-1");  // empty section keeps its defaults
}

TEST(ConfigTest, BrokenFilesStopTheStart) {
  // Each is refused whole, with the line of the fault, whatever else the file or the environment
  // holds: a start on the defaults would listen on every interface with no keys.
  struct Case {
    const char* name;
    const char* yaml;
    const char* want;  // the error after "<file>: "
  } cases[] = {
      {"unclosed flow list", "server: [port: 7000\n", "line 2: end of sequence flow not found"},
      {"bad indentation", "server:\n  port: 1\n host: x\n", "line 3: end of map not found"},
      {"word for a number", "server:\n  host: 127.0.0.1\n  port: eighty\n",
       "line 3: server.port: expected a whole number"},
      {"fraction for a whole number", "pool:\n  maxAttempts: 2.5\n",
       "line 2: pool.maxAttempts: expected a whole number"},
      {"number too large", "server:\n  maxBodySize: 99999999999999999999\n",
       "line 2: server.maxBodySize: number out of range"},
      {"list for a text", "server:\n  host: [a]\n",
       "line 2: server.host: expected a text, got a list"},
      {"mapping for a list", "auth:\n  apiKeys: {a: b}\n",
       "line 2: auth.apiKeys: expected a list of texts, got a mapping"},
      {"list inside a list", "rateLimit:\n  trustedProxies:\n    - [10.0.0.1]\n",
       "line 3: rateLimit.trustedProxies: expected a text, got a list"},
      {"scalar section", "server: 8080\n", "line 1: server: expected a mapping, got a scalar"},
      {"scalar document", "just words\n", "line 1: expected a mapping of sections, got a scalar"},
      {"key twice in a section", "server:\n  port: 1\n  port: 2\n",
       "line 3: server: key \"port\" named twice"},
      {"section twice", "auth:\n  apiKeys: [k]\nserver: {}\nauth:\n  apiKeys: []\n",
       "line 4: key \"auth\" named twice"},
      {"key twice in a flow mapping", "models:\n  aliases: {a: x, a: y}\n",
       "line 2: models.aliases: key \"a\" named twice"},
      {"key twice in a hidden model", "models:\n  hidden:\n    - id: a\n      id: b\n",
       "line 4: models.hidden: key \"id\" named twice"},
      {"mapping as a key", "server:\n  ? {a: 1}\n  : 2\n",
       "line 2: server: a key must be a scalar, got a mapping"},
  };
  for (const auto& c : cases) {
    // A usable port and key in the environment must not rescue the file: it is refused although
    // both would have overridden its values.
    Outcome out = run(c.yaml, {{"PORT", "9001"}, {"API_KEYS", "k"}});
    ASSERT_FALSE(out.result.ok()) << c.name;
    const std::string& text = out.result.error().text;
    // Only the fixed part of the temporary name is compared, as mkstemp picks the rest.
    EXPECT_TRUE(text.starts_with("/tmp/zg-config-")) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with(std::string(": ") + c.want)) << c.name << ": " << text;
    // The caller can print the error as one log line only if it holds no newline, parser messages
    // included.
    EXPECT_EQ(text.find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(out.log, "") << c.name;
  }
  // A key written where a list belongs must not reach the error text.
  Outcome secret = run("auth:\n  apiKeys: sk-very-secret\n", {});
  ASSERT_FALSE(secret.result.ok());
  EXPECT_EQ(secret.result.error().text.find("sk-very-secret"), std::string::npos)
      << secret.result.error().text;
}

// Pairs refused values with accepted edges, so that both a bound set too wide and one set too
// narrow show up: 1024 threads load and 1025 do not.
TEST(ConfigTest, NumbersOutsideTheirRangeStopTheStart) {
  // Each numeric key with a value just outside what it accepts, and the edges it does accept. A
  // value outside would fail only at listening (a port), be clamped (threads), or silently mean
  // something else (a negative limit, a time beyond a day, which the server reads as off).
  struct Case {
    const char* name;
    const char* yaml;
    // Times end at 86400 seconds, 24 * 60 * 60: 86400 loads, 86400.5 does not, and .inf fails the
    // same bound. The count 9223372036854775807 is 2^63 - 1, the largest signed 64-bit integer,
    // and still loads.
    const char* want;  // the error after "<file>: "; null: it loads
  } cases[] = {
      {"port above 65535", "server:\n  port: 99999\n",
       "line 2: server.port: out of range 0..65535"},
      {"negative port", "server:\n  port: -1\n", "line 2: server.port: out of range 0..65535"},
      {"port 65535", "server:\n  port: 65535\n", nullptr},
      {"port 0: the system chooses", "server:\n  port: 0\n", nullptr},
      {"negative threads", "server:\n  host: x\n  threads: -3\n",
       "line 3: server.threads: out of range 0..1024"},
      {"more threads than shards", "server:\n  threads: 1025\n",
       "line 2: server.threads: out of range 0..1024"},
      {"1024 threads", "server:\n  threads: 1024\n", nullptr},
      {"negative body size", "server:\n  maxBodySize: -1\n",
       "line 2: server.maxBodySize: out of range: expected 0 or more"},
      {"body size 0 switches the limit off", "server:\n  maxBodySize: 0\n", nullptr},
      {"negative time-out", "server:\n  readTimeoutSeconds: -0.5\n",
       "line 2: server.readTimeoutSeconds: out of range 0..86400"},
      {"a time-out beyond a day", "zelto:\n  timeoutSeconds: 86400.5\n",
       "line 2: zelto.timeoutSeconds: out of range 0..86400"},
      {"an infinite time", "server:\n  shutdownGraceSeconds: .inf\n",
       "line 2: server.shutdownGraceSeconds: out of range 0..86400"},
      {"a day", "zelto:\n  streamIdleSeconds: 86400\n", nullptr},
      {"a negative in-flight limit means none", "pool:\n  maxGlobalInflight: -1\n", nullptr},
      {"negative session cap", "pool:\n  maxSessions: -1\n",
       "line 2: pool.maxSessions: out of range: expected 0 or more"},
      {"negative lease expiry", "pool:\n  leaseExpirySeconds: -15\n",
       "line 2: pool.leaseExpirySeconds: out of range 0..86400"},
      {"negative retry delay", "pool:\n  busyRetryAfterSeconds: -2\n",
       "line 2: pool.busyRetryAfterSeconds: out of range 0..86400"},
      {"negative rate limit", "rateLimit:\n  requestsPerMinute: -60\n",
       "line 2: rateLimit.requestsPerMinute: out of range: expected 0 or more"},
      {"negative upstream size", "zelto:\n  maxStreamQueueBytes: -4\n",
       "line 2: zelto.maxStreamQueueBytes: out of range: expected 0 or more"},
      {"the largest count", "rateLimit:\n  maxClients: 9223372036854775807\n", nullptr},
  };
  for (const auto& c : cases) {
    // PORT in the environment replaces the file's port, yet the file's value is still checked.
    Outcome out = run(c.yaml, {{"PORT", "9001"}});
    // One comparison covers both directions: a case without an error text must load, and one with
    // a text must not.
    EXPECT_EQ(out.result.ok(), c.want == nullptr) << c.name;
    // The second condition keeps error() from being called on a record when a case loads against
    // expectation; the check above has already reported it.
    if (c.want != nullptr && !out.result.ok()) {
      const std::string& text = out.result.error().text;
      EXPECT_TRUE(text.ends_with(std::string(": ") + c.want)) << c.name << ": " << text;
    }
    EXPECT_EQ(out.log, "") << c.name;
  }
  // The environment's PORT keeps its own rules: any integer, failing only at listening.
  auto [cfg, log] = load(nullptr, {{"PORT", "99999"}});
  // The same 99999 that the first case refuses in a file is taken from the environment.
  EXPECT_EQ(cfg.Server.Port, 99999);
}

// A path named in CONFIG_PATH must be readable; the tolerance for a missing file covers the
// default path alone.
TEST(ConfigTest, UnreadableFilesStopTheStart) {
  // An existing directory, so the expected failure is its kind and not its absence. On Linux a
  // directory can be opened for reading and fails only when it is read, so checking the open alone
  // would not notice it.
  const std::string dir = std::filesystem::temp_directory_path().string();
  struct Case {
    const char* name;
    std::string path;
    // Compared with the end of the error. The directory's path depends on the system, so its case
    // gives only the tail, and the starts_with check below covers the head.
    const char* want;
  } cases[] = {
      {"missing", "/nonexistent/gateway.yaml",
       "/nonexistent/gateway.yaml: cannot read the file: No such file or directory"},
      {"a directory", dir, ": cannot read the file: Is a directory"},
  };
  for (const auto& c : cases) {
    Outcome out = run(nullptr, {{"CONFIG_PATH", c.path}});
    ASSERT_FALSE(out.result.ok()) << c.name;
    EXPECT_TRUE(out.result.error().text.ends_with(c.want)) << out.result.error().text;
    EXPECT_TRUE(out.result.error().text.starts_with(c.path)) << out.result.error().text;
  }
}

// A misspelled key is skipped with a warning, and the keys around it still take effect.
TEST(ConfigTest, UnknownKeysAreNamedOneLineEach) {
  auto [cfg, log] = load(R"(server:
  prot: 9000
  port: 9001
apikeys: [k]
models:
  hidden:
    - id: m
      descripton: d
  aliases:
    anything: goes
)",
                         {});
  // The value of prot goes nowhere: the port is 9001 from the correct key, not 9000.
  EXPECT_EQ(cfg.Server.Port, 9001);
  EXPECT_TRUE(cfg.Auth.APIKeys.empty());
  EXPECT_EQ(cfg.Models.Aliases.at("anything"), "goes");  // alias names are not keys of the record
  std::vector<std::string> lines;
  std::istringstream in(log);
  // getline drops the final newline without adding an empty entry, so the number of lines equals
  // the number of warnings.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // ASSERT, because the checks below index three entries and would read past the end of a shorter
  // vector.
  ASSERT_EQ(lines.size(), 3u) << log;
  EXPECT_TRUE(lines[0].ends_with(" line 2: unknown key server.prot ignored")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" line 4: unknown key apikeys ignored")) << lines[1];
  // A key inside a list entry is named by the list's path without an index:
  // models.hidden.descripton.
  EXPECT_TRUE(lines[2].ends_with(" line 8: unknown key models.hidden.descripton ignored"))
      << lines[2];
  // Uses find and not starts_with, so text ahead of "Warning: " is allowed.
  EXPECT_NE(lines[0].find("Warning: /tmp/zg-config-"), std::string::npos) << lines[0];
}

// PORT is read up to the first character that is no digit, after optional blanks and a sign:
// "8081abc" gives 8081 and "\t+42" gives 42. Without digits, or on overflow, the file's port
// stays.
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
    // The file says 7000 and not the default 8080, so a result of 7000 proves that the file's
    // value survived an unusable PORT.
    auto [cfg, log] = load("server:\n  port: 7000\n", {{"PORT", c.port}});
    EXPECT_EQ(cfg.Server.Port, c.want) << c.name;
    // An unusable PORT is passed over without a warning.
    EXPECT_EQ(log, "") << c.name;
  }
  auto [cfg, log] = load("auth:\n  apiKeys: [file]\n", {{"API_KEYS", "a, b,,c"},
                                                        {"ADMIN_KEYS", "x,y"},
                                                        {"ZELTO_REGION", "west-2"},
                                                        {"ZELTO_PROFILE_ID", "p"},
                                                        {"REDIS_URL", "redis://r:6379/1"}});
  // Split at each comma, with blanks and empty parts kept: "a, b,,c" gives four texts, the second
  // with its leading blank. The list replaces the file's, so "file" is gone.
  EXPECT_EQ(cfg.Auth.APIKeys, (std::vector<std::string>{"a", " b", "", "c"}));
  EXPECT_EQ(cfg.Server.AdminKeys, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(cfg.Zelto.Region, "west-2");
  EXPECT_EQ(cfg.Zelto.ProfileID, "p");
  EXPECT_EQ(cfg.Pool.Store, "redis://r:6379/1");
  // Kept as one object because the names cfg and log are already taken in this scope.
  auto comma = load(nullptr, {{"API_KEYS", ","}});
  // One comma separates two parts, both empty, so the result is two empty keys and not an empty
  // list.
  EXPECT_EQ(comma.cfg.Auth.APIKeys, (std::vector<std::string>{"", ""}));
}

// PlanReload sorts each changed key into applied or restart and builds next, the record to run
// with from then on.
TEST(ConfigTest, AReloadTakesTheLiveKeysAndKeepsTheRestartOnes) {
  Config running = DefaultConfig();
  running.Auth.APIKeys = {"old"};
  // Starts from the same defaults as running, because DecodeYAML overwrites only what the text
  // names. Keys left out therefore stay equal and do not count as changes.
  Config loaded = DefaultConfig();
  ASSERT_TRUE(
      DecodeYAML("server: {port: 9000, threads: 4, readTimeoutSeconds: 5}\n"
                 "auth: {apiKeys: [new]}\n"
                 "pool: {dir: elsewhere, maxGlobalInflight: 7}\n"
                 "models: {aliases: {fast: zelto.fast-v2}}\n",
                 loaded));
  ReloadPlan plan = PlanReload(running, loaded);
  // Vector equality depends on order: the names are expected section by section, as server, auth,
  // pool, models.
  EXPECT_EQ(plan.applied, (std::vector<std::string>{"server.readTimeoutSeconds", "auth.apiKeys",
                                                    "pool.maxGlobalInflight", "models.aliases"}));
  EXPECT_EQ(plan.restart, (std::vector<std::string>{"server.port", "server.threads", "pool.dir"}));
  // What the process runs with: the new live values, the old restart-only ones.
  EXPECT_EQ(plan.next.Server.ReadTimeoutSeconds, 5);
  EXPECT_EQ(plan.next.Auth.APIKeys, std::vector<std::string>{"new"});
  EXPECT_EQ(plan.next.Pool.MaxGlobalInflight, 7);
  EXPECT_EQ(plan.next.Models.Aliases.at("fast"), "zelto.fast-v2");
  EXPECT_EQ(plan.next.Server.Port, 8080);
  // The running value, 0, stays although the file asks for 4; the change is only reported in
  // plan.restart.
  EXPECT_EQ(plan.next.Server.Threads, 0);
  EXPECT_EQ(plan.next.Pool.Dir, "accounts");

  // Read again unchanged: nothing more to apply; the restart-only keys still differ from what runs.
  ReloadPlan again = PlanReload(plan.next, loaded);
  // plan.next already holds the new live values, so comparing it with the same file finds no live
  // key left to change.
  EXPECT_TRUE(again.applied.empty());
  // next kept port 8080, 0 threads and "accounts", which still differ from 9000, 4 and
  // "elsewhere", so the same three names return on each reload until a restart.
  EXPECT_EQ(again.restart, plan.restart);
  EXPECT_TRUE(PlanReload(running, running).applied.empty());
  EXPECT_TRUE(PlanReload(running, running).restart.empty());
}

// Calls loadConfig and loadConfigAgain in the same empty directory: the first must succeed on the
// defaults, the second must fail.
TEST(ConfigTest, AReloadNeedsTheFileWhereTheStartDoesNot) {
  // Gone by the time of a reload, etc/gateway.yaml would otherwise put the defaults (no keys) in
  // force.
  const auto here = std::filesystem::current_path();
  const auto empty =
      std::filesystem::temp_directory_path() / ("zg-config-cwd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  std::filesystem::current_path(empty);
  // Reports each variable as unset, CONFIG_PATH included, so both calls look for the default path.
  const EnvLookup none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  // Both results are only stored here and checked after the working directory is back, so a
  // failing check cannot strand later tests.
  const bool started = loadConfig(none).ok();
  const Result<Config> again = loadConfigAgain(none);
  std::filesystem::current_path(here);
  std::filesystem::remove_all(empty);
  EXPECT_TRUE(started);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text,
            "etc/gateway.yaml: cannot read the file: No such file or directory");
}

// Needs to run from the directory that holds etc/gateway.yaml, since the path is relative.
TEST(ConfigTest, ShippedFileHoldsTheDefaults) {
  auto [cfg, log] = load(nullptr, {{"CONFIG_PATH", "etc/gateway.yaml"}});
  // An empty log also proves that the shipped file has no key the loader does not know.
  EXPECT_EQ(log, "");
  EXPECT_EQ(cfg.Server.Port, 8080);
  EXPECT_EQ(cfg.Server.StreamKeepAliveSeconds, 15.0);
  EXPECT_EQ(cfg.Pool.MaxGlobalInflight, 50);
  // Compares against the built-in record, so a default changed in the code but not in the file, or
  // the reverse, fails here.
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
  EXPECT_EQ(cfg.Pool.MaxSessions, defaults.Pool.MaxSessions);
  EXPECT_EQ(cfg.Zelto.MaxResponseBytes, defaults.Zelto.MaxResponseBytes);
  EXPECT_EQ(cfg.Zelto.MaxStreamQueueBytes, defaults.Zelto.MaxStreamQueueBytes);
  EXPECT_EQ(cfg.Zelto.IdleConnSeconds, defaults.Zelto.IdleConnSeconds);
  EXPECT_EQ(cfg.RateLimit.MaxClients, defaults.RateLimit.MaxClients);
  EXPECT_EQ(cfg.Secrets.KeyFile, defaults.Secrets.KeyFile);
  EXPECT_TRUE(cfg.Models.Hidden.empty());
  EXPECT_TRUE(cfg.Models.Aliases.empty());
}

}  // namespace
}  // namespace zg::config
