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
#include "wire/records.h"

namespace zg::convert {

// The upstream request for `req`; `resolvedModel` is the upstream model id chosen for req.Model.
// Never fails today; the result type leaves room for a conversion that can. Free-form values
// (tool schemas, tool inputs) are shared with `req`, not copied.
Result<wire::ZeltoRequest> AnthropicToZelto(const wire::AnthropicRequest& req,
                                            std::string_view resolvedModel);

// The whole answer for the upstream's whole answer. `model` is the model name as the client sent
// it; `requestID` the fresh id of this answer (the answer's id is "msg_" + requestID).
wire::AnthropicResponse ZeltoToAnthropic(const wire::ZeltoResponse& kResp, std::string_view model,
                                         std::string_view requestID);

// The event for one upstream stream event, or nothing for kinds that have no Anthropic
// counterpart. `requestID` is generated once per stream; `index` is the current content block,
// kept by the caller: it starts at 0 and goes up by one after each content_block_stop written.
std::optional<wire::AnthropicStreamEvent> ZeltoStreamToAnthropic(
    const wire::ZeltoStreamEvent& event, std::string_view model, std::string_view requestID,
    std::int64_t index);

// ---- Steps of the conversions, exposed for tests ----

// One element of "messages"; a null map converts like an empty one.
wire::ZeltoMessage convertAnthropicMessage(const wire::JsonMap& msg);

// The system text of "system": a string as is, a list of blocks as their texts joined by "\n\n".
std::string extractAnthropicSystem(const wire::Json& system);

std::vector<wire::ZeltoTool> convertAnthropicTools(const std::vector<wire::AnthropicTool>& tools);

// The Anthropic stop reason for an upstream one; absent for the empty string.
std::optional<std::string> mapAnthropicStopReason(std::string_view reason);

}  // namespace zg::convert
