// The real binary refuses to start on a configuration it cannot read whole: one log line naming
// the file, the line and the fault, exit status 2, and no listener.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/gateway_process.h"

namespace zg::config {
namespace {

using testing::GatewayProcess;

// Each case writes its own file, runs the binary on it until it exits, and checks the exit status
// and the complete log.
TEST(StartTest, BrokenConfigurationStopsTheStart) {
  // The process id keeps parallel test processes apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zg-start-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* name;
    const char* yaml;  // null: the path names no file
    const char* want;  // the end of the log line, after the file's name
  } cases[] = {
      {"not well-formed", "server:\n  port: 1\n host: x\n", ": line 3: end of map not found"},
      {"a key named twice", "auth:\n  apiKeys: [k]\nauth:\n  apiKeys: []\n",
       ": line 3: key \"auth\" named twice"},
      {"a key named twice in a section", "server:\n  host: 127.0.0.1\n  host: 0.0.0.0\n",
       ": line 3: server: key \"host\" named twice"},
      {"a value that cannot be stored", "server:\n  host: 127.0.0.1\n  maxBodySize: ten\n",
       ": line 3: server.maxBodySize: expected a whole number"},
      {"a list for a text", "zelto:\n  endpoint: [a, b]\n",
       ": line 2: zelto.endpoint: expected a text, got a list"},
      {"a file that is not there", nullptr, ": cannot read the file: No such file or directory"},
  };
  // Gives each case a fresh file name, so the case without text names a path that no earlier case
  // has written.
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir / ("case-" + std::to_string(n++) + ".yaml");
    if (c.yaml) std::ofstream(path) << c.yaml;
    auto run = GatewayProcess::RunToExit(path.string());
    // ok() tells only that the process could be run to its end; the refusal being tested shows in
    // the status.
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.error().text;
    EXPECT_EQ(run->status, 2) << c.name << ": " << run->log;
    // Exactly one newline means that no warning or second error accompanies the refusal.
    EXPECT_EQ(std::count(run->log.begin(), run->log.end(), '\n'), 1) << c.name << ": " << run->log;
    // Path, fault and newline are matched as one piece, so nothing may stand between them or
    // follow the fault on its line.
    EXPECT_NE(run->log.find("Config error: " + path.string() + c.want + "\n"), std::string::npos)
        << c.name << ": " << run->log;
    // Run with PORT=0, the gateway names the port it bound once it listens.
    EXPECT_EQ(run->log.find("Listening on "), std::string::npos) << c.name << ": " << run->log;
  }
  // A directory cannot be read as a file either.
  auto run = GatewayProcess::RunToExit(dir.string());
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->status, 2) << run->log;
  EXPECT_NE(run->log.find(": cannot read the file: Is a directory\n"), std::string::npos)
      << run->log;
  // The directory still holds the case files, so a plain remove would fail on it.
  std::filesystem::remove_all(dir);
}

