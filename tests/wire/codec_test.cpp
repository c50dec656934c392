/*
 * Checks how JSON text and the typed request, answer and stream records turn into each other.
 * Decode either yields a record or fails as a whole with one message that names the path of the
 * offending field; Encode and Write give compact text, which is compared exactly. The reading
 * tests cover key matching, nulls, broken UTF-8 and values of the wrong kind. The writing tests
 * pin which empty fields are left out, which are written as null and which as zero.
 */
#include "wire/codec.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "wire/json.h"

namespace zg::wire {
namespace {

// Builds the value of a free-form JSON field from text. boost::json::parse throws on malformed
// text, so a typo in a literal fails the test that holds it.
Json json(std::string_view text) {
  return MakeJson(boost::json::parse(text));
}

// The input uses both shapes of the text-or-list fields: system comes as a list of blocks, a
// message's content as a plain string. The unknown top-level key and the tool's extra key must be
// skipped without an error.
TEST(CodecTest, ReadsAnthropicRequest) {
  auto r = Decode<AnthropicRequest>(R"({
    "model": "claude-sonnet-4", "max_tokens": 1024, "stream": true,
    "system": [{"type": "text", "text": "be brief"}],
    "messages": [{"role": "user", "content": "hi"}, null],
    "temperature": 0, "top_k": 5, "stop_sequences": ["END"],
    "tools": [{"name": "get", "description": "d", "input_schema": {"type": "object"}, "extra": 1}],
    "metadata": {"user_id": "u1"}, "thinking": {"type": "enabled", "budget_tokens": 2048},
    "unknown": {"ignored": true}})");
  // ASSERT rather than EXPECT, because the checks below read through r and a failed read leaves no
  // record behind it.
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->Model, "claude-sonnet-4");
  EXPECT_EQ(r->MaxTokens, 1024);
  EXPECT_TRUE(r->Stream);
  ASSERT_TRUE(r->System.IsList());
  ASSERT_EQ(r->System.list.size(), 1u);
  EXPECT_EQ(r->System.list[0].Text, "be brief");
  ASSERT_EQ(r->Messages.size(), 2u);
  EXPECT_EQ(r->Messages[0].Role, "user");
  EXPECT_EQ(r->Messages[0].Content.text, "hi");
  // A null message reads as an empty one.
  EXPECT_TRUE(r->Messages[1].Role.empty());
  // Content has a third state besides text and list: with nothing sent, both checks are false.
  EXPECT_FALSE(r->Messages[1].Content.IsText() || r->Messages[1].Content.IsList());
  // An empty optional never equals 0.0, so this also proves that a sent 0 counts as present, while
  // top_p, which was not sent, has no value.
  EXPECT_EQ(r->Temperature, 0.0);
  EXPECT_FALSE(r->TopP.has_value());
  EXPECT_EQ(r->TopK, 5);
  EXPECT_EQ(r->StopSequences, std::vector<std::string>{"END"});
  ASSERT_EQ(r->Tools.size(), 1u);
  EXPECT_EQ(r->Tools[0].Name, "get");
  // The schema is kept as free JSON and written back compactly, so the space after the colon in
  // the input is gone.
  EXPECT_EQ(EncodeJSON(*r->Tools[0].InputSchema), R"({"type":"object"})");
  EXPECT_EQ(r->Metadata->UserID, "u1");
  EXPECT_EQ(r->Thinking->Type, "enabled");
  EXPECT_EQ(r->Thinking->BudgetTokens, 2048);
}

