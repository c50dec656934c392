// Conversions between the Anthropic Messages dialect and the upstream dialect. Pure functions: no
// input or output, no state, no clock; safe to call from several threads at once. Lenient: content
// they do not understand is dropped, and keys whose values are missing or of another kind read as
// empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "convert/stream_blocks.h"
#include "wire/records.h"

namespace zg::convert {

// The upstream request for `req`; `resolvedModel` is the upstream model id chosen for req.Model.
// Never fails today; the result type leaves room for a conversion that can. Free-form values
// (tool schemas, tool inputs) are shared with `req`, not copied.
Result<wire::ZeltoRequest> AnthropicToZelto(const wire::AnthropicRequest& req,
                                            std::string_view resolvedModel);
// The same, moving the request's texts into the upstream request instead of copying them: `req`
// is left with its Model, Stream and limits, and texts that are empty or taken.
Result<wire::ZeltoRequest> AnthropicToZelto(wire::AnthropicRequest&& req,
                                            std::string_view resolvedModel);

// The whole answer for the upstream's whole answer. `model` is the model name as the client sent
// it; `requestID` the fresh id of this answer (the answer's id is "msg_" + requestID).
wire::AnthropicResponse ZeltoToAnthropic(const wire::ZeltoResponse& kResp, std::string_view model,
                                         std::string_view requestID);
// The same, moving the answer's texts instead of copying them.
wire::AnthropicResponse ZeltoToAnthropic(wire::ZeltoResponse&& kResp, std::string_view model,
                                         std::string_view requestID);
// The same into `answer`, whatever it held before: a record kept from one answer to the next keeps
// the room of its strings and list.
void ZeltoToAnthropic(wire::ZeltoResponse&& kResp, std::string_view model,
                      std::string_view requestID, wire::AnthropicResponse& answer);

// Converts one upstream stream into Anthropic stream events, block by block as the official API
// streams them: each block opens with its own kind (text, thinking, tool_use), its deltas follow
// that kind, and the stream has one message_stop. Keeps the block index and kind between events.
// One instance per stream, used by one task.
class AnthropicStreamConverter {
 public:
  // `model` is the model name as the client sent it; `requestID` is generated once per stream.
  AnthropicStreamConverter(std::string model, std::string requestID);

  // Hands the events for one upstream event to `out`: none for kinds without a counterpart, two
  // where a block's stop needs its signature or whole input first.
  void Convert(const wire::ZeltoStreamEvent& event, EventSink<wire::AnthropicStreamEvent> out);

  // The closing events of a stream that ended without error: message_stop when a block was
  // started and the upstream sent none.
  void Finish(EventSink<wire::AnthropicStreamEvent> out);

 private:
  std::string model_;
  std::string requestID_;
  StreamTrack track_;
  std::int64_t index_ = 0;  // of the open block; goes up after each content_block_stop
  bool started_ = false;    // a content_block_start was written
  bool stopped_ = false;    // a message_stop was written
};

// ---- Steps of the conversions, exposed for tests ----

// One element of "messages".
wire::ZeltoMessage convertAnthropicMessage(const wire::AnthropicMessage& msg);

// The system text of "system": a string as is, a list of blocks as their texts joined by "\n\n".
std::string extractAnthropicSystem(const wire::TextOrList<wire::TextPart>& system);

std::vector<wire::ZeltoTool> convertAnthropicTools(const std::vector<wire::AnthropicTool>& tools);

// The Anthropic stop reason for an upstream one; absent for the empty string.
std::optional<std::string> mapAnthropicStopReason(std::string_view reason);

}  // namespace zg::convert
