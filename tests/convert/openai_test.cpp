#include "convert/openai.h"

#include <gtest/gtest.h>

#include <string>

#include "wire/codec.h"

namespace zg::convert {
namespace {

constexpr std::string_view kRequestID = "00112233445566778899aabbccddeeff";
constexpr std::int64_t kCreated = 1700000000;

// Reads an OpenAI request, converts it with the upstream model "zm" and writes the result.
std::string toZelto(std::string_view in) {
  auto req = wire::Decode<wire::OpenAIChatRequest>(in);
  if (!req.ok()) return "read error: " + req.error().text;
  auto z = OpenAIToZelto(*req, "zm");
  if (!z.ok()) return "convert error: " + z.error().text;
  return wire::Encode(*z);
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(OpenAIToZeltoTest, PinsTheUpstreamBytes) {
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
           {"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"r"}]},
           {"role":"assistant","content":[{"type":"audio"}]},null]})",
       R"({"messages":[{"role":"user","content":[{"type":"text"}]},)"
       R"({"role":"","content":[{"type":"text","text":"no role"}]},)"
       R"({"role":"user","content":null},)"
       R"({"role":"user","content":[{"type":"image"},{"type":"image","image_url":"http://u"},)"
       R"({"type":"text","text":"t"}]},)"
       R"({"role":"assistant","content":[{"type":"tool_use","tool_use_id":"c1","name":"f"},)"
       R"({"type":"tool_use","tool_use_id":"c2","name":"g"},{"type":"tool_use","tool_use_id":"c3"},)"
       R"({"type":"tool_use","tool_use_id":"c4"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1"}]},)"
       R"({"role":"assistant","content":null},{"role":"","content":[{"type":"text"}]}],)"
       R"("modelId":"zm","system":"A\n\n","maxTokens":4096,"stream":false})"},
      {"tool of another type converted the same",
       R"({"tools":[{"type":"custom","function":{"name":"only"}}]})",
       R"({"messages":[],"modelId":"zm","maxTokens":4096,"stream":false,)"
       R"("tools":[{"name":"only","description":"","inputSchema":null}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toZelto(c.in), c.out) << c.name;
}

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
    EXPECT_EQ(toZelto(in), std::string(R"({"messages":[],"modelId":"zm",)") + tail) << in;
  }
}

std::string toOpenAI(std::string_view in) {
  auto resp = wire::Decode<wire::ZeltoResponse>(in);
  if (!resp.ok()) return "read error: " + resp.error().text;
  return wire::Encode(ZeltoToOpenAI(*resp, "gpt-4o", kRequestID, kCreated));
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

TEST(ZeltoToOpenAITest, StopReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"end_turn", "stop"},      {"tool_use", "tool_calls"}, {"max_tokens", "length"},
      {"stop_sequence", "stop"}, {"STOP", "stop"},           {"Max_Tokens", "stop"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(mapStopReason(in), want) << in;
  EXPECT_EQ(mapStopReason(""), std::nullopt);
}

TEST(ZeltoStreamToOpenAITest, PinsTheChunkBytes) {
  const std::string head =
      R"({"id":"chatcmpl-00112233445566778899aabbccddeeff","object":"chat.completion.chunk",)"
      R"("created":1700000000,"model":"gpt-4o","choices":)";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
       head + R"([{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})"},
      {R"({"type":"content_block_delta","delta":{}})",
       head + R"([{"index":0,"delta":{"content":""},"finish_reason":null}]})"},
      {R"({"type":"message_delta","stopReason":"end_turn","usage":{"inputTokens":10,"outputTokens":42}})",
       head + R"([{"index":0,"delta":{"content":null},"finish_reason":"stop"}],)"
              R"("usage":{"prompt_tokens":10,"completion_tokens":42,"total_tokens":52}})"},
      {R"({"type":"message_delta","stopReason":""})",
       head + R"([{"index":0,"delta":{"content":null},"finish_reason":null}]})"},
      {R"({"type":"message_stop"})",
       head + R"([{"index":0,"delta":{"content":null},"finish_reason":"stop"}]})"},
      {R"({"type":"message_start"})", head + "null}"},
      {R"({"type":"content_block_start"})", head + "null}"},
      {R"({"type":"content_block_stop"})", head + "null}"},
  };
  for (const auto& [in, want] : cases) {
    auto event = wire::Decode<wire::ZeltoStreamEvent>(in);
    ASSERT_TRUE(event.ok()) << in;
    EXPECT_EQ(wire::Encode(ZeltoStreamToOpenAI(*event, "gpt-4o", kRequestID, kCreated)), want)
        << in;
  }
}

TEST(ZeltoStreamToOpenAITest, TokenSumDoesNotOverflow) {
  wire::ZeltoStreamEvent e{.Type = "message_delta",
                           .Usage = wire::ZeltoUsage{INT64_MAX, INT64_MAX}};
  auto chunk = ZeltoStreamToOpenAI(e, "m", "id", kCreated);
  EXPECT_EQ(chunk.Usage->TotalTokens, INT64_MAX);
}

}  // namespace
}  // namespace zg::convert
