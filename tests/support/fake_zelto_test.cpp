// Checks that the fake Zelto service answers the scripts that other tests rely on.
#include "fake_zelto/fake_zelto.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <map>
#include <string>

namespace zg::fake {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

struct Reply {
  boost::system::error_code ec;  // set when the answer did not arrive whole
  int status = 0;
  std::string body;
};

class FakeZeltoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeZeltoOptions options;
    options.threads = 2;  // the multi-threaded mode is the one benchmarks use
    auto started = FakeZelto::Start(options);
    ASSERT_TRUE(started.ok()) << started.error().text;
    fake_ = std::move(*started);
  }

  Reply Post(const std::string& target, const std::string& body,
             const std::map<std::string, std::string>& headers = {}) {
    asio::io_context ioc;
    tcp::socket sock(ioc);
    sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), fake_->Port()));
    http::request<http::string_body> req(http::verb::post, target, 11);
    req.set(http::field::host, "127.0.0.1");
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = body;
    req.prepare_payload();
    http::write(sock, req);
    Reply reply;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64u << 20);
    http::read(sock, buffer, parser, reply.ec);
    reply.status = parser.get().result_int();
    reply.body = parser.get().body();
    return reply;
  }

  Reply Token(const std::string& encodedRefreshToken) {
    return Post("/oauth2/token",
                "client_id=zelto-cli&grant_type=refresh_token&refresh_token=" + encodedRefreshToken,
                {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  Reply Chat(const std::string& userText, bool stream, const std::string& headerScript = "") {
    std::string body = R"({"messages":[{"role":"user","content":[{"type":"text","text":)" +
                       boost::json::serialize(boost::json::string(userText)) +
                       R"(}]}],"modelId":"m","stream":)" + (stream ? "true" : "false") + "}";
    std::map<std::string, std::string> headers{{"Authorization", "Bearer at-x-1"}};
    if (!headerScript.empty()) headers["X-Fake-Script"] = headerScript;
    return Post("/", body, headers);
  }

  std::unique_ptr<FakeZelto> fake_;
};

TEST_F(FakeZeltoTest, TokenAnswersCountsAndScripts) {
  Reply first = Token("rt%2Ba");  // form-decoded to "rt+a"
  ASSERT_FALSE(first.ec);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, R"({"access_token":"at-rt_a-1","token_type":"Bearer","expires_in":3600,)"
                        R"("id_token":"id-rt_a"})");
  EXPECT_EQ(Token("rt%2Ba").body.find("at-rt_a-2") != std::string::npos, true);
  EXPECT_EQ(fake_->TokenExchanges("rt+a"), 2u);
  EXPECT_EQ(fake_->LastTokenRequest().Header("content-type"), "application/x-www-form-urlencoded");

  // Directives carried by the refresh token: a fraction and a rotated token.
  Reply rotated = Token("b%3Bexpires%3D3600.5%3Brotate%3Dnew");
  EXPECT_NE(rotated.body.find(R"("expires_in":3600.5,"refresh_token":"new")"), std::string::npos)
      << rotated.body;

  // The in-process API wins, and a queued behaviour is used once.
  fake_->SetTokenBehavior("c", TokenBehavior::Status(503, "try later"));
  fake_->QueueTokenBehavior("c", TokenBehavior::Of(TokenBehavior::Kind::kNonJSON));
  EXPECT_EQ(Token("c").body, "<html>this is not json</html>");
  Reply failed = Token("c");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.body, "try later");

  fake_->SetTokenBehavior("d", TokenBehavior::Of(TokenBehavior::Kind::kReset));
  EXPECT_TRUE(Token("d").ec);
  EXPECT_EQ(fake_->TotalTokenExchanges(), 6u);
}

TEST_F(FakeZeltoTest, UpstreamWholeAnswersAndErrors) {
  Reply noBearer = Post("/", "{}");
  EXPECT_EQ(noBearer.status, 401);
  EXPECT_EQ(noBearer.body, R"({"message":"missing or invalid bearer token"})");

  Reply echo = Chat("hello world", false);
  EXPECT_EQ(echo.status, 200);
  EXPECT_EQ(
      echo.body,
      R"({"output":{"message":{"role":"assistant","content":[{"type":"text","text":)"
      R"("hello world"}]}},"stopReason":"end_turn","usage":{"inputTokens":2,"outputTokens":2}})");

  Reply tool = Chat("script: tool=get_weather input={\"city\":\"Paris\"} blocks=0\nx", false);
  EXPECT_NE(tool.body.find(R"({"type":"tool_use","tool_use_id":"toolu_fake_)"), std::string::npos);
  EXPECT_NE(tool.body.find(
                R"("name":"get_weather","input":{"city":"Paris"}}]}},"stopReason":"tool_use")"),
            std::string::npos)
      << tool.body;

  Reply limited = Chat("hi", false, "status=429 message=slow_down");
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.body, R"({"message":"slow_down"})");

  EXPECT_EQ(Chat("script: bogus=1", false).status, 400);
  EXPECT_EQ(fake_->LastUpstreamRequest().Header("authorization"), "Bearer at-x-1");
}

TEST_F(FakeZeltoTest, UpstreamStreams) {
  Reply whole = Chat("script: events=2\nab", true);
  ASSERT_FALSE(whole.ec);
  EXPECT_NE(whole.body.find("data: {\"type\":\"message_start\""), std::string::npos);
  EXPECT_NE(whole.body.find(R"("delta":{"type":"text_delta","text":"ab"}})"
                            "\n\ndata: "),
            std::string::npos);
  EXPECT_TRUE(whole.body.ends_with("data: {\"type\":\"message_stop\"}\n\ndata: [DONE]\n\n"));

  // Cut after message_start and the first block start: the chunked body never ends.
  Reply cut = Chat("script: cut=2 invalid=1\nab", true);
  EXPECT_TRUE(cut.ec);

  Reply longLine = Chat("script: long=20m nodone\nab", true);
  ASSERT_FALSE(longLine.ec);
  std::size_t start = longLine.body.find("data: {\"type\":\"ping\"");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(longLine.body.find('\n', start) - start, 20u << 20);
  EXPECT_TRUE(longLine.body.ends_with("data: {\"type\":\"message_stop\"}\n\n"));
}

TEST(FakeZeltoScript, FaultLinesSitAtTheirEventPositions) {
  auto plan = PlanUpstream(
      R"({"messages":[{"role":"user","content":[{"type":"text","text":"script: invalid=1 cut=3 crlf\nhi"}]}],"stream":true})",
      "");
  ASSERT_TRUE(plan.ok()) << plan.error().text;
  auto lines = BuildStreamLines(*plan, 1);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].text.starts_with("data: {\"type\":\"message_start\""));
  EXPECT_EQ(lines[1].text, "data: {\"type\":\"content_block_delta\",oops");
  EXPECT_TRUE(lines[2].text.starts_with("data: {\"type\":\"content_block_start\""));
  EXPECT_TRUE(lines[3].isDelta);
  EXPECT_EQ(plan->replyText, "hi");
}

}  // namespace
}  // namespace zg::fake
