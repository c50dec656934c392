#include "handlers/anthropic_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/gateway_app.h"
#include "support/loopback.h"
#include "support/wait_for.h"

namespace zg::handlers {
namespace {

using testing::GatewayApp;
using testing::RawClient;
using testing::RawResponse;
using testing::RequestText;

// The message is pasted into the JSON as it stands, so a caller expecting quotes in it must write
// them escaped. The closing newline is part of the expected body, and the type is fixed, so
// rate-limit errors need a different check.
std::string anthropicError(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) +
         R"(","type":"api_error"},"type":"error"})"
         "\n";
}

// The text is not escaped here. Callers write \\n in ordinary literals and \n in raw ones, so that
// the request carries the two-character JSON escape; a real newline inside the string would make
// the body invalid JSON.
std::string messagesBody(std::string_view text, bool stream,
                         std::string_view model = "claude-3-sonnet") {
  return R"({"model":")" + std::string(model) + R"(","max_tokens":64,"stream":)" +
         (stream ? "true" : "false") + R"(,"messages":[{"role":"user","content":")" +
         std::string(text) + R"("}]})";
}

class MessagesTest : public ::testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so an account put into cool-down by one
  // test is not seen by the next.
  MessagesTest() { app_.AddAccount("rt"); }
  GatewayApp app_;
};

// An empty object lacks both fields and must be told about the model, which fixes the order of the
// checks. A max_tokens of 0 gets the same answer as a missing one.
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
  // A model of the wrong type is reported as invalid JSON. What follows the prefix is the parser's
  // own wording, so it is not compared.
  auto res = app_.Call("POST", "/v1/messages", R"({"model":1})");
  EXPECT_EQ(res.status, 400);
  EXPECT_TRUE(res.body.starts_with(R"({"error":{"message":"Invalid JSON: )")) << res.body;
}

TEST_F(MessagesTest, WholeAnswerKeepsTheClientsModelName) {
  auto res = app_.Call("POST", "/v1/messages", messagesBody("hello there", false));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_NE(res.body.find(R"("text":"hello there")"), std::string::npos) << res.body;
  // The client must get back the name it asked for, even though the upstream was sent another.
  EXPECT_NE(res.body.find(R"("model":"claude-3-sonnet")"), std::string::npos);
  EXPECT_NE(res.body.find(R"("id":"msg_)"), std::string::npos);
  EXPECT_TRUE(res.body.ends_with("}\n"));
  // Upstream got the resolved id, not the alias.
  auto sent = app_.Fake().LastUpstreamRequest();
  EXPECT_EQ(sent.body.find("claude-3-sonnet"), std::string::npos) << sent.body;
  EXPECT_EQ(sent.Header("x-zelto-target"), "ZeltoAssistantService.SendMessage");
}

// One server-sent event as written: its name and its data.
struct SSE {
  std::string event;
  boost::json::value data;
};

// Splits a stream body into its events; keep-alive pings included.
std::vector<SSE> parseSSE(std::string_view body) {
  std::vector<SSE> out;
  while (!body.empty()) {
    auto end = body.find("\n\n");
    // Without a blank line there is no way to find the next event, so the rest is reported and the
    // loop ends.
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "unterminated event: " << body;
      break;
    }
    std::string_view frame = body.substr(0, end);
    // Taken off before the frame is checked, so that the continue below moves on to the next frame
    // instead of meeting the same one for ever.
    body.remove_prefix(end + 2);
    constexpr std::string_view kEvent = "event: ", kData = "\ndata: ";
    // For "event: ping" the data marker is found at 11. With 7 characters of prefix the name is 11
    // - 7 = 4 long, and the data starts at 11 + 7 = 18.
    auto data = frame.find(kData);
    if (!frame.starts_with(kEvent) || data == std::string_view::npos) {
      ADD_FAILURE() << "bad frame: " << frame;
      continue;
    }
    out.push_back({std::string(frame.substr(kEvent.size(), data - kEvent.size())),
                   boost::json::parse(frame.substr(data + kData.size()))});
  }
  return out;
}

// An event in brief: its type, the kind of block or delta it carries, and its index.
std::string brief(const SSE& e) {
  // A text delta for the first block becomes "content_block_delta:text_delta@0", while an event
  // with no block, typed delta or index is just its type.
  const auto& o = e.data.as_object();
  std::string out(o.at("type").as_string());
  if (auto* block = o.if_contains("content_block")) {
    out += ":" + std::string(block->at("type").as_string());
  }
  // The delta of a message_delta carries a stop reason and no type, so the presence of the type is
  // checked before it is read.
  if (auto* delta = o.if_contains("delta"); delta && delta->as_object().contains("type")) {
    out += ":" + std::string(delta->at("type").as_string());
  }
  if (auto* index = o.if_contains("index")) out += "@" + std::to_string(index->as_int64());
  return out;
}

