// The bodies of the /v1/models answer in both dialects. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "models/resolver.h"

namespace zg::handlers {

// Every model is reported as created at this fixed time (2023-11-14T22:13:20Z): the upstream
// gives no dates, and a fixed one keeps the list the same from one start to the next.
inline constexpr std::int64_t kModelCreatedUnix = 1700000000;

// {"data":[{"id":…,"object":"model","created":1700000000,"owned_by":"zelto"},…],"object":"list"}
// and a newline, in the order given.
std::string OpenAIModelListBody(std::span<const models::ModelInfo> models);

// {"data":[{"type":"model","id":…,"display_name":…,"created_at":"2023-11-14T22:13:20Z"},…],
// "has_more":false,"first_id":…,"last_id":…} and a newline, for requests that carry an
// anthropic-version header. display_name is the description when there is one, else the id;
// first_id and last_id are null for an empty list.
std::string AnthropicModelListBody(std::span<const models::ModelInfo> models);

}  // namespace zg::handlers
