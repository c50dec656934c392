#include "convert/token_estimate.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace zg::convert {
namespace {

TEST(EstimateTextTokens, TheLargerOfBytesAndRuns) {
  const struct {
    const char* text;
    std::int64_t want;
  } cases[] = {
      {"", 0},
      // One token per 3 bytes decides.
      {"the", 1},
      {"hello world", 4},
      {"The quick brown fox jumps over the lazy dog.", 15},  // runs: 13
      {" ", 1},
      {"\n                ", 6},  // runs: 3
      {"\xc3\xa9", 1},            // é
      // The runs decide: letters one per 4, a lone space free, digits one per 2, other ASCII one
      // per 3, other white space one per 8, bytes beyond ASCII one per 2.
      {"hello, world!", 6},             // bytes: 5
      {"1700000000", 5},                // bytes: 4
      {"a[i] = b[i] * 2;", 12},         // bytes: 6
      {R"({"a":"b"})", 5},              // bytes: 3
      {"x\n\n\n\ny", 3},                // bytes: 2
      {"na\xc3\xafve", 3},              // naïve; bytes: 2
      {"\xe6\x9d\xb1\xe4\xba\xac", 3},  // 東京; bytes: 2
      {"\xd0\xb4\xd0\xb0", 2},          // да; bytes: 2
      {"\xf0\x9f\x98\x80", 2},          // an emoji; bytes: 2
      // A lone space or tab is free wherever it stands; two white-space bytes, or a space before
      // other white space, are a run.
      {"a b c d e f g h", 8},  // bytes: 5
      {" a b c d", 4},         // bytes: 3
      {"a b c d ", 4},         // bytes: 3
      {"a\tb\tc\td", 4},       // bytes: 3
      {"a  b c d", 5},         // bytes: 3
      {"a \nb c d e", 6},      // bytes: 4
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EstimateTextTokens(c.text), c.want) << c.text;
  }
}

// A real tokenizer's count, stated on the generous side, must never exceed the estimate.
TEST(EstimateTextTokens, StaysAboveRealCounts) {
  // 660 bytes, none of them ASCII: bytes alone would give 220, below the 286 tokens assumed for
  // this text, so the run rule of one token per 2 bytes, giving 330, is what keeps the estimate
  // above.
  std::string cjk;
  for (int i = 0; i < 20; ++i) {
    cjk +=
        "\xe6\x9d\xb1\xe4\xba\xac\xe3\x81\xaf\xe6\x97\xa5\xe6\x9c\xac\xe3\x81\xae\xe9\xa6\x96"
        "\xe9\x83\xbd\xe3\x81\xa7\xe3\x81\x99\xe3\x80\x82";  // 東京は日本の首都です。 (11)
  }
  // At 2.5 bytes a token the rule of one per 3 bytes falls short, so this text passes only through
  // its many short runs of punctuation and names.
  const std::string code = R"(for (int i = 0; i < n; ++i) {
  if (values[i] > max) max = values[i];
  total += values[i] * 2;
}
std::vector<std::string> out;
out.reserve(items.size());
for (const auto& [k, v] : items) out.push_back(k + "=" + v);
return {"ok":true,"n":3};
)";
  const std::string prose =
      "The gateway converts each request, leases an account from a pool of upstream accounts, "
      "calls the upstream over HTTPS and converts the answer back, whole or streamed as "
      "server-sent events. Operators manage the pool over HTTP.";
  const struct {
    const char* name;
    const std::string& text;
    double realTokens;
  } cases[] = {
      // About 1 to 1.3 tokens a CJK character; 220 characters.
      {"CJK at 1.3 tokens a character", cjk, 1.3 * 220},
      // Dense code runs at about 2.5 to 3.5 bytes a token.
      {"code at 2.5 bytes a token", code, code.size() / 2.5},
      // English prose runs at about 4 to 5 bytes a token.
      {"prose at 3.5 bytes a token", prose, prose.size() / 3.5},
  };
  for (const auto& c : cases) {
    EXPECT_GE(static_cast<double>(EstimateTextTokens(c.text)), std::ceil(c.realTokens))
        << c.name << ": " << c.text.size() << " bytes";
  }
}

TEST(EstimateTextTokens, MoreTextNeverCostsLess) {
  // Mixes single and double blanks, letters, digits, punctuation and UTF-8 sequences of two, three
  // and four bytes, so the insertions land inside and between runs of different kinds.
  const std::string sample =
      "Hi  there,\n\tcount(x[12]) == 3.5 && y != \"z\";  \xe6\x9d\xb1\xe4\xba\xac caf\xc3\xa9 "
      "\xf0\x9f\x98\x80 v2.0\r\n";
  const char* insertions[] = {" ", "\t", "\n", "x", "7", ".", "\xc3\xa9", "a b", "\"\""};
  const std::int64_t whole = EstimateTextTokens(sample);
  std::int64_t previous = 0;
  // Steps through bytes, not characters, so some prefixes and insertions split a UTF-8 sequence
  // and the estimator has to cope with the broken halves. The bound includes the full size, which
  // also tests insertion at the very end.
  for (std::size_t p = 0; p <= sample.size(); ++p) {
    const std::int64_t prefix = EstimateTextTokens(sample.substr(0, p));
    EXPECT_GE(prefix, previous) << "prefix of " << p << " bytes";
    previous = prefix;
    for (const char* ins : insertions) {
      std::string longer = sample.substr(0, p) + ins + sample.substr(p);
      EXPECT_GE(EstimateTextTokens(longer), whole) << "\"" << ins << "\" at " << p;
    }
  }
}

