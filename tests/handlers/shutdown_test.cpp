// The real binary told to stop: it finishes what is in progress within its grace, tells load
// balancers it is going, and exits 0; what outlasts the grace is cut; a second signal ends it.
#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>
#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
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
using testing::Sock;

std::string streamRequest(std::string_view script, std::string requestID = {}) {
  boost::json::object body{
      {"model", "claude-sonnet-4-5"},
      {"max_tokens", 100},
      {"stream", true},
      {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", script}}}}};
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"}};
  if (!requestID.empty()) headers.emplace_back("X-Request-ID", std::move(requestID));
  return testing::RequestText("POST", "/v1/messages", boost::json::serialize(body),
                              std::move(headers));
}

class ShutdownTest : public ::testing::Test {
 protected:
  // With `stderrPath`, the process log (the access log among it) goes to that file.
  void start(double graceSeconds, const std::string& stderrPath = {}) {
    auto fake = fake::FakeZelto::Start();
    ASSERT_TRUE(fake) << fake.error().text;
    fake_ = std::move(*fake);
    auto gw = testing::GatewayProcess::Start(
        "server:\n  host: 127.0.0.1\n  threads: 2\n  shutdownGraceSeconds: " +
            std::to_string(graceSeconds) + "\nzelto:\n  endpoint: \"" + fake_->UpstreamURL() +
            "\"\n  tokenEndpoint: \"" + fake_->TokenURL() +
            "\"\nrateLimit:\n  requestsPerMinute: 0\npool:\n  maxInflightPerAccount: 50\n",
        {}, stderrPath);
    ASSERT_TRUE(gw) << gw.error().text;
    gw_ = std::move(*gw);
    testing::RawClient admin(gw_->Port());
    ASSERT_EQ(admin
                  .RoundTrip(
                      testing::RequestText("POST", "/pool/accounts", R"({"refresh_token":"rt-1"})"))
                  .status,
              201);
  }

  // Declared before `gw_`, so it is destroyed after it and the upstream outlives the gateway that
  // calls it.
  std::unique_ptr<fake::FakeZelto> fake_;
  std::unique_ptr<testing::GatewayProcess> gw_;
};

TEST_F(ShutdownTest, StreamsInProgressFinishWithinTheGraceAndTheProcessExitsZero) {
  start(20);
  const uint16_t port = gw_->Port();
  // Kept-alive connections that asked something before, as a load balancer's would.
  Sock health(port), ready(port);
  ASSERT_TRUE(health.Send(testing::RequestText("GET", "/ready")));
  ASSERT_NE(health.ReadUntil("usable_accounts\":1}", 5s).find("200 OK"), std::string::npos);
  ASSERT_TRUE(ready.Send(testing::RequestText("GET", "/health")));
  ASSERT_NE(ready.ReadUntil("}", 5s).find("200 OK"), std::string::npos);

  std::vector<std::unique_ptr<Sock>> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<Sock>(port));
    ASSERT_TRUE(streams.back()->Send(streamRequest("script: events=20 pace=100\nlong answer")));
  }
  for (auto& s : streams)
    ASSERT_NE(s->ReadUntil("message_start", 10s).find("message_start"), std::string::npos);

  gw_->Signal(SIGTERM);
  // The listener closes after the drain has begun: from then on /health answers as draining.
  ASSERT_TRUE(testing::WaitFor([&] { return !Sock(port).Connected(); }))
      << "the listener still accepts";
  ASSERT_TRUE(health.Send(testing::RequestText("GET", "/health")));
  std::string got;
  EXPECT_TRUE(health.Closed(5s, got)) << "a draining server closes after its answer";
  EXPECT_NE(got.find("HTTP/1.1 503 "), std::string::npos) << got;
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  EXPECT_NE(got.find(R"({"status":"draining"})"), std::string::npos) << got;
  ASSERT_TRUE(ready.Send(testing::RequestText("GET", "/ready")));
  got.clear();
  ready.Closed(5s, got);
  EXPECT_NE(got.find(R"("reason":"draining")"), std::string::npos) << got;

  for (auto& s : streams) {
    std::string rest = s->ReadUntil("event: message_stop", 15s);
    EXPECT_NE(rest.find("event: message_stop"), std::string::npos) << "a stream was cut";
  }
  EXPECT_EQ(gw_->WaitExit(10), 0);
}

TEST_F(ShutdownTest, WhatOutlastsTheGraceIsCutAndASecondSignalEndsAtOnce) {
  const char* script = "script: events=100 pace=100\nten seconds of answer";
  {
    start(1);
    Sock s(gw_->Port());
    ASSERT_TRUE(s.Send(streamRequest(script)));
    ASSERT_NE(s.ReadUntil("message_start", 10s).find("message_start"), std::string::npos);
    gw_->Signal(SIGTERM);
    std::string got;
    EXPECT_TRUE(s.Closed(10s, got));
    EXPECT_EQ(got.find("message_stop"), std::string::npos) << "not cut";
    EXPECT_EQ(gw_->WaitExit(10), 0);
  }
  {
    start(60);
    Sock s(gw_->Port());
    ASSERT_TRUE(s.Send(streamRequest(script)));
    ASSERT_NE(s.ReadUntil("message_start", 10s).find("message_start"), std::string::npos);
    gw_->Signal(SIGTERM);
    // The second signal only once the first is taken: two at once may be delivered as one.
    ASSERT_TRUE(gw_->WaitForLog("Received SIGTERM: draining"));
    gw_->Signal(SIGTERM);
    EXPECT_EQ(gw_->WaitExit(5), 1);
  }
}

TEST_F(ShutdownTest, RequestsCutAtTheEndOfTheGraceEachHaveTheirAccessLine) {
  // Streams on both shards, each far longer than the grace; the process exits right after the
  // cut, while their handlers would still be reading the upstream.
  const std::string log = (std::filesystem::temp_directory_path() /
                           ("zg-shutdown-test-" + std::to_string(::getpid()) + ".log"))
                              .string();
  start(1, log);
  const char* script = "script: events=100 pace=100\nten seconds of answer";
  constexpr int kStreams = 4;
  std::vector<std::unique_ptr<Sock>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Sock>(gw_->Port()));
    ASSERT_TRUE(streams.back()->Send(streamRequest(script, "cut-stream-" + std::to_string(i))));
  }
  for (auto& s : streams) {
    ASSERT_NE(s->ReadUntil("message_start", 10s).find("message_start"), std::string::npos);
  }
  gw_->Signal(SIGTERM);
  for (auto& s : streams) {
    std::string got;
    EXPECT_TRUE(s->Closed(15s, got));
    EXPECT_EQ(got.find("message_stop"), std::string::npos) << "not cut";
  }
  ASSERT_EQ(gw_->WaitExit(15), 0);

  std::ifstream in(log);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::filesystem::remove(log);
  for (int i = 0; i < kStreams; ++i) {
    const std::string id = " id=cut-stream-" + std::to_string(i) + " ";
    const auto count = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(" access ") != std::string::npos && l.find(id) != std::string::npos;
    });
    EXPECT_EQ(count, 1) << id;
    for (const auto& l : lines) {
      if (l.find(id) == std::string::npos) continue;
      EXPECT_NE(l.find(" status=200 "), std::string::npos) << l;
      EXPECT_NE(l.find(R"( error="cut: the server is stopping")"), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace zg
