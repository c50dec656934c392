#include "convert/token_estimate.h"

#include <algorithm>
#include <array>
#include <string>

#include "wire/json.h"

namespace zg::convert {
namespace {

enum class Kind { Letter, Digit, Space, Symbol, Beyond };

constexpr Kind kindOf(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return Kind::Letter;
  if (c >= '0' && c <= '9') return Kind::Digit;
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return Kind::Space;
  if (c < 0x80) return Kind::Symbol;
  return Kind::Beyond;  // every byte of a multi-byte character, and stray bytes alike
}

// Every byte's kind, looked up: a managed key's request is estimated before it is admitted, so
// this runs over every byte of every such request.
constexpr std::array<Kind, 256> kKinds = [] {
  std::array<Kind, 256> kinds{};
  for (int c = 0; c < 256; ++c) kinds[c] = kindOf(static_cast<unsigned char>(c));
  return kinds;
}();

// Rounds up for n >= 0 and d > 0: 5 letters at 4 a token give (5 + 3) / 4 = 2, and 0 gives 0.
std::int64_t ceilDiv(std::int64_t n, std::int64_t d) {
  return (n + d - 1) / d;
}

// `n` bytes of one kind, as one run.
std::int64_t runCost(Kind kind, std::int64_t n, unsigned char first) {
  switch (kind) {
    case Kind::Letter:
      return ceilDiv(n, 4);
    case Kind::Digit:
      return ceilDiv(n, 2);
    case Kind::Symbol:
      return ceilDiv(n, 3);
    case Kind::Space:
      // A lone newline is not free: it costs 1, as do two to eight blanks in a row.
      return n == 1 && (first == ' ' || first == '\t') ? 0 : ceilDiv(n, 8);
    case Kind::Beyond:
      return ceilDiv(n, 2);
  }
  return n;
}

std::int64_t jsonTokens(const wire::Json& v) {
  if (!v) return 0;
  std::string text;
  wire::WriteJSON(*v, text);
  return EstimateTextTokens(text);
}

}  // namespace

std::int64_t EstimateTextTokens(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  std::int64_t runs = 0;
  while (p < end) {
    const unsigned char first = *p;
    const Kind kind = kKinds[first];
    const auto* runEnd = p + 1;
    while (runEnd < end && kKinds[*runEnd] == kind) ++runEnd;
    // Most runs are words: letters first, a branch predicted better than the switch's jump.
    const std::int64_t n = runEnd - p;
    runs += kind == Kind::Letter ? ceilDiv(n, 4) : runCost(kind, n, first);
    // A lone space or tab between two runs costs nothing: stepped over without a run of its own,
    // as it is between most words.
    if (end - runEnd > 1 && (*runEnd == ' ' || *runEnd == '\t') &&
        kKinds[runEnd[1]] != Kind::Space) {
      ++runEnd;
    }
    p = runEnd;
  }
  return std::max(ceilDiv(static_cast<std::int64_t>(text.size()), 3), runs);
}

std::int64_t EstimateInputTokens(const wire::ZeltoRequest& req) {
  std::int64_t tokens = kRequestFramingTokens + EstimateTextTokens(req.System);
  for (const wire::ZeltoMessage& m : req.Messages) {
    tokens += kMessageFramingTokens;
    // A message without content still pays its own framing.
    if (!m.Content) continue;
    for (const wire::ZeltoContent& c : *m.Content) {
      // Every field that reaches the model is counted whatever the block's type, so a kind of
      // block added later is not counted as free.
      tokens += kBlockFramingTokens + EstimateTextTokens(c.Text) + EstimateTextTokens(c.ToolName) +
                EstimateTextTokens(c.ToolUseID) + jsonTokens(c.ToolInput);
      // Comes on top of the block's framing and any text it carries.
      if (c.Type == "image") tokens += kImageTokens;
    }
  }
  for (const wire::ZeltoTool& t : req.Tools) {
    tokens += kToolFramingTokens + EstimateTextTokens(t.Name) + EstimateTextTokens(t.Description) +
              jsonTokens(t.InputSchema);
  }
  return tokens;
}

}  // namespace zg::convert
