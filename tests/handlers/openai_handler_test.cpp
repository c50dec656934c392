/*
 * Drives the OpenAI-style routes through a GatewayApp and checks what the client gets back and, in
 * places, what the fake upstream received. The user text controls the fake: plain text comes back
 * as the answer, while text starting with "script:" makes it fail, pause, cut the stream or call
 * tools. The tests cover whole and streamed chats, error bodies, keep-alive comments, tool
 * results, the model list and time-outs. An account has to be added before a chat can succeed,
 * whereas the model list is read without one.
 */
#include "handlers/openai_handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/gateway_app.h"

namespace zg::handlers {
namespace {

using testing::GatewayApp;

// The text is pasted into the JSON as it stands, so callers must escape it themselves: "\\n" in an
// ordinary literal, or \n in a raw one, reaches the gateway as a JSON newline escape. A bare quote
// would break the body.
std::string chatBody(std::string_view text, bool stream) {
  return R"({"model":"gpt-4o","stream":)" + std::string(stream ? "true" : "false") +
         R"(,"messages":[{"role":"system","content":"be brief"},{"role":"user","content":")" +
         std::string(text) + R"("}]})";
}

class ChatTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for every test, so each one starts with a fresh app holding a
  // single account.
  ChatTest() { app_.AddAccount("rt"); }
  GatewayApp app_;
};

TEST_F(ChatTest, WholeAnswerWithoutMaxTokens) {
  auto res = app_.Call("POST", "/v1/chat/completions", chatBody("hi you", false));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(R"("object":"chat.completion")"), std::string::npos) << res.body;
  // The answer names the model the client asked for.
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
  // Searching again from one past the first hit proves that the role is not repeated in later
  // chunks.
  EXPECT_EQ(b.find(R"("role":"assistant")", role + 1), std::string::npos);
  EXPECT_TRUE(b.ends_with("data: [DONE]\n\n")) << b;
  // A broken stream ends with an error chunk, never with the end marker of a whole answer.
  res = app_.Call("POST", "/v1/chat/completions", chatBody("script: cut=3\\nx y", true));
  EXPECT_EQ(res.body.find("[DONE]"), std::string::npos) << res.body;
  // Searches from the end, because ordinary chunks may come first; together with the check below
  // it shows that the error is the last thing sent.
  auto errorChunk = res.body.rfind("data: {\"error\":{\"message\":");
  ASSERT_NE(errorChunk, std::string::npos) << res.body;
  EXPECT_TRUE(res.body.ends_with(",\"type\":\"api_error\"}}\n\n")) << res.body;
}

