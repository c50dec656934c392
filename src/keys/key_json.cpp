#include "keys/key_json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <boost/json/serialize.hpp>

#include "pool/clock.h"
#include "wire/json.h"

namespace zg::keys {

namespace json = boost::json;

namespace {

// Limits are counts; 2^53 keeps every one exact in a JSON number and in a Lua one.
constexpr std::int64_t kMaxLimit = std::int64_t{1} << 53;
constexpr std::size_t kMaxModels = 256;
constexpr std::size_t kMaxModelName = 256;

struct LimitField {
  std::string_view name;
  std::optional<std::int64_t> KeyLimits::*limit;
  std::optional<std::optional<std::int64_t>> KeyPatch::*patch;
};
constexpr LimitField kLimitFields[] = {
    {"requests_per_minute", &KeyLimits::RequestsPerMinute, &KeyPatch::RequestsPerMinute},
    {"tokens_per_minute", &KeyLimits::TokensPerMinute, &KeyPatch::TokensPerMinute},
    {"tokens_per_day", &KeyLimits::TokensPerDay, &KeyPatch::TokensPerDay},
    {"max_inflight", &KeyLimits::MaxInflight, &KeyPatch::MaxInflight},
};

Error invalid(std::string text) {
  return Error(std::move(text), ErrorKind::kClientMistake);
}

Result<std::int64_t> limitValue(std::string_view name, const json::value& v) {
  std::int64_t n = 0;
  if (v.is_int64()) {
    n = v.as_int64();
  } else if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(kMaxLimit)) {
    n = static_cast<std::int64_t>(v.as_uint64());
  } else if (v.is_double() && v.as_double() >= 1 && v.as_double() <= double(kMaxLimit) &&
             v.as_double() == std::floor(v.as_double())) {
    n = static_cast<std::int64_t>(v.as_double());
  } else {
    n = -1;
  }
  if (n < 1 || n > kMaxLimit) {
    return invalid("limits." + std::string(name) + ": expected a positive whole number or null");
  }
  return n;
}

Result<std::vector<std::string>> modelsValue(const json::value& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return invalid("models: expected an array of model names");
  if (v.as_array().size() > kMaxModels) {
    return invalid("models: at most " + std::to_string(kMaxModels) + " names");
  }
  for (const auto& m : v.as_array()) {
    if (!m.is_string() || m.as_string().empty() || m.as_string().size() > kMaxModelName) {
      return invalid("models: expected names of 1 to " + std::to_string(kMaxModelName) +
                     " characters");
    }
    out.emplace_back(m.as_string());
  }
  return out;
}

Result<std::optional<TimePoint>> expiresValue(const json::value& v) {
  if (v.is_null()) return std::optional<TimePoint>();
  if (!v.is_string()) return invalid("expires_at: expected an RFC 3339 time or null");
  auto t = ParseRFC3339(v.as_string());
  if (!t) return t.error().Wrap("expires_at");
  return std::optional<TimePoint>(*t);
}

Result<std::string> nameValue(const json::value& v) {
  if (!v.is_string() || !ValidKeyName(v.as_string())) {
    return invalid("name: expected 1 to 64 characters of A-Z, a-z, 0-9, '.', '_' and '-'");
  }
  return std::string(v.as_string());
}

// The limits object: each member a number, or null (`allowNull`: removes the limit).
template <class Apply>
Result<void> eachLimit(const json::value& v, Apply apply) {
  if (!v.is_object()) return invalid("limits: expected an object");
  for (const auto& [key, value] : v.as_object()) {
    auto f = std::find_if(std::begin(kLimitFields), std::end(kLimitFields),
                          [&](const LimitField& l) { return l.name == key; });
    if (f == std::end(kLimitFields)) {
      return invalid("limits: unknown member \"" + std::string(key) + "\"");
    }
    std::optional<std::int64_t> n;
    if (!value.is_null()) {
      auto parsed = limitValue(f->name, value);
      if (!parsed) return parsed.error();
      n = *parsed;
    }
    apply(*f, n);
  }
  return {};
}

Result<json::object> bodyObject(std::string_view body) {
  auto parsed = wire::ParseJSON(body);
  if (!parsed) return invalid("Invalid JSON: " + parsed.error().text);
  if (!parsed->is_object()) {
    return invalid(std::string("Invalid JSON: expected an object, got ") + wire::KindName(*parsed));
  }
  return std::move(parsed->as_object());
}

Error unknownMember(std::string_view key) {
  // The name only: a stray member may hold anything.
  return invalid("unknown member \"" + std::string(key.substr(0, 64)) + "\"");
}

json::value timeOrNull(const std::optional<TimePoint>& t) {
  if (!t) return nullptr;
  return json::value(pool::FormatRFC3339(*t));
}

int digitsAt(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

bool ValidKeyName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

Result<TimePoint> ParseRFC3339(std::string_view s) {
  const Error bad = invalid("expected an RFC 3339 time such as 2027-01-31T12:00:00Z");
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return bad;
  }
  int year = digitsAt(s, 0, 4), month = digitsAt(s, 5, 2), day = digitsAt(s, 8, 2);
  int hour = digitsAt(s, 11, 2), minute = digitsAt(s, 14, 2), second = digitsAt(s, 17, 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 60) {
    return bad;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return bad;
  std::size_t pos = 19;
  std::int64_t millis = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 3) millis = millis * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad;
    for (std::size_t d = digits; d < 3; ++d) millis *= 10;
  }
  std::int64_t offsetSeconds = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-') && s[pos + 3] == ':') {
    int oh = digitsAt(s, pos + 1, 2), om = digitsAt(s, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return bad;
    offsetSeconds = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return bad;
  }
  if (pos != s.size()) return bad;
  auto t = std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) - std::chrono::seconds(offsetSeconds) +
           std::chrono::milliseconds(millis);
  return std::chrono::time_point_cast<TimePoint::duration>(t);
}