TEST(CodecTest, KeyMatchingAndNulls) {
  // Exact or case-insensitive key match; the later of two values wins; null leaves a field empty.
  auto r = Decode<AnthropicRequest>(
      R"({"Model":"a","MAX_TOKENS":7,"max_tokens":8,"Stream":true,"stream":null,
          "temperature":null,"system":null,"messages":null,"thinking":null})");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->Model, "a");
  // Both spellings reach the same field: MAX_TOKENS stores 7, then max_tokens replaces it with 8.
  EXPECT_EQ(r->MaxTokens, 8);
  // Negative zero is accepted as an integer and reads as plain 0.
  EXPECT_EQ(Decode<AnthropicRequest>(R"({"max_tokens":-0})")->MaxTokens, 0);
  // The earlier true does not survive: the null that follows under the other spelling puts the
  // field back to false.
  EXPECT_FALSE(r->Stream);
  EXPECT_FALSE(r->Temperature.has_value());
  EXPECT_FALSE(r->System.IsText() || r->System.IsList());
  EXPECT_TRUE(r->Messages.empty());
  EXPECT_FALSE(r->Thinking.has_value());

  // The two limits are separate optional fields. Null gives no value while 0 gives a value of 0,
  // so a caller can tell "not set" from "set to zero".
  auto o = Decode<OpenAIChatRequest>(R"({"max_tokens":null,"max_completion_tokens":0,"stop":"x"})");
  ASSERT_TRUE(o.ok()) << o.error().text;
  EXPECT_FALSE(o->MaxTokens.has_value());
  EXPECT_EQ(o->MaxCompletionTokens, 0);  // present though 0
  // The stop value is held as JSON and not as plain text, so the string comes back with its
  // quotes.
  EXPECT_EQ(EncodeJSON(*o->Stop), R"("x")");

  // A whole document of null is an empty record.
  auto n = Decode<OpenAIChatRequest>("null");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE(n->Model.empty());
}

// The byte FF is never valid in UTF-8, and C3 opens a two-byte sequence that the closing quote
// cuts short. Each becomes U+FFFD, whose bytes are EF BF BD, and the quote after C3 must still end
// the string.
TEST(CodecTest, InvalidUTF8ReadsAsReplacement) {
  auto r = Decode<AnthropicRequest>("{\"model\":\"a\xFF\",\"messages\":[{\"role\":\"\xC3\"}]}");
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->Model, "a\xEF\xBF\xBD");
  EXPECT_EQ(r->Messages[0].Role, "\xEF\xBF\xBD");
}

TEST(CodecTest, WrongKindFailsTheWholeRead) {
  // Each pair is an input and its exact error. Paths use the key as it was sent (Max_Tokens), an
  // index for array items and a dot for nested fields; an error at the root has no path. 1e2 is
  // refused although its value is whole, and 9223372036854775808 is one past the largest signed
  // 64-bit integer. In the syntax case the closing brace after the trailing comma is the 14th
  // character.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"top_k":"high"})", R"(field "top_k": expected an integer, got a string)"},
      {R"({"max_tokens":1.5})", R"(field "max_tokens": expected an integer, got 1.5)"},
      {R"({"max_tokens":1e2})", R"(field "max_tokens": expected an integer, got 100)"},
      {R"({"max_tokens":9223372036854775808})",
       R"(field "max_tokens": expected an integer, got 9223372036854775808, beyond the 64-bit range)"},
      {R"({"Max_Tokens":"1"})", R"(field "Max_Tokens": expected an integer, got a string)"},
      {R"({"model":5})", R"(field "model": expected a string, got a number)"},
      {R"({"stream":"yes"})", R"(field "stream": expected a boolean, got a string)"},
      {R"({"temperature":"hot"})", R"(field "temperature": expected a number, got a string)"},
      {R"({"messages":{}})", R"(field "messages": expected an array, got an object)"},
      {R"({"messages":[{},"x"]})", R"(field "messages[1]": expected an object, got a string)"},
      {R"({"stop_sequences":["a",1]})",
       R"(field "stop_sequences[1]": expected a string, got a number)"},
      {R"({"tools":[{"name":"a"},{"name":true}]})",
       R"(field "tools[1].name": expected a string, got a boolean)"},
      {R"({"thinking":{"budget_tokens":[]}})",
       R"(field "thinking.budget_tokens": expected an integer, got an array)"},
      {R"({"metadata":"m"})", R"(field "metadata": expected an object, got a string)"},
      {R"([])", R"(expected an object, got an array)"},
      {R"({"model":"a",})", R"(syntax error at line 1, column 14)"},
  };
  for (auto [in, want] : cases) {
    auto r = Decode<AnthropicRequest>(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().text, want) << in;
  }
  // The number under parameters comes first yet raises no error, since that field takes free JSON;
  // the failure reported is the one for name.
  auto o = Decode<OpenAIChatRequest>(R"({"tools":[{"function":{"parameters":1,"name":2}}]})");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().text, R"(field "tools[0].function.name": expected a string, got a number)");
}