// Comparing the full list pins the order of the events, the block indexes and the single
// message_stop at once. Even when the script leaves out the upstream's stop, the client must still
// get message_delta and message_stop.
TEST_F(MessagesTest, StreamsEveryBlockKindWithOneEnd) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> events;  // in brief
  } cases[] = {
      {"two text blocks",
       "script: blocks=2\\none two",
       {"message_start", "content_block_start:text@0", "content_block_delta:text_delta@0",
        "content_block_stop@0", "content_block_start:text@1", "content_block_delta:text_delta@1",
        "content_block_stop@1", "message_delta", "message_stop"}},
      {"thinking with a signature, text and two tools",
       R"(script: thinking=hmm signature=sig tool=get toolid=t1 input={\"q\":1} tool=put toolid=t2\nHi)",
       {"message_start", "content_block_start:thinking@0", "content_block_delta:thinking_delta@0",
        "content_block_delta:signature_delta@0", "content_block_stop@0",
        "content_block_start:text@1", "content_block_delta:text_delta@1", "content_block_stop@1",
        "content_block_start:tool_use@2", "content_block_delta:input_json_delta@2",
        "content_block_delta:input_json_delta@2", "content_block_stop@2",
        "content_block_start:tool_use@3", "content_block_delta:input_json_delta@3",
        "content_block_delta:input_json_delta@3", "content_block_stop@3", "message_delta",
        "message_stop"}},
      {"a tool with its whole input on its start",
       "script: tool=get wholeinput\\nHi",
       {"message_start", "content_block_start:text@0", "content_block_delta:text_delta@0",
        "content_block_stop@0", "content_block_start:tool_use@1",
        "content_block_delta:input_json_delta@1", "content_block_stop@1", "message_delta",
        "message_stop"}},
      {"no upstream message_stop: the closing one",
       "script: nostop\\nHi",
       {"message_start", "content_block_start:text@0", "content_block_delta:text_delta@0",
        "content_block_stop@0", "message_delta", "message_stop"}},
  };
  for (const auto& c : cases) {
    auto res = app_.Call("POST", "/v1/messages", messagesBody(c.script, true));
    ASSERT_EQ(res.status, 200) << c.name << ": " << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(res.Header("Cache-Control"), "no-cache");
    EXPECT_EQ(res.Header("X-Accel-Buffering"), "no");
    std::vector<std::string> got;
    for (const auto& e : parseSSE(res.body)) {
      // Clients take the type from either the event name or the data: they must agree.
      EXPECT_EQ(e.event, e.data.at("type").as_string()) << c.name;
      got.push_back(brief(e));
    }
    EXPECT_EQ(got, c.events) << c.name << ": " << res.body;
  }
}

TEST_F(MessagesTest, StreamCarriesTheWholeAnswersContentAndUsage) {
  const std::string script =
      R"(script: thinking=hmm signature=sig tool=get toolid=t1 input={\"q\":[1,2]} usage=11,7\nHi there)";
  // The unstreamed answer to the same script is the reference for everything put together from the
  // stream below.
  auto whole = app_.Call("POST", "/v1/messages", messagesBody(script, false));
  ASSERT_EQ(whole.status, 200) << whole.body;
  auto answer = boost::json::parse(whole.body).as_object();

  auto res = app_.Call("POST", "/v1/messages", messagesBody(script, true));
  ASSERT_EQ(res.status, 200);
  // Assembled as client libraries do: blocks opened by their start, filled by their deltas.
  boost::json::array content;
  // Gets one entry for each block started, in step with content, so an event's index is good for
  // both.
  std::vector<std::string> partialJSON;
  boost::json::object usage;
  std::string stopReason;
  for (const auto& e : parseSSE(res.body)) {
    const auto& o = e.data.as_object();
    if (e.event == "message_start") {
      // Only the opening figures; the message_delta near the end replaces them, and those final
      // ones are compared.
      usage = o.at("message").at("usage").as_object();
    } else if (e.event == "content_block_start") {
      content.push_back(o.at("content_block"));
      partialJSON.emplace_back();
    } else if (e.event == "content_block_delta") {
      // A delta for a block that was never started makes at() throw, which fails the test.
      auto& block = content.at(o.at("index").as_int64()).as_object();
      const auto& d = o.at("delta").as_object();
      std::string_view type = d.at("type").as_string();
      if (type == "text_delta") {
        block["text"] =
            std::string(block["text"].as_string()) + std::string(d.at("text").as_string());
      } else if (type == "thinking_delta") {
        block["thinking"] =
            std::string(block["thinking"].as_string()) + std::string(d.at("thinking").as_string());
      } else if (type == "signature_delta") {
        // Assigned rather than appended: a signature is expected in one piece, unlike text and
        // thinking.
        block["signature"] = d.at("signature");
      } else if (type == "input_json_delta") {
        // A fragment need not be valid JSON by itself, so the pieces are only joined here and
        // parsed once the block stops.
        partialJSON.at(o.at("index").as_int64()) += d.at("partial_json").as_string();
      }
    } else if (e.event == "content_block_stop") {
      auto index = o.at("index").as_int64();
      // Blocks without input fragments, such as text, must not gain an "input" member, or the
      // comparison with the whole answer would fail.
      if (!partialJSON.at(index).empty()) {
        content.at(index).as_object()["input"] = boost::json::parse(partialJSON.at(index));
      }
    } else if (e.event == "message_delta") {
      stopReason = o.at("delta").at("stop_reason").as_string();
      usage = o.at("usage").as_object();
    }
  }
  // JSON objects compare equal whatever the order of their keys, so only the content has to agree.
  EXPECT_EQ(boost::json::value(content), answer.at("content")) << res.body;
  EXPECT_EQ(stopReason, answer.at("stop_reason").as_string());
  EXPECT_EQ(boost::json::value(usage), answer.at("usage"));
  // Ties the figures to the script's usage=11,7; the comparison above would also pass if both
  // answers carried the same wrong count.
  EXPECT_EQ(usage.at("input_tokens").as_int64(), 11);
}