Result<NewKey> ParseNewKey(std::string_view body) {
  auto obj = bodyObject(body);
  if (!obj) return obj.error();
  NewKey asked;
  bool named = false;
  for (const auto& [key, value] : *obj) {
    if (key == "name") {
      auto name = nameValue(value);
      if (!name) return name.error();
      asked.Name = std::move(*name);
      named = true;
    } else if (key == "models") {
      auto models = modelsValue(value);
      if (!models) return models.error();
      asked.Models = std::move(*models);
    } else if (key == "expires_at") {
      auto expires = expiresValue(value);
      if (!expires) return expires.error();
      asked.ExpiresAt = *expires;
    } else if (key == "limits") {
      if (value.is_null()) continue;
      auto set = eachLimit(value, [&](const LimitField& f, std::optional<std::int64_t> n) {
        asked.Limits.*f.limit = n;
      });
      if (!set) return set.error();
    } else {
      return unknownMember(key);
    }
  }
  if (!named) return invalid("name is required");
  return asked;
}

Result<KeyPatch> ParseKeyPatch(std::string_view body) {
  auto obj = bodyObject(body);
  if (!obj) return obj.error();
  KeyPatch patch;
  for (const auto& [key, value] : *obj) {
    if (key == "name") {
      auto name = nameValue(value);
      if (!name) return name.error();
      patch.Name = std::move(*name);
    } else if (key == "models") {
      auto models = modelsValue(value);
      if (!models) return models.error();
      patch.Models = std::move(*models);
    } else if (key == "expires_at") {
      auto expires = expiresValue(value);
      if (!expires) return expires.error();
      patch.ExpiresAt = *expires;
    } else if (key == "disabled") {
      if (!value.is_bool()) return invalid("disabled: expected true or false");
      patch.Disabled = value.as_bool();
    } else if (key == "limits") {
      if (value.is_null()) {  // every limit removed
        for (const auto& f : kLimitFields) patch.*f.patch = std::optional<std::int64_t>();
        continue;
      }
      auto set = eachLimit(
          value, [&](const LimitField& f, std::optional<std::int64_t> n) { patch.*f.patch = n; });
      if (!set) return set.error();
    } else {
      return unknownMember(key);
    }
  }
  return patch;
}

json::object RecordJSON(const KeyRecord& r) {
  json::object o;
  o["id"] = r.ID;
  o["name"] = r.Name;
  o["prefix"] = r.Prefix;
  o["created_at"] = pool::FormatRFC3339(r.CreatedAt);
  o["last_used_at"] = timeOrNull(r.LastUsedAt);
  o["expires_at"] = timeOrNull(r.ExpiresAt);
  o["disabled"] = r.Disabled;
  json::array models;
  for (const auto& m : r.Models) models.emplace_back(m);
  o["models"] = std::move(models);
  json::object limits;
  for (const auto& f : kLimitFields) {
    const auto& n = r.Limits.*f.limit;
    limits[f.name] = n ? json::value(*n) : json::value(nullptr);
  }
  o["limits"] = std::move(limits);
  return o;
}

json::object UsageJSON(const KeyUsageNow& u) {
  auto period = [](std::int64_t requests, std::int64_t input, std::int64_t output) {
    json::object p;
    p["requests"] = requests;
    p["input_tokens"] = input;
    p["output_tokens"] = output;
    return p;
  };
  json::object o;
  o["minute"] = period(u.RequestsMinute, u.InputMinute, u.OutputMinute);
  o["day"] = period(u.RequestsDay, u.InputDay, u.OutputDay);
  o["inflight"] = u.Inflight;
  return o;
}

// The counts' members, written in this order wherever counts are shown.
constexpr struct {
  std::string_view name;
  std::int64_t UsageCounts::*count;
} kCountFields[] = {
    {"requests", &UsageCounts::Requests},
    {"errors", &UsageCounts::Errors},
    {"input_tokens", &UsageCounts::InputTokens},
    {"output_tokens", &UsageCounts::OutputTokens},
};

void AddCountsJSON(const UsageCounts& counts, json::object& o) {
  for (const auto& f : kCountFields) o[f.name] = counts.*f.count;
}

json::object HourlyUsageJSON(const UsageRow& row) {
  json::object o;
  // The UTC hour, as the rows are counted.
  const auto when = static_cast<time_t>(row.Hour);
  struct tm utc {};
  gmtime_r(&when, &utc);
  char hour[32];
  std::snprintf(hour, sizeof hour, "%04d-%02d-%02dT%02d:00:00Z", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour);
  o["hour"] = hour;
  o["account"] = row.Account;
  o["model"] = row.Model;
  AddCountsJSON(row.Counts, o);
  return o;
}

std::string ModelsText(const std::vector<std::string>& models) {
  json::array a;
  for (const auto& m : models) a.emplace_back(m);
  return json::serialize(a);
}

Result<std::vector<std::string>> ParseModelsText(std::string_view text) {
  auto parsed = wire::ParseJSON(text);
  if (!parsed) return parsed.error().Wrap("models");
  return modelsValue(*parsed);
}

}  // namespace zg::keys
