#include "convert/anthropic.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "conversion_cases.h"
#include "wire/codec.h"

namespace zg::convert {
namespace {

// The expected texts contain this value after "msg_" and "toolu_", so changing it means changing
// them as well.
constexpr std::string_view kRequestID = "00112233445566778899aabbccddeeff";

using testing::Case;
using testing::StreamCase;

std::string toZelto(std::string_view in) {
  return testing::RequestToZelto<wire::AnthropicRequest>(
      // As the endpoint converts: once, taking the request's texts.
      in, [](wire::AnthropicRequest& req, std::string_view model) {
        return AnthropicToZelto(std::move(req), model);
      });
}

// Several things in the first case are easy to miss. Free-form objects are written with sorted
// keys and whole numbers without a fraction, so {"b":2.0,"a":[1,"x"]} becomes {"a":[1,"x"],"b":2}.
// The thinking block in the history is dropped, as are top_k and metadata. The parts of a tool
// result are joined without a separator from objects that carry text: "a", an image, "b" and the
// bare string "c" give "ab".
TEST(AnthropicToZeltoTest, PinsTheUpstreamBytes) {
  // The third case separates kinds of emptiness. Content "" becomes one text block without text,
  // while [], a missing content and a list of nothing but thinking become null. A null message
  // still yields an entry, with an empty role, so the number of messages is kept. Tool input {} is
  // written, but a missing or null input is left out. Field names are matched by exact case, so
  // "Role" and "Type" count as absent.
  const Case cases[] = {
      {"main path: system, text, tool use and result, tools, thinking, 0 temperature kept",
       R"({"model":"claude","max_tokens":1024,"stream":true,"system":"Be brief.","temperature":0,
           "top_k":5,"metadata":{"user_id":"u"},"stop_sequences":["END"],
           "messages":[{"role":"user","content":"Hi <there>"},
             {"role":"assistant","content":[{"type":"text","text":"a"},
               {"type":"thinking","thinking":"t"},
               {"type":"tool_use","id":"tu1","name":"get","input":{"b":2.0,"a":[1,"x"]}}]},
             {"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1",
               "content":[{"type":"text","text":"a"},{"type":"image"},{"text":"b"},"c"]}]}],
           "tools":[{"name":"get","description":"Get",
             "input_schema":{"type":"object","properties":{}}}],
           "thinking":{"type":"enabled","budget_tokens":2048}})",
       R"({"messages":[{"role":"user","content":[{"type":"text","text":"Hi \u003cthere\u003e"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use",)"
       R"("tool_use_id":"tu1","name":"get","input":{"a":[1,"x"],"b":2}}]},{"role":"user",)"
       R"("content":[{"type":"tool_result","text":"ab","tool_use_id":"tu1"}]}],"modelId":"zm",)"
       R"("system":"Be brief.","maxTokens":1024,"temperature":0,"stopSequences":["END"],)"
       R"("stream":true,"tools":[{"name":"get","description":"Get","inputSchema":)"
       R"({"properties":{},"type":"object"}}],"extendedThinking":{"enabled":true,"budgetTokens":2048}})"},
      {"no messages still gives a list", R"({"model":"m"})",
       R"({"messages":[],"modelId":"zm","stream":false})"},
      {"content shapes, images, tool blocks without input or text, negative max_tokens",
       R"({"messages":[{"role":"user","content":""},{"role":"user","content":[]},
           {"role":"user","content":[{"type":"thinking","thinking":"x"}]},{"role":"user"},null,
           {"Role":"user","content":5},
           {"role":"user","content":[
             {"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAAA"}},
             {"type":"image","source":{"type":"url","url":"https://x/y.png"}},
             {"type":"image","source":{"type":"file","file_id":"f"}},
             {"type":"image","source":"s"},
             {"type":"tool_use","id":"a","name":"n"},
             {"type":"tool_use","id":"b","name":"n","input":{}},
             {"type":"tool_use","id":"c","name":"n","input":null},
             {"type":"tool_result","tool_use_id":"a","content":5},
             {"type":"tool_result","tool_use_id":"b","content":"ok"},
             {"type":5},{"Type":"text","text":"x"},"str"]}],
           "max_tokens":-5,"stop_sequences":[],"thinking":{"type":"disabled","budget_tokens":1}})",
       R"({"messages":[{"role":"user","content":[{"type":"text"}]},{"role":"user","content":null},)"
       R"({"role":"user","content":null},{"role":"user","content":null},)"
       R"({"role":"","content":null},{"role":"","content":null},)"
       R"({"role":"user","content":[{"type":"image","image_base64":"AAAA","mime_type":"image/png"},)"
       R"({"type":"image","image_url":"https://x/y.png"},)"
       R"({"type":"tool_use","tool_use_id":"a","name":"n"},)"
       R"({"type":"tool_use","tool_use_id":"b","name":"n","input":{}},)"
       R"({"type":"tool_use","tool_use_id":"c","name":"n"},)"
       R"({"type":"tool_result","tool_use_id":"a"},)"
       R"({"type":"tool_result","text":"ok","tool_use_id":"b"}]}],)"
       R"("modelId":"zm","maxTokens":-5,"stream":false})"},
      {"thinking without budget; tool with only a name",
       R"({"thinking":{"type":"enabled"},"tools":[{"name":"t","other":1}]})",
       R"({"messages":[],"modelId":"zm","stream":false,"tools":[{"name":"t","description":"",)"
       R"("inputSchema":null}],"extendedThinking":{"enabled":true}})"},
      {"thinking type compared exactly", R"({"thinking":{"type":"Enabled","budget_tokens":5}})",
       R"({"messages":[],"modelId":"zm","stream":false})"},
      {"system of a number is left out", R"({"system":5,"top_p":0.5})",
       R"({"messages":[],"modelId":"zm","topP":0.5,"stream":false})"},
  };
  // The comparison is on the whole text, so a field that should be left out, such as an empty list
  // of stop sequences or disabled thinking, fails the case if it appears.
  for (const auto& c : cases) EXPECT_EQ(toZelto(c.in), c.out) << c.name;
}

