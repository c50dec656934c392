// The real binary against the fake upstream: the access log names every request with its id and
// figures and never a secret or a body; /metrics is guarded by the admin keys, passes
// `promtool check metrics`, and a real Prometheus server scrapes it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "fake_zelto/fake_zelto.h"
#include "keys/key_store.h"
#include "support/gateway_process.h"
#include "support/loopback.h"
#include "support/required.h"
#include "support/wait_for.h"

// Starts a gateway process against a fake upstream, sends it a fixed set of requests, and checks
// what the access log and the metrics route then say. The fixture owns a scratch directory, the
// fake and the gateway; each test first starts the gateway with its access log mode, then runs the
// shared traffic, whose ids and counts the later checks rely on. Log checks read the gateway's
// output file, polling where lines may still be on their way. The last two tests hand the metrics
// to promtool and to a Prometheus server, when these are installed.
extern char** environ;

namespace zg {
namespace {

namespace fs = std::filesystem;

// Every secret the test hands the gateway; none may reach its log.
constexpr const char* kRefreshToken = "rt-secret-7f3a";
constexpr const char* kAccessTokenPrefix = "at-rt-secret-7f3a";  // what the fake issues for it
constexpr const char* kClientKey = "sk-client-9d2e";
constexpr const char* kAdminKey = "adm-key-41c8";
// Sits in the user message of each chat request, so finding it in the log means that a request
// body was written there.
constexpr const char* kBodyMarker = "body-marker-5be0";

std::string chatRequest(bool stream) {
  boost::json::object body{
      {"model", "claude-sonnet-4-5"},
      {"max_tokens", 100},
      {"stream", stream},
      {"messages", boost::json::array{boost::json::object{
                       {"role", "user"}, {"content", std::string("say ") + kBodyMarker}}}}};
  return boost::json::serialize(body);
}

// A file that cannot be opened reads as an empty string, so pollers may call this before the file
// exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits at newlines; a final newline adds no empty entry. "a\nb" and "a\nb\n" both give two
// lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The binary's path, or empty when it is not installed.
std::string findBinary(const std::string& name) {
  // Only these directories are searched, in this order, and PATH is not consulted; the first
  // executable match wins.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Runs a program with stdin and stdout/stderr redirected to files; its exit status, or -1.
int runProgram(const std::vector<std::string>& args, const std::string& in,
               const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With an empty `in` the child inherits this process's stdin.
  if (!in.empty()) posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added: descriptor 1 must already be the output file
  // when it is duplicated onto 2, or stderr would go elsewhere.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // argv needs writable char pointers, so they point into this copy, which must outlive the spawn
  // and stay unchanged once its pointers are taken.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // No PATH search happens here, so args[0] must be a path. Failure comes back as the return value
  // rather than through errno.
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, the same as one that never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives each test its own directory, fake upstream and gateway. The gateway is not started by
// SetUp, because its access log mode differs per test: startGateway() must come before call() or
// traffic().
class ObservabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test processes running at the same time, the clock reading
    // separates tests within one process.
    dir_ = fs::temp_directory_path() /
           ("zg-observe-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
    auto fake = fake::FakeZelto::Start();
    // A fatal failure in SetUp keeps the test body from running; TearDown still runs.
    ASSERT_TRUE(fake) << fake.error().text;
    fake_ = std::move(*fake);
  }
  void TearDown() override {
    // The gateway goes before the directory that holds its log, and while the fake it talks to
    // still exists. The error_code overload keeps a failed removal from throwing.
    gw_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void startGateway(const std::string& accessLog) {
    // Both the API endpoint and the token endpoint point at the fake, so chat requests and token
    // exchanges stay on it. Port() supplies the gateway's address to call() afterwards.
    auto gw = testing::GatewayProcess::Start(
        "server:\n  host: 127.0.0.1\n  threads: 2\n  accessLog: " + accessLog +
            "\n  adminKeys: [\"" + kAdminKey + "\"]\nauth:\n  apiKeys: [\"" + kClientKey +
            "\"]\nzelto:\n  endpoint: \"" + fake_->UpstreamURL() + "\"\n  tokenEndpoint: \"" +
            fake_->TokenURL() + "\"\nrateLimit:\n  requestsPerMinute: 0\n",
        {}, logPath().string());
    ASSERT_TRUE(gw) << gw.error().text;
    gw_ = std::move(*gw);
  }

  fs::path logPath() const { return dir_ / "gateway.log"; }

  testing::RawResponse call(std::string_view method, std::string_view target,
                            std::string_view body = {},
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Each call uses a new client. The JSON content type is appended to the caller's headers, for
    // GET requests too.
    testing::RawClient client(gw_->Port());
    headers.emplace_back("Content-Type", "application/json");
    return client.RoundTrip(testing::RequestText(method, target, body, std::move(headers)));
  }

  // An account, a whole and a streamed chat request, a refused one; returns the whole one's id.
  void traffic() {
    // The account comes first: the chat requests below need one to be answered with 200.
    ASSERT_EQ(
        call("POST", "/pool/accounts",
             std::string(R"({"refresh_token":")") + kRefreshToken + R"(","account_id":"main"})",
             {{"x-api-key", kAdminKey}})
            .status,
        201);
    // The client key is also put in the query string, so a log that wrote the full target instead
    // of the path would fail expectNoSecret().
    auto whole = call("POST", std::string("/v1/messages?key=") + kClientKey, chatRequest(false),
                      {{"x-api-key", kClientKey}, {"X-Request-ID", "trace-1.a_B"}});
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(whole.headers["X-Request-ID"], "trace-1.a_B");
    // This id contains spaces, so the gateway must answer with one of its own; it is kept in
    // streamedID_ to find the request's log line later.
    auto streamed = call(
        "POST", "/v1/messages", chatRequest(true),
        {{"Authorization", std::string("Bearer ") + kClientKey}, {"X-Request-ID", "not a token"}});
    ASSERT_EQ(streamed.status, 200) << streamed.body;
    streamedID_ = std::string(streamed.headers["X-Request-ID"]);
    EXPECT_EQ(streamedID_.size(), 32u) << "an unusable incoming id is replaced";
    // No key is sent, which makes this the one request answered 401.
    auto refused = call("POST", "/v1/messages", chatRequest(false));
    EXPECT_EQ(refused.status, 401);
    EXPECT_FALSE(refused.headers["X-Request-ID"].empty()) << "every answer carries an id";
  }

  // The log once it holds `count` lines that contain `marker` (lines follow their answers).
  std::string waitForLog(const std::string& marker, size_t count) {
    // Declared outside the lambda so that the last text read is returned even when the wait runs
    // out; the caller's checks then fail with that log in their message.
    std::string text;
    testing::WaitFor([&] {
      text = readFile(logPath());
      size_t n = 0;
      // The comparison adds 0 or 1, so a line counts once however often it holds the marker.
      for (const auto& l : lines(text)) n += l.find(marker) != std::string::npos;
      return n >= count;
    });
    return text;
  }

  // Plain substring search over the whole log, start-up lines included. The checks are non-fatal,
  // so one run reports each secret that leaked.
  void expectNoSecret(const std::string& log) {
    for (const char* secret :
         {kRefreshToken, kAccessTokenPrefix, kClientKey, kAdminKey, kBodyMarker}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
    }
  }

  fs::path dir_;
  std::unique_ptr<fake::FakeZelto> fake_;
  std::unique_ptr<testing::GatewayProcess> gw_;
  // Set by traffic() from the streamed answer's header; empty until then.
  std::string streamedID_;
};

TEST_F(ObservabilityTest, TextAccessLogNamesEachRequestAndNoSecret) {
  startGateway("text");
  traffic();
  // Four requests after the start-up probe: the add, two chats and the refused one.
  const std::string log = waitForLog(" access id=", 5);
  expectNoSecret(log);
  std::string whole, streamed, refused;
  for (const auto& l : lines(log)) {
    // The space after the id ends the match, so a longer id with the same beginning is not taken
    // for this one.
    if (l.find("id=trace-1.a_B ") != std::string::npos) whole = l;
    if (l.find("id=" + streamedID_ + " ") != std::string::npos) streamed = l;
    if (l.find(" status=401 ") != std::string::npos) refused = l;
  }
  ASSERT_FALSE(whole.empty()) << log;
  // The client field is left open at the end because the port varies. The space after the path
  // shows that the query string, and the key in it, was dropped.
  for (const char* field :
       {" client=127.0.0.1:", " method=POST ", " path=/v1/messages ", " status=200 ",
        " account=main ", " model=claude-sonnet-4-5 ", " stream=false "}) {
    EXPECT_NE(whole.find(field), std::string::npos) << field << " in " << whole;
  }
  // The configured key by its label, never itself.
  const std::string label = keys::ConfiguredKeyLabel(kClientKey);
  EXPECT_NE(whole.find(" key=" + label + " "), std::string::npos) << whole;
  // The exact figures depend on the fake's answer and the request's size, so only a zero is
  // refused.
  EXPECT_EQ(whole.find("in_tokens=0 "), std::string::npos) << whole;
  EXPECT_EQ(whole.find("out_tokens=0 "), std::string::npos) << whole;
  EXPECT_EQ(whole.find("bytes_in=0 "), std::string::npos) << whole;
  EXPECT_EQ(whole.find(" error="), std::string::npos) << whole;
  ASSERT_FALSE(streamed.empty()) << log;
  EXPECT_NE(streamed.find(" stream=true "), std::string::npos) << streamed;
  EXPECT_EQ(streamed.find("out_tokens=0 "), std::string::npos) << streamed;
  ASSERT_FALSE(refused.empty()) << log;
  EXPECT_NE(refused.find(" error=\""), std::string::npos) << refused;
}

TEST_F(ObservabilityTest, JSONAccessLogIsOneObjectPerLine) {
  startGateway("json");
  traffic();
  const std::string log = waitForLog("\"request_id\":", 5);
  expectNoSecret(log);
  int requests = 0;
  bool sawWhole = false;
  for (const auto& l : lines(log)) {
    // The output file may also hold lines that are not JSON. Each line that opens with a brace
    // must parse and carry a request_id, since at() throws on a missing member.
    if (l.empty() || l.front() != '{') continue;
    ++requests;
    boost::system::error_code ec;
    auto v = boost::json::parse(l, ec);
    ASSERT_FALSE(ec) << l;
    const auto& o = v.as_object();
    if (o.at("request_id").as_string() == "trace-1.a_B") {
      sawWhole = true;
      EXPECT_EQ(o.at("account").as_string(), "main");
      EXPECT_EQ(o.at("path").as_string(), "/v1/messages");
      EXPECT_GT(o.at("output_tokens").as_int64(), 0);
    }
  }
  // The start-up probe and the four requests of traffic().
  EXPECT_GE(requests, 5);
  EXPECT_TRUE(sawWhole) << log;
}

TEST_F(ObservabilityTest, AccessLogOffWritesNoRequestLine) {
  startGateway("off");
  traffic();
  // A stopped gateway has written every line it had: none of them may be a request line.
  gw_->Signal(SIGTERM);
  ASSERT_EQ(gw_->WaitExit(30), 0);
  const std::string log = readFile(logPath());
  EXPECT_EQ(log.find(" access "), std::string::npos) << log;
  // Shows that the log was captured at all; without it an empty file would satisfy the check
  // above.
  EXPECT_NE(log.find("starting on"), std::string::npos) << log;
}

TEST_F(ObservabilityTest, MetricsNeedTheAdminKeyAndPassPromtool) {
  startGateway("off");
  traffic();
  EXPECT_EQ(call("GET", "/metrics").status, 401);
  // The client key opens the chat routes but not this one.
  EXPECT_EQ(call("GET", "/metrics", {}, {{"x-api-key", kClientKey}}).status, 401);
  auto scrape = call("GET", "/metrics", {}, {{"x-api-key", kAdminKey}});
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = scrape.body;
  // The figures follow from traffic(): two chats answered 200, one refused with 401, one account
  // added. One token exchange serves both chats, and the gauges are back at 0 once the answers
  // have ended. The closing newline keeps "2" from matching "20".
  for (const char* want : {
           "zg_requests_total{route=\"/v1/messages\",code=\"2xx\"} 2\n",
           "zg_requests_total{route=\"/v1/messages\",code=\"4xx\"} 1\n",
           "zg_requests_total{route=\"/pool/accounts\",code=\"2xx\"} 1\n",
           "zg_upstream_exchanges_total{outcome=\"ok\"} 2\n",
           "zg_token_exchanges_total{outcome=\"ok\"} 1\n",
           "zg_accounts{state=\"usable\"} 1\n",
           "zg_inflight{account=\"main\"} 0\n",
           "zg_global_inflight 0\n",
           "zg_open_streams 0\n",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  // The two chat requests the guard let in, under their key's label.
  const std::string label = keys::ConfiguredKeyLabel(kClientKey);
  // The token line stops after the space because its count depends on the fake's answer.
  for (const std::string want : {
           "zg_key_requests_total{key=\"" + label + "\"} 2\n",
           "zg_key_tokens_total{key=\"" + label + "\",direction=\"output\"} ",
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  EXPECT_NE(text.find("zg_tokens_total{model=\""), std::string::npos) << text;
  // Every answer of the route counts, the refused one too.
  EXPECT_NE(text.find("zg_request_duration_seconds_bucket{route=\"/v1/messages\",le=\"+Inf\"} 3"),
            std::string::npos)
      << text;

  const std::string promtool = findBinary("promtool");
  // Placed after the text checks, so those run even where promtool is missing.
  if (promtool.empty()) ZG_SKIP_WITHOUT("promtool is not installed (Debian package prometheus)");
  const fs::path file = dir_ / "scrape.txt";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // promtool reads it as stdin.
  std::ofstream(file) << text;
  const fs::path out = dir_ / "promtool.out";
  EXPECT_EQ(runProgram({promtool, "check", "metrics"}, file.string(), out.string()), 0)
      << readFile(out);
}

TEST_F(ObservabilityTest, APrometheusServerScrapesTheGateway) {
  const std::string prometheus = findBinary("prometheus");
  if (prometheus.empty()) {
    ZG_SKIP_WITHOUT("prometheus is not installed (Debian package prometheus)");
  }
  startGateway("off");
  traffic();

  // Prometheus sends these credentials as a Bearer token by default, so this also covers the admin
  // key in the Authorization header; the other metrics test uses x-api-key.
  std::ofstream(dir_ / "prometheus.yml")
      << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
         "scrape_configs:\n  - job_name: gateway\n    authorization:\n      credentials: \""
      << kAdminKey << "\"\n    static_configs:\n      - targets: [\"127.0.0.1:" << gw_->Port()
      << "\"]\n";
  std::vector<std::string> args = {prometheus,
                                   "--config.file=" + (dir_ / "prometheus.yml").string(),
                                   "--storage.tsdb.path=" + (dir_ / "data").string(),
                                   // It names the port it got in its log.
                                   "--web.listen-address=127.0.0.1:0"};
  // Spawned here rather than through runProgram(), which would wait for the exit of a server that
  // runs until it is told to stop.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string logFile = (dir_ / "prometheus.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  // Stops and reaps the server however the test body ends, a failed ASSERT included, and before
  // TearDown removes the directory it writes to.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{pid};

  // The selector's braces, quotes and equals signs must be escaped to travel in a query string.
  const std::string query =
      "/api/v1/query?query=" +
      auth::FormEscape(R"(zg_requests_total{route="/v1/messages",code="2xx"})");
  // Given port 0, prometheus logs the one it bound: ... msg="Listening on" address=127.0.0.1:40123
  constexpr std::string_view kListening = "msg=\"Listening on\" address=127.0.0.1:";
  uint16_t port = 0;
  ASSERT_TRUE(testing::WaitFor([&] {
    const std::string log = readFile(logFile);
    const auto at = log.find(kListening);
    if (at == std::string::npos) return false;
    port = static_cast<uint16_t>(std::atoi(log.c_str() + at + kListening.size()));
    return port != 0;
  })) << readFile(logFile);

  std::string last;
  double value = -1;
  // Until a scrape has stored the sample.
  testing::WaitFor(
      [&] {
        // An answer without the expected members or number throws; that counts as "not yet" and is
        // tried again.
        try {
          testing::RawClient client(port);
          auto res = client.RoundTrip(testing::RequestText("GET", query));
          last = res.body;
          if (res.status != 200) return false;
          boost::system::error_code ec;
          auto v = boost::json::parse(res.body, ec);
          if (ec) return false;
          const auto& result = v.at("data").at("result").as_array();
          // Until the first scrape is stored the query succeeds with an empty result.
          if (result.empty()) return false;
          // A sample is a pair of timestamp and value, with the value as a string: [1700000000,
          // "2"] gives 2.
          value = std::stod(std::string(result[0].at("value").as_array()[1].as_string()));
          return true;
        } catch (const std::exception&) {
          return false;
        }
      },
      std::chrono::seconds(30), std::chrono::milliseconds(100));
  // The value stays -1 until a sample is read, and a counter is never negative, so this tells a
  // missing sample from a wrong one.
  ASSERT_GE(value, 0) << "no sample after 30 s; last answer: " << last << "\n" << readFile(logFile);
  // Exact, because the two chats were finished before Prometheus started and its own scrapes go to
  // another route.
  EXPECT_EQ(value, 2);
}

}  // namespace
}  // namespace zg
