// An estimate of the input tokens of an upstream request, so that token counts can be answered
// without calling the upstream. Clients compare the count with their context limit to decide
// when to shorten what they send, so the estimate errs high: above what a real tokenizer counts
// for English prose, source code, JSON and text in other scripts alike.
//
// The rule. A piece of text costs the larger of two counts:
//   - one token per 3 bytes, rounded up. Real tokenizers take about 4 bytes a token of English
//     prose, so prose is counted a third or more high;
//   - the sum over its runs of one kind of character, each rounded up: ASCII letters one token
//     per 4; digits one per 2 (tokenizers take one to three a token); other ASCII characters
//     (punctuation, symbols, controls) one per 3; white space nothing for a lone space or tab,
//     which joins the next word, else one per 8; characters beyond ASCII one per 2 bytes of
//     UTF-8, so an accented or Cyrillic letter costs 1, a CJK character 1.5 (real: about 1 to
//     1.3) and an emoji 2. This count is the larger one for code, JSON and non-Latin scripts:
//     code such as "a[i] = b[i] * 2;" is mostly one-character tokens, about 2.5 bytes a token,
//     which one token per 3 bytes would count low.
// The pieces of text: the system text; each content block's text (text, tool result, thinking),
// tool name and tool-use id; each tool's name and description. A free-form JSON value (a tool
// call's input, a tool's input schema) counts as its compact text, as wire::WriteJSON writes it.
// Each picture costs kImageTokens whatever its size, as pictures are not decoded here: about what
// the largest picture costs once scaled down to what the model takes. On top come fixed framing
// costs per request, message, content block and tool.
#pragma once

#include <cstdint>
#include <string_view>

#include "wire/records.h"

namespace zg::convert {

inline constexpr std::int64_t kImageTokens = 1600;
inline constexpr std::int64_t kRequestFramingTokens = 8;
inline constexpr std::int64_t kMessageFramingTokens = 4;  // role and turn markers
inline constexpr std::int64_t kBlockFramingTokens = 2;
inline constexpr std::int64_t kToolFramingTokens = 8;

// The estimate of one piece of text by the rule above.
std::int64_t EstimateTextTokens(std::string_view text);

// The estimate of everything `req` carries upstream. Pure; safe from any thread.
std::int64_t EstimateInputTokens(const wire::ZeltoRequest& req);

}  // namespace zg::convert
