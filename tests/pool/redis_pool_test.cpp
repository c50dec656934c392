// The pool's state in a real Redis server, driven in-process: the choice rules and limits, account
// health, removal, lease expiry and an unreachable server.
#include "pool/redis_pool.h"

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "support/redis_client.h"
#include "support/wait_for.h"

namespace zg::pool {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

class RedisPoolTest : public testing::RedisServerTest {
 protected:
  void SetUp() override {
    RedisServerTest::SetUp();
    if (!Ready()) return;
    thread_ = std::thread([this] { ioc_.run(); });
    auto client = testing::ConnectTo(*redis_, ioc_.get_executor());
    ASSERT_TRUE(client) << client.error().text;
    client_ = std::move(*client);
  }
  void TearDown() override {
    if (!thread_.joinable()) return;
    run([this]() -> asio::awaitable<int> {
      if (pool_) pool_->Stop();
      co_return 0;
    });
    pool_.reset();
    if (client_) client_->Stop();
    work_.reset();
    if (thread_.joinable()) thread_.join();
    client_.reset();
  }

  void makePool(RedisPoolOptions options) {
    pool_ = RedisPool::New(client_, auth::TokenExchangeSettings{}, options, ioc_.get_executor());
  }

  // Runs `make()` on the pool's loop and waits for its result.
  template <class T>
  static asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> work) {
    // A co_spawn completion carries a value next to the exception pointer even when the coroutine
    // throws. The optional provides an empty one, so T needs no default constructor.
    co_return co_await std::move(work);
  }
  // The lambda's coroutine reads its captures through `make`, which stays alive because get()
  // blocks until the coroutine ends; that is why callers may capture locals by reference. An
  // exception is rethrown by get() before the optional is dereferenced. Calling this from the loop
  // thread would deadlock, as the loop would wait for itself.
  template <class F>
  auto run(F make) -> typename decltype(make())::value_type {
    using T = typename decltype(make())::value_type;
    return std::move(*asio::co_spawn(ioc_, wrapped<T>(make()), asio::use_future).get());
  }
  // An empty id leaves the choice of id to the pool, and the id it settled on is returned. A
  // failure is recorded and gives "", so the test carries on.
  std::string add(std::string id) {
    auto added = run([&]() -> asio::awaitable<Result<std::string>> {
      auth::AuthConfig cfg;
      cfg.RefreshToken = "rt-" + id;
      co_return co_await pool_->Add(cfg, "test", id, "");
    });
    EXPECT_TRUE(added) << added.error().text;
    return added ? *added : "";
  }
  // `skip` names the accounts the pool must pass over, as a request does with those it has already
  // tried.
  LeaseResult acquire(std::string session, std::vector<std::string> skip = {}) {
    return run(
        [&]() -> asio::awaitable<LeaseResult> { co_return co_await pool_->Lease(session, skip); });
  }
  // Ends the lease on the loop, as a request task would.
  void end(LeaseResult& lease, const Error* failure = nullptr, bool succeeded = false) {
    run([&]() -> asio::awaitable<int> {
      // The outcome is reported while the lease is still held, and Release() comes last. With both
      // defaults the slot is given back with no outcome at all.
      if (failure != nullptr) lease->Failed(*failure);
      if (succeeded) lease->Succeeded();
      lease->Release();
      co_return 0;
    });
  }
  json::object status() {
    auto st =
        run([&]() -> asio::awaitable<Result<json::object>> { co_return co_await pool_->Status(); });
    EXPECT_TRUE(st) << st.error().text;
    return st ? *st : json::object();
  }
  // Fetches a new snapshot at each call, so a test has to call it again after a change; an object
  // kept from earlier does not follow the account.
  json::object account(const std::string& id) {
    json::object st = status();
    for (const auto& a : st.at("accounts").as_array()) {
      if (a.at("id").as_string() == id) return a.as_object();
    }
    ADD_FAILURE() << "no account " << id;
    return {};
  }
  // A granted lease gives "", so comparing with a message also fails when a lease was granted
  // unexpectedly.
  static std::string refusal(const LeaseResult& r) { return r ? "" : r.error().Message; }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::thread thread_;
  std::shared_ptr<redis::Client> client_;
  std::shared_ptr<RedisPool> pool_;
};