TEST(AnthropicToZeltoTest, SystemJoining) {
  const std::pair<const char*, const char*> cases[] = {
      {R"("plain")", "plain"},
      {R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])", "a\n\nb"},
      {R"([{"text":""},{"text":"b"}])", "b"},
      {R"([{"text":"a"},{"text":""}])", "a\n\n"},
      {R"([{"text":"a"},"x",{"text":5},{"type":"text"},{"text":"b"}])", "a\n\nb"},
      {R"({"text":"a"})", ""},
      {"null", ""},
      {"7", ""},
  };
  for (auto [in, want] : cases) {
    auto req = wire::Decode<wire::AnthropicRequest>(std::string(R"({"system":)") + in + "}");
    ASSERT_TRUE(req.ok()) << in;
    EXPECT_EQ(extractAnthropicSystem(req->System), want) << in;
  }
  EXPECT_EQ(extractAnthropicSystem({}), "");
}

TEST(AnthropicToZeltoTest, SharesFreeFormValuesWithTheRequest) {
  auto req = wire::Decode<wire::AnthropicRequest>(
      R"({"tools":[{"name":"t","input_schema":{"type":"object"}}],
          "messages":[{"role":"assistant","content":[{"type":"tool_use","input":{"q":1}}]}]})");
  ASSERT_TRUE(req.ok());
  auto z = AnthropicToZelto(*req, "zm");
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->Tools[0].InputSchema.get(), req->Tools[0].InputSchema.get());
  EXPECT_EQ(z->Messages[0].Content->at(0).ToolInput.get(),
            req->Messages[0].Content.list[0].Input.get());
  // The converted request keeps the document alive on its own.
  req = Error("gone");
  EXPECT_EQ(wire::Encode(*z),
            R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","input":{"q":1}}]}],)"
            R"("modelId":"zm","stream":false,"tools":[{"name":"t","description":"",)"
            R"("inputSchema":{"type":"object"}}]})");
}

std::string toAnthropic(std::string_view in) {
  return testing::AnswerFromZelto(in, [](wire::ZeltoResponse& resp) {
    return ZeltoToAnthropic(std::move(resp), "claude-sonnet-4", kRequestID);
  });
}