TEST_F(ChatTest, ErrorsUseTheOpenAIForm) {
  auto res = app_.Call("POST", "/v1/chat/completions", R"({"messages":[]})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":{\"message\":\"model is required\",\"type\":\"api_error\"}}\n");
  // The upstream's 503 is not passed on: the client sees 502.
  res = app_.Call("POST", "/v1/chat/completions", chatBody("script: status=503", false));
  EXPECT_EQ(res.status, 502);
}

// The chunks of a stream body, parsed; "[DONE]" and comment lines are kept as text.
std::vector<std::string> dataLines(std::string_view body) {
  std::vector<std::string> out;
  while (!body.empty()) {
    auto end = body.find("\n\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "unterminated chunk: " << body;
      break;
    }
    out.emplace_back(body.substr(0, end));
    body.remove_prefix(end + 2);
  }
  return out;
}

// Runs each script twice, whole and streamed, and uses the whole answer as the expected value, so
// the two paths are held to each other rather than to fixed text.
TEST_F(ChatTest, StreamAssemblesToTheWholeAnswer) {
  const std::string scripts[] = {
      R"(script: thinking=hmm tool=get toolid=t1 input={\"q\":[1,2]} tool=put toolid=t2 usage=11,7\nLet me see)",
      R"(script: tool=get toolid=t9 wholeinput input={\"a\":1}\nx)",
      R"(script: reason=max_tokens\ncut short)",
  };
  for (const auto& script : scripts) {
    auto whole = app_.Call("POST", "/v1/chat/completions", chatBody(script, false));
    ASSERT_EQ(whole.status, 200) << whole.body;
    auto answer = boost::json::parse(whole.body).as_object();
    const auto& message = answer.at("choices").at(0).at("message").as_object();

    auto res = app_.Call("POST", "/v1/chat/completions", chatBody(script, true));
    ASSERT_EQ(res.status, 200);
    auto lines = dataLines(res.body);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "data: [DONE]");
    // The end marker is not JSON and has to go before the lines are parsed.
    lines.pop_back();
    // Assembled as the official library does: content appended, tool calls by index.
    std::string content, role;
    boost::json::array calls;
    std::vector<std::string> finishes;
    boost::json::value usage;
    for (const auto& line : lines) {
      ASSERT_TRUE(line.starts_with("data: ")) << line;
      auto chunk = boost::json::parse(line.substr(6)).as_object();
      // The last usage seen wins. It starts as null, so a stream that never reports usage fails
      // the comparison at the end.
      if (auto* u = chunk.if_contains("usage")) usage = *u;
      // at() throws when there is no such element, so every chunk, including one that carries
      // usage, must have a choice.
      const auto& choice = chunk.at("choices").at(0).as_object();
      if (!choice.at("finish_reason").is_null()) {
        finishes.emplace_back(choice.at("finish_reason").as_string());
      }
      const auto& delta = choice.at("delta").as_object();
      // Appended rather than assigned, so a role sent twice becomes "assistantassistant" and fails
      // the check below.
      if (auto* r = delta.if_contains("role")) role += r->as_string();
      // Content may be absent or null, for example next to tool calls; only strings add to the
      // text.
      if (auto* c = delta.if_contains("content"); c && c->is_string()) content += c->as_string();
      if (auto* tc = delta.if_contains("tool_calls")) {
        for (const auto& piece : tc->as_array()) {
          auto k = static_cast<std::size_t>(piece.at("index").as_int64());
          // Grows the list to reach the index: a first piece with index 1 makes two empty objects.
          // An index that is skipped stays an empty object and fails the final comparison.
          if (calls.size() <= k) calls.resize(k + 1, boost::json::object{});
          auto& call = calls[k].as_object();
          for (const char* key : {"id", "type"}) {
            if (auto* v = piece.as_object().if_contains(key)) call[key] = *v;
          }
          const auto& fn = piece.at("function").as_object();
          // Indexing with a new key inserts null, which must become an object before fields can be
          // set in it.
          if (!call["function"].is_object()) call["function"].emplace_object();
          auto& callFn = call["function"].as_object();
          if (auto* name = fn.if_contains("name")) callFn["name"] = *name;
          // Argument text arrives in pieces that need not be valid JSON alone: {"q": followed by
          // [1,2]} joins to {"q":[1,2]}. The first piece is added to an empty string, and each
          // piece must have the key, even if its text is empty.
          callFn["arguments"] =
              std::string(callFn["arguments"].is_string() ? callFn["arguments"].as_string() : "") +
              std::string(fn.at("arguments").as_string());
        }
      }
    }
    EXPECT_EQ(role, "assistant") << script;
    EXPECT_EQ(content, message.at("content").as_string()) << script;
    if (auto* want = message.if_contains("tool_calls")) {
      // Boost.JSON compares objects without regard to key order, so the order in which fields were
      // assembled does not matter; the order of the calls does.
      EXPECT_EQ(boost::json::value(calls), *want) << res.body;
    } else {
      EXPECT_TRUE(calls.empty()) << res.body;
    }
    // Exactly one chunk may give a finish reason; the size is asserted first because the next line
    // reads element 0.
    ASSERT_EQ(finishes.size(), 1u) << res.body;
    EXPECT_EQ(finishes[0], answer.at("choices").at(0).at("finish_reason").as_string());
    EXPECT_EQ(usage, answer.at("usage")) << res.body;
  }
}

TEST(ChatKeepAliveTest, SilenceIsFilledWithComments) {
  // A 0.05 s keep-alive against a 300 ms pace leaves room for several comments in each gap, so the
  // test does not hang on exact timing.
  GatewayApp app([](config::Config& cfg) { cfg.Server.StreamKeepAliveSeconds = 0.05; });
  app.AddAccount("rt");
  auto res = app.Call("POST", "/v1/chat/completions", chatBody("script: pace=300\\none two", true));
  ASSERT_EQ(res.status, 200);
  int comments = 0, content = 0;
  for (const auto& line : dataLines(res.body)) {
    if (line == ": keep-alive") ++comments;
    if (line.find(R"("content":")") != std::string::npos) ++content;
  }
  EXPECT_GT(comments, 0) << res.body;
  // The two words arrive as two separate deltas, and the comments between them neither split nor
  // swallow either one.
  EXPECT_EQ(content, 2) << res.body;
  EXPECT_TRUE(res.body.ends_with("data: [DONE]\n\n"));
}

TEST(ChatToolResultsTest, ListContentReachesTheUpstream) {
  GatewayApp app;
  app.AddAccount("rt");
  // The tool result is a list of two text parts, "18 " and "C", which must reach the upstream
  // joined as "18 C". The role changes from tool to user, and tool_call_id becomes tool_use_id
  // with the same value "c1".
  auto res = app.Call(
      "POST", "/v1/chat/completions",
      R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"},)"
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"c1","type":"function",)"
      R"("function":{"name":"get","arguments":"{}"}}]},)"
      R"({"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"18 "},{"type":"text","text":"C"}]}]})");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(
      app.Fake().LastUpstreamRequest().body.find(
          R"({"role":"user","content":[{"type":"tool_result","text":"18 C","tool_use_id":"c1"}]})"),
      std::string::npos)
      << app.Fake().LastUpstreamRequest().body;
}

