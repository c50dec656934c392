/*
 * Writes both list bodies by appending to one string: fixed parts as literals, ids and
 * descriptions through wire::WriteJSONString so that quotes in them stay valid JSON. The caller's
 * order is kept, and the Anthropic form takes first_id and last_id from the two ends of the same
 * span.
 */
#include "handlers/model_list.h"

#include <chrono>
#include <cstdio>

#include "wire/json.h"

namespace zg::handlers {
namespace {

// `unix` seconds as "YYYY-MM-DDTHH:MM:SSZ".
std::string RFC3339UTC(std::int64_t unix) {
  using namespace std::chrono;
  // For 1700000000 the whole days are 19675, which is 2023-11-14, and the 80000 seconds left are
  // 22:13:20.
  const sys_seconds t{seconds{unix}};
  // floor rounds down even before 1970: -1 gives the day before and 23:59:59, where a cast would
  // leave a negative time of day.
  const sys_days day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

}  // namespace

std::string OpenAIModelListBody(std::span<const models::ModelInfo> models) {
  std::string body = R"({"data":[)";
  bool first = true;
  for (const models::ModelInfo& m : models) {
    if (!first) body.push_back(',');
    first = false;
    body.append(R"({"id":)");
    wire::WriteJSONString(m.ID, body);
    body.append(R"(,"object":"model","created":)");
    wire::WriteJSONInt(kModelCreatedUnix, body);
    body.append(R"(,"owned_by":"zelto"})");
  }
  // An ordinary literal, because a raw one would write the newline as a backslash and an n.
  body.append("],\"object\":\"list\"}\n");
  return body;
}

std::string AnthropicModelListBody(std::span<const models::ModelInfo> models) {
  // Formatted once, on the first call; the language makes that initialization safe between
  // threads.
  static const std::string createdAt = RFC3339UTC(kModelCreatedUnix);
  std::string body = R"({"data":[)";
  bool first = true;
  for (const models::ModelInfo& m : models) {
    if (!first) body.push_back(',');
    first = false;
    body.append(R"({"type":"model","id":)");
    wire::WriteJSONString(m.ID, body);
    body.append(R"(,"display_name":)");
    wire::WriteJSONString(m.Description.empty() ? m.ID : m.Description, body);
    body.append(R"(,"created_at":)");
    wire::WriteJSONString(createdAt, body);
    body.push_back('}');
  }
  body.append(R"(],"has_more":false,"first_id":)");
  // front() and back() are undefined on an empty span, hence the test. With one model both ids are
  // the same.
  if (models.empty()) {
    body.append("null");
  } else {
    wire::WriteJSONString(models.front().ID, body);
  }
  body.append(R"(,"last_id":)");
  if (models.empty()) {
    body.append("null");
  } else {
    wire::WriteJSONString(models.back().ID, body);
  }
  body.append("}\n");
  return body;
}

}  // namespace zg::handlers