// A made-up tool id ends in the number of tool blocks before it, including those that brought
// their own id. The tool "y" is the third, after t1 and t2, so it gets _2, although it is the
// seventh block written. A missing signature is written as empty text, since the thinking block
// has the field in every answer.
TEST(ZeltoToAnthropicTest, PinsTheAnswerBytes) {
  // The second case shows the smallest answer: dropping its image leaves an empty list and not a
  // missing one, an empty stop reason becomes null, and absent usage is reported as zeros.
  const Case cases[] = {
      {"blocks of every kind, unknown ones dropped; text and signature always there; ids made",
       R"({"output":{"message":{"role":"assistant","content":[{"type":"thinking","text":"hmm"},
           {"type":"text","text":"Hi"},{"type":"image","image_url":"u"},
           {"type":"tool_use","tool_use_id":"t1","name":"get","input":{"q":1}},
           {"type":"tool_use","tool_use_id":"t2","name":"x"},{"type":"text","text":""},
           {"type":"thinking","text":"ok","signature":"sig"},{"type":"tool_use","name":"y"}]}},
           "stopReason":"tool_use","usage":{"inputTokens":10,"outputTokens":42}})",
       R"({"id":"msg_00112233445566778899aabbccddeeff","type":"message","role":"assistant",)"
       R"("content":[{"type":"thinking","thinking":"hmm","signature":""},{"type":"text","text":"Hi"},)"
       R"({"type":"tool_use","id":"t1","name":"get","input":{"q":1}},)"
       R"({"type":"tool_use","id":"t2","name":"x"},{"type":"text","text":""},)"
       R"({"type":"thinking","thinking":"ok","signature":"sig"},)"
       R"({"type":"tool_use","id":"toolu_00112233445566778899aabbccddeeff_2","name":"y"}],)"
       R"("model":"claude-sonnet-4",)"
       R"("stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":42}})"},
      {"only an image, empty stop reason",
       R"({"output":{"message":{"content":[{"type":"image","image_base64":"AA"}]}},"stopReason":""})",
       R"({"id":"msg_00112233445566778899aabbccddeeff","type":"message","role":"assistant",)"
       R"("content":[],"model":"claude-sonnet-4","stop_reason":null,)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(toAnthropic(c.in), c.out) << c.name;
}

