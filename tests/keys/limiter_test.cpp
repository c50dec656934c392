// A key's limits at their edges, with the windows moved by a manual clock, one table against the
// counts in this process and in a real redis-server; exact under concurrent admissions, across
// two replicas on one Redis, and after a replica died holding reservations.
#include "keys/limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "keys/redis_limiter.h"
#include "support/redis_client.h"
#include "support/redis_server.h"
#include "support/store_loop.h"
#include "support/wait_for.h"

namespace zg::keys {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kExpiry = 30s;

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

using Loop = testing::StoreLoop;

asio::awaitable<int> renewed(std::shared_ptr<RedisKeyLimiter> limiter) {
  co_await limiter->RenewReservations();
  co_return 0;
}

// What a case does to a limiter, every call on the loop as a request would, its reservations
// kept until the case ends them.
class Limits {
 public:
  Limits(std::shared_ptr<KeyLimiter> limiter, std::shared_ptr<pool::ManualClock> clock)
      : limiter_(std::move(limiter)), clock_(std::move(clock)) {}
  ~Limits() {
    Loop::Get().Do([&] { held_.clear(); });  // given back by their destructors
  }

  // The refusal, or nothing when admitted.
  std::optional<Refused> admit(const KeyRecord& k, std::int64_t estimate = 10,
                               std::string_view model = "m") {
    auto got = Loop::Get().Run(limiter_->Admit(k, model, estimate));
    if (auto* refused = std::get_if<Refused>(&got)) return *refused;
    Loop::Get().Do([&] { held_.push_back(std::move(std::get<Reservation>(got))); });
    return std::nullopt;
  }
  void settle(std::size_t i, std::int64_t input, std::int64_t output = 0) {
    Loop::Get().Do([&] { held_.at(i).Settle(input, output); });
  }
  void giveBack(std::size_t i) {
    Loop::Get().Do([&] { held_.at(i).GiveBack(); });
  }
  void settleLast(std::int64_t tokens) { settle(held_.size() - 1, tokens); }
  void giveBackAll() {
    Loop::Get().Do([&] { held_.clear(); });
  }
  KeyUsageNow usage(const std::string& id = "key-1") {
    Result<KeyUsageNow> u = Loop::Get().Run(limiter_->Usage(id));
    EXPECT_TRUE(u) << u.error().text;
    return u ? *u : KeyUsageNow{};
  }
  // Time passes, the replica renewing what it holds as it does while it lives.
  void pass(std::chrono::milliseconds d) {
    while (d > 0ms) {
      const auto step = std::min(d, kExpiry / 2);
      clock_->Advance(step);
      d -= step;
      if (renew_) renew_();
    }
  }
  // The wall clock set back, as a time step may.
  void stepBack(std::chrono::milliseconds d) { clock_->Advance(-d); }
  void renewWith(std::function<void()> renew) { renew_ = std::move(renew); }

