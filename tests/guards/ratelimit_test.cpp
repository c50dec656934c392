#include "guards/ratelimit.h"

#include <gtest/gtest.h>

namespace zg::guards {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  RateLimiter::Clock::time_point now{std::chrono::hours(1)};
  RateLimiter::Now fn() {
    return [this] { return now; };
  }
};

TEST(RateLimiterTest, SlidingWindowAndRefusalsDoNotLengthenTheWait) {
  FakeClock clock;
  RateLimiter rl(2, 60s, {}, clock.fn());
  EXPECT_TRUE(rl.Allow("a"));
  clock.now += 10s;
  EXPECT_TRUE(rl.Allow("a"));
  for (int i = 0; i < 5; ++i) {
    clock.now += 5s;
    EXPECT_FALSE(rl.Allow("a"));
  }
  EXPECT_TRUE(rl.Allow("b"));  // other clients have their own budget
  clock.now += 25s - 1ms;      // just under 60 s after the first accepted request
  EXPECT_FALSE(rl.Allow("a"));
  clock.now += 1ms;
  EXPECT_TRUE(rl.Allow("a"));  // the oldest accepted time has left the window
  EXPECT_FALSE(rl.Allow("a"));
}

TEST(RateLimiterTest, CleanupDropsQuietClients) {
  FakeClock clock;
  RateLimiter rl(5, 60s, {}, clock.fn());
  rl.Allow("old");
  clock.now += 30s;
  rl.Allow("new");
  clock.now += 31s;
  rl.cleanup();
  EXPECT_EQ(rl.KeyCount(), 1u);
  clock.now += 60s;
  rl.cleanup();
  EXPECT_EQ(rl.KeyCount(), 0u);
}

TEST(RateLimiterTest, ClientKey) {
  RateLimiter none(1, 60s, {});
  EXPECT_EQ(none.ClientKey("10.0.0.1:5", "1.1.1.1"), "10.0.0.1:5");
  RateLimiter trusted(1, 60s, {"10.0.0.1", "::1", "not-an-ip"});
  struct Case {
    const char* peer;
    const char* xff;
    const char* key;
  } cases[] = {
      {"10.0.0.1:5", "1.1.1.1, 2.2.2.2", "1.1.1.1, 2.2.2.2"},  // taken whole, not split
      {"10.0.0.1:5", "", "10.0.0.1:5"},
      {"10.0.0.2:5", "1.1.1.1", "10.0.0.2:5"},
      {"[::1]:7", " x ", " x "},  // IPv6 peer in brackets; not trimmed
      {"[0:0::1]:7", "y", "y"},   // compared as addresses, not text
  };
  for (const auto& c : cases) EXPECT_EQ(trusted.ClientKey(c.peer, c.xff), c.key) << c.peer;
}

}  // namespace
}  // namespace zg::guards
