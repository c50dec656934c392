// Keys as the administration API reads and writes them. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "common/result.h"
#include "keys/key_store.h"
#include "keys/limiter.h"

namespace zg::keys {

// Names go into logs and metric labels: 1 to 64 of [A-Za-z0-9._-].
bool ValidKeyName(std::string_view name);

// RFC 3339 date-time ("2027-01-31T12:00:00Z", a fraction and a "+hh:mm" offset allowed), to the
// millisecond the stores keep.
Result<TimePoint> ParseRFC3339(std::string_view text);

// The body of POST /keys: "name" (required), "models", "expires_at", "limits"; unknown members
// are refused, so a misspelt limit is not silently no limit.
Result<NewKey> ParseNewKey(std::string_view body);
// The body of PATCH /keys/{id}: any of those and "disabled"; null clears expires_at or a limit.
Result<KeyPatch> ParseKeyPatch(std::string_view body);

// "id", "name", "prefix", "created_at", "last_used_at", "expires_at" (RFC 3339 or null),
// "disabled", "models", "limits" (each of the four a number or null).
boost::json::object RecordJSON(const KeyRecord& record);
// A key's `usage` member: {"minute": {...}, "day": {...}, "inflight": N}, each period's
// requests, input_tokens and output_tokens.
boost::json::object UsageJSON(const KeyUsageNow& usage);

// One hourly row: "hour" (RFC 3339), "account", "model" and the counts.
boost::json::object HourlyUsageJSON(const UsageRow& row);
// Counts as requests, errors, input_tokens, output_tokens, added to `o`.
void AddCountsJSON(const UsageCounts& counts, boost::json::object& o);

// The models as a JSON array text, as the stores keep them, and back.
std::string ModelsText(const std::vector<std::string>& models);
Result<std::vector<std::string>> ParseModelsText(std::string_view text);

}  // namespace zg::keys