 private:
  std::shared_ptr<KeyLimiter> limiter_;
  std::shared_ptr<pool::ManualClock> clock_;
  std::vector<Reservation> held_;
  std::function<void()> renew_;
};

struct Case {
  const char* name;
  std::function<void(Limits&)> body;
};

const Case kCases[] = {
    {"ADisallowedModelIsRefusedBeforeAnyLimit",
     [](Limits& l) {
       auto refused = l.admit(keyWith({.MaxInflight = 0}, {"claude-*"}), 10, "gpt-4o");
       ASSERT_TRUE(refused);
       EXPECT_EQ(refused->Why, LimitRefusal::kModel);
       EXPECT_EQ(l.usage().Inflight, 0);
     }},
    {"InflightAtItsEdge",
     [](Limits& l) {
       const KeyRecord k = keyWith({.MaxInflight = 2});
       EXPECT_FALSE(l.admit(k));
       EXPECT_FALSE(l.admit(k));
       auto refused = l.admit(k);
       ASSERT_TRUE(refused);
       EXPECT_EQ(refused->Why, LimitRefusal::kInflight);
       EXPECT_EQ(refused->RetryAfterSeconds, 1);
       l.settle(0, 5);
       EXPECT_FALSE(l.admit(k)) << "a settled request frees its slot";
       l.giveBackAll();
       EXPECT_EQ(l.usage().Inflight, 0);
     }},
    {"RequestsPerMinuteOverASlidingWindow",
     [](Limits& l) {
       const KeyRecord k = keyWith({.RequestsPerMinute = 3});
       for (int i = 0; i < 3; ++i) {
         EXPECT_FALSE(l.admit(k)) << i;
         l.settleLast(1);
         l.pass(10s);
       }
       auto refused = l.admit(k);  // at 30 s
       ASSERT_TRUE(refused);
       EXPECT_EQ(refused->Why, LimitRefusal::kRequestsPerMinute);
       EXPECT_DOUBLE_EQ(refused->RetryAfterSeconds, 30) << "when the first leaves the window";
       l.pass(29s);
       EXPECT_TRUE(l.admit(k));
       l.pass(1s);
       EXPECT_FALSE(l.admit(k)) << "the first left at 60 s";
       EXPECT_TRUE(l.admit(k)) << "a refusal counts for nothing";
     }},
    {"TokensPerMinuteCountReservationsThenWhatWasUsed",
     [](Limits& l) {
       const KeyRecord k = keyWith({.TokensPerMinute = 100});
       EXPECT_FALSE(l.admit(k, 40));
       l.pass(5s);
       EXPECT_FALSE(l.admit(k, 40));
       auto refused = l.admit(k, 40);  // 80 reserved beside it: 120
       ASSERT_TRUE(refused);
       EXPECT_EQ(refused->Why, LimitRefusal::kTokensPerMinute);
       EXPECT_DOUBLE_EQ(refused->RetryAfterSeconds, 55);
       l.settle(0, 10);  // used less than it reserved: 50 now
       EXPECT_FALSE(l.admit(k, 40));
       EXPECT_EQ(l.usage().TokensMinute, 90);
       l.giveBack(1);  // nothing relayed: its 40 come back
       EXPECT_EQ(l.usage().TokensMinute, 50);
       EXPECT_EQ(l.usage().RequestsMinute, 3) << "it still counts as a request";
       auto tooBig = l.admit(k, 101);
       ASSERT_TRUE(tooBig);
       EXPECT_DOUBLE_EQ(tooBig->RetryAfterSeconds, 60) << "more than the cap: a whole window";
     }},
    {"AnOpenReservationCountsPastItsMinuteOnlyInFlight",
     [](Limits& l) {
       const KeyRecord k = keyWith({.RequestsPerMinute = 1, .MaxInflight = 2});
       EXPECT_FALSE(l.admit(k, 30));
       l.pass(61s);
       EXPECT_FALSE(l.admit(k, 30)) << "the first left the window while still open";
       KeyUsageNow u = l.usage();
       EXPECT_EQ(u.RequestsMinute, 1);
       EXPECT_EQ(u.Inflight, 2);
       l.settle(0, 20);
       EXPECT_EQ(l.usage().TokensMinute, 30) << "settled after its minute: out of the window";
       EXPECT_EQ(l.usage().TokensDay, 50);
     }},
    {"RetryAfterFromDeepInAFullWindow",
     [](Limits& l) {
       const KeyRecord k = keyWith({.TokensPerMinute = 150});
       for (int i = 0; i < 150; ++i) {  // the i-th at i/10 s, one token each
         ASSERT_FALSE(l.admit(k, 1)) << i;
         l.settleLast(1);
         l.pass(100ms);
       }
       KeyUsageNow u = l.usage();  // at 15 s
       EXPECT_EQ(u.RequestsMinute, 150);
       EXPECT_EQ(u.TokensMinute, 150);
       auto tokens = l.admit(k, 100);
       ASSERT_TRUE(tokens);
       EXPECT_EQ(tokens->Why, LimitRefusal::kTokensPerMinute);
       EXPECT_NEAR(tokens->RetryAfterSeconds, 54.9, 1e-9) << "once the 100 oldest have left";
       // The cap lowered below what the window holds: room once 101 have left.
       auto requests = l.admit(keyWith({.RequestsPerMinute = 50}));
       ASSERT_TRUE(requests);
       EXPECT_EQ(requests->Why, LimitRefusal::kRequestsPerMinute);
       EXPECT_NEAR(requests->RetryAfterSeconds, 55, 1e-9);
       l.pass(45s);  // at 60 s the first has left, at 60.1 s the second
       u = l.usage();
       EXPECT_EQ(u.RequestsMinute, 149);
       EXPECT_EQ(u.TokensMinute, 149);
       EXPECT_EQ(u.InputMinute, 149);
     }},
    {"AWallClockSetBackLeavesNoCountBehind",
     [](Limits& l) {
       const KeyRecord k = keyWith({.TokensPerMinute = 100});
       EXPECT_FALSE(l.admit(k, 30));  // held across the step
       EXPECT_FALSE(l.admit(k, 20));
       l.settleLast(20);
       l.pass(61s);
       EXPECT_EQ(l.usage().TokensMinute, 0) << "both have left the window";
       // Both admitted later than the clock now says. While it catches up the stores may count
       // the one still held differently; once it has, the minute's counts must be empty again.
       l.stepBack(30s);
       EXPECT_FALSE(l.admit(k, 40));
       l.settle(0, 5);
       l.pass(2min);
       KeyUsageNow u = l.usage();
       EXPECT_EQ(u.RequestsMinute, 0);
       EXPECT_EQ(u.TokensMinute, 0) << "nothing taken off twice or left behind";
       EXPECT_EQ(u.InputMinute, 0);
       EXPECT_FALSE(l.admit(k, 100)) << "the whole cap again";
     }},
    {"UsageOfTheMinuteAndTheDay",
     [](Limits& l) {
       const KeyRecord k = keyWith({});
       l.pass(23h);
       EXPECT_FALSE(l.admit(k, 100));
       l.settle(0, 30, 20);
       EXPECT_FALSE(l.admit(k, 70));  // still open
       KeyUsageNow u = l.usage();
       EXPECT_EQ(u.RequestsMinute, 2);
       EXPECT_EQ(u.InputMinute, 30);
       EXPECT_EQ(u.OutputMinute, 20);
       EXPECT_EQ(u.TokensMinute, 120) << "what was used beside what is reserved";
       EXPECT_EQ(u.RequestsDay, 2);
       EXPECT_EQ(u.InputDay, 30);
       EXPECT_EQ(u.OutputDay, 20);
       EXPECT_EQ(u.TokensDay, 120);
       EXPECT_EQ(u.Inflight, 1);
       l.pass(61s);
       u = l.usage();
       EXPECT_EQ(u.RequestsMinute, 0);
       EXPECT_EQ(u.InputMinute, 0);
       EXPECT_EQ(u.RequestsDay, 2);
       EXPECT_EQ(u.InputDay, 30);
       EXPECT_EQ(u.Inflight, 1);
       l.pass(1h);
       u = l.usage();
       EXPECT_EQ(u.RequestsDay, 0) << "a new UTC day";
       EXPECT_EQ(u.InputDay, 0);
       EXPECT_EQ(u.Inflight, 1);
       l.settle(1, 40, 10);  // admitted yesterday: today's counts stay
       u = l.usage();
       EXPECT_EQ(u.InputDay, 0);
       EXPECT_EQ(u.Inflight, 0);
     }},
    {"TokensPerDayUntilTheUTCDayEnds",
     [](Limits& l) {
       const KeyRecord k = keyWith({.TokensPerDay = 100});
       l.pass(23h);
       EXPECT_FALSE(l.admit(k, 70));
       l.settleLast(60);
       EXPECT_FALSE(l.admit(k, 40)) << "exactly the cap";
       auto refused = l.admit(k, 1);
       ASSERT_TRUE(refused);
       EXPECT_EQ(refused->Why, LimitRefusal::kTokensPerDay);
       EXPECT_DOUBLE_EQ(refused->RetryAfterSeconds, 3600);
       l.pass(1h);
       EXPECT_FALSE(l.admit(k, 100)) << "a new day";
       l.settle(1, 40);  // admitted yesterday: today's count stays
       EXPECT_EQ(l.usage().TokensDay, 100);
     }},
};

enum class Counts { kEmbedded, kRedis };

class LimiterTest : public ::testing::TestWithParam<std::tuple<Counts, const Case*>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == Counts::kEmbedded) {
      limiter_ = std::make_shared<EmbeddedKeyLimiter>(clock_);
      return;
    }
    ZG_NEED_REDIS();
    std::string why;
    std::shared_ptr<redis::Client> client = Loop::Get().Redis(why);
    ASSERT_TRUE(client) << "no Redis: " << why;
    limiter_ = RedisKeyLimiter::New(client, Loop::Get().Executor(), clock_, kExpiry);
  }
  std::shared_ptr<pool::ManualClock> clock_ = clockAtMidnight();
  std::shared_ptr<KeyLimiter> limiter_;
};