// Covers faults found while reading the file as well as those that show only when a setting is put
// to use, such as a CA file, a store URL or the accounts folder. Both kinds must end the same way.
TEST(StartTest, SettingsThatCannotWorkStopTheStart) {
  // Values the file holds that the gateway cannot use: each one line and status 2 before anything
  // listens, not a start that fails later (status 1) or serves while every request fails.
  const auto dir =
      std::filesystem::temp_directory_path() / ("zg-refuse-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Exists and can be read, so the failure must come from its content; missing.pem in the cases
  // below is the counterpart that cannot be opened.
  const std::string notPEM = (dir / "not-a-ca.pem").string();
  std::ofstream(notPEM) << "not a certificate\n";
  // A regular file to use as pool.dir, which must give "Not a directory" rather than being
  // replaced or created over.
  const std::string aFile = (dir / "a-file").string();
  std::ofstream(aFile) << "x";
  struct Case {
    const char* name;
    std::string yaml;
    // True for range faults and for zelto.caFile, false for faults of the store and its folder,
    // whose text follows "Config error: " directly.
    bool namesFile;    // the line names the configuration file before the fault
    std::string want;  // the end of the log line
  } cases[] = {
      {"a port out of range", "server:\n  host: 127.0.0.1\n  port: 99999\n", true,
       ": line 3: server.port: out of range 0..65535"},
      {"negative threads", "server:\n  threads: -3\n", true,
       ": line 2: server.threads: out of range 0..1024"},
      {"a negative time", "zelto:\n  streamIdleSeconds: -1\n", true,
       ": line 2: zelto.streamIdleSeconds: out of range 0..86400"},
      {"a CA file that is not there", "zelto:\n  caFile: " + (dir / "missing.pem").string() + "\n",
       true,
       ": zelto.caFile: load ca file " + (dir / "missing.pem").string() +
           ": no such file or directory"},
      {"a CA file that holds no certificate", "zelto:\n  caFile: " + notPEM + "\n", true,
       ": zelto.caFile: load ca file " + notPEM + ": no certificate or crl found"},
      {"a store kind the gateway does not know", "pool:\n  store: mysql\n", false,
       "pool.store: expected \"sqlite\" or a redis:// or rediss:// URL"},
      {"a TLS store whose CA file is not there",
       "pool:\n  store: \"rediss://127.0.0.1:1/0\"\n  storeCaFile: " +
           (dir / "missing.pem").string() + "\n",
       false,
       "pool.store: load ca file " + (dir / "missing.pem").string() +
           ": no such file or directory"},
      {"a Redis URL that cannot be used", "pool:\n  store: \"redis://localhost:99999/0\"\n", false,
       "pool.store: redis url: port out of range"},
      {"an SQLite folder whose parent is not there",
       "pool:\n  dir: " + (dir / "missing" / "accounts").string() + "\n", false,
       "store: create directory " + (dir / "missing" / "accounts").string() +
           ": No such file or directory"},
      {"an SQLite folder that is a file", "pool:\n  dir: " + aFile + "\n", false,
       "store: open directory " + aFile + ": Not a directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir / ("case-" + std::to_string(n++) + ".yaml");
    std::ofstream(path) << c.yaml;
    auto run = GatewayProcess::RunToExit(path.string(), 20);
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.error().text;
    EXPECT_EQ(run->status, 2) << c.name << ": " << run->log;
    EXPECT_EQ(std::count(run->log.begin(), run->log.end(), '\n'), 1) << c.name << ": " << run->log;
    const std::string line =
        "Config error: " + (c.namesFile ? path.string() : std::string()) + c.want;
    EXPECT_NE(run->log.find(line), std::string::npos) << c.name << ": " << run->log;
    EXPECT_EQ(run->log.find("Listening on"), std::string::npos) << c.name << ": nothing listens";
  }
  std::filesystem::remove_all(dir);
}

// A key that is given but unusable must end the start. Going on without it would store secrets
// unsealed although the operator asked for sealing.
TEST(StartTest, ASecretKeyThatCannotBeUsedStopsTheStart) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("zg-key-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Never created, so reading it has to fail.
  const std::string missing = (dir / "missing.key").string();
  struct Case {
    const char* name;
    std::string yaml;
    // NAME=value entries for the gateway's environment. The key in the first case has eight base64
    // characters, one of them padding, which makes 5 bytes and not the 32 required.
    std::vector<std::string> env;
    std::string want;  // the log line after "Config error: "
  } cases[] = {
      {"not the base64 of 32 bytes",
       "pool:\n  dir: \"\"\n",
       {"ZG_SECRET_KEY=c2hvcnQ="},
       "ZG_SECRET_KEY: expected the base64 of 32 bytes (openssl rand -base64 32)"},
      {"a key file that cannot be read",
       "secrets:\n  keyFile: " + missing + "\n",
       {},
       "secrets.keyFile: read " + missing + ": No such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir / ("case-" + std::to_string(n++) + ".yaml");
    std::ofstream(path) << c.yaml;
    auto run = GatewayProcess::RunToExit(path.string(), 20, c.env);
    ASSERT_TRUE(run.ok()) << c.name << ": " << run.error().text;
    EXPECT_EQ(run->status, 2) << c.name << ": " << run->log;
    EXPECT_EQ(std::count(run->log.begin(), run->log.end(), '\n'), 1) << c.name << ": " << run->log;
    // The setting's name comes right after "Config error: ", so these errors do not name the
    // configuration file, even when the key file was set there.
    EXPECT_NE(run->log.find("Config error: " + c.want + "\n"), std::string::npos)
        << c.name << ": " << run->log;
  }
  std::filesystem::remove_all(dir);
}

// A bad entry in the proxy list is dropped with a warning and does not stop the start, unlike the
// faults in the tests above.
TEST(StartTest, TrustedProxiesThatAreNeitherAddressNorRangeAreNamed) {
  const auto log = std::filesystem::temp_directory_path() /
                   ("zg-proxies-test-" + std::to_string(::getpid()) + ".log");
  {
    // gw lives only in the inner block, so the process object is destroyed before the log is read
    // below.
    auto gw = GatewayProcess::Start(
        "server:\n  host: 127.0.0.1\nrateLimit:\n  trustedProxies: [\"10.0.0.0/8\", "
        "\"lb.internal\", \"2001:db8::/32\", \"10.0.0.1/33\", \"::ffff:10.0.0.5\"]\n",
        {}, log);
    ASSERT_TRUE(gw.ok()) << gw.error().text;
  }
  std::ifstream in(log);
  std::string line;
  std::vector<std::string> warnings;
  while (std::getline(in, line)) {
    // Keeps only the rate limit's warnings, because a start without API keys or a secret key can
    // log others.
    if (line.find("Warning: rateLimit.") != std::string::npos) warnings.push_back(line);
  }
  // Removed before the ASSERT below, which would return early and leave the file behind.
  std::filesystem::remove(log);
  // Two of five entries are refused: "lb.internal" is a host name, and /33 exceeds the 32 bits of
  // an IPv4 address. The IPv4 and IPv6 ranges and the IPv4-mapped IPv6 address pass without a
  // warning.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(
      warnings[0].ends_with(" Warning: rateLimit.trustedProxies: \"lb.internal\" is "
                            "neither an IP address nor a CIDR range; ignored"))
      << warnings[0];
  EXPECT_TRUE(
      warnings[1].ends_with(" Warning: rateLimit.trustedProxies: \"10.0.0.1/33\" is "
                            "neither an IP address nor a CIDR range; ignored"))
      << warnings[1];
}

// TLS files beside a plain redis:// URL: the operator meant TLS, and the password would cross in
// the clear.
TEST(StartTest, TlsFilesBesideAPlainRedisURLAreNamed) {
  const auto log = std::filesystem::temp_directory_path() /
                   ("zg-plain-redis-test-" + std::to_string(::getpid()) + ".log");
  {
    auto gw = GatewayProcess::Start(
        "server:\n  host: 127.0.0.1\npool:\n  store: \"redis://127.0.0.1:1/0\"\n"
        "  storeCaFile: /nowhere/ca.pem\n",
        {}, log);
    ASSERT_TRUE(gw.ok()) << gw.error().text;
  }
  std::ifstream in(log);
  std::string line, warning;
  while (std::getline(in, line)) {
    // Stays empty if no such line is logged, and the ends_with check then fails.
    if (line.find("Warning: pool.storeCaFile") != std::string::npos) warning = line;
  }
  std::filesystem::remove(log);
  EXPECT_TRUE(
      warning.ends_with(" Warning: pool.storeCaFile, storeCertFile and storeKeyFile apply "
                        "to rediss:// URLs; pool.store is a redis:// URL, without TLS"))
      << warning;
}

// Two misspelled keys leave the host and the key list at their defaults, so one small file brings
// out both warnings about the file and both about the resulting setup.
TEST(StartTest, UnknownKeysOpenAccessAndClearSecretsAreNamedAtStart) {
  const auto log = std::filesystem::temp_directory_path() /
                   ("zg-start-test-" + std::to_string(::getpid()) + ".log");
  {
    // The default host, 0.0.0.0, with no keys at all.
    auto gw = GatewayProcess::Start("server:\n  hots: 127.0.0.1\napikeys: [k]\n", {}, log);
    ASSERT_TRUE(gw.ok()) << gw.error().text;
  }
  std::ifstream in(log);
  std::string line;
  std::vector<std::string> warnings;
  while (std::getline(in, line)) {
    // Takes in each warning, so an additional one from anywhere in the start changes the count
    // below and fails the test.
    if (line.find("Warning: ") != std::string::npos) warnings.push_back(line);
  }
  std::filesystem::remove(log);
  // Two unknown keys, secrets in the clear and open access. ASSERT guards the indexing that
  // follows.
  ASSERT_EQ(warnings.size(), 4u);
  // Order matters: the file's own warnings come first, in line order, and those about the finished
  // configuration after them.
  EXPECT_TRUE(warnings[0].ends_with(" line 2: unknown key server.hots ignored")) << warnings[0];
  EXPECT_TRUE(warnings[1].ends_with(" line 3: unknown key apikeys ignored")) << warnings[1];
  // The default pool.dir keeps the accounts, and no key seals them.
  EXPECT_TRUE(warnings[2].ends_with(
      " Warning: secrets are stored in the clear (the accounts' tokens and proxy URLs); set "
      "ZG_SECRET_KEY or secrets.keyFile to seal them"))
      << warnings[2];
  // Uses find because the text around this phrase is not fixed by the test.
  EXPECT_NE(warnings[3].find("chat (/v1/*) and administration (/pool/*, /keys) are open to anyone"),
            std::string::npos)
      << warnings[3];
}

}  // namespace
}  // namespace zg::config