TEST(ModelsTest, ListsTheConfiguredModelsInEitherShape) {
  GatewayApp app([](config::Config& cfg) {
    cfg.Models.Aliases = {{"fast", "zelto-fast-1"}};
    cfg.Models.Hidden = {{"zelto-preview", "Preview <beta>"}};
  });
  auto openai = app.Call("GET", "/v1/models");
  ASSERT_EQ(openai.status, 200);
  EXPECT_EQ(
      openai.body,
      R"({"data":[{"id":"zelto-fast-1","object":"model","created":1700000000,"owned_by":"zelto"},)"
      R"({"id":"zelto-preview","object":"model","created":1700000000,"owned_by":"zelto"}],)"
      R"("object":"list"})"
      "\n");
  // The same path answers in the Anthropic shape once the anthropic-version header is present.
  auto anthropic = app.Call("GET", "/v1/models", {}, {{"anthropic-version", "2023-06-01"}});
  ASSERT_EQ(anthropic.status, 200);
  EXPECT_EQ(anthropic.body,
            R"({"data":[{"type":"model","id":"zelto-fast-1","display_name":"zelto-fast-1",)"
            R"("created_at":"2023-11-14T22:13:20Z"},{"type":"model","id":"zelto-preview",)"
            R"("display_name":"Preview \u003cbeta\u003e","created_at":"2023-11-14T22:13:20Z"}],)"
            R"("has_more":false,"first_id":"zelto-fast-1","last_id":"zelto-preview"})"
            "\n");
  // The alias reaches the upstream as the configured id.
  app.AddAccount("rt");
  // "FAST" is configured as "fast", so this also shows that aliases match whatever their case.
  auto chat = app.Call("POST", "/v1/chat/completions",
                       R"({"model":"FAST","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(chat.status, 200);
  EXPECT_NE(app.Fake().LastUpstreamRequest().body.find(R"("modelId":"zelto-fast-1")"),
            std::string::npos);
}

}  // namespace
}  // namespace zg::handlers

namespace zg::handlers {
namespace {

// Streams are cut by silence, not by age: the overall time-out bounds a whole answer and the wait
// for a stream's first event; after that only a silent upstream ends a stream early.
TEST(StreamTimeoutTest, FlowingStreamsOutliveTheTimeoutAndSilentOnesAreCut) {
  // The idle limit is longer than the overall time-out, so a stream that outlives 1 s shows that
  // the first limit no longer applies once events flow.
  GatewayApp app([](config::Config& c) {
    c.Zelto.TimeoutSeconds = 1;
    c.Zelto.StreamIdleSeconds = 2;
    c.Server.StreamKeepAliveSeconds = 0;
  });
  app.AddAccount("rt");
  // The status shows how far an answer had got. Once events have been sent the 200 stands, and a
  // time-out can only be told inside the body. With a 3 s delay nothing has been sent when the 1 s
  // limit strikes, so even a stream can still answer 502.
  struct Case {
    const char* name;
    std::string script;
    bool stream;
    int status;
    const char* bodyHas;
  } cases[] = {
      // Six deltas 0.4 s apart: longer than the 1 s time-out, never 2 s silent.
      {"flowing stream", "script: events=6 pace=400\\nok", true, 200, "data: [DONE]"},
      {"silent after its events", "script: nodone hold\\nok", true, 200, "timed out"},
      {"slow first event", "script: delay=3000\\nok", true, 502, "timed out"},
      {"slow whole answer", "script: delay=3000\\nok", false, 502, "timed out"},
  };
  for (const auto& c : cases) {
    auto res = app.Call("POST", "/v1/chat/completions", chatBody(c.script, c.stream));
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find(c.bodyHas), std::string::npos) << c.name << ": " << res.body;
  }
  // Requests that timed out must give back their in-flight slot just like finished ones; a leak in
  // any of the four cases would leave this above 0.
  EXPECT_EQ(app.Ctx().Embedded->GetStatus().at("global_inflight").as_int64(), 0);
}

}  // namespace
}  // namespace zg::handlers