TEST_P(LimiterTest, Case) {
  ASSERT_TRUE(limiter_);
  Limits l(limiter_, clock_);
  if (auto redis = std::dynamic_pointer_cast<RedisKeyLimiter>(limiter_)) {
    l.renewWith([redis] { Loop::Get().Run(renewed(redis)); });
  }
  std::get<1>(GetParam())->body(l);
}

std::vector<const Case*> allCases() {
  std::vector<const Case*> out;
  for (const Case& c : kCases) out.push_back(&c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryCount, LimiterTest,
                         ::testing::Combine(::testing::Values(Counts::kEmbedded, Counts::kRedis),
                                            ::testing::ValuesIn(allCases())),
                         [](const ::testing::TestParamInfo<LimiterTest::ParamType>& info) {
                           return std::string(std::get<0>(info.param) == Counts::kEmbedded
                                                  ? "Embedded"
                                                  : "Redis") +
                                  "_" + std::get<1>(info.param)->name;
                         });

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

// Concurrent admissions with room for exactly `room` reservations: exactly that many pass, and
// once every request has ended nothing is left in flight.
TEST(LimiterConcurrencyTest, ExactlyTheRoomIsAdmitted) {
  auto clock = clockAtMidnight();
  EmbeddedKeyLimiter limiter(clock);
  const int room = 25;
  const KeyRecord k = keyWith({.TokensPerDay = room * 8});
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 5; ++t) {
    threads.emplace_back([&] {
      std::vector<Reservation> mine;
      for (int i = 0; i < room; ++i) {
        auto got = limiter.AdmitNow(k, "m", 8);
        if (auto* r = std::get_if<Reservation>(&got)) {
          ++admitted;
          mine.push_back(std::move(*r));
        }
      }
      for (auto& r : mine) r.Settle(5, 3);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), room);
  KeyUsageNow u = limiter.UsageOf("key-1");
  EXPECT_EQ(u.TokensDay, room * 8);
  EXPECT_EQ(u.Inflight, 0);
}

// Two replicas on one Redis, their admissions interleaved: the room is shared, exactly; a
// reservation of a replica that died (never renewed, never settled) is given back once its expiry
// passes, while the survivor's, renewed, stays.
asio::awaitable<std::optional<std::variant<Reservation, Refused>>> admitOne(
    std::shared_ptr<RedisKeyLimiter> limiter, const KeyRecord& k) {
  co_return co_await limiter->Admit(k, "m", 8);
}

TEST(RedisReplicasTest, ShareTheRoomAndADeadReplicasReservationsExpire) {
  ZG_NEED_REDIS();
  std::string why;
  std::shared_ptr<redis::Client> client = Loop::Get().Redis(why);
  ASSERT_TRUE(client) << "no Redis: " << why;
  auto otherClient = Loop::Get().Connect();
  ASSERT_TRUE(otherClient) << otherClient.error().text;
  auto clock = clockAtMidnight();
  auto survivor = RedisKeyLimiter::New(client, Loop::Get().Executor(), clock, kExpiry);
  auto dying = RedisKeyLimiter::New(*otherClient, Loop::Get().Executor(), clock, kExpiry);
  const int room = 10;
  const KeyRecord k = keyWith({.TokensPerDay = room * 8});
  {
    Limits a(survivor, clock);
    // Many admissions in flight at once from both, as concurrent requests are.
    std::vector<std::future<std::optional<std::variant<Reservation, Refused>>>> asked;
    for (int i = 0; i < 3 * room; ++i) {
      asked.push_back(asio::co_spawn(Loop::Get().Executor(), admitOne(i % 2 ? survivor : dying, k),
                                     asio::use_future));
    }
    int admitted = 0, bySurvivor = 0;
    std::vector<Reservation> survivors, dead;
    for (std::size_t i = 0; i < asked.size(); ++i) {
      auto got = std::move(*asked[i].get());
      if (auto* r = std::get_if<Reservation>(&got)) {
        ++admitted;
        bySurvivor += i % 2;
        Loop::Get().Do([&] { (i % 2 ? survivors : dead).push_back(std::move(*r)); });
      } else {
        EXPECT_EQ(std::get<Refused>(got).Why, LimitRefusal::kTokensPerDay);
      }
    }
    EXPECT_EQ(admitted, room);
    KeyUsageNow u = a.usage();
    EXPECT_EQ(u.Inflight, room);
    EXPECT_EQ(u.TokensDay, room * 8);
    // The dying replica loses Redis: what it would settle never arrives.
    (*otherClient)->Stop();
    dying->Stop();
    auto cut = std::move(*Loop::Get().Run(admitOne(dying, k)));
    ASSERT_TRUE(std::holds_alternative<Refused>(cut)) << "never admitted without the counts";
    EXPECT_EQ(std::get<Refused>(cut).Why, LimitRefusal::kUnavailable);
    Loop::Get().Do([&] {
      for (Reservation& r : survivors) r.Settle(5, 3);
      dead.clear();
    });
    clock->Advance(kExpiry / 2);
    Loop::Get().Run(renewed(survivor));
    clock->Advance(kExpiry / 2 + 1ms);
    u = a.usage();
    EXPECT_EQ(u.Inflight, 0) << "settled by the survivor, expired for the dead one";
    EXPECT_EQ(u.TokensDay, bySurvivor * 8) << "the survivor's settled as used, the dead one's back";
    EXPECT_FALSE(a.admit(k, (room - bySurvivor) * 8)) << "admitted by the corrected counts";
    EXPECT_EQ(a.usage().Inflight, 1);
    clock->Advance(kExpiry / 2 + 1ms);
    Loop::Get().Run(renewed(survivor));
    clock->Advance(kExpiry / 2 + 1ms);
    EXPECT_EQ(a.usage().Inflight, 1) << "renewed by its living replica";
  }
}

// An admission whose reply never came (Redis stalled past the command's time-out) may still have
// reserved there once Redis went on: the next renewal round gives it back, so the key's room is
// not taken for the whole expiry by a request that was refused.
TEST(RedisReplicasTest, AnAdmissionWhoseReplyWasLostIsGivenBackByTheNextRenewal) {
  ZG_NEED_REDIS();
  auto server = testing::RedisServer::Started();
  ASSERT_TRUE(server) << server.error().text;
  auto client = testing::ConnectTo(**server, Loop::Get().Executor());
  ASSERT_TRUE(client) << client.error().text;
  auto clock = clockAtMidnight();
  auto limiter = RedisKeyLimiter::New(*client, Loop::Get().Executor(), clock, kExpiry);
  const KeyRecord k = keyWith({.TokensPerDay = 10});
  {
    Limits a(limiter, clock);
    KeyRecord other = keyWith({});
    other.ID = "key-0";
    EXPECT_FALSE(a.admit(other)) << "the server has the script from then on";
    (*server)->Pause();
    auto lost = std::move(*Loop::Get().Run(admitOne(limiter, k)));
    ASSERT_TRUE(std::holds_alternative<Refused>(lost));
    EXPECT_EQ(std::get<Refused>(lost).Why, LimitRefusal::kUnavailable);
    (*server)->Resume();  // and runs the admission it had read before it stalled
    ASSERT_TRUE(testing::WaitFor([&] { return (*client)->Connected(); }));
    EXPECT_EQ(a.usage().Inflight, 1) << "reserved, though the reply was lost";
    Loop::Get().Run(renewed(limiter));
    const KeyUsageNow u = a.usage();
    EXPECT_EQ(u.Inflight, 0);
    EXPECT_EQ(u.TokensDay, 0);
    EXPECT_FALSE(a.admit(k, 8)) << "the room is back before the expiry";
  }
  (*client)->Stop();
}

}  // namespace
}  // namespace zg::keys
