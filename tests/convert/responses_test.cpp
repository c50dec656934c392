#include "convert/responses.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "conversion_cases.h"
#include "wire/codec.h"

namespace zg::convert {
namespace {

// Goes into resp_0011 and, with an output index added, into item ids such as msg_0011_1. It is
// also the middle part of call ids made for tool calls that come without one.
constexpr std::string_view kRequestID = "0011";
constexpr std::int64_t kCreated = 1700000000;

// A reading failure is recorded as a test failure, but the caller still gets an empty request, so
// the helper can be nested in other calls and the test runs on.
wire::ResponsesRequest read(std::string_view in) {
  auto req = wire::Decode<wire::ResponsesRequest>(in);
  EXPECT_TRUE(req.ok()) << req.error().text;
  return req.ok() ? std::move(*req) : wire::ResponsesRequest{};
}

using testing::Case;
using testing::StreamCase;

std::string toZelto(std::string_view in) {
  return testing::RequestToZelto<wire::ResponsesRequest>(in, ResponsesToZelto);
}

// The input is a flat list of items while the upstream gets turns: consecutive function calls join
// the assistant message before them, or open one if there is none, and their outputs gather in one
// user message. A user message after tool outputs starts a message of its own and is not merged,
// as "next" shows.
TEST(ResponsesToZeltoTest, PinsTheUpstreamBytes) {
  // The system text starts with instructions, wherever that member stands in the JSON, followed by
  // developer and system texts in input order. Their parts are separated by a blank line too, so C
  // and D of one message end up as "C\n\nD". Reasoning and web search items, files, images given
  // by file id and messages with empty content leave nothing behind. Just the tool of type
  // function is passed on, unlike in the chat conversion, which converts a custom tool as well.
  const Case cases[] = {
      {"a string input is one user message; default token limit",
       R"({"model":"gpt-5","input":"Hi"})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"Hi"}]}],"modelId":"zm",)"
       R"("maxTokens":4096,"stream":false})"},
      {"instructions and system/developer messages join; a tool loop's items group as turns",
       R"({"input":[{"role":"developer","content":"B"},
           {"type":"message","role":"user","content":[{"type":"input_text","text":"weather?"},
             {"type":"input_image","image_url":"data:image/png;base64,AAAA"},
             {"type":"input_image","file_id":"file_1"},{"type":"input_file"}]},
           {"type":"reasoning","id":"rs_1","summary":[]},
           {"type":"message","role":"assistant","content":[{"type":"output_text","text":"Looking."}]},
           {"type":"function_call","call_id":"c1","name":"get_weather","arguments":"{\"city\":\"Paris\"}"},
           {"type":"function_call","call_id":"c2","name":"get_time","arguments":"not json"},
           {"type":"function_call_output","call_id":"c1","output":"18 C"},
           {"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"10:00"}]},
           {"role":"system","content":[{"type":"input_text","text":"C"},{"type":"input_text","text":"D"}]},
           {"type":"web_search_call","id":"ws_1"},{"role":"user","content":[]}],
           "instructions":"A","max_output_tokens":100,"temperature":0.5,"top_p":0.9,"stream":true,
           "tools":[{"type":"function","name":"get_weather","description":"d",
             "parameters":{"type":"object"},"strict":true},{"type":"web_search"},
             {"type":"custom","name":"patch"}],"tool_choice":"auto","store":true,
           "include":["reasoning.encrypted_content"],"metadata":{"k":"v"}})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"weather?"},)"
       R"({"type":"image","image_url":"data:image/png;base64,AAAA"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"Looking."},)"
       R"({"type":"tool_use","tool_use_id":"c1","name":"get_weather","input":{"city":"Paris"}},)"
       R"({"type":"tool_use","tool_use_id":"c2","name":"get_time"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","text":"18 C","tool_use_id":"c1"},)"
       R"({"type":"tool_result","text":"10:00","tool_use_id":"c2"}]}],)"
       R"("modelId":"zm","system":"A\n\nB\n\nC\n\nD","maxTokens":100,"temperature":0.5,)"
       R"("topP":0.9,"stream":true,"tools":[{"name":"get_weather","description":"d",)"
       R"("inputSchema":{"type":"object"}}]})"},
      {"function calls without an assistant message open one; a limit of 0 is left out",
       R"({"input":[{"type":"function_call","call_id":"c1","name":"f","arguments":""},
           {"type":"function_call_output","call_id":"c1","output":"ok"},
           {"role":"user","content":"next"}],"max_output_tokens":0})",
       R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","tool_use_id":"c1",)"
       R"("name":"f"}]},{"role":"user","content":[{"type":"tool_result","text":"ok",)"
       R"("tool_use_id":"c1"}]},{"role":"user","content":[{"type":"text","text":"next"}]}],)"
       R"("modelId":"zm","stream":false})"},
      {"a reasoning effort asks for thinking within half the token limit; none or too small not",
       R"({"input":"x","reasoning":{"effort":"high","summary":"auto"},"max_output_tokens":8000})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],"modelId":"zm",)"
       R"("maxTokens":8000,"stream":false,"extendedThinking":{"enabled":true,"budgetTokens":4000}})"},
      {"reasoning effort low under a small limit",
       R"({"input":"x","reasoning":{"effort":"low"},"max_output_tokens":1500})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}],"modelId":"zm",)"
       R"("maxTokens":1500,"stream":false})"},
  };
  // The effort cases turn on the token limit: high with 8000 gives a thinking budget of 4000, half
  // the limit, while low with 1500 gives no extendedThinking member and the request goes out
  // without it. A limit of 0 drops maxTokens instead of falling back to 4096.
  for (const auto& c : cases) EXPECT_EQ(toZelto(c.in), c.out) << c.name;
}

