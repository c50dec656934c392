// What every client dialect tracks of one upstream stream: the kind of the block being streamed and
// the figures that later events need. Shared by the stream converters of every client dialect.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// Where a stream converter hands its events, one at a time: a function called with each, or a list
// that keeps a copy of each. An event is valid only during the call, as the converters refill the
// records they keep for the next one; the caller writes it out at once (a stream's relay frames it
// into its kept buffer). Refers to its target, which must outlive the converter's call.
template <class E>
class EventSink {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, std::vector<E>> &&
           std::is_invocable_v<F&, const E&>)
      EventSink(F&& f)  // NOLINT: implicit, as callers pass a lambda
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* t, const E& e) { (*static_cast<std::remove_reference_t<F>*>(t))(e); }) {}
  EventSink(std::vector<E>& out)  // NOLINT: implicit, as tests gather the events in a list
      : target_(&out),
        call_([](void* t, const E& e) { static_cast<std::vector<E>*>(t)->push_back(e); }) {}

  void operator()(const E& e) const { call_(target_, e); }

 private:
  void* target_;
  void (*call_)(void*, const E&);
};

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
