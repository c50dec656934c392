#include "handlers/responses_handler.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "support/gateway_app.h"

namespace zg::handlers {
namespace {

using testing::GatewayApp;

const std::string kTools =
    R"([{"type":"function","name":"get_weather","parameters":{"type":"object"}},)"
    R"({"type":"web_search"}])";

std::string body(std::string_view text, bool stream, std::string_view extra = "") {
  return R"({"model":"gpt-5","stream":)" + std::string(stream ? "true" : "false") +
         R"(,"instructions":"be brief","input":[{"role":"user","content":")" + std::string(text) +
         R"("}],"tools":)" + kTools + std::string(extra) + "}";
}

struct Event {
  std::string name;
  boost::json::object data;
};

// The events of a stream body; every event names its type twice, and keep-alive comments are
// skipped.
std::vector<Event> events(std::string_view b) {
  std::vector<Event> out;
  while (!b.empty()) {
    auto end = b.find("\n\n");
    if (end == std::string_view::npos) {
      ADD_FAILURE() << "unterminated event: " << b;
      break;
    }
    std::string_view frame = b.substr(0, end);
    b.remove_prefix(end + 2);
    if (frame.starts_with(":")) continue;
    auto nl = frame.find('\n');
    EXPECT_TRUE(frame.starts_with("event: ") && nl != std::string_view::npos) << frame;
    if (nl == std::string_view::npos) break;
    std::string name(frame.substr(7, nl - 7));
    std::string_view data = frame.substr(nl + 1);
    EXPECT_TRUE(data.starts_with("data: ")) << frame;
    auto obj = boost::json::parse(data.substr(6)).as_object();
    EXPECT_EQ(std::string_view(obj.at("type").as_string()), name);
    out.push_back({std::move(name), std::move(obj)});
  }
  return out;
}

// A Response with its generated ids and time taken out, for comparing two answers.
boost::json::value withoutIDs(boost::json::value r) {
  auto& o = r.as_object();
  o.erase("id");
  o.erase("created_at");
  for (auto& item : o.at("output").as_array()) item.as_object().erase("id");
  return r;
}

class ResponsesTest : public ::testing::Test {
 protected:
  ResponsesTest() { app_.AddAccount("rt"); }
  GatewayApp app_;
};

TEST_F(ResponsesTest, StreamAssemblesToTheWholeAnswer) {
  const std::string scripts[] = {
      R"(script: thinking=hmm tool=get_weather toolid=t1 input={\"q\":[1,2]} tool=web_search toolid=t2 usage=11,7\nLet me see)",
      R"(script: tool=get_weather toolid=t9 wholeinput input={\"a\":1}\nx)",
      R"(script: reason=max_tokens\ncut short)",
  };
  for (const auto& script : scripts) {
    auto whole = app_.Call("POST", "/v1/responses", body(script, false));
    ASSERT_EQ(whole.status, 200) << whole.body;
    auto answer = boost::json::parse(whole.body);
    // The hosted tool the upstream named was never the client's to run.
    EXPECT_EQ(whole.body.find("web_search\",\"call_id"), std::string::npos) << whole.body;

    auto res = app_.Call("POST", "/v1/responses", body(script, true));
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.headers[boost::beast::http::field::content_type], "text/event-stream");
    auto evs = events(res.body);
    ASSERT_GE(evs.size(), 3u) << res.body;
    EXPECT_EQ(evs[0].name, "response.created");
    EXPECT_EQ(evs[1].name, "response.in_progress");
    // Items assembled from the stream as the official library does: added, then filled by deltas.
    boost::json::array items;
    for (std::size_t i = 0; i < evs.size(); ++i) {
      const auto& d = evs[i].data;
      EXPECT_EQ(d.at("sequence_number"), static_cast<std::int64_t>(i)) << res.body;
      if (evs[i].name == "response.output_item.done") items.push_back(d.at("item"));
    }
    const auto& last = evs.back();
    const char* wantEnd =
        answer.at("status") == "incomplete" ? "response.incomplete" : "response.completed";
    EXPECT_EQ(last.name, wantEnd);
    EXPECT_EQ(last.data.at("response").at("output"), boost::json::value(items));
    EXPECT_EQ(withoutIDs(last.data.at("response")), withoutIDs(answer)) << res.body;
  }
}

TEST_F(ResponsesTest, ErrorsUseTheirShapeAndBrokenStreamsEndFailed) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"no model", R"({"input":"x"})", 400,
       R"({"error":{"message":"model is required","type":"invalid_request_error","param":null,"code":null}})"
       "\n"},
      {"stored state", R"({"model":"m","input":"x","previous_response_id":"resp_1"})", 400,
       R"({"error":{"message":"This gateway stores no responses: previous_response_id and conversation are not supported; send the whole conversation in input","type":"invalid_request_error","param":null,"code":null}})"
       "\n"},
      {"bad kind", R"({"model":"m","input":"x","max_output_tokens":"many"})", 400,
       R"({"error":{"message":"Invalid JSON: field \"max_output_tokens\": expected an integer, got a string","type":"invalid_request_error","param":null,"code":null}})"
       "\n"},
      {"upstream failure", body("script: status=503", false), 502,
       R"({"error":{"message":"Zelto API error: zelto API error 503: {\"message\":\"fake status 503\"}","type":"api_error","param":null,"code":null}})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto res = app_.Call("POST", "/v1/responses", c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.answer) << c.name;
  }

  // Broken after its first event: the stream ends with response.failed and nothing after it.
  auto res = app_.Call("POST", "/v1/responses", body("script: cut=3\\nx y z", true));
  ASSERT_EQ(res.status, 200);
  auto evs = events(res.body);
  ASSERT_FALSE(evs.empty()) << res.body;
  EXPECT_EQ(evs.back().name, "response.failed") << res.body;
  EXPECT_EQ(evs.back().data.at("response").at("status"), "failed");
  EXPECT_EQ(evs.back().data.at("response").at("error").at("code"), "server_error");
  // Broken before anything reached the client, with no other account: the error event.
  res = app_.Call("POST", "/v1/responses", body("script: cut=0\\nx", true));
  evs = events(res.body);
  ASSERT_EQ(evs.size(), 1u) << res.body;
  EXPECT_EQ(evs[0].name, "error");
  EXPECT_EQ(evs[0].data.at("code"), "server_error");
}

