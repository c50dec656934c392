#include "convert/stream_blocks.h"

namespace zg::convert {

BlockKind blockKindOf(std::string_view upstreamType) {
  if (upstreamType == "thinking") return BlockKind::kThinking;
  if (upstreamType == "tool_use") return BlockKind::kToolUse;
  return BlockKind::kText;
}

// With no upstream id, request "r1" and k = 0 give "toolu_r1_0".
std::string toolUseIDFor(std::string_view upstreamID, std::string_view requestID, std::int64_t k) {
  if (!upstreamID.empty()) return std::string(upstreamID);
  std::string id = "toolu_";
  id.append(requestID).push_back('_');
  id.append(std::to_string(k));
  return id;
}

const wire::ZeltoContent& BlockOf(const wire::ZeltoStreamEvent& event) {
  static const wire::ZeltoContent kNone;
  return event.ContentBlock ? *event.ContentBlock : kNone;
}

std::int64_t TokenSum(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  // Only operands of the same sign can overflow, so the sign of `a` alone tells which end was
  // passed.
  if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

void StreamTrack::Open(const wire::ZeltoContent& block) {
  kind = blockKindOf(block.Type);
  toolInput = kind == BlockKind::kToolUse ? block.ToolInput : nullptr;
  inputStreamed = false;
  signature = kind == BlockKind::kThinking ? block.Signature : std::string();
}

// A reported count of 0 is treated as absent.
std::int64_t StreamTrack::InputTokensOf(const wire::ZeltoStreamEvent& event) const {
  if (event.Usage && event.Usage->InputTokens != 0) return event.Usage->InputTokens;
  return inputTokens;
}

}  // namespace zg::convert
