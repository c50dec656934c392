/*
 * Pins down how key administration bodies are read and how records are written back as JSON.
 * Times, creation bodies and change bodies go through their parsers, and tables pair each input
 * with the value or the start of the error text it must give. A parsed change is then applied to a
 * sample record through Patched, so parsing and merging are checked together. The cases share no
 * state and can run in any order.
 */
#include "keys/key_json.h"

#include <gtest/gtest.h>

namespace zg::keys {
namespace {

using namespace std::chrono_literals;

TEST(KeyJSONTest, RFC3339Times) {
  // One day after the epoch in milliseconds. The offset cases must land on this same instant:
  // 02:30 at +02:30 is 00:00 UTC, and 23:00 the day before at -01:00 is too.
  const TimePoint epochDay = FromMillis(86400 * 1000);
  const struct {
    const char* text;
    // No value means the text must be refused.
    std::optional<TimePoint> want;
  } cases[] = {
      {"1970-01-02T00:00:00Z", epochDay},
      {"1970-01-02t00:00:00z", epochDay},
      {"1970-01-02T02:30:00+02:30", epochDay},
      {"1970-01-01T23:00:00-01:00", epochDay},
      {"1970-01-02T00:00:00.25Z", epochDay + 250ms},
      {"1970-01-02T00:00:00.1239Z", epochDay + 123ms},  // to the millisecond
      {"1970-01-02T00:00:00", std::nullopt},            // no zone
      {"1970-02-30T00:00:00Z", std::nullopt},
      {"1970-01-02 00:00:00Z", std::nullopt},
      {"1970-01-02T24:00:00Z", std::nullopt},
      {"1970-01-02T00:00:00.Z", std::nullopt},
      {"1970-01-02T00:00:00+0200", std::nullopt},
      {"1970-01-02T00:00:00Zjunk", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    EXPECT_EQ(t.ok(), c.want.has_value()) << c.text;
    // A disagreement on success is already reported above; this guard only keeps an empty side
    // from being dereferenced.
    if (t && c.want) {
      EXPECT_EQ(*t, *c.want) << c.text;
    }
  }
}

TEST(KeyJSONTest, NewKeyBodies) {
  // The two literals join into one body. An exponent form such as 1e6 counts as a whole number,
  // and a null limit is accepted as no limit.
  auto full = ParseNewKey(
      R"({"name":"ci-1","models":["a","b*"],"expires_at":"2030-01-01T00:00:00Z",)"
      R"("limits":{"requests_per_minute":60,"tokens_per_day":1e6,"max_inflight":null}})");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(full->Name, "ci-1");
  EXPECT_EQ(full->Models, (std::vector<std::string>{"a", "b*"}));
  EXPECT_TRUE(full->ExpiresAt);
  // Compares the whole struct, so the null max_inflight and the omitted tokens_per_minute must
  // both be unset.
  EXPECT_EQ(full->Limits, (KeyLimits{.RequestsPerMinute = 60, .TokensPerDay = 1000000}));

  const struct {
    const char* body;
    // Only the start of the expected message, so an entry may stop before the variable part.
    const char* error;
  } refused[] = {
      {R"({})", "name is required"},
      {R"({"name":""})", "name: expected 1 to 64 characters"},
      {R"({"name":"a b"})", "name: expected 1 to 64 characters"},
      {R"({"name":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       "name: expected"},  // 65
      {R"({"name":"a","limits":{"request_per_minute":5}})",
       "limits: unknown member \"request_per_minute\""},
      {R"({"name":"a","limits":{"max_inflight":0}})", "limits.max_inflight: expected a positive"},
      {R"({"name":"a","limits":{"tokens_per_day":1.5}})", "limits.tokens_per_day: expected"},
      {R"({"name":"a","limits":{"tokens_per_day":"9"}})", "limits.tokens_per_day: expected"},
      {R"({"name":"a","models":"m"})", "models: expected an array"},
      {R"({"name":"a","models":[""]})", "models: expected names"},
      {R"({"name":"a","expires_at":"soon"})", "expires_at: expected an RFC 3339 time"},
      {R"({"name":"a","disabled":true})", "unknown member \"disabled\""},
      {R"(["a"])", "Invalid JSON: expected an object, got an array"},
      {R"({"name":"a"} x)", "Invalid JSON"},
  };
  for (const auto& c : refused) {
    auto asked = ParseNewKey(c.body);
    // Stops here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(asked) << c.body;
    EXPECT_TRUE(asked.error().text.starts_with(c.error)) << c.body << ": " << asked.error().text;
  }
}

TEST(KeyJSONTest, ChangeBodies) {
  auto patch = ParseKeyPatch(
      R"({"disabled":true,"expires_at":null,"limits":{"tokens_per_minute":null,"max_inflight":3}})");
  ASSERT_TRUE(patch) << patch.error().text;
  EXPECT_EQ(patch->Disabled, true);
  // Two levels of optional: the outer says whether the member was sent, the inner holds its value
  // or, for null, nothing.
  ASSERT_TRUE(patch->ExpiresAt);
  EXPECT_FALSE(*patch->ExpiresAt) << "null: no expiry";
  ASSERT_TRUE(patch->TokensPerMinute);
  EXPECT_FALSE(*patch->TokensPerMinute) << "null: the limit removed";
  EXPECT_EQ(patch->MaxInflight, std::optional<std::int64_t>(3));
  EXPECT_FALSE(patch->RequestsPerMinute) << "absent: unchanged";
  EXPECT_FALSE(patch->Name);

  KeyRecord r;
  r.Name = "n";
  r.Limits = {.RequestsPerMinute = 1, .TokensPerMinute = 2, .TokensPerDay = 3, .MaxInflight = 4};
  KeyRecord after = Patched(r, *patch);
  // From 1, 2, 3, 4 the patch clears the second and sets the fourth to 3; the two limits it leaves
  // out keep 1 and 3.
  EXPECT_EQ(after.Limits, (KeyLimits{.RequestsPerMinute = 1, .TokensPerDay = 3, .MaxInflight = 3}));
  EXPECT_TRUE(after.Disabled);

  auto cleared = ParseKeyPatch(R"({"limits":null})");
  ASSERT_TRUE(cleared);
  // Starts again from r, which still has all four limits because Patched returns a changed copy.
  EXPECT_EQ(Patched(r, *cleared).Limits, KeyLimits{}) << "every limit removed";
  EXPECT_FALSE(ParseKeyPatch(R"({"disabled":"yes"})"));
  EXPECT_FALSE(ParseKeyPatch(R"({"key":"zk-..."})")) << "the secret is not changed";
}

TEST(KeyJSONTest, RecordShape) {
  KeyRecord r;
  r.ID = "key-1";
  r.Name = "n";
  r.Prefix = "zk-abcdefgh";
  r.Limits.TokensPerDay = 5;
  auto o = RecordJSON(r);
  // Looking up a missing member with at() throws, so unset times and limits must be written as
  // explicit nulls, not left out.
  EXPECT_TRUE(o.at("last_used_at").is_null());
  EXPECT_TRUE(o.at("expires_at").is_null());
  EXPECT_EQ(o.at("limits").at("tokens_per_day"), 5);
  EXPECT_TRUE(o.at("limits").at("max_inflight").is_null());
  EXPECT_TRUE(o.at("models").as_array().empty());
  EXPECT_FALSE(o.contains("key")) << "the secret is never part of a record";
}

}  // namespace
}  // namespace zg::keys
