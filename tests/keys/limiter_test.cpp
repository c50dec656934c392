// A key's limits at their edges, with the windows moved by a manual clock, and exact under
// concurrent admissions.
#include "keys/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace zg::keys {
namespace {

using namespace std::chrono_literals;

// A clock at a UTC midnight, so the day's edge is a known distance away.
std::shared_ptr<pool::ManualClock> clockAtMidnight() {
  const auto midnight = std::chrono::sys_days(std::chrono::year(2027) / 1 / 1);
  return std::make_shared<pool::ManualClock>(
      pool::Time{std::chrono::time_point_cast<std::chrono::system_clock::duration>(midnight),
                 std::chrono::steady_clock::now()});
}

KeyRecord keyWith(KeyLimits limits, std::vector<std::string> models = {}) {
  KeyRecord k;
  k.ID = "key-1";
  k.Name = "k";
  k.Limits = limits;
  k.Models = std::move(models);
  return k;
}

class LimiterTest : public ::testing::Test {
 protected:
  // The reservation, kept until the case ends it; or the refusal.
  std::optional<Refused> admit(const KeyRecord& k, std::int64_t estimate = 10,
                               std::string_view model = "m") {
    auto got = limiter_.Admit(k, model, estimate);
    if (auto* refused = std::get_if<Refused>(&got)) return *refused;
    held_.push_back(std::move(std::get<Reservation>(got)));
    return std::nullopt;
  }
  std::shared_ptr<pool::ManualClock> clock_ = clockAtMidnight();
  KeyLimiter limiter_{clock_};
  std::vector<Reservation> held_;
};

TEST(ModelAllowedTest, ExactOrTrailingStar) {
  const struct {
    std::vector<std::string> allowed;
    const char* model;
    bool ok;
  } cases[] = {
      {{}, "anything", true},
      {{"*"}, "anything", true},
      {{"claude-sonnet-4"}, "claude-sonnet-4", true},
      {{"claude-sonnet-4"}, "claude-sonnet-4-5", false},
      {{"claude-*"}, "claude-haiku", true},
      {{"claude-*"}, "claud", false},
      {{"claude"}, "Claude", false},
      {{"a", "b*"}, "bee", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ModelAllowed(c.allowed, c.model), c.ok) << c.model;
}

TEST_F(LimiterTest, ADisallowedModelIsRefusedBeforeAnyLimit) {
  auto refused = admit(keyWith({.MaxInflight = 0}, {"claude-*"}), 10, "gpt-4o");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Why, LimitRefusal::kModel);
  EXPECT_EQ(limiter_.UsageOf("key-1").Inflight, 0);
}

TEST_F(LimiterTest, InflightAtItsEdge) {
  const KeyRecord k = keyWith({.MaxInflight = 2});
  EXPECT_FALSE(admit(k));
  EXPECT_FALSE(admit(k));
  auto refused = admit(k);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Why, LimitRefusal::kInflight);
  EXPECT_EQ(refused->RetryAfterSeconds, 1);
  held_[0].Settle(5);
  EXPECT_FALSE(admit(k)) << "a settled request frees its slot";
  held_.clear();  // given back by their destructors
  EXPECT_EQ(limiter_.UsageOf("key-1").Inflight, 0);
}

TEST_F(LimiterTest, RequestsPerMinuteOverASlidingWindow) {
  const KeyRecord k = keyWith({.RequestsPerMinute = 3});
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(admit(k)) << i;
    held_.back().Settle(1);
    clock_->Advance(10s);
  }
  auto refused = admit(k);  // at 30 s
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Why, LimitRefusal::kRequestsPerMinute);
  EXPECT_DOUBLE_EQ(refused->RetryAfterSeconds, 30) << "when the first leaves the window";
  clock_->Advance(29s);
  EXPECT_TRUE(admit(k));
  clock_->Advance(1s);
  EXPECT_FALSE(admit(k)) << "the first left at 60 s";
  EXPECT_TRUE(admit(k)) << "a refusal counts for nothing";
}

TEST_F(LimiterTest, TokensPerMinuteCountReservationsThenWhatWasUsed) {
  const KeyRecord k = keyWith({.TokensPerMinute = 100});
  EXPECT_FALSE(admit(k, 40));
  clock_->Advance(5s);
  EXPECT_FALSE(admit(k, 40));
  auto refused = admit(k, 40);  // 80 reserved beside it: 120
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Why, LimitRefusal::kTokensPerMinute);
  EXPECT_DOUBLE_EQ(refused->RetryAfterSeconds, 55);
  held_[0].Settle(10);  // used less than it reserved: 50 now
  EXPECT_FALSE(admit(k, 40));
  EXPECT_EQ(limiter_.UsageOf("key-1").TokensMinute, 90);
  held_[1].GiveBack();  // nothing relayed: its 40 come back
  EXPECT_EQ(limiter_.UsageOf("key-1").TokensMinute, 50);
  EXPECT_EQ(limiter_.UsageOf("key-1").RequestsMinute, 3) << "it still counts as a request";
  auto tooBig = admit(k, 101);
  ASSERT_TRUE(tooBig);
  EXPECT_DOUBLE_EQ(tooBig->RetryAfterSeconds, 60) << "more than the cap: a whole window";
}

TEST_F(LimiterTest, TokensPerDayUntilTheUTCDayEnds) {
  const KeyRecord k = keyWith({.TokensPerDay = 100});
  clock_->Advance(23h);
  EXPECT_FALSE(admit(k, 70));
  held_.back().Settle(60);
  EXPECT_FALSE(admit(k, 40)) << "exactly the cap";
  auto refused = admit(k, 1);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Why, LimitRefusal::kTokensPerDay);
  EXPECT_DOUBLE_EQ(refused->RetryAfterSeconds, 3600);
  clock_->Advance(1h);
  EXPECT_FALSE(admit(k, 100)) << "a new day";
  held_[1].Settle(40);  // admitted yesterday: today's count stays
  EXPECT_EQ(limiter_.UsageOf("key-1").TokensDay, 100);
}

// Concurrent admissions with room for exactly `room` reservations: exactly that many pass, and
// once every request has ended nothing is left in flight.
TEST(LimiterConcurrencyTest, ExactlyTheRoomIsAdmitted) {
  auto clock = clockAtMidnight();
  KeyLimiter limiter(clock);
  const int room = 25;
  const KeyRecord k = keyWith({.TokensPerDay = room * 8});
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&] {
      std::vector<Reservation> mine;
      for (int i = 0; i < room; ++i) {
        auto got = limiter.Admit(k, "m", 8);
        if (auto* r = std::get_if<Reservation>(&got)) {
          ++admitted;
          mine.push_back(std::move(*r));
        }
      }
      for (auto& r : mine) r.Settle(8);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), room);
  KeyUsageNow u = limiter.UsageOf("key-1");
  EXPECT_EQ(u.TokensDay, room * 8);
  EXPECT_EQ(u.Inflight, 0);
}

}  // namespace
}  // namespace zg::keys
