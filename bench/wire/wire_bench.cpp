// Cost of reading, converting and writing requests and stream events, against Boost.JSON's plain
// parse + serialize of the same bytes. Prints the ratio (ours / parse+serialize) per document.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <string>
#include <type_traits>

#include "convert/anthropic.h"
#include "convert/openai.h"
#include "wire/codec.h"
#include "wire/json.h"

namespace {
namespace json = boost::json;
using namespace zg;

// Deterministic filler text: words, punctuation, line breaks, quotes and some non-ASCII.
std::string prose(std::size_t bytes, unsigned seed) {
  static const char* words[] = {"the",   "gateway",    "request", "stream", "token",  "model",
                                "value", "\"quoted\"", "naïve",   "über",   "日本語", "and",
                                "of",    "with",       "tool",    "<tag>",  "a&b",    "result"};
  // Stopping at the first size of at least `bytes` can overshoot: the longest word takes 9 bytes
  // in UTF-8 and the separator up to 2, so the result has at most bytes + 10. The 16 spare bytes
  // therefore rule out a reallocation at the end.
  std::string out;
  out.reserve(bytes + 16);
  // Unsigned arithmetic wraps, so every seed is valid and the same seed gives the same text in
  // each run. Seed 0 starts from x = 1.
  unsigned x = seed * 2654435761u + 1;
  while (out.size() < bytes) {
    // A linear congruential step. Its low bits repeat after short cycles, so the picks below shift
    // them away. From x = 1 the first value is 1015568748; shifted by 16 that is 15496, and 15496
    // % 18 = 16 picks "a&b".
    x = x * 1664525u + 1013904223u;
    out += words[(x >> 16) % (sizeof words / sizeof *words)];
    // About one word in 13 ends a sentence and a line. The line breaks, like the quotes in the
    // word list, must be escaped in JSON, so the documents exercise more than plain copying of
    // strings.
    out += ((x >> 8) % 13 == 0) ? ".\n" : " ";
  }
  return out;
}

// Input schema of one tool. Boost.JSON turns a braced list into an object when every element is a
// pair that starts with a string, and into an array otherwise; the three strings of "enum" thus
// form an array. `i` only seeds the description, so the schemas differ in text but not in shape.
json::object schema(int i) {
  return {{"type", "object"},
          {"properties",
           {{"query", {{"type", "string"}, {"description", prose(200, i)}}},
            {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 100}}},
            {"filters",
             {{"type", "array"},
              {"items",
               {{"type", "object"},
                {"properties",
                 {{"field", {{"type", "string"}, {"enum", {"name", "date", "size"}}}},
                  {"value", {{"type", "string"}}}}}}}}}}},
          {"required", {"query"}}};
}

// A typical agent turn: system prompt, tools, and a history of text, tool use and tool results.
std::string typicalRequest() {
  // Each tool carries about 500 bytes of prose, 300 here and 200 in its schema, so the eight add
  // about 4,000 bytes before escaping and markup.
  json::array tools;
  for (int i = 0; i < 8; ++i) {
    tools.push_back({{"name", "tool_" + std::to_string(i)},
                     {"description", prose(300, 100 + i)},
                     {"input_schema", schema(i)}});
  }
  json::array messages;
  // Each round adds three messages, about 1,460 bytes of prose together. With the closing one
  // after the loop the history has 31 messages.
  for (int i = 0; i < 10; ++i) {
    messages.push_back({{"role", "user"}, {"content", prose(600, i)}});
    // The input mixes a string, an integer and a fraction, so number handling is measured as well
    // as text.
    messages.push_back(
        {{"role", "assistant"},
         {"content",
          {{{"type", "text"}, {"text", prose(300, 50 + i)}},
           {{"type", "tool_use"},
            {"id", "toolu_" + std::to_string(i)},
            {"name", "tool_1"},
            {"input", {{"query", prose(60, i)}, {"limit", 10}, {"ratio", 0.25}}}}}}});
    // The id repeats that of the tool_use just above; keep the two in step when changing either,
    // so that the history stays a consistent conversation.
    messages.push_back({{"role", "user"},
                        {"content",
                         {{{"type", "tool_result"},
                           {"tool_use_id", "toolu_" + std::to_string(i)},
                           {"content", {{{"type", "text"}, {"text", prose(500, 70 + i)}}}}}}}});
  }
  messages.push_back({{"role", "user"}, {"content", "Go on."}});
  json::object req{{"model", "claude-sonnet-4-20250514"},
                   {"max_tokens", 4096},
                   {"stream", true},
                   {"system", prose(1500, 7)},
                   {"temperature", 0.7},
                   {"tools", std::move(tools)},
                   {"messages", std::move(messages)}};
  return json::serialize(req);
}