// The check is separate from the conversion and returns the message to report, with an empty
// string meaning the request can be served. Both ways of referring to stored state give the same
// text.
TEST(ResponsesToZeltoTest, ChecksWhatTheGatewayCannotServe) {
  const std::string stored =
      "This gateway stores no responses: previous_response_id and conversation are not "
      "supported; send the whole conversation in input";
  EXPECT_EQ(CheckResponsesRequest(read(R"({"input":"x"})")), "");
  EXPECT_EQ(CheckResponsesRequest(read(R"({"input":"x","previous_response_id":"resp_1"})")),
            stored);
  EXPECT_EQ(CheckResponsesRequest(read(R"({"input":"x","conversation":{"id":"conv_1"}})")), stored);
  EXPECT_EQ(CheckResponsesRequest(read(R"({"model":"m"})")), "input is required");
}

// An upstream answer with thinking, text, an offered tool and one the client never sent.
wire::ZeltoResponse upstreamAnswer(std::string_view stopReason) {
  // The stop reason is pasted into the JSON unescaped, so callers must pass text without quotes or
  // backslashes. The last tool call has no id, so an id has to be made for it in the answer.
  auto resp = wire::Decode<wire::ZeltoResponse>(
      R"({"output":{"message":{"role":"assistant","content":[
           {"type":"thinking","text":"hmm","signature":"s"},{"type":"text","text":"Hi"},
           {"type":"tool_use","tool_use_id":"tu_1","name":"get_weather","input":{"b":1,"a":"<"}},
           {"type":"tool_use","tool_use_id":"tu_2","name":"rm_rf"},
           {"type":"tool_use","name":"get_weather"}]}},
         "stopReason":")" +
      std::string(stopReason) + R"(","usage":{"inputTokens":11,"outputTokens":7}})");
  EXPECT_TRUE(resp.ok());
  return *resp;
}

// extra is raw JSON placed before the closing brace, so it must be empty or start with a comma.
// Offering get_weather is what lets the upstream's get_weather calls through; rm_rf is not offered
// and is dropped from answers.
ResponsesEcho echoFor(std::string_view extra = "") {
  return EchoOf(read(R"({"model":"m","input":"x","tools":[{"type":"function","name":"get_weather",)"
                     R"("parameters":{"type":"object"}},{"type":"web_search"}])" +
                     std::string(extra) + "}"));
}