// Four reasons pass through unchanged and other non-empty text falls back to "end_turn", so a
// client gets a value it knows even for an upstream reason such as "content_filter".
TEST(ZeltoToAnthropicTest, StopReasons) {
  const std::pair<const char*, const char*> cases[] = {
      {"end_turn", "end_turn"},           {"tool_use", "tool_use"}, {"max_tokens", "max_tokens"},
      {"stop_sequence", "stop_sequence"}, {"STOP", "end_turn"},     {"End_Turn", "end_turn"},
      {"content_filter", "end_turn"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(mapAnthropicStopReason(in), want) << in;
  // No reason at all is kept apart from an unknown one: it yields no value, which a complete
  // answer writes as null.
  EXPECT_EQ(mapAnthropicStopReason(""), std::nullopt);
}

// Runs upstream events (one JSON document per element) through one converter, then its closing
// step, and gives every written event as "<json>" ("!" marks what Finish added).
std::vector<std::string> streamAnthropic(const std::vector<std::string>& upstream) {
  AnthropicStreamConverter converter("claude-sonnet-4", std::string(kRequestID));
  auto events = testing::ReadEvents(upstream);
  if (!events.ok()) return {"read error: " + events.error().text};
  std::vector<std::string> written;
  std::vector<wire::AnthropicStreamEvent> out;
  for (const auto& event : *events) {
    out.clear();
    converter.Convert(event, out);
    for (const auto& e : out) written.push_back(wire::Encode(e));
  }
  out.clear();
  converter.Finish(out);
  for (const auto& e : out) written.push_back("!" + wire::Encode(e));
  return written;
}

// Upstream deltas and stops carry no block number, so the converter supplies it: the first start
// opens block 0 and each later start the next. Text found on a start is sent as a delta of its
// own, because the start is written with empty text: "x" on the start and "y" in a delta arrive as
// two deltas of block 0.
TEST(AnthropicStreamConverterTest, PinsTheEventBytes) {
  // In the second case the last tool brings its whole input on the start. It is written as a start
  // with {} followed by one input_json_delta holding the encoded object, with sorted keys and "<"
  // escaped. Its made-up id ends in _1, as it is the second tool, while its block number is 3. A
  // signature on a start likewise turns into a signature_delta, and an absent one sends nothing.
  const StreamCase cases[] = {
      {"a text answer: usage from the upstream, text present from the start, one message_stop",
       {R"({"type":"message_start","message":{"role":"assistant"},"usage":{"inputTokens":9,"outputTokens":0}})",
        R"({"type":"content_block_start","index":0,"contentBlock":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})",
        R"({"type":"content_block_delta","delta":{"type":"text_delta","text":""}})",
        R"({"type":"content_block_stop"})",
        R"({"type":"message_delta","stopReason":"end_turn","usage":{"inputTokens":9,"outputTokens":42}})",
        R"({"type":"message_stop"})"},
       {R"({"type":"message_start","message":{"id":"msg_00112233445566778899aabbccddeeff",)"
        R"("type":"message","role":"assistant","content":[],"model":"claude-sonnet-4",)"
        R"("stop_reason":null,"usage":{"input_tokens":9,"output_tokens":0}}})",
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
        R"("usage":{"input_tokens":9,"output_tokens":42}})",
        R"({"type":"message_stop"})"}},
      {"thinking, text and two tools, one of them without an id and with its whole input",
       {R"({"type":"content_block_start","contentBlock":{"type":"thinking","text":""}})",
        R"({"type":"content_block_delta","delta":{"type":"thinking_delta","text":"hmm"}})",
        R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"sig"}})",
        R"({"type":"content_block_stop"})",
        R"({"type":"content_block_start","contentBlock":{"type":"text"}})",
        R"({"type":"content_block_delta","delta":{"text":"Hi"}})",
        R"({"type":"content_block_stop"})",
        R"({"type":"content_block_start","contentBlock":{"type":"tool_use","tool_use_id":"t1","name":"get"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"{\"q\":"}})",
        R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"1}"}})",
        R"({"type":"content_block_stop"})",
        R"({"type":"content_block_start","contentBlock":{"type":"tool_use","name":"put","input":{"b":2,"a":"<"}}})",
        R"({"type":"content_block_stop"})", R"({"type":"message_delta","stopReason":"tool_use"})"},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Hi"}})",
        R"({"type":"content_block_stop","index":1})",
        R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t1",)"
        R"("name":"get","input":{}}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})",
        R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"1}"}})",
        R"({"type":"content_block_stop","index":2})",
        R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use",)"
        R"("id":"toolu_00112233445566778899aabbccddeeff_1","name":"put","input":{}}})",
        R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta",)"
        R"("partial_json":"{\"a\":\"\\u003c\",\"b\":2}"}})",
        R"({"type":"content_block_stop","index":3})",
        R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},)"
        R"("usage":{"input_tokens":0,"output_tokens":0}})",
        R"(!{"type":"message_stop"})"}},
      {"a signature on the block's start; a thinking block without one sends none",
       {R"({"type":"content_block_start","contentBlock":{"type":"thinking","signature":"s1"}})",
        R"({"type":"content_block_stop"})",
        R"({"type":"content_block_start","contentBlock":{"type":"thinking"}})",
        R"({"type":"content_block_stop"})", R"({"type":"message_stop"})"},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"s1"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_stop","index":1})", R"({"type":"message_stop"})"}},
      {"other kinds of block stream as text; text on the start is not lost",
       {R"({"type":"content_block_start","contentBlock":{"type":"image","text":"x"}})",
        R"({"type":"content_block_delta","delta":{"type":"mystery","text":"y"}})"},
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"y"}})",
        R"(!{"type":"message_stop"})"}},
      {"message_delta without input tokens reports those of message_start",
       {R"({"type":"message_start","usage":{"inputTokens":7,"outputTokens":1}})",
        R"({"type":"message_delta","stopReason":"STOP","usage":{"outputTokens":3}})",
        R"({"type":"message_delta"})"},
       {R"({"type":"message_start","message":{"id":"msg_00112233445566778899aabbccddeeff",)"
        R"("type":"message","role":"assistant","content":[],"model":"claude-sonnet-4",)"
        R"("stop_reason":null,"usage":{"input_tokens":7,"output_tokens":1}}})",
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},)"
        R"("usage":{"input_tokens":7,"output_tokens":3}})",
        R"({"type":"message_delta","delta":{},"usage":{"input_tokens":7,"output_tokens":0}})"}},
      {"no block started: no closing message_stop; unknown kinds give nothing",
       {R"({"type":"ping"})", R"({"type":"error","delta":{"text":"x"}})",
        R"({"type":"Message_Stop"})"},
       {}},
      {"a second upstream message_stop is dropped",
       {R"({"type":"message_stop"})", R"({"type":"message_stop"})"},
       {R"({"type":"message_stop"})"}},
  };
  // The usage case traces what is remembered. message_start reports 7 input tokens; a
  // message_delta with just 3 output tokens is written with 7 and 3, and the next one, without
  // usage, with 7 and 0. Input tokens therefore carry over and output tokens do not. Without a
  // message_start both are 0.
  for (const auto& c : cases) EXPECT_EQ(streamAnthropic(c.upstream), c.written) << c.name;
}

}  // namespace
}  // namespace zg::convert
