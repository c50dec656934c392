#include "convert/openai.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conversion_cases.h"
#include "wire/codec.h"

namespace zg::convert {
namespace {

// Follows "chatcmpl-" in the answer id and is also built into ids made for tool calls that come
// without one, so the expected texts below repeat it literally.
constexpr std::string_view kRequestID = "00112233445566778899aabbccddeeff";
constexpr std::int64_t kCreated = 1700000000;

using testing::Case;
using testing::StreamCase;

std::string toZelto(std::string_view in) {
  return testing::RequestToZelto<wire::OpenAIChatRequest>(
      // As the endpoint converts: once, taking the request's texts.
      in, [](wire::OpenAIChatRequest& req, std::string_view model) {
        return OpenAIToZelto(std::move(req), model);
      });
}

TEST(OpenAIToZeltoTest, PinsTheUpstreamBytes) {
  // In the first case the system texts A and B are joined by a blank line although a user message
  // stands between them, and the tool result travels as a user message. In the second, a system
  // message made of parts adds no text but still its separator, giving "A\n\n". Missing content
  // becomes an empty text block, while content of a wrong type such as 5 becomes null. Arguments
  // that are empty, unparsable or null leave input out, but the tool_use block stays.
  const Case cases[] = {
      {"main path: system messages joined from anywhere, tool call and result, tools, stop",
       R"({"model":"gpt-4o","messages":[{"role":"system","content":"A"},
           {"role":"user","content":"Hi"},{"role":"system","content":"B"},
           {"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",
             "function":{"name":"get_weather","arguments":"{\"city\":\"Paris\"}"}}]},
           {"role":"tool","tool_call_id":"call_1","content":"42"}],
           "stream":true,"temperature":0.7,"top_p":1,"stop":"END",
           "tools":[{"type":"function","function":{"name":"get_weather","description":"d",
             "parameters":{"type":"object","properties":{"city":{"type":"string"}}}}}],
           "stream_options":{"include_usage":true}})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"Hi"}]},)"
       R"({"role":"assistant","content":[{"type":"text"},{"type":"tool_use",)"
       R"("tool_use_id":"call_1","name":"get_weather","input":{"city":"Paris"}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","text":"42","tool_use_id":"call_1"}]}],)"
       R"("modelId":"zm","system":"A\n\nB","maxTokens":4096,"temperature":0.7,"topP":1,)"
       R"("stopSequences":["END"],"stream":true,"tools":[{"name":"get_weather","description":"d",)"
       R"("inputSchema":{"properties":{"city":{"type":"string"}},"type":"object"}}]})"},
      {"content shapes, image parts, tool calls without input, tool result of parts",
       R"({"messages":[{"role":"system","content":"A"},
           {"role":"system","content":[{"type":"text","text":"x"}]},
           {"role":"user"},{"content":"no role"},{"role":"user","content":5},
           {"role":"user","content":[{"type":"image_url","image_url":"http://plain"},
             {"type":"image_url","image_url":{"url":"http://u"}},{"type":"audio"},
             {"type":"text","text":"t"},"p"]},
           {"role":"assistant","content":[],"tool_calls":[
             {"id":"c1","function":{"name":"f","arguments":""}},
             {"id":"c2","function":{"name":"g","arguments":"not json"}},
             {"id":"c3","function":{"arguments":"null"}},{"id":"c4"},"x"]},
           {"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"r"},5,{"text":"s"}]},
           {"role":"assistant","content":[{"type":"audio"}]},null]})",
       R"({"messages":[{"role":"user","content":[{"type":"text"}]},)"
       R"({"role":"","content":[{"type":"text","text":"no role"}]},)"
       R"({"role":"user","content":null},)"
       R"({"role":"user","content":[{"type":"image"},{"type":"image","image_url":"http://u"},)"
       R"({"type":"text","text":"t"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","tool_use_id":"c1","name":"f"},)"
       R"({"type":"tool_use","tool_use_id":"c2","name":"g"},{"type":"tool_use","tool_use_id":"c3"},)"
       R"({"type":"tool_use","tool_use_id":"c4"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","text":"rs","tool_use_id":"c1"}]},)"
       R"({"role":"assistant","content":null},{"role":"","content":[{"type":"text"}]}],)"
       R"("modelId":"zm","system":"A\n\n","maxTokens":4096,"stream":false})"},
      {"tool of another type converted the same",
       R"({"tools":[{"type":"custom","function":{"name":"only"}}]})",
       R"({"messages":[],"modelId":"zm","maxTokens":4096,"stream":false,)"
       R"("tools":[{"name":"only","description":"","inputSchema":null}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toZelto(c.in), c.out) << c.name;
}