// Nearly all of this document is one string of 1 << 20 = 1,048,576 bytes before escaping. Its time
// is governed by scanning, copying and escaping text, whereas the other two documents have many
// small values.
std::string longContextRequest() {
  json::object req{{"model", "claude-sonnet-4"},
                   {"max_tokens", 1024},
                   {"system", "Answer from the document."},
                   {"messages",
                    {{{"role", "user"},
                      {"content",
                       {{{"type", "text"}, {"text", prose(1 << 20, 3)}},
                        {{"type", "text"}, {"text", "Summarise the document above."}}}}}}}};
  return json::serialize(req);
}

// The counterpart of typicalRequest in the other request format, with the same seeds for the
// system, user and tool result texts. Here the system text is a message, and tool calls sit beside
// a null content.
std::string openAIRequest() {
  json::array messages{{{"role", "system"}, {"content", prose(1500, 7)}}};
  for (int i = 0; i < 10; ++i) {
    messages.push_back({{"role", "user"}, {"content", prose(600, i)}});
    // The arguments are a JSON document held in a string, so they are serialized twice: a quote in
    // the prose becomes \" in the inner text and \\\" in the request.
    messages.push_back({{"role", "assistant"},
                        {"content", nullptr},
                        {"tool_calls",
                         {{{"id", "call_" + std::to_string(i)},
                           {"type", "function"},
                           {"function",
                            {{"name", "tool_1"},
                             {"arguments", json::serialize(json::object{{"query", prose(60, i)},
                                                                        {"limit", 10}})}}}}}}});
    messages.push_back({{"role", "tool"},
                        {"tool_call_id", "call_" + std::to_string(i)},
                        {"content", prose(500, 70 + i)}});
  }
  json::array tools;
  for (int i = 0; i < 8; ++i) {
    tools.push_back({{"type", "function"},
                     {"function",
                      {{"name", "tool_" + std::to_string(i)},
                       {"description", prose(300, 100 + i)},
                       {"parameters", schema(i)}}}});
  }
  json::object req{{"model", "gpt-4o"},
                   {"stream", true},
                   {"tools", std::move(tools)},
                   {"messages", std::move(messages)}};
  return json::serialize(req);
}

// The same conversation as a Responses request: input items, function calls and their outputs.
std::string responsesRequest() {
  json::array input;
  for (int i = 0; i < 10; ++i) {
    input.push_back({{"role", "user"}, {"content", prose(600, i)}});
    input.push_back({{"type", "function_call"},
                     {"call_id", "call_" + std::to_string(i)},
                     {"name", "tool_1"},
                     {"arguments", json::serialize(json::object{{"query", prose(60, i)}})}});
    input.push_back({{"type", "function_call_output"},
                     {"call_id", "call_" + std::to_string(i)},
                     {"output", prose(500, 70 + i)}});
  }
  json::array tools;
  for (int i = 0; i < 8; ++i) {
    tools.push_back({{"type", "function"},
                     {"name", "tool_" + std::to_string(i)},
                     {"description", prose(300, 100 + i)},
                     {"parameters", schema(i)}});
  }
  json::object req{{"model", "gpt-4o"},
                   {"instructions", prose(1500, 7)},
                   {"tools", std::move(tools)},
                   {"input", std::move(input)}};
  return json::serialize(req);
}

// The upstream's whole answer: a few paragraphs and a tool call.
std::string upstreamAnswer() {
  json::object answer{{"output",
                       {{"message",
                         {{"role", "assistant"},
                          {"content",
                           {{{"type", "text"}, {"text", prose(2000, 11)}},
                            {{"type", "tool_use"},
                             {"tool_use_id", "toolu_1"},
                             {"name", "tool_1"},
                             {"input", {{"query", prose(60, 12)}, {"limit", 10}}}}}}}}}},
                      {"stopReason", "tool_use"},
                      {"usage", {{"inputTokens", 7000}, {"outputTokens", 600}}}};
  return json::serialize(answer);
}

const std::string& document(int which) {
  static const std::string docs[] = {typicalRequest(), longContextRequest(), openAIRequest(),
                                     responsesRequest(), upstreamAnswer()};
  return docs[which];
}

const std::string kDeltaEvent =
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello, this is a streamed piece of text \u2014 with \"quotes\"."}})";
const std::string kMessageDelta =
    R"({"type":"message_delta","stopReason":"end_turn","usage":{"inputTokens":1200,"outputTokens":345}})";

// The denominator of the ratios. The value and the output string are created and destroyed in each
// iteration, so their allocation and release count too, as they do in the request runs it is
// compared with.
void baseline(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    json::value v = json::parse(text);
    std::string out = json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes of input, not of output; the request runs below count the same way, which makes their
  // throughput figures comparable.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Baseline_Typical30KB(benchmark::State& s) {
  baseline(s, document(0));
}
void BM_Baseline_LongContext1MB(benchmark::State& s) {
  baseline(s, document(1));
}
void BM_Baseline_OpenAI30KB(benchmark::State& s) {
  baseline(s, document(2));
}
void BM_Baseline_StreamEvent(benchmark::State& s) {
  baseline(s, kDeltaEvent);
}