// Covers a whole answer first and then single stream events, which carry only some of the fields.
TEST(CodecTest, ReadsUpstreamAnswers) {
  auto r = Decode<ZeltoResponse>(
      R"({"output":{"message":{"role":"assistant","content":[{"type":"text","text":"hi"},
          {"type":"tool_use","tool_use_id":"t1","name":"get","input":{"b":1,"a":2}}]}},
          "stopReason":"tool_use","usage":{"inputTokens":10,"outputTokens":3}})");
  ASSERT_TRUE(r.ok()) << r.error().text;
  const auto& content = r->Output.Message.Content;
  ASSERT_EQ(content.size(), 2u);
  EXPECT_EQ(content[0].Text, "hi");
  EXPECT_EQ(content[1].ToolUseID, "t1");
  // Keys are written in sorted order, so the input's b, a comes out as a, b.
  EXPECT_EQ(EncodeJSON(*content[1].ToolInput), R"({"a":2,"b":1})");
  EXPECT_EQ(r->StopReason, "tool_use");
  EXPECT_EQ(r->Usage.OutputTokens, 3);

  auto e = Decode<ZeltoStreamEvent>(
      R"({"type":"message_delta","stopReason":"end_turn","usage":{"outputTokens":42}})");
  ASSERT_TRUE(e.ok()) << e.error().text;
  EXPECT_EQ(e->StopReason, "end_turn");
  ASSERT_TRUE(e->Usage.has_value());
  EXPECT_EQ(e->Usage->OutputTokens, 42);
  auto d = Decode<ZeltoStreamEvent>(R"({"type":"content_block_delta","delta":{"text":"Hi"}})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->Delta.Text, "Hi");
  // An event without a usage key leaves the optional empty, so it can't be mistaken for a usage of
  // zero tokens.
  EXPECT_FALSE(d->Usage.has_value());
}

// An event's and a delta's type read whole, in pieces (an escape splits it), unknown or long: the
// same text whichever way it is held, also once copied, moved and written.
TEST(CodecTest, EventTypesKeepTheirText) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"content_block_delta","delta":{"type":"text_delta"}})", "content_block_delta"},
      {R"({"type":"content\u005fblock_delta","delta":{"type":"text\u005fdelta"}})",
       "content_block_delta"},
      {R"({"type":"a_kind_of_event_not_known_yet","delta":{"type":"x\ny"}})",
       "a_kind_of_event_not_known_yet"},
      {R"({"type":"","delta":{"type":null}})", ""},
  };
  for (auto [text, type] : cases) {
    auto e = Decode<ZeltoStreamEvent>(text);
    ASSERT_TRUE(e.ok()) << text;
    EXPECT_TRUE(e->Type == type) << text;
    // The copy has to be taken before the move on the next line, which may leave *e without its
    // text.
    ZeltoStreamEvent copy = *e;
    ZeltoStreamEvent moved = std::move(*e);
    EXPECT_EQ(std::string(copy.Type), type) << text;
    EXPECT_EQ(Encode(copy), Encode(moved)) << text;
    // DecodeDOM reads the same text by another route; equal output means that both readers filled
    // the record alike.
    EXPECT_EQ(Encode(moved), Encode(*DecodeDOM<ZeltoStreamEvent>(text))) << text;
  }
  auto d = Decode<ZeltoStreamEvent>(R"({"type":"x","delta":{"type":"input_json\u005fdelta"}})");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->Delta.Type == "input_json_delta");
  // Starts from a short decoded name and replaces it with a longer one, so the assignment has to
  // cope with old and new text of different lengths.
  Name n = d->Delta.Type;
  n = "another_name_that_is_long_enough";
  n = n;  // NOLINT: assigning a name to itself keeps it
  EXPECT_EQ(std::string(n), "another_name_that_is_long_enough");
}

// Each case pins the bytes of one written record.
struct WriteCase {
  // Printed when the comparison fails, to tell which row of the table it was.
  const char* name;
  std::string got;
  std::string want;
};

