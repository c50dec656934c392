/*
 * Checks how RateLimiter counts requests per client, how it derives the client's key from the peer
 * address and X-Forwarded-For, and how TrustedProxies matches addresses and ranges. Tests that
 * depend on time passing move a fake clock by hand instead of sleeping. The key from ClientKey is
 * what Allow counts under, and one test joins the two to show that forged header entries bring no
 * new budget. The later tests cover the cap on remembered clients and limits that change between
 * calls.
 */
#include "guards/ratelimit.h"

#include <gtest/gtest.h>

#include <string>

namespace zg::guards {
namespace {

using namespace std::chrono_literals;

// The function from fn() holds a pointer to this object, so the limiter sees each change of now.
// The clock must therefore outlive the limiter and stay in place; the tests declare it first.
struct FakeClock {
  // An hour past the epoch, so that going back one 60 s window still gives a time after it.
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
  // Refused at 15, 20, 25, 30 and 35 s. Had these been stored, they would still fill the window at
  // 60 s and the request there would fail.
  for (int i = 0; i < 5; ++i) {
    clock.now += 5s;
    EXPECT_FALSE(rl.Allow("a"));
  }
  EXPECT_TRUE(rl.Allow("b"));  // other clients have their own budget
  clock.now += 25s - 1ms;      // just under 60 s after the first accepted request
  EXPECT_FALSE(rl.Allow("a"));
  // Exactly 60 s after the first request, which no longer counts: the edge of the window is
  // outside it.
  clock.now += 1ms;
  EXPECT_TRUE(rl.Allow("a"));  // the oldest accepted time has left the window
  // The requests of 10 s and 60 s now fill the budget of two.
  EXPECT_FALSE(rl.Allow("a"));
}

TEST(RateLimiterTest, CleanupDropsQuietClients) {
  FakeClock clock;
  RateLimiter rl(5, 60s, {}, clock.fn());
  rl.Allow("old");
  clock.now += 30s;
  rl.Allow("new");
  clock.now += 31s;
  // At 61 s "old" was last accepted 61 s ago and goes, while "new" is 31 s old and stays.
  rl.cleanup();
  EXPECT_EQ(rl.KeyCount(), 1u);
  clock.now += 60s;
  rl.cleanup();
  EXPECT_EQ(rl.KeyCount(), 0u);
}

TEST(RateLimiterTest, ClientKey) {
  RateLimiter none(1, 60s, {});
  // Without trusted proxies the header has no say and the key is the peer, port included.
  EXPECT_EQ(none.ClientKey("10.0.0.1:5", "1.1.1.1"), "10.0.0.1:5");
  // Two proxies of ours in a row (10.0.0.1 in front, 10.0.0.2 behind it), ::1, and an entry that
  // is not an address.
  RateLimiter trusted(1, 60s, {"10.0.0.1", "10.0.0.2", "::1", "not-an-ip"});
  // Exactly as long as a key taken from the header may get; the rows below try this length and one
  // byte more.
  const std::string long64(64, 'a');
  struct Case {
    const char* name;
    std::string peer;
    std::string xff;
    // Addresses come out in one spelling, so "2001:DB8:0:0::1 " and "2001:db8::1" share a budget.
    // Other text is trimmed and cut to 64 bytes, which bounds what a client can make the limiter
    // store.
    std::string key;
  } cases[] = {
      {"one proxy appended the client", "10.0.0.1:5", "1.1.1.1", "1.1.1.1"},
      {"forged entries left of the appended one", "10.0.0.1:5", "6.6.6.6, 7.7.7.7, 1.1.1.1",
       "1.1.1.1"},
      {"proxies of ours on the right are skipped", "10.0.0.1:5", "9.9.9.9, 1.1.1.1, 10.0.0.2",
       "1.1.1.1"},
      {"a forged trusted address does not hide the client", "10.0.0.1:5",
       "10.0.0.2, 1.1.1.1, 10.0.0.2", "1.1.1.1"},
      {"only proxies of ours: the peer", "10.0.0.1:5", "10.0.0.2, 10.0.0.1", "10.0.0.1:5"},
      {"no header", "10.0.0.1:5", "", "10.0.0.1:5"},
      {"only blank entries", "10.0.0.1:5", " , \t,", "10.0.0.1:5"},
      {"blank entries skipped", "10.0.0.1:5", "1.1.1.1, ,10.0.0.2,", "1.1.1.1"},
      {"peer not trusted: the header is ignored", "10.0.0.3:5", "1.1.1.1", "10.0.0.3:5"},
      {"IPv6 peer in brackets, compared as addresses", "[0:0::1]:7", "2001:db8::1", "2001:db8::1"},
      {"one spelling per address", "[::1]:7", "1.1.1.1, 2001:DB8:0:0::1 ", "2001:db8::1"},
      {"text that is not an address is the client's", "10.0.0.1:5", "\t x y \t", "x y"},
      {"an entry that is no address matches no proxy", "10.0.0.1:5", "1.1.1.1, not-an-ip",
       "not-an-ip"},
      {"exactly 64 bytes stays whole", "10.0.0.1:5", long64, long64},
      {"cut at 64 bytes", "10.0.0.1:5", "1.1.1.1, " + long64 + "b", long64},
      {"a huge entry", "10.0.0.1:5", std::string(100000, 'c'), std::string(64, 'c')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trusted.ClientKey(c.peer, c.xff), c.key) << c.name;
  }
}

TEST(TrustedProxiesTest, AddressesAndRanges) {
  const TrustedProxies trusted({"10.0.0.0/8", "192.168.1.7", "172.16.5.9/12", "2001:db8::/32",
                                "::1", "::ffff:100.64.0.0/106", "0.0.0.0/32", "lb.internal",
                                "10.0.0.1/33", "2001:db8::/129", "10.0.0.0/", "10.0.0.0/x8", ""});
  // Rejected entries are reported as written and in the order given, the empty one included.
  EXPECT_EQ(trusted.Ignored(),
            (std::vector<std::string>{"lb.internal", "10.0.0.1/33", "2001:db8::/129", "10.0.0.0/",
                                      "10.0.0.0/x8", ""}));
  struct Case {
    const char* name;
    const char* address;
    bool trusted;
  } cases[] = {
      {"inside an IPv4 range", "10.200.3.4", true},
      {"first address of the range", "10.0.0.0", true},
      {"last address of the range", "10.255.255.255", true},
      {"just outside the range", "11.0.0.0", false},
      {"a single address", "192.168.1.7", true},
      {"its neighbour", "192.168.1.8", false},
      {"host bits of a range are ignored", "172.31.255.1", true},
      {"outside that /12", "172.32.0.1", false},
      {"IPv4-mapped peer in an IPv4 range", "::ffff:10.0.0.5", true},
      {"IPv4-mapped peer of a single IPv4 address", "::ffff:192.168.1.7", true},
      {"IPv4-mapped peer outside", "::ffff:11.0.0.1", false},
      {"IPv4 peer in an IPv4-mapped range", "100.127.255.255", true},
      {"IPv4 peer outside the IPv4-mapped range", "100.128.0.0", false},
      {"inside an IPv6 range", "2001:db8:ffff::1", true},
      {"outside the IPv6 range", "2001:db9::1", false},
      {"IPv6 loopback", "::1", true},
      {"an IPv4 range does not hold IPv6 addresses", "::a00:1", false},
      {"IPv4 loopback is not IPv6 loopback", "127.0.0.1", false},
      {"a /32 of 0.0.0.0 is only that address", "0.0.0.1", false},
  };
  for (const auto& c : cases) {
    // This form of make_address throws on text that is no address, so each row needs a valid one.
    EXPECT_EQ(trusted.Contains(boost::asio::ip::make_address(c.address)), c.trusted) << c.name;
  }
  EXPECT_TRUE(TrustedProxies({"lb.internal"}).Empty()) << "nothing usable: nothing trusted";
  // Length 0 compares no bits, so any IPv4 address matches.
  EXPECT_TRUE(TrustedProxies({"0.0.0.0/0"}).Contains(boost::asio::ip::make_address("8.8.8.8")));
  EXPECT_EQ(IgnoredProxyWarning("lb.internal"),
            "Warning: rateLimit.trustedProxies: \"lb.internal\" is neither an IP address nor a "
            "CIDR range; ignored");
  // Line breaks and quotes from the configuration are written as hex escapes, which keeps the
  // warning on one line and its quoting clear.
  EXPECT_EQ(IgnoredProxyWarning("a\n\"b"),
            "Warning: rateLimit.trustedProxies: \"a\\x0a\\x22b\" is neither an IP address nor a "
            "CIDR range; ignored");
}

TEST(RateLimiterTest, ClientKeyBehindARangeOfProxies) {
  // Load balancers anywhere in 10.1.0.0/16 in front of an nginx on 10.0.0.1; a dual-stack listener
  // reports IPv4 peers IPv4-mapped.
  RateLimiter rl(1, 60s, {"10.1.0.0/16", "10.0.0.1"});
  struct Case {
    const char* name;
    std::string peer;
    std::string xff;
    std::string key;
  } cases[] = {
      {"a balancer in the range", "10.1.7.9:5", "1.1.1.1", "1.1.1.1"},
      {"a mapped balancer in the range", "[::ffff:10.1.7.9]:5", "1.1.1.1", "1.1.1.1"},
      {"balancers of the range in the header are skipped", "10.0.0.1:5", "2.2.2.2, 10.1.0.3",
       "2.2.2.2"},
      {"a peer outside the range", "10.2.0.1:5", "1.1.1.1", "10.2.0.1:5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rl.ClientKey(c.peer, c.xff), c.key) << c.name;
  }
}

TEST(RateLimiterTest, ForgedEntriesShareTheAppendedAddressBudget) {
  FakeClock clock;
  RateLimiter rl(2, 60s, {"10.0.0.1"}, clock.fn());
  EXPECT_TRUE(rl.Allow(rl.ClientKey("10.0.0.1:5", "1.2.3.4")));
  EXPECT_TRUE(rl.Allow(rl.ClientKey("10.0.0.1:6", "5.6.7.8, 1.2.3.4")));
  EXPECT_FALSE(rl.Allow(rl.ClientKey("10.0.0.1:7", "9.9.9.9 , 1.2.3.4")));  // a new forgery
  EXPECT_TRUE(rl.Allow(rl.ClientKey("10.0.0.1:5", "1.2.3.4, 5.6.7.8")));    // another client
  EXPECT_EQ(rl.KeyCount(), 2u);
}

TEST(RateLimiterTest, MaxClientsDropsTheLeastRecentlySeen) {
  FakeClock clock;
  // One request per client and room for three clients, so a second acceptance within the window
  // proves that the key was dropped in between.
  RateLimiter rl(1, 60s, {}, clock.fn(), 3);
  EXPECT_TRUE(rl.Allow("a"));
  EXPECT_TRUE(rl.Allow("b"));
  EXPECT_TRUE(rl.Allow("c"));
  EXPECT_EQ(rl.KeyCount(), 3u);
  EXPECT_FALSE(rl.Allow("a"));  // a refused request counts as seen: "b" is now the oldest
  EXPECT_TRUE(rl.Allow("d"));   // drops "b"
  EXPECT_EQ(rl.KeyCount(), 3u);
  EXPECT_FALSE(rl.Allow("a"));  // still remembered, budget spent
  EXPECT_FALSE(rl.Allow("c"));
  EXPECT_FALSE(rl.Allow("d"));
  // The order last seen is a, c, d here, so each returning key pushes out the next in line: b
  // drops a, a drops c, c drops d. That leaves b, a and c.
  EXPECT_TRUE(rl.Allow("b"));  // was dropped, so its budget starts fresh; drops "a"
  EXPECT_EQ(rl.KeyCount(), 3u);
  EXPECT_TRUE(rl.Allow("a"));  // drops "c"
  EXPECT_TRUE(rl.Allow("c"));  // drops "d"
  EXPECT_FALSE(rl.Allow("b"));
  EXPECT_EQ(rl.KeyCount(), 3u);

  // Many clients, never more than three remembered; the last three keep their spent budgets.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(rl.Allow("client-" + std::to_string(i)));
    // Asserted rather than expected, to stop at the first excess instead of reporting up to a
    // thousand.
    ASSERT_LE(rl.KeyCount(), 3u);
  }
  // These refusals need no room, so none of the three drops another.
  for (int i = 997; i < 1000; ++i) EXPECT_FALSE(rl.Allow("client-" + std::to_string(i)));
  EXPECT_TRUE(rl.Allow("client-996"));

  // Cleanup and the cap together: emptied keys leave room, new ones fill it again.
  clock.now += 61s;
  rl.cleanup();
  EXPECT_EQ(rl.KeyCount(), 0u);
  // The fourth key exceeds the cap and pushes out "x", the oldest.
  for (const char* k : {"x", "y", "z", "w"}) EXPECT_TRUE(rl.Allow(k));
  EXPECT_EQ(rl.KeyCount(), 3u);
  EXPECT_TRUE(rl.Allow("x"));  // dropped by "w"
}

TEST(RateLimiterTest, NewLimitsApplyToTheWindowsAlreadyCounted) {
  // A reload hands new limits to the same limiter: what each client spent still counts.
  FakeClock clock;
  // The constructor's limit of 0 plays no part below: each call brings its own limit and cap, and
  // a cap of 0 means none.
  RateLimiter rl(0, 60s, {}, clock.fn());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rl.Allow("a", 10, 0));
  EXPECT_FALSE(rl.Allow("a", 3, 0)) << "three already in the window";
  EXPECT_TRUE(rl.Allow("b", 3, 0));
  // The refusal before was not stored, so three requests stand against a limit of four.
  EXPECT_TRUE(rl.Allow("a", 4, 0)) << "raised again";
  // A lower cap drops the least recently seen keys past it at once, not one per new key.
  for (const char* k : {"c", "d", "e"}) EXPECT_TRUE(rl.Allow(k, 10, 0));
  EXPECT_EQ(rl.KeyCount(), 5u);
  // Five keys and a cap of two: b, a, c and d go in this one call, leaving e and f.
  EXPECT_TRUE(rl.Allow("f", 10, 2));
  EXPECT_EQ(rl.KeyCount(), 2u);
  // This refusal also marks e as just seen, so the next new key drops f instead.
  EXPECT_FALSE(rl.Allow("e", 1, 2)) << "kept, with its request counted";
  EXPECT_TRUE(rl.Allow("a", 1, 2)) << "dropped, so counted afresh";
}

TEST(RateLimiterTest, NoCapWhenMaxClientsIsZeroOrLess) {
  for (int64_t cap : {0, -1}) {
    // Runs on the real clock, so the 500 calls have to finish within the 60 s window for the last
    // check to hold.
    RateLimiter rl(
        1, 60s, {}, [] { return RateLimiter::Clock::now(); }, cap);
    for (int i = 0; i < 500; ++i) rl.Allow(std::to_string(i));
    EXPECT_EQ(rl.KeyCount(), 500u) << cap;
    // "0" came first and would be the first to go under a cap; its refusal shows it is still
    // remembered.
    EXPECT_FALSE(rl.Allow("0")) << cap;
  }
}

}  // namespace
}  // namespace zg::guards