TEST(ZeltoToResponsesTest, WholeAnswerPinsTheResponseObject) {
  auto echo = echoFor();
  // Settings the client left out appear as null or a default, but prompt_cache_key is absent
  // altogether. The dropped rm_rf call takes no output index, so the last item is fc_0011_3. It
  // does count in made call ids: the call without an id is the third tool_use block, index 2, and
  // gets toolu_0011_2. Its missing input becomes "{}", where the chat conversion writes null. The
  // thinking signature is left out, and 11 and 7 tokens add up to 18.
  EXPECT_EQ(
      wire::Encode(
          ZeltoToResponses(upstreamAnswer("tool_use"), "gpt-5", kRequestID, echo, kCreated)),
      R"({"id":"resp_0011","object":"response","created_at":1700000000,"status":"completed",)"
      R"("error":null,"incomplete_details":null,"instructions":null,"max_output_tokens":null,)"
      R"("model":"gpt-5","output":[)"
      R"({"id":"rs_0011_0","type":"reasoning","summary":[{"type":"summary_text","text":"hmm"}]},)"
      R"({"id":"msg_0011_1","type":"message","status":"completed","content":[{"type":"output_text",)"
      R"("text":"Hi","annotations":[]}],"role":"assistant"},)"
      R"({"id":"fc_0011_2","type":"function_call","status":"completed",)"
      R"("arguments":"{\"a\":\"\\u003c\",\"b\":1}","call_id":"tu_1","name":"get_weather"},)"
      R"({"id":"fc_0011_3","type":"function_call","status":"completed","arguments":"{}",)"
      R"("call_id":"toolu_0011_2","name":"get_weather"}],)"
      R"("parallel_tool_calls":true,"previous_response_id":null,)"
      R"("reasoning":{"effort":null,"summary":null},"store":false,"temperature":null,)"
      R"("text":{"format":{"type":"text"}},"tool_choice":"auto","tools":[{"type":"function",)"
      R"("name":"get_weather","parameters":{"type":"object"},"strict":null}],"top_p":null,)"
      R"("truncation":"disabled","usage":{"input_tokens":11,"input_tokens_details":)"
      R"({"cached_tokens":0},"output_tokens":7,"output_tokens_details":{"reasoning_tokens":0},)"
      R"("total_tokens":18},"metadata":{}})");
}

// The answer holds tool calls too, yet the max_tokens stop reason decides the status. In the chat
// conversion the tool calls win over that reason.
TEST(ZeltoToResponsesTest, TokenLimitMakesAnIncompleteAnswerAndSettingsAreEchoed) {
  auto echo = echoFor(R"(,"max_output_tokens":5,"temperature":0.2,"store":true,)"
                      R"("parallel_tool_calls":false,"prompt_cache_key":"conv-1")");
  auto r = ZeltoToResponses(upstreamAnswer("max_tokens"), "gpt-5", kRequestID, echo, kCreated);
  auto v = boost::json::parse(wire::Encode(r)).as_object();
  EXPECT_EQ(v.at("status"), "incomplete");
  EXPECT_EQ(boost::json::serialize(v.at("incomplete_details")),
            R"({"reason":"max_output_tokens"})");
  EXPECT_EQ(v.at("max_output_tokens"), 5);
  EXPECT_EQ(v.at("temperature"), 0.2);
  EXPECT_EQ(v.at("store"), false);  // nothing is stored, whatever was asked
  EXPECT_EQ(v.at("parallel_tool_calls"), false);
  EXPECT_EQ(v.at("prompt_cache_key"), "conv-1");
}

// Runs a stream of upstream events (one JSON document per line) through a converter and writes
// each resulting event as one line.
std::vector<std::string> convertStream(const std::vector<std::string>& upstream,
                                       const ResponsesEcho& echo, const char* failWith = nullptr) {
  auto read = testing::ReadEvents(upstream);
  if (!read.ok()) return {"read error: " + read.error().text};
  ResponsesStreamConverter conv("gpt-5", std::string(kRequestID), echo, kCreated);
  std::vector<wire::ResponsesStreamEvent> events;
  for (const auto& e : *read) conv.Convert(e, events);
  if (failWith != nullptr) {
    conv.Fail(failWith, events);
  } else {
    conv.Finish(events);
  }
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(wire::Encode(e));
  return out;
}

