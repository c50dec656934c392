#include "handlers/openai_handler.h"

#include <gtest/gtest.h>

#include "support/gateway_app.h"

namespace zg::handlers {
namespace {

using testing::GatewayApp;

std::string chatBody(std::string_view text, bool stream) {
  return R"({"model":"gpt-4o","stream":)" + std::string(stream ? "true" : "false") +
         R"(,"messages":[{"role":"system","content":"be brief"},{"role":"user","content":")" +
         std::string(text) + R"("}]})";
}

class ChatTest : public ::testing::Test {
 protected:
  ChatTest() { app_.AddAccount("rt"); }
  GatewayApp app_;
};

TEST_F(ChatTest, WholeAnswerWithoutMaxTokens) {
  auto res = app_.Call("POST", "/v1/chat/completions", chatBody("hi you", false));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(R"("object":"chat.completion")"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("model":"gpt-4o")"), std::string::npos);
  EXPECT_NE(res.body.find(R"("content":"hi you")"), std::string::npos);
  EXPECT_NE(res.body.find(R"("id":"chatcmpl-)"), std::string::npos);
}

TEST_F(ChatTest, StreamCarriesRoleOnceAndEndsWithDone) {
  auto res = app_.Call("POST", "/v1/chat/completions", chatBody("one two", true));
  ASSERT_EQ(res.status, 200);
  const std::string& b = res.body;
  EXPECT_TRUE(b.starts_with("data: {")) << b;
  EXPECT_EQ(b.find("event:"), std::string::npos);
  auto role = b.find(R"("role":"assistant")");
  EXPECT_NE(role, std::string::npos) << b;
  EXPECT_EQ(b.find(R"("role":"assistant")", role + 1), std::string::npos);
  EXPECT_TRUE(b.ends_with("data: [DONE]\n\n")) << b;
  // A broken stream ends with an error chunk, never with the end marker of a whole answer.
  res = app_.Call("POST", "/v1/chat/completions", chatBody("script: cut=3\\nx y", true));
  EXPECT_EQ(res.body.find("[DONE]"), std::string::npos) << res.body;
  auto errorChunk = res.body.rfind("data: {\"error\":{\"message\":");
  ASSERT_NE(errorChunk, std::string::npos) << res.body;
  EXPECT_TRUE(res.body.ends_with(",\"type\":\"api_error\"}}\n\n")) << res.body;
}

TEST_F(ChatTest, ErrorsUseTheOpenAIForm) {
  auto res = app_.Call("POST", "/v1/chat/completions", R"({"messages":[]})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":{\"message\":\"model is required\",\"type\":\"api_error\"}}\n");
  res = app_.Call("POST", "/v1/chat/completions", chatBody("script: status=503", false));
  EXPECT_EQ(res.status, 502);
}

TEST_F(ChatTest, ModelsListsTheResolversIds) {
  auto res = app_.Call("GET", "/v1/models");
  ASSERT_EQ(res.status, 200);
  auto ids = app_.Ctx().Resolver->ListModels();
  std::string want = R"({"data":[)";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) want += ",";
    want +=
        R"({"id":")" + ids[i] + R"(","object":"model","created":1700000000,"owned_by":"zelto"})";
  }
  want += "],\"object\":\"list\"}\n";
  EXPECT_EQ(res.body, want);
}

}  // namespace
}  // namespace zg::handlers