// The full path of a request: text to record, record to upstream request, upstream request to
// text. Both results are dereferenced unchecked, so a document given here must decode and convert
// without error.
void anthropicRequest(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto req = wire::Decode<wire::AnthropicRequest>(text);
    auto z = convert::AnthropicToZelto(*req, "zelto.claude-sonnet-4-20250514-v1:0");
    std::string out = wire::Encode(*z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Ours_Typical30KB(benchmark::State& s) {
  anthropicRequest(s, document(0));
}
void BM_Ours_LongContext1MB(benchmark::State& s) {
  anthropicRequest(s, document(1));
}

// The steps of the runs above on their own: parse alone (ours and Boost's), read into the record,
// convert, write.
void BM_Step_ParseOnly(benchmark::State& state, int doc) {
  for (auto _ : state) {
    auto parsed = wire::ParseSharedJSON(document(doc));
    benchmark::DoNotOptimize(parsed.ok());
  }
}
void BM_Step_BoostParseOnly(benchmark::State& state, int doc) {
  for (auto _ : state) {
    auto parsed = json::parse(document(doc));
    benchmark::DoNotOptimize(parsed.is_null());
  }
}
void BM_Step_BoostSerializeOnly(benchmark::State& state, int doc) {
  auto parsed = json::parse(document(doc));
  for (auto _ : state) {
    auto out = json::serialize(parsed);
    benchmark::DoNotOptimize(out.data());
  }
}
template <class Request>
void BM_Step_Read(benchmark::State& state, int doc) {
  for (auto _ : state) {
    auto req = wire::Decode<Request>(document(doc));
    benchmark::DoNotOptimize(req.ok());
  }
}
template <class Request>
wire::ZeltoRequest convertRequest(const Request& req) {
  if constexpr (std::is_same_v<Request, wire::AnthropicRequest>) {
    return *convert::AnthropicToZelto(req, "zelto.model");
  } else {
    return *convert::OpenAIToZelto(req, "zelto.model");
  }
}
template <class Request>
void BM_Step_Convert(benchmark::State& state, int doc) {
  auto req = wire::Decode<Request>(document(doc));
  for (auto _ : state) {
    auto z = convertRequest(*req);
    benchmark::DoNotOptimize(z.Messages.data());
  }
}
template <class Request>
void BM_Step_Write(benchmark::State& state, int doc) {
  auto z = convertRequest(*wire::Decode<Request>(document(doc)));
  for (auto _ : state) {
    std::string out = wire::Encode(z);
    benchmark::DoNotOptimize(out.data());
  }
}
void registerSteps() {
  // Reading alone, for every record a request or an answer is read into.
  benchmark::RegisterBenchmark("BM_Step_Read/Responses30KB", BM_Step_Read<wire::ResponsesRequest>,
                               3);
  benchmark::RegisterBenchmark("BM_Step_Read/UpstreamAnswer", BM_Step_Read<wire::ZeltoResponse>, 4);
  benchmark::RegisterBenchmark("BM_Step_BoostParseOnly/Responses30KB", BM_Step_BoostParseOnly, 3);
  benchmark::RegisterBenchmark("BM_Step_BoostParseOnly/UpstreamAnswer", BM_Step_BoostParseOnly, 4);
  const std::pair<const char*, int> docs[] = {{"Typical30KB", 0}, {"OpenAI30KB", 2}};
  for (auto [name, doc] : docs) {
    std::string n = name;
    benchmark::RegisterBenchmark(("BM_Step_ParseOnly/" + n).c_str(), BM_Step_ParseOnly, doc);
    benchmark::RegisterBenchmark(("BM_Step_BoostParseOnly/" + n).c_str(), BM_Step_BoostParseOnly,
                                 doc);
    benchmark::RegisterBenchmark(("BM_Step_BoostSerializeOnly/" + n).c_str(),
                                 BM_Step_BoostSerializeOnly, doc);
    if (doc == 0) {
      using R = wire::AnthropicRequest;
      benchmark::RegisterBenchmark(("BM_Step_Read/" + n).c_str(), BM_Step_Read<R>, doc);
      benchmark::RegisterBenchmark(("BM_Step_Convert/" + n).c_str(), BM_Step_Convert<R>, doc);
      benchmark::RegisterBenchmark(("BM_Step_Write/" + n).c_str(), BM_Step_Write<R>, doc);
    } else {
      using R = wire::OpenAIChatRequest;
      benchmark::RegisterBenchmark(("BM_Step_Read/" + n).c_str(), BM_Step_Read<R>, doc);
      benchmark::RegisterBenchmark(("BM_Step_Convert/" + n).c_str(), BM_Step_Convert<R>, doc);
      benchmark::RegisterBenchmark(("BM_Step_Write/" + n).c_str(), BM_Step_Write<R>, doc);
    }
  }
}

// The same three steps as anthropicRequest, with the other record type and converter; both results
// must again be successes.
void BM_Ours_OpenAI30KB(benchmark::State& state) {
  const std::string& text = document(2);
  for (auto _ : state) {
    auto req = wire::Decode<wire::OpenAIChatRequest>(text);
    auto z = convert::OpenAIToZelto(*req, "zelto.gpt-4o");
    std::string out = wire::Encode(*z);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// One upstream "data:" payload read, converted and written into the reused output buffer of the
// stream as the converter hands each event on, as the endpoints do per event.
void BM_Ours_StreamEvent(benchmark::State& state) {
  std::string out;
  convert::AnthropicStreamConverter converter("claude-sonnet-4", "0011223344");
  auto written = [&out](const wire::AnthropicStreamEvent& e) { wire::Write(e, out); };
  for (auto _ : state) {
    out.clear();
    auto event = wire::Decode<wire::ZeltoStreamEvent>(kDeltaEvent);
    converter.Convert(*event, written);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Ours_StreamEventOpenAI(benchmark::State& state) {
  std::string out;
  convert::OpenAIStreamConverter converter("gpt-4o", "0011223344");
  auto written = [&out](const wire::OpenAIChatResponse& c) { wire::Write(c, out); };
  for (auto _ : state) {
    out.clear();
    auto event = wire::Decode<wire::ZeltoStreamEvent>(kDeltaEvent);
    converter.Convert(*event, written);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_Ours_StreamMessageDelta(benchmark::State& state) {
  std::string out;
  convert::AnthropicStreamConverter converter("claude-sonnet-4", "0011223344");
  auto written = [&out](const wire::AnthropicStreamEvent& e) { wire::Write(e, out); };
  for (auto _ : state) {
    out.clear();
    auto event = wire::Decode<wire::ZeltoStreamEvent>(kMessageDelta);
    converter.Convert(*event, written);
    benchmark::DoNotOptimize(out.data());
  }
}

// These registrations run during static initialization, before main calls registerSteps. Their
// names are the keys that PrintRatios looks up, so a renamed function must be renamed there too.
BENCHMARK(BM_Baseline_Typical30KB);
BENCHMARK(BM_Ours_Typical30KB);
BENCHMARK(BM_Baseline_LongContext1MB);
BENCHMARK(BM_Ours_LongContext1MB);
BENCHMARK(BM_Baseline_OpenAI30KB);
BENCHMARK(BM_Ours_OpenAI30KB);
BENCHMARK(BM_Baseline_StreamEvent);
BENCHMARK(BM_Ours_StreamEvent);
BENCHMARK(BM_Ours_StreamEventOpenAI);
BENCHMARK(BM_Ours_StreamMessageDelta);

// Keeps the time per iteration of every run so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      // The least CPU time of the repetitions: the machine is shared, and interference only adds.
      double t = r.GetAdjustedCPUTime();
      auto [it, fresh] = times_.emplace(r.benchmark_name(), t);
      if (!fresh && t < it->second) it->second = t;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_Ours_Typical30KB", "BM_Baseline_Typical30KB"},
        {"BM_Ours_LongContext1MB", "BM_Baseline_LongContext1MB"},
        {"BM_Ours_OpenAI30KB", "BM_Baseline_OpenAI30KB"},
        {"BM_Ours_StreamEvent", "BM_Baseline_StreamEvent"},
        {"BM_Ours_StreamEventOpenAI", "BM_Baseline_StreamEvent"},
    };
    std::printf(
        "\nratio ours / (Boost.JSON parse + serialize), CPU time, least of the repetitions:\n");
    for (auto [ours, base] : pairs) {
      auto o = times_.find(ours), b = times_.find(base);
      if (o == times_.end() || b == times_.end()) continue;
      std::printf("  %-28s %.2f\n", ours + 3, o->second / b->second);
    }
    std::printf(
        "document sizes: typical %zu bytes, long context %zu bytes, openai %zu bytes, responses "
        "%zu "
        "bytes, upstream answer %zu bytes\n",
        document(0).size(), document(1).size(), document(2).size(), document(3).size(),
        document(4).size());
  }

 private:
  // Least CPU time per iteration seen so far, by full benchmark name.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The step runs must be registered before the benchmarks are run, or they would not be among
  // them.
  registerSteps();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  // Passing the reporter makes the library call its ReportRuns, which fills the times; the ratios
  // can be printed only after this returns.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