// The event lines with the Response objects cut out, for tables that pin the item events.
std::vector<std::string> withoutResponses(std::vector<std::string> lines) {
  for (auto& l : lines) {
    // Cuts from the member name to the end of the line and closes the object again, so a line
    // ending in "sequence_number":0,"response":{...}} becomes one ending in
    // "sequence_number":0,…}. The comma, quotes and colon are part of the search text, so a type
    // value such as response.created does not match. Item events have no such member and pass
    // unchanged.
    auto at = l.find(R"(,"response":)");
    if (at != std::string::npos) l = l.substr(0, at) + ",…}";
  }
  return lines;
}

TEST(ResponsesStreamConverterTest, EventBytesPerItemKind) {
  const std::string start =
      R"({"type":"message_start","usage":{"inputTokens":11,"outputTokens":0}})";
  const std::string end1 =
      R"({"type":"message_delta","stopReason":"end_turn","usage":{"inputTokens":0,"outputTokens":7}})";
  const std::string stop = R"({"type":"message_stop"})";
  const StreamCase cases[] = {
      {"text",
       {start, R"({"type":"content_block_start","contentBlock":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}})",
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"lo"}})",
        R"({"type":"content_block_stop"})", end1, stop},
       {R"({"type":"response.created","sequence_number":0,…})",
        R"({"type":"response.in_progress","sequence_number":1,…})",
        R"({"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"id":"msg_0011_0","type":"message","status":"in_progress","content":[],"role":"assistant"}})",
        R"({"type":"response.content_part.added","sequence_number":3,"output_index":0,"item_id":"msg_0011_0","content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})",
        R"({"type":"response.output_text.delta","sequence_number":4,"output_index":0,"item_id":"msg_0011_0","content_index":0,"delta":"Hel","logprobs":[]})",
        R"({"type":"response.output_text.delta","sequence_number":5,"output_index":0,"item_id":"msg_0011_0","content_index":0,"delta":"lo","logprobs":[]})",
        R"({"type":"response.output_text.done","sequence_number":6,"output_index":0,"item_id":"msg_0011_0","content_index":0,"text":"Hello","logprobs":[]})",
        R"({"type":"response.content_part.done","sequence_number":7,"output_index":0,"item_id":"msg_0011_0","content_index":0,"part":{"type":"output_text","text":"Hello","annotations":[]}})",
        R"({"type":"response.output_item.done","sequence_number":8,"output_index":0,"item":{"id":"msg_0011_0","type":"message","status":"completed","content":[{"type":"output_text","text":"Hello","annotations":[]}],"role":"assistant"}})",
        R"({"type":"response.completed","sequence_number":9,…})"}},
      {"reasoning, its signature left out",
       {start, R"({"type":"content_block_start","contentBlock":{"type":"thinking","text":""}})",
        R"({"type":"content_block_delta","delta":{"type":"thinking_delta","text":"hmm"}})",
        R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"s"}})",
        R"({"type":"content_block_stop"})", end1, stop},
       {R"({"type":"response.created","sequence_number":0,…})",
        R"({"type":"response.in_progress","sequence_number":1,…})",
        R"({"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"id":"rs_0011_0","type":"reasoning","summary":[]}})",
        R"({"type":"response.reasoning_summary_part.added","sequence_number":3,"output_index":0,"item_id":"rs_0011_0","summary_index":0,"part":{"type":"summary_text","text":""}})",
        R"({"type":"response.reasoning_summary_text.delta","sequence_number":4,"output_index":0,"item_id":"rs_0011_0","summary_index":0,"delta":"hmm"})",
        R"({"type":"response.reasoning_summary_text.done","sequence_number":5,"output_index":0,"item_id":"rs_0011_0","summary_index":0,"text":"hmm"})",
        R"({"type":"response.reasoning_summary_part.done","sequence_number":6,"output_index":0,"item_id":"rs_0011_0","summary_index":0,"part":{"type":"summary_text","text":"hmm"}})",
        R"({"type":"response.output_item.done","sequence_number":7,"output_index":0,"item":{"id":"rs_0011_0","type":"reasoning","summary":[{"type":"summary_text","text":"hmm"}]}})",
        R"({"type":"response.completed","sequence_number":8,…})"}},
      {"function calls: streamed input, whole input, and a tool the client never sent",
       {start,
        R"({"type":"content_block_start","contentBlock":{"type":"tool_use","tool_use_id":"tu_x","name":"rm_rf"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"{}"}})",
        R"({"type":"content_block_stop"})",
        R"({"type":"content_block_start","contentBlock":{"type":"tool_use","tool_use_id":"tu_1","name":"get_weather"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"{\"city\":"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"\"Paris\"}"}})",
        R"({"type":"content_block_stop"})",
        R"({"type":"content_block_start","contentBlock":{"type":"tool_use","tool_use_id":"tu_2","name":"get_weather","input":{"q":1}}})",
        R"({"type":"content_block_stop"})", end1, stop},
       {R"({"type":"response.created","sequence_number":0,…})",
        R"({"type":"response.in_progress","sequence_number":1,…})",
        R"({"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"id":"fc_0011_0","type":"function_call","status":"in_progress","arguments":"","call_id":"tu_1","name":"get_weather"}})",
        R"({"type":"response.function_call_arguments.delta","sequence_number":3,"output_index":0,"item_id":"fc_0011_0","delta":"{\"city\":"})",
        R"({"type":"response.function_call_arguments.delta","sequence_number":4,"output_index":0,"item_id":"fc_0011_0","delta":"\"Paris\"}"})",
        R"({"type":"response.function_call_arguments.done","sequence_number":5,"output_index":0,"item_id":"fc_0011_0","arguments":"{\"city\":\"Paris\"}","name":"get_weather"})",
        R"({"type":"response.output_item.done","sequence_number":6,"output_index":0,"item":{"id":"fc_0011_0","type":"function_call","status":"completed","arguments":"{\"city\":\"Paris\"}","call_id":"tu_1","name":"get_weather"}})",
        R"({"type":"response.output_item.added","sequence_number":7,"output_index":1,"item":{"id":"fc_0011_1","type":"function_call","status":"in_progress","arguments":"","call_id":"tu_2","name":"get_weather"}})",
        R"({"type":"response.function_call_arguments.delta","sequence_number":8,"output_index":1,"item_id":"fc_0011_1","delta":"{\"q\":1}"})",
        R"({"type":"response.function_call_arguments.done","sequence_number":9,"output_index":1,"item_id":"fc_0011_1","arguments":"{\"q\":1}","name":"get_weather"})",
        R"({"type":"response.output_item.done","sequence_number":10,"output_index":1,"item":{"id":"fc_0011_1","type":"function_call","status":"completed","arguments":"{\"q\":1}","call_id":"tu_2","name":"get_weather"}})",
        R"({"type":"response.completed","sequence_number":11,…})"}},
  };
  auto echo = echoFor();
  for (const auto& c : cases) {
    EXPECT_EQ(withoutResponses(convertStream(c.upstream, echo)), c.written) << c.name;
  }
}