TEST(MessagesKeepAliveTest, SilenceIsFilledWithPings) {
  // With 50 ms between pings and 300 ms between deltas, several pings fit into one gap.
  GatewayApp app([](config::Config& cfg) { cfg.Server.StreamKeepAliveSeconds = 0.05; });
  app.AddAccount("rt");
  auto res = app.Call("POST", "/v1/messages", messagesBody("script: pace=300\\none two", true));
  ASSERT_EQ(res.status, 200);
  std::vector<std::string> kinds;
  for (const auto& e : parseSSE(res.body)) {
    if (e.event == "ping") {
      EXPECT_EQ(boost::json::serialize(e.data), R"({"type":"ping"})");
    }
    // Repeats of the same event in a row are folded into one. The two deltas therefore count as 2
    // at the end only if a ping stood between them; back to back they would count as 1.
    if (kinds.empty() || kinds.back() != e.event) kinds.push_back(e.event);
  }
  // Pings between the paced deltas; the answer around them is whole.
  EXPECT_NE(res.body.find("event: ping\ndata: {\"type\":\"ping\"}\n\n"), std::string::npos);
  EXPECT_EQ(kinds.front(), "message_start");
  EXPECT_EQ(kinds.back(), "message_stop");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "content_block_delta"), 2) << res.body;
}