// max_tokens wins over max_completion_tokens whenever it holds a number, even 0: with 0 and 200
// the limit is left out of the output instead of becoming 200. A null counts as absent, so null
// and 200 give 200, and with neither the default is 4096. A single stop string is kept even when
// empty, non-strings in a stop array are skipped, and a list with nothing left is omitted.
TEST(OpenAIToZeltoTest, TokenLimitAndStop) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", R"("maxTokens":4096,"stream":false})"},
      {R"({"max_tokens":100,"max_completion_tokens":200})", R"("maxTokens":100,"stream":false})"},
      {R"({"max_completion_tokens":200})", R"("maxTokens":200,"stream":false})"},
      {R"({"max_tokens":null,"max_completion_tokens":200})", R"("maxTokens":200,"stream":false})"},
      {R"({"max_tokens":0,"max_completion_tokens":200})", R"("stream":false})"},
      {R"({"stop":""})", R"("maxTokens":4096,"stopSequences":[""],"stream":false})"},
      {R"({"stop":["END",1,"STOP"]})",
       R"("maxTokens":4096,"stopSequences":["END","STOP"],"stream":false})"},
      {R"({"stop":[1,2]})", R"("maxTokens":4096,"stream":false})"},
      {R"({"stop":5})", R"("maxTokens":4096,"stream":false})"},
  };
  for (auto [in, tail] : cases) {
    // The table holds just the end of each output; the front is the same for all cases, since no
    // request here has messages or a system text.
    EXPECT_EQ(toZelto(in), std::string(R"({"messages":[],"modelId":"zm",)") + tail) << in;
  }
}

std::string toOpenAI(std::string_view in) {
  return testing::AnswerFromZelto(in, [](wire::ZeltoResponse& resp) {
    return ZeltoToOpenAI(std::move(resp), "gpt-4o", kRequestID, kCreated);
  });
}

TEST(ZeltoToOpenAITest, PinsTheAnswerBytes) {
  const std::string head =
      R"({"id":"chatcmpl-00112233445566778899aabbccddeeff","object":"chat.completion",)"
      R"("created":1700000000,"model":"gpt-4o","choices":[{"index":0,"message":)";
  const Case cases[] = {
      {"texts joined, thinking dropped",
       R"({"output":{"message":{"content":[{"type":"text","text":"Hel"},
           {"type":"thinking","text":"zzz"},{"type":"text","text":"lo"}]}},
           "stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":5}})",
       head + R"({"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
              R"("usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":15}})"},
      {"tool calls: sorted arguments, absent input as null, finish reason forced",
       R"({"output":{"message":{"content":[
           {"type":"tool_use","tool_use_id":"t1","name":"get","input":{"b":1,"a":"<"}},
           {"type":"tool_use","tool_use_id":"t2","name":"none"}]}},"stopReason":"max_tokens"})",
       head + R"({"role":"assistant","content":"","tool_calls":[{"id":"t1","type":"function",)"
              R"("function":{"name":"get","arguments":"{\"a\":\"\\u003c\",\"b\":1}"}},)"
              R"({"id":"t2","type":"function","function":{"name":"none","arguments":"null"}}]},)"
              R"("finish_reason":"tool_calls"}],)"
              R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
      {"nothing at all", R"({})",
       head + R"({"role":"assistant","content":""},"finish_reason":null}],)"
              R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toOpenAI(c.in), c.out) << c.name;
}

// Matching is case-sensitive: max_tokens gives length, but Max_Tokens falls through to stop like
// an unknown reason.
TEST(ZeltoToOpenAITest, StopReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"end_turn", "stop"},      {"tool_use", "tool_calls"}, {"max_tokens", "length"},
      {"stop_sequence", "stop"}, {"STOP", "stop"},           {"Max_Tokens", "stop"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(mapStopReason(in), want) << in;
  // An empty reason is kept apart from an unknown one: no value comes back, in line with the null
  // finish_reason of the empty answer above.
  EXPECT_EQ(mapStopReason(""), std::nullopt);
}

// The stream converter takes a clock function where the whole-answer conversion takes a number. A
// constant clock keeps created equal in all chunks, as the prefix check in streamOpenAI needs.
std::int64_t fixedClock() {
  return kCreated;
}

// Runs upstream events (one JSON document per element) through one converter and gives the
// "choices" (and "usage") part of every written chunk, after checking the shell of each.
std::vector<std::string> streamOpenAI(const std::vector<std::string>& upstream) {
  const std::string head =
      R"({"id":"chatcmpl-00112233445566778899aabbccddeeff","object":"chat.completion.chunk",)"
      R"("created":1700000000,"model":"gpt-4o","choices":)";
  OpenAIStreamConverter converter("gpt-4o", std::string(kRequestID), fixedClock);
  auto events = testing::ReadEvents(upstream);
  if (!events.ok()) return {"read error: " + events.error().text};
  std::vector<std::string> written;
  std::vector<wire::OpenAIChatResponse> out;
  for (const auto& event : *events) {
    out.clear();
    converter.Convert(event, out);
    for (const auto& chunk : out) {
      std::string text = wire::Encode(chunk);
      if (!text.starts_with(head)) return {"bad shell: " + text};
      written.push_back(text.substr(head.size(), text.size() - head.size() - 1));
    }
  }
  return written;
}