TEST_F(RedisPoolTest, SessionsStickLimitsHoldAndNewSessionsGoToTheLeastLoaded) {
  makePool({.limits = {.MaxInflightPerAccount = 2, .MaxGlobalInflight = 3}});
  EXPECT_EQ(refusal(acquire("s1")), "no available accounts") << "an empty pool";
  add("a");
  add("b");
  LeaseResult first = acquire("s1");
  ASSERT_TRUE(first);
  // Both accounts start out equally loaded, so the test makes no assumption about which one is
  // picked first and names them by the outcome.
  const std::string bound = first->AccountID;
  const std::string other = bound == "a" ? "b" : "a";
  LeaseResult second = acquire("s1");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->AccountID, bound) << "the session stays on its account";
  // The bound account is at 2 of 2 while the whole pool is at 2 of 3, so only the account limit
  // can refuse here.
  LeaseResult refused = acquire("s1");
  EXPECT_EQ(refusal(refused), "account at capacity, please retry");
  EXPECT_EQ(refused.error().Scope, "account");
  LeaseResult fresh = acquire("s2");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->AccountID, other) << "a new session goes to the least loaded";
  // Now the pool is at 3 of 3 although `other` holds just 1 of 2: the global limit refuses despite
  // a free slot on an account.
  LeaseResult global = acquire("s3");
  EXPECT_EQ(refusal(global), "gateway at capacity, please retry");
  EXPECT_EQ(global.error().Scope, "global");
  EXPECT_EQ(status().at("global_inflight"), 3);

  end(second);
  LeaseResult again = acquire("s1");
  ASSERT_TRUE(again) << refusal(again);
  EXPECT_EQ(again->AccountID, bound) << "served on its account once a slot is free";
  // Passed over as already tried: the session moves.
  end(again);
  // `bound` still has a free slot, holding only `first`, so it is the skip list and not load that
  // moves the session.
  std::vector<std::string> tried{bound};
  LeaseResult moved = acquire("s1", tried);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->AccountID, other);
  end(first);
  end(fresh);
  end(moved);
  json::object st = status();
  EXPECT_EQ(st.at("global_inflight"), 0);
  // The refused s3 left no binding, and the move of s1 replaced its old binding instead of adding
  // a second one.
  EXPECT_EQ(st.at("session_count"), 2) << "s1 and s2 stay bound";
}

TEST_F(RedisPoolTest, OutcomesCoolLockAndHealTheAccountAsInMemory) {
  makePool({});
  add("a");
  Error tooMany("Zelto API error: 429", ErrorKind::kRateLimited);
  tooMany.status = 429;
  tooMany.retryAfterSeconds = 7;
  LeaseResult lease = acquire("s");
  ASSERT_TRUE(lease);
  end(lease, &tooMany);
  json::object a = account("a");
  EXPECT_EQ(a.at("error_count"), 1);
  EXPECT_EQ(a.at("last_error"), "Zelto API error: 429");
  EXPECT_TRUE(a.at("cooldown_until").is_string()) << a;
  LeaseResult cooling = acquire("t");
  EXPECT_EQ(refusal(cooling), "no available accounts");
  EXPECT_GE(cooling.error().RetryAfterSeconds, 6);
  EXPECT_LE(cooling.error().RetryAfterSeconds, 7) << "the soonest end of a cooldown";

  // Three failures in a row cool it; unlocking is the operator's override.
  ASSERT_TRUE(
      run([&]() -> asio::awaitable<Result<void>> { co_return co_await pool_->Unlock("a"); }));
  Error broken("connection reset", ErrorKind::kTransport);
  for (int i = 0; i < 3; ++i) {
    LeaseResult l = acquire("s");
    ASSERT_TRUE(l) << i << " " << refusal(l);
    end(l, &broken);
  }
  EXPECT_TRUE(account("a").at("cooldown_until").is_string());
  ASSERT_TRUE(
      run([&]() -> asio::awaitable<Result<void>> { co_return co_await pool_->Unlock("a"); }));
  a = account("a");
  EXPECT_TRUE(a.at("cooldown_until").is_null());
  EXPECT_EQ(a.at("error_count"), 0);

  // A client's fault counts for nothing; a success ends the streak.
  Error badRequest("Zelto API error: 400", ErrorKind::kClientMistake);
  badRequest.status = 400;
  LeaseResult l = acquire("s");
  end(l, &badRequest);
  EXPECT_EQ(account("a").at("error_count"), 0);
  l = acquire("s");
  end(l, &broken);
  EXPECT_EQ(account("a").at("error_count"), 1);
  l = acquire("s");
  end(l, nullptr, true);
  EXPECT_EQ(account("a").at("error_count"), 0);

  // A refused refresh token disables it with the reason; an outcome of a lease granted before
  // the account was replaced changes nothing.
  LeaseResult old = acquire("s");
  ASSERT_TRUE(old);
  add("a");
  Error rejected("token request returned 400", ErrorKind::kTokenRejected);
  end(old, &rejected);
  EXPECT_EQ(account("a").at("disabled"), false);
  l = acquire("s");
  end(l, &rejected);
  a = account("a");
  EXPECT_EQ(a.at("disabled"), true);
  EXPECT_EQ(a.at("disabled_reason").as_string(), kTokenRejectedReason);
}

