// Replays the committed fuzz seeds (tests/fuzz/corpus) through the readers and conversions in the
// normal build, so that the properties the fuzzer checks are kept between fuzzing runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "wire_check.h"

namespace {

TEST(FuzzCorpusTest, EverySeedKeepsTheProperties) {
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ZG_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(zg::fuzz::CheckWireInput(bytes.str()), "") << entry.path();
    ++seeds;
  }
  EXPECT_GT(seeds, 0);
}

// Inputs where reading straight from the text could part from reading the parsed tree: keys given
// twice (the tree keeps the later value in the place of the earlier), a wrong kind before a fault
// of the text, escapes that make the parser hand strings and keys over in parts, free-form values
// of every kind, numbers at the edges of their kinds.
TEST(FuzzCorpusTest, ReadersAgreeWhereTheTreeCouldMatter) {
  std::string escaped(6000, 'a');
  for (std::size_t i = 0; i < escaped.size(); i += 7) escaped.replace(i, 2, "\\n");
  const std::string cases[] = {
      R"({"model":"a","model":"b"})",
      R"({"max_tokens":"x","max_tokens":1})",
      R"({"tools":[{"name":1}],"tools":[]})",
      R"({"max_tokens":8,"MAX_TOKENS":7,"max_tokens":9})",
      R"({"metadata":{"user_id":"a"},"Metadata":{}})",
      R"({"m\u0061x_tokens":"x"})",
      R"({"tools":[{"n\u0061me":"t","input_schema":"s\"x","description":"\u00e9"}]})",
      R"({"max_tokens":"x",})",
      R"({"max_tokens":"x","t":1e999})",
      "{\"model\":\"a\xff\",\"max_tokens\":\"x\"}",
      R"({"model":"\ud800","messages":[{"role":"\udc00x"}]})",
      R"({"temperature":18446744073709551615,"top_k":-0,"top_p":1e-7})",
      R"({"top_k":18446744073709551616})",
      R"({"top_k":-9223372036854775809})",
      R"({"stop_sequences":["a","b\u0000"],"stream":null,"thinking":{"budget_tokens":-0}})",
      R"({"system":{"text":"a"},"messages":[null,{"content":null},{"content":5}]})",
      R"({"system":[{"text":""},"x",{"text":5},{"text":"b"}],"messages":[]})",
      R"({"messages":[{"role":"user","content":[{"type":"tool_use","id":"i","name":"n",)"
      R"("input":{"b":[1,2.50,-0,"\u00e9",1e400],"a":null}},"x",{"type":"text","text":5}]}]})",
      R"({"messages":[{"content":[{"type":"tool_use","input":{"a":1,"a":2,"A":3}}]}]})",
      R"({"messages":[{"content":[{"type":"image","source":"x"},{"type":"image",)"
      R"("source":{"type":"url","url":"u"}},{"type":"tool_result","content":[{"text":"a"},)"
      R"(7,{"text":"b"}],"tool_use_id":"t"}]}]})",
      R"({"messages":[{"role":"user","role":"assistant","content":"x"}]})",
      R"({"messages":[{"role":"tool","content":[{"text":"a"},1,{"text":2}],"tool_call_id":"c"},)"
      R"({"role":"assistant","content":5,"tool_calls":[{"id":"i","function":{"name":"f",)"
      R"("arguments":"{\"x\":1}"}},7,{"function":"f"}]},{"role":"system","content":[]},)"
      R"({"content":[{"type":"image_url","image_url":"u"},{"type":"text","text":"t"}]}]})",
      R"({"stop":["a",1],"stream_options":{"include_usage":true},"tools":[{"function":)"
      R"({"name":"f","parameters":{"type":"object","properties":{}}}}]})",
      R"({"messages":{"role":"user"}})",
      R"({"messages":[1]})",
      R"({"output":{"message":{"content":[{"type":"tool_use","input":{"z":1,"a":[true,false,)"
      R"(null]}}]}},"usage":{"inputTokens":1.5}})",
      R"({"output":{"message":{"role":"assistant","content":[{"type":"text","text":"hi"},)"
      R"({"type":"tool_use","tool_use_id":"t","name":"n","input":"raw"}]}},"stopReason":"end_turn",)"
      R"("usage":{"inputTokens":3,"outputTokens":4}})",
      R"({"type":"content_block_start","contentBlock":{"type":"tool_use","input":{}},"usage":null})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"x"},"delta":{"text":"y"}})",
      R"({"input":[{"role":"user","content":"hi"}],"tools":[{"type":"function","name":"f",)"
      R"("parameters":{"a":1}}],"metadata":{"k":"v"},"input":"again"})",
      "{\"messages\":[{\"role\":\"user\",\"content\":\"" + escaped + "\"}],\"system\":\"" +
          escaped + "\",\"tools\":[{\"name\":\"t\",\"input_schema\":\"" + escaped + "\"}]}",
      std::string(2000, '[') + std::string(2000, ']'),
      "{\"x\":" + std::string(1100, '[') + std::string(1100, ']') + "}",
      "null",
      "[]",
      "",
      " {} ",
  };
  for (const auto& in : cases) EXPECT_EQ(zg::fuzz::CheckWireInput(in), "") << in.substr(0, 200);
}

}  // namespace