// Leases granted so far, over every account.
std::int64_t leasesTaken(GatewayApp& app) {
  std::int64_t total = 0;
  const boost::json::object status = app.Ctx().Embedded->GetStatus();
  for (const auto& a : status.at("accounts").as_array()) {
    total += a.at("total_requests").as_int64();
  }
  return total;
}

// An input that would reach the upstream without a message is refused before an account is
// leased, on both endpoints that read it; the accepted shapes still pass.
TEST_F(ResponsesTest, InputWithoutMessagesIsRefusedBeforeALease) {
  const std::string kShape =
      R"({"error":{"message":"input must be a non-empty string or a non-empty list of items",)"
      R"("type":"invalid_request_error","param":null,"code":null}})"
      "\n";
  const std::string kMissing =
      R"({"error":{"message":"input is required","type":"invalid_request_error","param":null,)"
      R"("code":null}})"
      "\n";
  struct Case {
    const char* name;
    const char* input;  // the member's JSON; empty: no member
    const std::string* answer;
  };
  const Case cases[] = {
      {"object", R"({"role":"user","content":"hi"})", &kShape},
      {"number", "42", &kShape},
      {"boolean", "true", &kShape},
      {"empty list", "[]", &kShape},
      {"empty string", R"("")", &kShape},
      {"null", "null", &kMissing},
      {"missing", "", &kMissing},
  };
  for (const auto& c : cases) {
    std::string fields = R"("model":"gpt-5")";
    if (*c.input != '\0') fields.append(R"(,"input":)").append(c.input);
    for (const char* path : {"/v1/responses", "/v1/responses/input_tokens"}) {
      for (const char* stream : {"false", "true"}) {
        auto res = app_.Call("POST", path, "{" + fields + R"(,"stream":)" + stream + "}");
        EXPECT_EQ(res.status, 400) << c.name << " " << path << " " << stream;
        EXPECT_EQ(res.body, *c.answer) << c.name << " " << path << " " << stream;
      }
    }
  }
  EXPECT_EQ(app_.Fake().UpstreamRequests(), 0u);
  EXPECT_EQ(leasesTaken(app_), 0);

  for (const char* input : {R"("hi")", R"([{"role":"user","content":"hi"}])"}) {
    auto res = app_.Call("POST", "/v1/responses",
                         std::string(R"({"model":"gpt-5","input":)") + input + "}");
    EXPECT_EQ(res.status, 200) << input << ": " << res.body;
  }
  EXPECT_EQ(app_.Fake().UpstreamRequests(), 2u);
  EXPECT_EQ(leasesTaken(app_), 2);
}

TEST_F(ResponsesTest, InputTokensCountsTheConvertedRequest) {
  auto res = app_.Call("POST", "/v1/responses/input_tokens",
                       R"({"input":"one two three","instructions":"be brief"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto v = boost::json::parse(res.body).as_object();
  EXPECT_EQ(v.at("object"), "response.input_tokens");
  EXPECT_GT(v.at("input_tokens").as_int64(), 0);
  EXPECT_EQ(app_.Fake().UpstreamRequests(), 0u);
}

// A conversation named in the body stays on one account, also over a new connection per request;
// the header, when sent, wins.
TEST(ResponsesAffinityTest, BodyNamedConversationsStick) {
  GatewayApp app;
  const std::string ids[] = {app.AddAccount("rt-a"), app.AddAccount("rt-b")};
  struct Case {
    const char* path;
    std::string body;
  };
  const Case cases[] = {
      {"/v1/responses", R"({"model":"gpt-5","input":"hi","prompt_cache_key":"conv-1"})"},
      {"/v1/chat/completions",
       R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"prompt_cache_key":")" +
           std::string(300, 'k') + "\"}"},
      {"/v1/messages",
       R"({"model":"claude-sonnet-4","max_tokens":10,"messages":[{"role":"user","content":"hi"}],)"
       R"("metadata":{"user_id":"u-7"}})"},
  };
  for (const auto& c : cases) {
    auto before = std::make_pair(app.Fake().UpstreamRequestsFor("rt-a"),
                                 app.Fake().UpstreamRequestsFor("rt-b"));
    for (int i = 0; i < 6; ++i) ASSERT_EQ(app.Call("POST", c.path, c.body).status, 200) << c.path;
    auto a = app.Fake().UpstreamRequestsFor("rt-a") - before.first;
    auto b = app.Fake().UpstreamRequestsFor("rt-b") - before.second;
    EXPECT_TRUE((a == 6 && b == 0) || (a == 0 && b == 6)) << c.path << ": " << a << "/" << b;
  }
}

}  // namespace
}  // namespace zg::handlers