TEST_F(RedisPoolTest, RemovingAnAccountDropsItsSessionsButItsLeasesStillCount) {
  makePool({.limits = {.MaxInflightPerAccount = 1}});
  EXPECT_EQ(add(""), "acct-0");
  add("acct-7");
  // Numbering continues from the highest id, 7, and leaves the gap from 1 to 6 unfilled.
  EXPECT_EQ(add(""), "acct-8") << "one more than the highest";
  // Leaves acct-7 as the only account, so the lease taken next has to land on it.
  for (const char* id : {"acct-0", "acct-8"}) {
    ASSERT_TRUE(
        run([&]() -> asio::awaitable<Result<void>> { co_return co_await pool_->Remove(id); }));
  }
  LeaseResult held = acquire("s");
  ASSERT_TRUE(held);
  ASSERT_EQ(held->AccountID, "acct-7");
  auto history = run([&]() -> asio::awaitable<Result<json::object>> {
    co_return co_await pool_->History("acct-7");
  });
  ASSERT_TRUE(history);
  EXPECT_EQ(history->at("sessions").as_array().size(), 1u);
  ASSERT_TRUE(
      run([&]() -> asio::awaitable<Result<void>> { co_return co_await pool_->Remove("acct-7"); }));
  auto gone =
      run([&]() -> asio::awaitable<Result<void>> { co_return co_await pool_->Remove("acct-7"); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text, "account acct-7 not found");
  EXPECT_EQ(status().at("session_count"), 0);
  add("acct-7");
  // With a limit of 1, the one old lease fills the account that was just added again under the
  // same id.
  EXPECT_EQ(refusal(acquire("t")), "no available accounts")
      << "the lease held from before the removal still counts against the account";
  // Releasing a lease granted before the removal frees the slot of the account now carrying that
  // id.
  end(held);
  LeaseResult after = acquire("t");
  EXPECT_TRUE(after) << refusal(after);
}

// The authenticators kept for accounts go once the store no longer holds them, whichever gateway
// removed them, at the first lease after the periodic check; one a lease still holds stays.
TEST_F(RedisPoolTest, AccountsRemovedFromTheStoreLeaveTheCache) {
  auto clock = std::make_shared<ManualClock>();
  makePool({.limits = {.MaxInflightPerAccount = 1}, .clock = clock});
  auto other =
      RedisPool::New(client_, auth::TokenExchangeSettings{}, {.clock = clock}, ioc_.get_executor());
  auto remove = [&](RedisPool& through, const std::string& id) {
    ASSERT_TRUE(
        run([&]() -> asio::awaitable<Result<void>> { co_return co_await through.Remove(id); }));
  };
  // A lease as a request holds it: given back and gone.
  auto leaseAndEnd = [&](const char* session, std::vector<std::string> skip = {}) {
    LeaseResult lease = acquire(session, std::move(skip));
    EXPECT_TRUE(lease) << refusal(lease);
    std::string id = lease ? lease->AccountID : "";
    if (lease) end(lease);
    return id;
  };
  for (const char* id : {"a", "b", "c"}) add(id);
  std::optional<LeaseResult> held(acquire("s1"));  // kept through the removal
  ASSERT_TRUE(*held);
  std::vector<std::string> ids{(*held)->AccountID};
  ids.push_back(leaseAndEnd("s2", ids));
  ids.push_back(leaseAndEnd("s3", ids));
  EXPECT_EQ(pool_->CachedAccounts(), 3u);

  remove(*pool_, ids[1]);
  remove(*other, ids[2]);
  remove(*other, ids[0]);
  add("d");
  clock->Advance(kRemovedAccountsCheck);
  EXPECT_EQ(leaseAndEnd("s4"), "d");
  EXPECT_EQ(pool_->CachedAccounts(), 2u) << "the one still held and the new one";

  end(*held);
  held.reset();
  clock->Advance(kRemovedAccountsCheck - 1ms);
  leaseAndEnd("s4");
  EXPECT_EQ(pool_->CachedAccounts(), 2u) << "checked once per period";
  clock->Advance(1ms);
  leaseAndEnd("s4");
  EXPECT_EQ(pool_->CachedAccounts(), 1u);
  run([&]() -> asio::awaitable<int> {
    other->Stop();
    co_return 0;
  });
}

TEST_F(RedisPoolTest, LeasesNotRenewedExpireAndRenewedOnesStay) {
  // Time moves by hand and the renewals are run by hand; the periodic renewal, every 20 s of the
  // real clock, renews at the hand-set time too, which changes nothing below.
  auto clock = std::make_shared<ManualClock>();
  makePool({.leaseExpiry = 60s, .clock = clock});
  add("a");
  auto renew = [&] {
    run([&]() -> asio::awaitable<int> {
      co_await pool_->RenewLeases();
      co_return 0;
    });
  };
  LeaseResult renewed = acquire("s");
  ASSERT_TRUE(renewed);
  for (int i = 0; i < 3; ++i) {
    clock->Advance(40s);
    renew();
  }
  clock->Advance(40s);
  EXPECT_EQ(status().at("global_inflight"), 1) << "renewed while held, 160 s after it was taken";
  // The gateway that held it stops renewing, as a dead one would.
  run([&]() -> asio::awaitable<int> {
    pool_->Stop();
    co_return 0;
  });
  clock->Advance(19s);
  EXPECT_EQ(status().at("global_inflight"), 1) << "59 s after its last renewal";
  clock->Advance(1s);
  EXPECT_EQ(status().at("global_inflight"), 0) << "60 s after its last renewal";
  // A late release of the expired lease gives nothing back: the lease taken since still counts.
  LeaseResult fresh = acquire("t");
  ASSERT_TRUE(fresh);
  end(renewed);
  EXPECT_EQ(status().at("global_inflight"), 1);
  end(fresh);
  EXPECT_EQ(status().at("global_inflight"), 0);
}

// Times the server has read the account ids since its statistics were reset: once per run of the
// counts script, and of no other script this test runs.
std::int64_t countsRun(const std::string& info) {
  constexpr std::string_view kName = "cmdstat_zrange:calls=";
  // INFO lists a command only once it has been called, so a missing entry means zero. In
  // "cmdstat_zrange:calls=2,usec=..." stoll stops at the comma and gives 2.
  auto at = info.find(kName);
  return at == std::string::npos ? 0 : std::stoll(info.substr(at + kName.size()));
}

// A burst of /health and /ready costs Redis one script; the next a second later. A change made
// through this gateway is seen at once, one made through another within the second.
TEST_F(RedisPoolTest, CountsCostOneScriptASecondHoweverManyAsk) {
  // Time moves only through Advance(), so a slow run cannot let the second elapse between two
  // bursts.
  auto clock = std::make_shared<ManualClock>();
  makePool({.clock = clock});
  add("a");
  add("b");
  auto command = [&](std::vector<std::string> cmd) {
    auto reply = run([&]() -> asio::awaitable<Result<redis::Reply>> {
      co_return co_await client_->Command(cmd);
    });
    EXPECT_TRUE(reply) << reply.error().text;
    return reply ? reply->str : std::string();
  };
  auto fetches = [&] { return countsRun(command({"INFO", "commandstats"})); };
  // `n` calls at once; each answer as it comes.
  auto burst = [&](int n) {
    // The completion handlers run one after another on the single loop thread, so `out` and `left`
    // need no lock. The test thread reads `out` only after the promise is set. `n` must be at
    // least 1, or nothing would ever set it.
    std::vector<PoolCounts> out;  // filled on the loop
    int left = n;
    std::promise<void> done;
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(ioc_, wrapped<Result<PoolCounts>>(pool_->Counts()),
                     [&](std::exception_ptr, std::optional<Result<PoolCounts>> c) {
                       EXPECT_TRUE(c && *c);
                       if (c && *c) out.push_back(**c);
                       if (--left == 0) done.set_value();
                     });
    }
    done.get_future().wait();
    return out;
  };
  // Collapses the answers into distinct values: a set of one shows that all the callers were told
  // the same number.
  auto usable = [&](const std::vector<PoolCounts>& all) {
    std::set<std::int64_t> seen;
    for (const PoolCounts& c : all) seen.insert(c.usable);
    return seen;
  };

  // Clears what the two additions cost, so that fetches() counts from zero.
  command({"CONFIG", "RESETSTAT"});
  EXPECT_EQ(usable(burst(50)), (std::set<std::int64_t>{2}));
  EXPECT_EQ(fetches(), 1) << "fifty at once share one fetch";
  EXPECT_EQ(usable(burst(50)), (std::set<std::int64_t>{2}));
  EXPECT_EQ(fetches(), 1) << "and the next fifty within the second use it";

  ASSERT_TRUE(
      run([&]() -> asio::awaitable<Result<void>> { co_return co_await pool_->Lock("a", ""); }));
  EXPECT_EQ(usable(burst(1)), (std::set<std::int64_t>{1})) << "a change made here is seen at once";
  EXPECT_EQ(fetches(), 2);

  // Stands in for a second gateway: it shares the server and the clock, but its changes do not
  // refresh the counts pool_ has kept.
  auto other =
      RedisPool::New(client_, auth::TokenExchangeSettings{}, {.clock = clock}, ioc_.get_executor());
  ASSERT_TRUE(
      run([&]() -> asio::awaitable<Result<void>> { co_return co_await other->Lock("b", ""); }));
  // At 999 ms the kept count of 1 is still served although b is locked. The next millisecond
  // completes the second, and the third fetch finds 0.
  clock->Advance(999ms);
  EXPECT_EQ(usable(burst(10)), (std::set<std::int64_t>{1})) << "another gateway's, within a second";
  clock->Advance(1ms);
  EXPECT_EQ(usable(burst(10)), (std::set<std::int64_t>{0}));
  EXPECT_EQ(fetches(), 3);
  // TearDown stops only pool_, so this one is stopped here, on the loop as well.
  run([&]() -> asio::awaitable<int> {
    other->Stop();
    co_return 0;
  });
}

TEST_F(RedisPoolTest, AnUnreachableServerRefusesLeasesAndFailsReportsAsUnavailable) {
  makePool({});
  add("a");
  redis_->Stop();
  ASSERT_TRUE(testing::WaitFor([&] { return !client_->Connected(); }))
      << "the client did not see the server go";
  LeaseResult refused = acquire("s");
  EXPECT_EQ(refusal(refused), std::string(kStoreUnavailableMessage));
  EXPECT_EQ(refused.error().Scope, "store");
  auto st =
      run([&]() -> asio::awaitable<Result<json::object>> { co_return co_await pool_->Status(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind, ErrorKind::kStoreUnavailable) << st.error().text;
  auto added = run([&]() -> asio::awaitable<Result<std::string>> {
    auth::AuthConfig cfg;
    cfg.RefreshToken = "x";
    co_return co_await pool_->Add(cfg, "", "b", "");
  });
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, ErrorKind::kStoreUnavailable);
}

}  // namespace
}  // namespace zg::pool