TEST_F(MessagesTest, BrokenStreamEndsWithErrorEventAndNoStop) {
  auto res = app_.Call("POST", "/v1/messages", messagesBody("script: cut=3\\nhello world", true));
  // The status was sent before the stream broke, so it stays 200 and the failure can only be told
  // inside the stream. The missing message_stop keeps a client from taking the partial answer for
  // a complete one.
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
  // An upstream 500 reaches the client as 502, with the upstream's body quoted inside the message;
  // hence the escaped quotes in the expected text.
  auto res = app_.Call("POST", "/v1/messages", messagesBody("script: status=500", false));
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(
      res.body,
      anthropicError(R"(Zelto API error: zelto API error 500: {\"message\":\"fake status 500\"})"));
  // Its only account limited: the client is limited too, for the minute the account cools down.
  res = app_.Call("POST", "/v1/messages", messagesBody("script: status=429", true));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.headers[boost::beast::http::field::retry_after], "60");
  EXPECT_TRUE(
      res.body.starts_with(R"({"error":{"message":"Zelto stream error: zelto API error 429: )"));
  EXPECT_NE(res.body.find(R"("type":"rate_limit_error")"), std::string::npos) << res.body;

  // A second gateway is needed as the first has no usable account left. This account fails at its
  // token exchange, and the lease taken for the request must be given back all the same.
  GatewayApp other;
  other.AddAccount("bad;status=500");
  res = other.Call("POST", "/v1/messages", messagesBody("hi", false));
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(res.body.starts_with(R"({"error":{"message":"Authentication failed: )")) << res.body;
  EXPECT_EQ(other.Ctx().Embedded->GetStatus().at("global_inflight").as_int64(), 0);
}

TEST(MessagesCapacityTest, FullPoolGives503WithThePoolsTextAndRetryAfter) {
  struct Case {
    double retryAfter;
    const char* header;
  } cases[] = {{2.0, "2"}, {0.2, "1"}, {2.5, "3"}, {-1, "0"}};
  for (const auto& c : cases) {
    GatewayApp app([&](config::Config& cfg) {
      cfg.Pool.BusyRetryAfterSeconds = c.retryAfter;
      cfg.Pool.MaxGlobalInflight = 1;
    });
    app.AddAccount("rt");
    // One stream that has started and paces its deltas fills the pool meanwhile.
    const std::string body = messagesBody("script: pace=300\\nhi", true);
    RawClient holder(app.Port());
    holder.Send("POST /v1/messages HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    // Returns once the first bytes of the stream are in, which shows that the holder has the only
    // lease before the second request is sent.
    std::string held = holder.ReadSome();
    EXPECT_NE(held.find("200"), std::string::npos);
    // Sent while the held stream is still being paced. Its result is checked only after that
    // stream has been read out, so a failed check cannot leave the stream half-read.
    auto res = app.Call("POST", "/v1/messages", messagesBody("hi", false));
    // The held stream ends, and its lease with it, before the gateway is taken down.
    while (held.find("\r\n0\r\n\r\n") == std::string::npos) {
      std::string more = holder.ReadSome();
      if (more.empty()) break;
      held += more;
    }
    EXPECT_NE(held.find("event: message_stop"), std::string::npos) << held;
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, anthropicError("gateway at capacity, please retry"));
    EXPECT_EQ(res.Header("Retry-After"), c.header) << c.retryAfter;
  }
}

// With a wait for slots, a request that finds the pool full waits instead of the 503: one whose
// client disconnects leaves the queue at once, and the next is served once the slot frees.
TEST(MessagesCapacityTest, AWaitingRequestLeavesWithItsClientOrIsServedWhenASlotFrees) {
  GatewayApp app([](config::Config& cfg) {
    cfg.Pool.MaxGlobalInflight = 1;
    cfg.Pool.QueueSeconds = 60;
  });
  app.AddAccount("rt");
  // A stream whose deltas come slowly holds the only slot meanwhile.
  const std::string body = messagesBody("script: pace=1500\\nhi there", true);
  RawClient holder(app.Port());
  holder.Send(RequestText("POST", "/v1/messages", body));
  std::string held = holder.ReadSome();
  EXPECT_NE(held.find("200"), std::string::npos) << held;

  RawClient leaving(app.Port());
  leaving.Send(RequestText("POST", "/v1/messages", messagesBody("hi", false)));
  ASSERT_TRUE(testing::WaitFor([&] { return app.Ctx().Queue->Waiting() == 1; }));
  leaving.Close();
  EXPECT_TRUE(testing::WaitFor([&] { return app.Ctx().Queue->Waiting() == 0; }))
      << "gone with its client, while the slot is still held";

  RawClient waiting(app.Port());
  waiting.Send(RequestText("POST", "/v1/messages", messagesBody("hi", false)));
  RawResponse served = waiting.Read();
  EXPECT_EQ(served.status, 200) << served.body;
  while (held.find("\r\n0\r\n\r\n") == std::string::npos) {
    std::string more = holder.ReadSome();
    if (more.empty()) break;
    held += more;
  }
  EXPECT_NE(held.find("event: message_stop"), std::string::npos) << held;
}

TEST(CountTokensTest, EstimatesWithoutALeaseOrTheUpstream) {
  // With an empty pool, a handler that asked for a lease could not answer 200 here.
  GatewayApp app;  // no account at all
  auto small =
      app.Call("POST", "/v1/messages/count_tokens",
               R"({"model":"claude-sonnet-4","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(small.status, 200) << small.body;
  EXPECT_EQ(small.Header("Content-Type"), "application/json");
  auto n = boost::json::parse(small.body).at("input_tokens").as_int64();
  EXPECT_GT(n, 0);
  auto larger =
      app.Call("POST", "/v1/messages/count_tokens",
               R"({"model":"m","system":"be brief","messages":[{"role":"user","content":"hi"}],)"
               R"("tools":[{"name":"get","input_schema":{"type":"object"}}]})");
  ASSERT_EQ(larger.status, 200);
  // The user text is the same "hi" and the model name is shorter, so the increase has to come from
  // the system text and the tools.
  EXPECT_GT(boost::json::parse(larger.body).at("input_tokens").as_int64(), n);
  EXPECT_TRUE(larger.body.ends_with("}\n"));
  EXPECT_EQ(app.Fake().UpstreamRequests(), 0u);

  // An empty expected answer means that only the shape of the error is checked, since the parser's
  // wording is not fixed.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"messages":[]})", anthropicError("model is required")},
      {"{", ""},
  };
  for (const auto& [body, answer] : refused) {
    auto res = app.Call("POST", "/v1/messages/count_tokens", body);
    EXPECT_EQ(res.status, 400) << body;
    if (!answer.empty()) {
      EXPECT_EQ(res.body, answer);
    }
    EXPECT_TRUE(res.body.starts_with(R"({"error":{"message":")")) << res.body;
  }
}

}  // namespace
}  // namespace zg::handlers