// The role goes out once, on the first chunk written, whichever event causes it: thinking blocks
// write nothing, so in the second case the first tool call carries it. A message_delta with a stop
// reason finishes the stream, and message_stop writes a finishing chunk just when that has not
// happened yet.
TEST(OpenAIStreamConverterTest, PinsTheChunkBytes) {
  // A tool call opens with empty arguments and its input follows in later chunks; input given
  // whole at the block start is sent as one such chunk. The second call lacks an id and gets one
  // made from the request id and its call index 1. Usage adds the 7 input tokens of message_start
  // to the 5 output tokens of message_delta, giving 12, as the message_delta names no input tokens
  // itself.
  const StreamCase cases[] = {
      {"text: role on the first chunk; one finishing chunk, the message_delta's, with usage",
       {R"({"type":"message_start","usage":{"inputTokens":10}})",
        R"({"type":"content_block_start","contentBlock":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
        R"({"type":"content_block_delta","delta":{}})", R"({"type":"content_block_stop"})",
        R"({"type":"message_delta","stopReason":"max_tokens","usage":{"inputTokens":10,"outputTokens":42}})",
        R"({"type":"message_stop"})"},
       {R"([{"index":0,"delta":{"role":"assistant","content":"Hi"},"finish_reason":null}])",
        R"([{"index":0,"delta":{"content":""},"finish_reason":null}])",
        R"([{"index":0,"delta":{"content":null},"finish_reason":"length"}],)"
        R"("usage":{"prompt_tokens":10,"completion_tokens":42,"total_tokens":52})"}},
      {"thinking leaves no trace; two tools as calls 0 and 1; tool_calls wins over the reason",
       {R"({"type":"message_start","usage":{"inputTokens":7}})",
        R"({"type":"content_block_start","contentBlock":{"type":"thinking"}})",
        R"({"type":"content_block_delta","delta":{"type":"thinking_delta","text":"hmm"}})",
        R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"s"}})",
        R"({"type":"content_block_stop"})",
        R"({"type":"content_block_start","contentBlock":{"type":"tool_use","tool_use_id":"t1","name":"get"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"{\"q\":"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"1}"}})",
        R"({"type":"content_block_stop"})",
        R"({"type":"content_block_start","contentBlock":{"type":"tool_use","name":"put","input":{"a":1}}})",
        R"({"type":"content_block_stop"})",
        R"({"type":"message_delta","stopReason":"end_turn","usage":{"outputTokens":5}})",
        R"({"type":"message_stop"})"},
       {R"([{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"t1",)"
        R"("type":"function","function":{"name":"get","arguments":""}}]},"finish_reason":null}])",
        R"([{"index":0,"delta":{"content":null,"tool_calls":[{"index":0,)"
        R"("function":{"arguments":"{\"q\":"}}]},"finish_reason":null}])",
        R"([{"index":0,"delta":{"content":null,"tool_calls":[{"index":0,)"
        R"("function":{"arguments":"1}"}}]},"finish_reason":null}])",
        R"([{"index":0,"delta":{"content":null,"tool_calls":[{"index":1,)"
        R"("id":"toolu_00112233445566778899aabbccddeeff_1","type":"function",)"
        R"("function":{"name":"put","arguments":""}}]},"finish_reason":null}])",
        R"([{"index":0,"delta":{"content":null,"tool_calls":[{"index":1,)"
        R"("function":{"arguments":"{\"a\":1}"}}]},"finish_reason":null}])",
        R"([{"index":0,"delta":{"content":null},"finish_reason":"tool_calls"}],)"
        R"("usage":{"prompt_tokens":7,"completion_tokens":5,"total_tokens":12})"}},
      {"an empty stop reason finishes nothing: message_stop's chunk does",
       {R"({"type":"message_delta","stopReason":""})", R"({"type":"message_stop"})"},
       {R"([{"index":0,"delta":{"role":"assistant","content":null},"finish_reason":null}])",
        R"([{"index":0,"delta":{"content":null},"finish_reason":"stop"}])"}},
      {"message_stop alone after a tool call finishes with tool_calls",
       {R"({"type":"content_block_start","contentBlock":{"type":"tool_use","tool_use_id":"t"}})",
        R"({"type":"message_stop"})"},
       {R"([{"index":0,"delta":{"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"t",)"
        R"("type":"function","function":{"name":"","arguments":""}}]},"finish_reason":null}])",
        R"([{"index":0,"delta":{"content":null},"finish_reason":"tool_calls"}])"}},
      {"events without a counterpart give no chunk",
       {R"({"type":"message_start"})", R"({"type":"content_block_start"})",
        R"({"type":"content_block_stop"})", R"({"type":"ping"})"},
       {}},
  };
  for (const auto& c : cases) EXPECT_EQ(streamOpenAI(c.upstream), c.written) << c.name;
}

TEST(OpenAIStreamConverterTest, TokenSumDoesNotOverflow) {
  OpenAIStreamConverter converter("m", "id", fixedClock);
  std::vector<wire::OpenAIChatResponse> out;
  // Both counts are at the top of the 64-bit range, where a plain sum would be signed overflow, so
  // the total has to stop at INT64_MAX.
  converter.Convert({.Type = "message_delta", .Usage = wire::ZeltoUsage{INT64_MAX, INT64_MAX}},
                    out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Usage->TotalTokens, INT64_MAX);
}

}  // namespace
}  // namespace zg::convert
