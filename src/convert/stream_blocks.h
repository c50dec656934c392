// What every client dialect tracks of one upstream stream: the kind of the block being streamed and
// the figures that later events need. Shared by the stream converters of every client dialect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "wire/records.h"

namespace zg::convert {

// How a block's deltas are relayed. Kinds the clients do not know are relayed as text.
enum class BlockKind { kText, kThinking, kToolUse };

BlockKind blockKindOf(std::string_view upstreamType);

// The id of an answer's k-th tool use (k from 0): the upstream's when it gave one, else one made
// from the answer's request id, unique within the answer and across answers.
std::string toolUseIDFor(std::string_view upstreamID, std::string_view requestID, std::int64_t k);

// The block a content_block_start opens; an empty one when it carried none.
const wire::ZeltoContent& BlockOf(const wire::ZeltoStreamEvent& event);

// The sum of two token counts from upstream, held at the ends of the range instead of overflowing.
std::int64_t TokenSum(std::int64_t a, std::int64_t b);

struct StreamTrack {
  BlockKind kind = BlockKind::kText;
  // The open tool block: the input its start carried, and whether input fragments followed it.
  wire::Json toolInput;
  bool inputStreamed = false;
  std::string signature;         // of the open thinking block
  std::int64_t toolBlocks = 0;   // tool blocks opened so far
  std::int64_t inputTokens = 0;  // from message_start, for a message_delta that lacks them

  // Opens the block of a content_block_start.
  void Open(const wire::ZeltoContent& block);
  // The input tokens a message_delta reports: its own, else those of message_start.
  std::int64_t InputTokensOf(const wire::ZeltoStreamEvent& event) const;
};

}  // namespace zg::convert