// The records are built first and encoded while the table is set up; the loop at the end only
// compares, and goes on after a mismatch so that one run shows all the differences.
TEST(CodecTest, WritesByTheRules) {
  ZeltoRequest zr;
  zr.ModelID = "m";
  // Sets the optional to 0, which must be written; in the empty request further down it is unset
  // and must be left out.
  zr.Temperature = 0;
  zr.Messages.push_back({"user", std::nullopt});
  zr.Messages.push_back({"user", std::vector<ZeltoContent>{{.Type = "text"}}});
  // A budget of 0 is dropped from the output, unlike a temperature of 0, so only the enabled flag
  // remains.
  zr.ExtendedThinking = ZeltoThinking{.Enabled = true, .BudgetTokens = 0};
  zr.Tools.push_back({"t", "", json(R"({"type":"object","properties":{},"n":2.0})")});
  // A null schema must still produce the inputSchema key, with null as its value.
  zr.Tools.push_back({"u", "", nullptr});

  AnthropicResponse ar{.ID = "msg_1", .Type = "message", .Role = "assistant", .Model = "c"};
  AnthropicStreamEvent blockStart{
      .Type = "content_block_start", .Index = 0, .ContentBlock = AnthropicContent{.Type = "text"}};
  AnthropicStreamEvent delta1{.Type = "content_block_delta",
                              .Index = 1,
                              .Delta = AnthropicDelta{.Type = "text_delta", .Text = "<b>&"}};
  // An empty delta is set here on purpose: it is written as {}, whereas a delta that is not set
  // has no key at all.
  AnthropicStreamEvent messageDelta{
      .Type = "message_delta", .Delta = AnthropicDelta{}, .Usage = AnthropicUsage{0, 42}};

  OpenAIChatResponse chunk{
      .ID = "c", .Object = "chat.completion.chunk", .Created = 1, .Model = "g"};
  // Copied before the choices are added, so that chunk itself still shows how a missing list is
  // written, namely as null.
  OpenAIChatResponse whole = chunk;
  whole.Choices = std::vector<OpenAIChoice>{
      {.Index = 0, .Delta = OpenAIMessage{}, .FinishReason = "stop"},
      {.Index = 0, .Message = OpenAIMessage{.Role = "assistant", .Content = ""}}};
  whole.Usage = OpenAIUsage{1, 2, 3};

  const WriteCase cases[] = {
      {"upstream request: present 0 written, absent left out, null content, empty text block, "
       "thinking with budget 0, schema keys sorted and 2.0 as 2, absent schema as null",
       Encode(zr),
       R"({"messages":[{"role":"user","content":null},{"role":"user","content":[{"type":"text"}]}],)"
       R"("modelId":"m","temperature":0,"stream":false,"tools":[{"name":"t","description":"",)"
       R"("inputSchema":{"n":2,"properties":{},"type":"object"}},{"name":"u","description":"",)"
       R"("inputSchema":null}],"extendedThinking":{"enabled":true}})"},
      {"empty request still has messages and stream", Encode(ZeltoRequest{}),
       R"({"messages":[],"modelId":"","stream":false})"},
      {"anthropic answer without blocks", Encode(ar),
       R"({"id":"msg_1","type":"message","role":"assistant","content":[],"model":"c",)"
       R"("stop_reason":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
      {"block event at index 0 keeps its index", Encode(blockStart),
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text"}})"},
      {"delta escapes html", Encode(delta1),
       R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"\u003cb\u003e\u0026"}})"},
      {"message events have no index; empty delta is {}", Encode(messageDelta),
       R"({"type":"message_delta","delta":{},"usage":{"input_tokens":0,"output_tokens":42}})"},
      {"chunk without choices", Encode(chunk),
       R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"g","choices":null})"},
      {"choice index 0 written; absent content null, empty content \"\"", Encode(whole),
       R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"g","choices":[)"
       R"({"index":0,"delta":{"content":null},"finish_reason":"stop"},)"
       R"({"index":0,"message":{"role":"assistant","content":""},"finish_reason":null}],)"
       R"("usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Write adds to the string and doesn't clear it, so a line prefix and its JSON can share one
// buffer.
TEST(CodecTest, WriteAppends) {
  std::string out = "data: ";
  Write(AnthropicStreamEvent{.Type = "message_stop"}, out);
  EXPECT_EQ(out, R"(data: {"type":"message_stop"})");
}

}  // namespace
}  // namespace zg::wire