TEST(ResponsesStreamConverterTest, EndRules) {
  auto echo = echoFor();
  // An upstream that closes without message_stop, mid-block: the block is closed and completed.
  auto lines = convertStream(
      {R"({"type":"message_start","usage":{"inputTokens":3,"outputTokens":0}})",
       R"({"type":"content_block_start","contentBlock":{"type":"text","text":"Hi"}})",
       R"({"type":"message_delta","stopReason":"max_tokens","usage":{"outputTokens":2}})"},
      echo);
  // Guards the back() call and the size() - 1 below, neither of which works on an empty list.
  ASSERT_FALSE(lines.empty());
  auto last = boost::json::parse(lines.back()).as_object();
  EXPECT_EQ(last.at("type"), "response.incomplete");
  // Numbering starts at 0, so the last number is one less than the count of events. An event that
  // took a number without being written would show here.
  EXPECT_EQ(last.at("sequence_number"), static_cast<std::int64_t>(lines.size() - 1));
  EXPECT_EQ(last.at("response").at("status"), "incomplete");
  // The 3 input tokens come from message_start and the 2 output tokens from message_delta, which
  // has no input count of its own to replace the first.
  EXPECT_EQ(last.at("response").at("usage").at("total_tokens"), 5);
  // The item counts as completed although the Response is incomplete. Its text "Hi" came with
  // content_block_start and not through a delta, so text given there must be kept.
  EXPECT_EQ(
      boost::json::serialize(last.at("response").at("output")),
      R"([{"id":"msg_0011_0","type":"message","status":"completed","content":[{"type":"output_text","text":"Hi","annotations":[]}],"role":"assistant"}])");

  // An empty upstream stream still makes a whole, completed sequence.
  EXPECT_EQ(withoutResponses(convertStream({}, echo)),
            (std::vector<std::string>{R"({"type":"response.created","sequence_number":0,…})",
                                      R"({"type":"response.in_progress","sequence_number":1,…})",
                                      R"({"type":"response.completed","sequence_number":2,…})"}));

  // A break after the first item: response.failed keeps the finished item, drops the open one.
  lines = convertStream(
      {R"({"type":"message_start"})",
       R"({"type":"content_block_start","contentBlock":{"type":"thinking","text":"a"}})",
       R"({"type":"content_block_stop"})",
       R"({"type":"content_block_start","contentBlock":{"type":"text","text":"half"}})"},
      echo, "read stream: connection reset");
  last = boost::json::parse(lines.back()).as_object();
  EXPECT_EQ(last.at("type"), "response.failed");
  const auto& r = last.at("response").as_object();
  EXPECT_EQ(r.at("status"), "failed");
  // The text given to Fail reaches the client unchanged as the error message, under the code
  // server_error.
  EXPECT_EQ(boost::json::serialize(r.at("error")),
            R"({"code":"server_error","message":"read stream: connection reset"})");
  // The thinking block had been closed and stays; the text block "half" was still open and goes.
  // Finish treats an open block the other way: in the early end above it closes the block and
  // keeps it. The assertion ends the test on an empty list, where at(0) would throw.
  ASSERT_EQ(r.at("output").as_array().size(), 1u);
  EXPECT_EQ(r.at("output").at(0).at("type"), "reasoning");
}