wire::ZeltoMessage userMessage(std::vector<wire::ZeltoContent> blocks) {
  return wire::ZeltoMessage{.Role = "user", .Content = std::move(blocks)};
}

wire::Json json(const char* text) {
  return wire::MakeJson(boost::json::parse(text));
}

struct RequestCase {
  const char* name;
  // Runs twice, once on an empty request and once on the request that gathers the cases, so it
  // must not rely on an element's position.
  std::function<void(wire::ZeltoRequest&)> add;
  std::int64_t want;  // the whole estimate of an otherwise empty request
};

TEST(EstimateInputTokens, EachInputKindAdds) {
  // As text this would cost 349526 tokens, so counting the image data by mistake cannot go
  // unnoticed.
  const std::string megabyte(1 << 20, 'A');
  const RequestCase cases[] = {
      {"nothing: the request framing", [](auto&) {}, 8},
      {"system text", [](auto& r) { r.System = "Be brief."; }, 8 + 4},
      {"message without content", [](auto& r) { r.Messages.push_back({.Role = "user"}); }, 8 + 4},
      {"text block",
       [](auto& r) {
         r.Messages.push_back(userMessage({{.Type = "text", .Text = "hello world"}}));
       },
       8 + 4 + 2 + 4},
      {"tool result: id and text",
       [](auto& r) {
         // The text 42 costs 1 as two digits; the id tu1 costs 2, one for its letters and one for
         // its digit.
         r.Messages.push_back(
             userMessage({{.Type = "tool_result", .Text = "42", .ToolUseID = "tu1"}}));
       },
       8 + 4 + 2 + 1 + 2},
      {"tool use: id, name and input",
       [](auto& r) {
         // The input costs 5 by runs, three of punctuation plus path and a, against 4 for its 12
         // bytes.
         r.Messages.push_back(userMessage({{.Type = "tool_use",
                                            .ToolUseID = "tu1",
                                            .ToolName = "get",
                                            .ToolInput = json(R"({"path":"a"})")}}));
       },
       8 + 4 + 2 + 2 + 1 + 5},
      {"thinking text",
       [](auto& r) { r.Messages.push_back(userMessage({{.Type = "thinking", .Text = "hmm"}})); },
       8 + 4 + 2 + 1},
      {"image: a fixed cost",
       [](auto& r) {
         r.Messages.push_back(
             userMessage({{.Type = "image", .ImageB64 = "AAAA", .MimeType = "image/png"}}));
       },
       8 + 4 + 2 + kImageTokens},
      {"image: its size does not count",
       [&megabyte](auto& r) {
         r.Messages.push_back(
             userMessage({{.Type = "image", .ImageB64 = megabyte, .MimeType = "image/png"}}));
       },
       8 + 4 + 2 + kImageTokens},
      {"image by address",
       [](auto& r) {
         r.Messages.push_back(
             userMessage({{.Type = "image", .ImageURL = "https://example.com/a-long-name.png"}}));
       },
       8 + 4 + 2 + kImageTokens},
      {"tool: name, description and schema",
       [](auto& r) {
         r.Tools.push_back({.Name = "get",
                            .Description = "Get a file.",
                            .InputSchema = json(R"({"type":"object"})")});
       },
       8 + 8 + 1 + 4 + 6},
      {"tool without schema", [](auto& r) { r.Tools.push_back({.Name = "ping"}); }, 8 + 8 + 2},
  };
  wire::ZeltoRequest all;
  std::int64_t sumOfAdded = 0;
  for (const auto& c : cases) {
    wire::ZeltoRequest req;
    c.add(req);
    EXPECT_EQ(EstimateInputTokens(req), c.want) << c.name;
    c.add(all);
    // Each expected value contains the request framing once, so it is taken off here; the text
    // block contributes 18 - 8 = 10.
    sumOfAdded += c.want - kRequestFramingTokens;
  }
  // Together they cost what they cost one by one: nothing is counted twice or dropped.
  all.System = "Be brief.";
  EXPECT_EQ(EstimateInputTokens(all), kRequestFramingTokens + sumOfAdded);
}

TEST(EstimateInputTokens, MoreContentNeverCostsLess) {
  wire::ZeltoRequest req;
  req.Messages.push_back(userMessage({{.Type = "text", .Text = "first"}}));
  std::int64_t previous = EstimateInputTokens(req);
  // The order matters: the first two steps need the message added above, and the last needs the
  // tool added by the step before it. The estimates run 16, 19, 21, 25, 26, 34, 35.
  const std::function<void(wire::ZeltoRequest&)> steps[] = {
      [](auto& r) { r.Messages[0].Content->at(0).Text += " and more"; },
      [](auto& r) { r.Messages[0].Content->push_back({.Type = "text", .Text = ""}); },
      [](auto& r) { r.Messages.push_back({.Role = "assistant"}); },
      [](auto& r) { r.System.push_back('x'); },
      [](auto& r) { r.Tools.push_back({}); },
      [](auto& r) { r.Tools[0].InputSchema = json("{}"); },
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i](req);
    const std::int64_t now = EstimateInputTokens(req);
    // Strictly greater, so even an empty block, a message without content or an empty tool must
    // cost something.
    EXPECT_GT(now, previous) << "step " << i;
    previous = now;
  }
}

}  // namespace
}  // namespace zg::convert
