#include "handlers/anthropic_handler.h"

#include <gtest/gtest.h>

#include "support/gateway_app.h"

namespace zg::handlers {
namespace {

using testing::GatewayApp;

std::string anthropicError(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) +
         R"(","type":"api_error"},"type":"error"})"
         "\n";
}

std::string messagesBody(std::string_view text, bool stream,
                         std::string_view model = "claude-3-sonnet") {
  return R"({"model":")" + std::string(model) + R"(","max_tokens":64,"stream":)" +
         (stream ? "true" : "false") + R"(,"messages":[{"role":"user","content":")" +
         std::string(text) + R"("}]})";
}

class MessagesTest : public ::testing::Test {
 protected:
  MessagesTest() { app_.AddAccount("rt"); }
  GatewayApp app_;
};

TEST_F(MessagesTest, RequestChecks) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"nothing", "{}", 400, anthropicError("model is required")},
      {"no max_tokens", R"({"model":"m"})", 400, anthropicError("max_tokens is required")},
      {"zero max_tokens", R"({"model":"m","max_tokens":0})", 400,
       anthropicError("max_tokens is required")},
  };
  for (const auto& c : cases) {
    auto res = app_.Call("POST", "/v1/messages", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }
  auto res = app_.Call("POST", "/v1/messages", R"({"model":1})");
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(res.body.starts_with(R"({"error":{"message":"Invalid JSON: )")) << res.body;
}

TEST_F(MessagesTest, WholeAnswerKeepsTheClientsModelName) {
  auto res = app_.Call("POST", "/v1/messages", messagesBody("hello there", false));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_NE(res.body.find(R"("text":"hello there")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("model":"claude-3-sonnet")"), std::string::npos);
  EXPECT_NE(res.body.find(R"("id":"msg_)"), std::string::npos);
  EXPECT_TRUE(res.body.ends_with("}\n"));
  // Upstream got the resolved id, not the alias.
  auto sent = app_.Fake().LastUpstreamRequest();
  EXPECT_EQ(sent.body.find("claude-3-sonnet"), std::string::npos) << sent.body;
  EXPECT_EQ(sent.Header("x-zelto-target"), "ZeltoAssistantService.SendMessage");
}

TEST_F(MessagesTest, StreamRelaysEventsAndClosesWithMessageStop) {
  auto res = app_.Call("POST", "/v1/messages", messagesBody("script: blocks=2\\none two", true));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(res.Header("X-Accel-Buffering"), "no");
  const std::string& b = res.body;
  EXPECT_TRUE(b.starts_with("event: message_start\ndata: {")) << b;
  EXPECT_NE(
      b.find("event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0"),
      std::string::npos)
      << b;
  EXPECT_NE(b.find("\"type\":\"content_block_start\",\"index\":1"), std::string::npos) << b;
  EXPECT_TRUE(b.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << b;
}

TEST_F(MessagesTest, BrokenStreamEndsWithErrorEventAndNoStop) {
  auto res = app_.Call("POST", "/v1/messages", messagesBody("script: cut=3\\nhello world", true));
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("event: content_block_start"), std::string::npos);
  EXPECT_NE(
      res.body.find(
          "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":"),
      std::string::npos)
      << res.body;
  EXPECT_EQ(res.body.find("message_stop"), std::string::npos);
}

TEST_F(MessagesTest, UpstreamAndTokenFailures) {
  auto res = app_.Call("POST", "/v1/messages", messagesBody("script: status=500", false));
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(
      res.body,
      anthropicError(R"(Zelto API error: zelto API error 500: {\"message\":\"fake status 500\"})"));
  res = app_.Call("POST", "/v1/messages", messagesBody("script: status=429", true));
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(
      res.body.starts_with(R"({"error":{"message":"Zelto stream error: zelto API error 429: )"));

  GatewayApp other;
  other.AddAccount("bad;status=500");
  res = other.Call("POST", "/v1/messages", messagesBody("hi", false));
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.body.starts_with(R"({"error":{"message":"Authentication failed: )")) << res.body;
  EXPECT_EQ(other.Ctx().Pool->GetStatus().at("global_inflight").as_int64(), 0);
}

TEST(MessagesCapacityTest, NoAccountGives503WithThePoolsText) {
  GatewayApp app;
  auto res = app.Call("POST", "/v1/messages", messagesBody("hi", false));
  EXPECT_EQ(res.status, 503);
  EXPECT_TRUE(res.body.starts_with(R"({"error":{"message":")")) << res.body;
  EXPECT_EQ(res.Header("Retry-After"), "");
}

}  // namespace
}  // namespace zg::handlers