// What a client assembles from the stream (the Response of its last event) equals the whole answer
// converted from the same upstream answer.
TEST(ResponsesStreamConverterTest, CompletedResponseEqualsTheWholeAnswer) {
  // Both conversions get the same echo, request id and creation time, since a difference in one of
  // them would make the Responses unequal. With instructions and metadata in the echo, those
  // settings are compared as well.
  auto echo = echoFor(R"(,"instructions":"be brief","metadata":{"a":"b"})");
  auto lines = convertStream(
      {R"({"type":"message_start","usage":{"inputTokens":11,"outputTokens":0}})",
       R"({"type":"content_block_start","contentBlock":{"type":"thinking","text":""}})",
       R"({"type":"content_block_delta","delta":{"type":"thinking_delta","text":"hmm"}})",
       R"({"type":"content_block_stop"})",
       R"({"type":"content_block_start","contentBlock":{"type":"text","text":""}})",
       R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
       R"({"type":"content_block_stop"})",
       R"({"type":"content_block_start","contentBlock":{"type":"tool_use","tool_use_id":"tu_1","name":"get_weather","input":{"a":"<","b":1}}})",
       R"({"type":"content_block_stop"})",
       R"({"type":"content_block_start","contentBlock":{"type":"tool_use","tool_use_id":"tu_2","name":"rm_rf"}})",
       R"({"type":"content_block_stop"})",
       R"({"type":"content_block_start","contentBlock":{"type":"tool_use","name":"get_weather"}})",
       R"({"type":"content_block_stop"})",
       R"({"type":"message_delta","stopReason":"tool_use","usage":{"outputTokens":7}})",
       R"({"type":"message_stop"})"},
      echo);
  auto last = boost::json::parse(lines.back()).as_object();
  auto whole = boost::json::parse(wire::Encode(
      ZeltoToResponses(upstreamAnswer("tool_use"), "gpt-5", kRequestID, echo, kCreated)));
  EXPECT_EQ(last.at("response"), whole);
}

}  // namespace
}  // namespace zg::convert
