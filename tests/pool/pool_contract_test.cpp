// One table of pool cases, run against both stores of the pool's contract (pool/pool.h): the
// embedded pool and the Redis pool on a real redis-server. Time moves only by the pool's manual
// clock, so cooldowns end when a case says so.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include "pool/clock.h"
#include "pool/embedded_pool.h"
#include "pool/pool.h"
#include "pool/redis_pool.h"
#include "support/redis_client.h"
#include "support/store_loop.h"

namespace zg::pool {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

using Loop = testing::StoreLoop;

// Errors as the chat pipeline reports them.
Error tooMany(double retryAfterSeconds) {
  Error e("Zelto API error: 429", ErrorKind::kRateLimited);
  e.status = 429;
  e.retryAfterSeconds = retryAfterSeconds;
  return e;
}
const Error kBroken("connection reset", ErrorKind::kTransport);
const Error kRejected("token request returned 400: invalid_grant", ErrorKind::kTokenRejected);
Error badRequest() {
  Error e("Zelto API error: 400", ErrorKind::kClientMistake);
  e.status = 400;
  return e;
}

// What a case does to a pool, with every call run on the loop as a request task would.
class Driver {
 public:
  Driver(std::shared_ptr<AccountPool> pool, std::shared_ptr<ManualClock> clock)
      : pool_(std::move(pool)), clock_(std::move(clock)) {}

  // An empty id asks the pool to generate one, so the return value is the id to use afterwards. A
  // failed add is recorded as a test failure and gives an empty string.
  std::string add(std::string id = "") {
    Result<std::string> added = run([&]() -> asio::awaitable<Result<std::string>> {
      auth::AuthConfig cfg;
      cfg.AuthType = "refresh_token";
      cfg.RefreshToken = "rt-" + id;
      co_return co_await pool_->Add(cfg, "test", id, "");
    });
    EXPECT_TRUE(added) << added.error().text;
    return added ? *added : std::string();
  }
  Result<void> remove(std::string id) {
    return run([&]() -> asio::awaitable<Result<void>> { co_return co_await pool_->Remove(id); });
  }
  // The reason is passed empty, and the status then reports disabled_reason as null.
  Result<void> lock(std::string id) {
    return run([&]() -> asio::awaitable<Result<void>> { co_return co_await pool_->Lock(id, ""); });
  }
  Result<void> unlock(std::string id) {
    return run([&]() -> asio::awaitable<Result<void>> { co_return co_await pool_->Unlock(id); });
  }
  // The caller owns the lease and has to end it. `tried` names accounts the pool must pass over,
  // as on the retry of a request.
  LeaseResult lease(std::string session, std::vector<std::string> tried = {}) {
    return run(
        [&]() -> asio::awaitable<LeaseResult> { co_return co_await pool_->Lease(session, tried); });
  }
  // A granted lease: the account's id.
  std::string leased(std::string session, std::vector<std::string> tried = {}) {
    LeaseResult granted = lease(session, std::move(tried));
    EXPECT_TRUE(granted) << session << ": " << granted.error().Message;
    if (!granted) return {};
    std::string id = granted->AccountID;
    held_.push_back(std::move(*granted));
    return id;
  }
  // Reports the outcome (null: a success) and gives the slot back, as a request ends.
  void end(LeaseResult& lease, const Error* failure = nullptr) {
    // A fatal assertion leaves only this helper, not the case that called it. It keeps the line
    // below from dereferencing a refusal.
    ASSERT_TRUE(lease);
    end(*lease, failure);
  }
  void end(AccountLease& lease, const Error* failure = nullptr) {
    // The coroutine returns a dummy int because Run stores the result in an optional, which cannot
    // hold void.
    run([&]() -> asio::awaitable<int> {
      if (failure == nullptr) {
        lease.Succeeded();
      } else {
        lease.Failed(*failure);
        // Only a rejected token needs this asynchronous step. It is awaited before the release, so
        // when end() returns, the disabling has been attempted and the next call can check it.
        if (failure->kind == ErrorKind::kTokenRejected) co_await lease.StoreDisabled();
      }
      lease.Release();
      co_return 0;
    });
  }
  // One request of a new session on the only usable account, ended with `failure`.
  void fail(const Error& failure) {
    // Each request uses a new session name (once-1, once-2, ...), so no binding from an earlier
    // request decides how it is placed.
    LeaseResult l = lease("once-" + std::to_string(++requests_));
    ASSERT_TRUE(l) << l.error().Message;
    end(l, &failure);
  }
  // One request for each session of a wave, all at once, ended at once with a success; the
  // waves one after the other, a millisecond apart. The account each got ("" when refused).
  std::vector<std::vector<std::string>> requests(
      const std::vector<std::vector<std::string>>& waves) {
    std::vector<std::vector<std::string>> got;
    for (const auto& wave : waves) {
      // Gives each wave a later time than the one before, so the least recently used order between
      // waves is defined. Sessions within one wave share the same time.
      clock_->Advance(1ms);
      // Sized before any request starts, so each handler writes its own element and nothing is
      // reallocated. The reference taken next stays valid, since `got` grows again only after this
      // wave has finished.
      got.emplace_back(wave.size());
      std::vector<std::string>& accounts = got.back();
      // A plain counter is enough because the handlers run on the loop's single thread. A wave
      // must not be empty: with no handler to reach 0, the wait below would never end.
      std::size_t left = wave.size();  // counted down on the loop
      std::promise<void> done;
      for (std::size_t i = 0; i < wave.size(); ++i) {
        // The handler refers to locals of this loop pass, which live until the wait below returns.
        // It ignores the exception, so a request that threw leaves an empty account and looks like
        // a refusal.
        asio::co_spawn(Loop::Get().Executor(), request(pool_, wave[i]),
                       [&, i](std::exception_ptr, std::string account) {
                         accounts[i] = std::move(account);
                         if (--left == 0) done.set_value();
                       });
      }
      // Besides keeping those locals alive, the promise orders the loop thread's writes before
      // this thread's reads of the accounts.
      done.get_future().wait();
    }
    return got;
  }

  // Gives back every lease `leased` holds.
  void endAll() {
    for (AccountLease& l : held_) end(l);
    held_.clear();
  }

  json::object status() {
    auto st =
        run([&]() -> asio::awaitable<Result<json::object>> { co_return co_await pool_->Status(); });
    EXPECT_TRUE(st) << st.error().text;
    return st ? *st : json::object();
  }
  json::object account(const std::string& id) {
    json::object st = status();
    for (const auto& a : st.at("accounts").as_array()) {
      if (a.at("id").as_string() == id) return a.as_object();
    }
    ADD_FAILURE() << "no account " << id << " in " << st;
    return {};
  }
  Result<json::object> history(std::string id) {
    return run(
        [&]() -> asio::awaitable<Result<json::object>> { co_return co_await pool_->History(id); });
  }
  PoolCounts counts() {
    auto c =
        run([&]() -> asio::awaitable<Result<PoolCounts>> { co_return co_await pool_->Counts(); });
    EXPECT_TRUE(c) << c.error().text;
    return c ? *c : PoolCounts{};
  }
  std::int64_t inflight() { return status().at("global_inflight").as_int64(); }
  void advance(std::chrono::nanoseconds d) { clock_->Advance(d); }
  void setLimits(PoolConfig limits) { pool_->SetLimits(limits); }

 private:
  // `make` is a lambda whose coroutine reads its captures through the lambda object, so that
  // object must outlive the coroutine. It does: it is a parameter of this function, which returns
  // only after Run has waited for the result. The captured references to the callers' locals hold
  // for the same reason.
  template <class F>
  auto run(F make) -> typename decltype(make())::value_type {
    return Loop::Get().Run(make());
  }

  // Static, with arguments by value, because it is spawned without run(): the coroutine frame
  // keeps its own session and share of the pool for as long as it needs them.
  static asio::awaitable<std::string> request(std::shared_ptr<AccountPool> pool,
                                              std::string session) {
    LeaseResult l = co_await pool->Lease(std::move(session), {});
    if (!l) co_return std::string();
    l->Succeeded();
    l->Release();
    co_return l->AccountID;
  }

  std::shared_ptr<AccountPool> pool_;
  std::shared_ptr<ManualClock> clock_;
  // Leases a case leaves here are given back when the Driver is destroyed. Declared after pool_,
  // so they go before the Driver's reference to the pool does.
  std::vector<AccountLease> held_;
  int requests_ = 0;
};

// A granted lease gives a text naming its account, which matches no refusal message. A comparison
// that expected a refusal therefore fails and shows who granted the lease.
std::string refusal(LeaseResult& r) {
  return r ? std::string("granted on ") + r->AccountID : r.error().Message;
}
// Lets a case check a temporary directly. `r` is an lvalue here, so this calls the overload above
// and not itself.
std::string refusal(LeaseResult&& r) {
  return refusal(r);
}

// A row of the table. The body is a plain function pointer, so its lambda cannot capture anything;
// all it works with comes through the Driver or is made inside it.
struct Case {
  const char* name;
  PoolConfig limits;
  void (*body)(Driver& d);
};

// ---- the table ----

const Case kCases[] = {
    {"EmptyPoolHasNoAccount",
     {.BusyRetryAfterSeconds = 3.5},
     [](Driver& d) {
       LeaseResult refused = d.lease("s");
       EXPECT_EQ(refusal(refused), kNoAccountMessage);
       EXPECT_EQ(refused.error().Scope, "global");
       // The fraction would show a store that cuts the configured value down to whole seconds.
       EXPECT_EQ(refused.error().RetryAfterSeconds, 3.5) << "no cooldown to wait for";
       PoolCounts c = d.counts();
       EXPECT_EQ(c.accounts, 0);
       EXPECT_EQ(c.usable, 0);
       json::object st = d.status();
       EXPECT_EQ(st.at("account_count"), 0);
       EXPECT_EQ(st.at("global_inflight"), 0);
     }},

    {"NewLimitsHoldForTheLeasesAskedAfterThem",
     {.MaxInflightPerAccount = 1, .MaxGlobalInflight = 5, .BusyRetryAfterSeconds = 4},
     [](Driver& d) {
       d.add("a");
       LeaseResult first = d.lease("s1");
       ASSERT_TRUE(first);
       EXPECT_EQ(refusal(d.lease("s1")), kAccountCapacityMessage);
       // As a reload sets them: the held lease keeps its slot and counts against the new limits.
       d.setLimits(
           {.MaxInflightPerAccount = 3, .MaxGlobalInflight = 2, .BusyRetryAfterSeconds = 7});
       LeaseResult second = d.lease("s1");
       ASSERT_TRUE(second) << "the account takes more now: " << refusal(second);
       LeaseResult busy = d.lease("s2");
       EXPECT_EQ(refusal(busy), kGlobalCapacityMessage);
       EXPECT_EQ(busy.error().RetryAfterSeconds, 7);
       d.end(second);
       // Lowered below what is held: nothing is taken back, nothing more is granted.
       d.setLimits({.MaxInflightPerAccount = 1, .MaxGlobalInflight = -1});
       EXPECT_EQ(refusal(d.lease("s1")), kAccountCapacityMessage);
       d.add("b");
       LeaseResult onB = d.lease("s3");
       ASSERT_TRUE(onB);
       EXPECT_EQ(onB->AccountID, "b");
       EXPECT_EQ(refusal(d.lease("s3")), kAccountCapacityMessage) << "an account added since";
       EXPECT_EQ(d.lease("s3").error().RetryAfterSeconds, 2) << "zero takes the default";
       d.end(first);
       d.end(onB);
     }},

    {"GeneratedIDsAreOneMoreThanTheLargest",
     {},
     [](Driver& d) {
       EXPECT_EQ(d.add(), "acct-0");
       EXPECT_EQ(d.add("acct-7"), "acct-7");
       EXPECT_EQ(d.add(), "acct-8");
       d.add("acct- 12x");  // read as "acct-%d" reads it: 12
       d.add("acct--40");
       d.add("other-99");
       // The ids now read as 0, 7, 8, 12 and -40, and other-99 does not have the prefix. The
       // largest is 12, so the next is 13.
       EXPECT_EQ(d.add(), "acct-13");
       ASSERT_TRUE(d.remove("acct-13"));
       ASSERT_TRUE(d.remove("acct- 12x"));
       // With 13 and 12 removed the largest is 8 again, which acct-8 still holds, so 9 follows.
       EXPECT_EQ(d.add(), "acct-9") << "numbers of removed ids are free again";
       // Left are acct-0, acct-7, acct-8, acct--40, other-99 and acct-9.
       EXPECT_EQ(d.counts().accounts, 6);
     }},

    {"SessionsStickAndTheLimitsRefuseInOrder",
     {.MaxInflightPerAccount = 2, .MaxGlobalInflight = 3, .BusyRetryAfterSeconds = 4},
     [](Driver& d) {
       d.add("a");
       d.add("b");
       LeaseResult first = d.lease("s1");
       ASSERT_TRUE(first);
       // The case does not assume which of two equally loaded accounts is chosen first, so it
       // names them by the outcome.
       const std::string bound = first->AccountID;
       const std::string other = bound == "a" ? "b" : "a";
       LeaseResult second = d.lease("s1");
       ASSERT_TRUE(second);
       EXPECT_EQ(second->AccountID, bound) << "the session stays on its account";
       // Two of three global slots are in use and two of two on the bound account, so only the
       // account's limit can refuse here.
       LeaseResult full = d.lease("s1");
       EXPECT_EQ(refusal(full), kAccountCapacityMessage) << "it waits for its account";
       EXPECT_EQ(full.error().Scope, "account");
       EXPECT_EQ(full.error().RetryAfterSeconds, 4);
       // Takes the third and last global slot, on the only account that still has room.
       LeaseResult fresh = d.lease("s2");
       ASSERT_TRUE(fresh);
       EXPECT_EQ(fresh->AccountID, other);
       // Now both limits are reached, 3 of 3 and 2 of 2, so the message and the scope show which
       // one is checked first.
       LeaseResult busy = d.lease("s1");
       EXPECT_EQ(refusal(busy), kGlobalCapacityMessage) << "the global limit comes first";
       EXPECT_EQ(busy.error().Scope, "global");
       EXPECT_EQ(busy.error().RetryAfterSeconds, 4);
       EXPECT_EQ(d.inflight(), 3);

       // Frees one global slot and one on the bound account, leaving 2 of 3 and 1 of 2. The next
       // lease needs both.
       d.end(second);
       LeaseResult again = d.lease("s1");
       ASSERT_TRUE(again) << refusal(again);
       EXPECT_EQ(again->AccountID, bound) << "served on its account once a slot is free";
       d.end(first);
       d.end(fresh);
       d.end(again);
       json::object st = d.status();
       EXPECT_EQ(st.at("global_inflight"), 0);
       // Bindings outlast their leases: s1 and s2 are still counted with nothing in flight.
       EXPECT_EQ(st.at("session_count"), 2);
       Result<json::object> history = d.history(bound);
       ASSERT_TRUE(history);
       ASSERT_EQ(history->at("sessions").as_array().size(), 1u);
       const json::object& s1 = history->at("sessions").as_array()[0].as_object();
       EXPECT_EQ(s1.at("session_id"), "s1");
       // The three grants of s1 count; its two refusals do not.
       EXPECT_EQ(s1.at("request_count"), 3);
     }},

    {"NewSessionsGoToTheLeastLoaded",
     {},
     [](Driver& d) {
       for (const char* id : {"a", "b", "c"}) d.add(id);
       std::set<std::string> used;
       for (int i = 0; i < 3; ++i) used.insert(d.leased("s" + std::to_string(i)));
       EXPECT_EQ(used.size(), 3u) << "each new session took an account holding no lease";
       // The loads become 2, 1, 1, because s0 is bound and returns to its account although the
       // others hold less.
       LeaseResult bound = d.lease("s0");
       ASSERT_TRUE(bound);
       const std::string twice = bound->AccountID;
       // s3 takes one of the two accounts holding 1, which gives 2, 2, 1 in some order, and s4 has
       // to take the last. All three then hold 2.
       for (int i = 3; i < 5; ++i) {
         EXPECT_NE(d.leased("s" + std::to_string(i)), twice) << i;
       }
       const json::object st = d.status();
       for (const auto& a : st.at("accounts").as_array()) {
         EXPECT_EQ(a.at("in_flight"), 2) << a;
       }
       // This lease came from lease(), not leased(), so endAll does not know it.
       d.end(bound);
       d.endAll();
     }},

    {"TriedAccountsArePassedOverAndTheSessionMoves",
     {},
     [](Driver& d) {
       d.add("a");
       d.add("b");
       const std::string first = d.leased("s");
       const std::string second = d.leased("s", {first});
       EXPECT_NE(second, first);
       EXPECT_EQ(d.leased("s"), second) << "the binding moved with the retry";
       // Both accounts are usable and have free slots; only the list of tried ones rules them out.
       LeaseResult none = d.lease("s", {"a", "b"});
       EXPECT_EQ(refusal(none), kNoAccountMessage);
       d.endAll();
       Result<json::object> history = d.history(first);
       ASSERT_TRUE(history);
       // A session has one binding at a time, so the move to the second account removed it from
       // the first.
       EXPECT_TRUE(history->at("sessions").as_array().empty());
     }},

    {"LockedAccountsLoseTheirSessionsUntilUnlocked",
     {},
     [](Driver& d) {
       d.add("a");
       d.add("b");
       const std::string bound = d.leased("s");
       const std::string other = bound == "a" ? "b" : "a";
       ASSERT_TRUE(d.lock(bound));
       EXPECT_EQ(d.counts().usable, 1);
       EXPECT_EQ(d.leased("s"), other);
       json::object locked = d.account(bound);
       EXPECT_EQ(locked.at("disabled"), true);
       EXPECT_EQ(locked.at("state"), "locked");
       EXPECT_TRUE(locked.at("disabled_reason").is_null()) << "an operator's lock has no reason";
       ASSERT_TRUE(d.lock(other));
       EXPECT_EQ(refusal(d.lease("t")), kNoAccountMessage);
       ASSERT_TRUE(d.unlock(bound));
       EXPECT_EQ(d.leased("t"), bound);
       for (auto op : {&Driver::lock, &Driver::unlock, &Driver::remove}) {
         Result<void> unknown = (d.*op)("nope");
         ASSERT_FALSE(unknown);
         EXPECT_EQ(unknown.error().text, "account nope not found");
         EXPECT_EQ(unknown.error().kind, ErrorKind::kNotFound);
       }
       d.endAll();
     }},

    {"RateLimitsCoolForRetryAfterDoublingUntilASuccess",
     {},
     [](Driver& d) {
       d.add("a");
       const Error first = tooMany(7);
       d.fail(first);
       json::object a = d.account("a");
       EXPECT_EQ(a.at("error_count"), 1);
       EXPECT_EQ(a.at("last_error"), "Zelto API error: 429");
       EXPECT_TRUE(a.at("cooldown_until").is_string()) << a;
       EXPECT_EQ(a.at("state"), "cooling");
       EXPECT_EQ(d.counts().usable, 0);
       LeaseResult cooling = d.lease("t");
       EXPECT_EQ(refusal(cooling), kNoAccountMessage);
       EXPECT_EQ(cooling.error().RetryAfterSeconds, 7) << "the soonest end of a cooldown";
       d.advance(6s);
       EXPECT_EQ(d.lease("t").error().RetryAfterSeconds, 1);
       d.advance(1s);
       d.fail(first);
       EXPECT_EQ(d.lease("t").error().RetryAfterSeconds, 14) << "the second strike doubles";
       d.advance(14s);
       LeaseResult healed = d.lease("t");
       ASSERT_TRUE(healed) << refusal(healed);
       d.end(healed);
       EXPECT_EQ(d.account("a").at("error_count"), 0);
       EXPECT_TRUE(d.account("a").at("cooldown_until").is_null());
       EXPECT_EQ(d.account("a").at("state"), "usable");
       d.fail(first);
       EXPECT_EQ(d.lease("t").error().RetryAfterSeconds, 7) << "a success ended the strikes";
       d.advance(7s);
       d.fail(tooMany(-1));
       EXPECT_EQ(d.lease("t").error().RetryAfterSeconds, 120)
           << "no Retry-After: 60 s, doubled for the second strike";
     }},

    {"FailuresCoolFromTheThirdInARowDoublingToTheLongest",
     {},
     [](Driver& d) {
       d.add("a");
       d.fail(kBroken);
       d.fail(kBroken);
       EXPECT_EQ(d.counts().usable, 1) << "two failures do not cool";
       EXPECT_EQ(d.account("a").at("error_count"), 2);
       // The first pass is the third failure in a row and cools for 30 s; each further one doubles
       // that. After 480 the double would be 960, which is held at 900, and the second 900 shows
       // that it stays there.
       for (int seconds : {30, 60, 120, 240, 480, 900, 900}) {
         d.fail(kBroken);
         LeaseResult cooling = d.lease("t");
         EXPECT_EQ(refusal(cooling), kNoAccountMessage);
         EXPECT_EQ(cooling.error().RetryAfterSeconds, seconds);
         // Goes exactly to the end of the cooldown, so that the next fail() is granted its lease.
         d.advance(std::chrono::seconds(seconds));
       }
       EXPECT_EQ(d.account("a").at("last_error"), "connection reset");
       ASSERT_TRUE(d.unlock("a")) << "the operator's override";
       json::object a = d.account("a");
       EXPECT_EQ(a.at("error_count"), 0);
       EXPECT_TRUE(a.at("cooldown_until").is_null());
       // Had the streak survived the unlock, the first of these failures would cool the account
       // and the next fail() would get no lease.
       d.fail(kBroken);
       d.fail(kBroken);
       d.fail(kBroken);
       EXPECT_EQ(d.lease("t").error().RetryAfterSeconds, 30) << "unlocking ended the streak";
     }},

    {"OnlyTheAccountsFaultsCount",
     {},
     [](Driver& d) {
       d.add("a");
       const Error client = badRequest();
       // A 400 is the request's own fault, so neither the count nor the last error of the account
       // may change.
       d.fail(client);
       EXPECT_EQ(d.account("a").at("error_count"), 0);
       EXPECT_TRUE(d.account("a").at("last_error").is_null());
       d.fail(kBroken);
       d.fail(kBroken);
       // The success between two pairs of failures. Without its reset the third failure would
       // reach the threshold, and the fourth would find the account cooling.
       LeaseResult l = d.lease("t");
       d.end(l);  // a success
       d.fail(kBroken);
       d.fail(kBroken);
       EXPECT_EQ(d.counts().usable, 1) << "the success ended the streak";
     }},

    {"ARejectedRefreshTokenDisablesTheAccount",
     {},
     [](Driver& d) {
       d.add("a");
       d.fail(kRejected);
       json::object a = d.account("a");
       EXPECT_EQ(a.at("disabled"), true);
       EXPECT_EQ(a.at("state"), "disabled");
       EXPECT_EQ(a.at("disabled_reason").as_string(), kTokenRejectedReason);
       EXPECT_EQ(a.at("error_count"), 1);
       EXPECT_EQ(d.counts().usable, 0);
       EXPECT_EQ(refusal(d.lease("t")), kNoAccountMessage);
       ASSERT_TRUE(d.unlock("a"));
       a = d.account("a");
       EXPECT_EQ(a.at("disabled"), false);
       EXPECT_TRUE(a.at("disabled_reason").is_null());
       d.leased("t");
       d.endAll();
     }},

    {"LeasesOfAReplacedAccountCountUntilGivenBackAndReportNothing",
     {.MaxInflightPerAccount = 1},
     [](Driver& d) {
       d.add("a");
       LeaseResult old = d.lease("s");
       ASSERT_TRUE(old);
       d.add("a");
       Result<json::object> history = d.history("a");
       ASSERT_TRUE(history);
       EXPECT_EQ(history->at("sessions").as_array().size(), 1u) << "bindings stay";
       EXPECT_EQ(d.account("a").at("active_sessions"), 1) << "and count for the new entry";
       EXPECT_EQ(refusal(d.lease("t")), kNoAccountMessage)
           << "the lease from before the replacement still counts against the account";
       EXPECT_EQ(refusal(d.lease("s")), kAccountCapacityMessage);
       d.end(old, &kRejected);
       EXPECT_EQ(d.account("a").at("disabled"), false) << "the report was for the replaced one";
       EXPECT_EQ(d.inflight(), 0);
       EXPECT_EQ(d.leased("t"), "a");
       d.endAll();
     }},

    {"LeasesOfARemovedAccountCountWhenItIsAddedAgain",
     {.MaxInflightPerAccount = 1},
     [](Driver& d) {
       d.add("a");
       LeaseResult held = d.lease("s");
       ASSERT_TRUE(held);
       ASSERT_TRUE(d.remove("a"));
       Result<void> again = d.remove("a");
       ASSERT_FALSE(again);
       EXPECT_EQ(again.error().text, "account a not found");
       Result<json::object> gone = d.history("a");
       ASSERT_FALSE(gone);
       EXPECT_EQ(gone.error().text, "account a not found");
       EXPECT_EQ(d.status().at("session_count"), 0) << "its bindings went with it";
       EXPECT_EQ(d.inflight(), 1) << "its lease is still held";
       d.add("a");
       // The new entry has granted nothing itself, but the lease from before the removal fills the
       // limit of 1 for this id.
       EXPECT_EQ(refusal(d.lease("t")), kNoAccountMessage);
       d.end(held, &kBroken);
       EXPECT_EQ(d.account("a").at("error_count"), 0) << "the report was for the removed one";
       EXPECT_EQ(d.leased("t"), "a");
       d.endAll();
     }},

    {"TenThousandSessionsKeepOneThousandBindings",
     {.MaxInflightPerAccount = -1, .MaxGlobalInflight = -1, .MaxSessions = 1000},
     [](Driver& d) {
       d.add("a");
       d.add("b");
       const std::string kept = d.leased("keep");
       d.endAll();
       // Waves of 100 new sessions, each followed by "keep" again, so that it is never the least
       // recently used.
       std::vector<std::vector<std::string>> waves;
       // Wave w holds s(100w) to s(100w+99), so the last one ends with s9999. With a "keep" wave
       // after each, `waves` has 200 entries.
       for (int w = 0; w < 100; ++w) {
         waves.emplace_back();
         for (int i = 0; i < 100; ++i) waves.back().push_back("s" + std::to_string(w * 100 + i));
         waves.push_back({"keep"});
       }
       const auto got = d.requests(waves);
       for (std::size_t w = 0; w < waves.size(); ++w) {
         for (std::size_t i = 0; i < waves[w].size(); ++i) {
           if (waves[w][i] == "keep") {
             EXPECT_EQ(got[w][i], kept) << "wave " << w << ": a session in use keeps its binding";
           } else {
             EXPECT_FALSE(got[w][i].empty()) << waves[w][i] << " refused";
           }
         }
       }
       json::object st = d.status();
       EXPECT_EQ(st.at("session_count"), 1000);
       std::int64_t active = 0;
       std::set<std::string> bound;
       for (const auto& a : st.at("accounts").as_array()) {
         active += a.at("active_sessions").as_int64();
         Result<json::object> history = d.history(std::string(a.at("id").as_string()));
         ASSERT_TRUE(history);
         for (const auto& s : history->at("sessions").as_array()) {
           bound.insert(std::string(s.at("session_id").as_string()));
         }
       }
       EXPECT_EQ(active, 1000) << "each binding that went lowered its account's count";
       // Left: "keep", the 900 of the last nine waves, and 99 of the wave before them ("keep"
       // holds the thousandth place).
       ASSERT_EQ(bound.size(), 1000u);
       EXPECT_TRUE(bound.contains("keep"));
       int tenthWave = 0;
       // Sessions from s9100 on are the last nine waves and must all be bound; those below s9000
       // must all be gone. The 100 between were used at the same clock time, so which one of them
       // was dropped is left open and only their number is checked.
       for (int i = 0; i < 10000; ++i) {
         const bool in = bound.contains("s" + std::to_string(i));
         if (i >= 9100) EXPECT_TRUE(in) << i;
         if (i < 9000) EXPECT_FALSE(in) << i;
         if (i >= 9000 && i < 9100) tenthWave += in ? 1 : 0;
       }
       EXPECT_EQ(tenthWave, 99);
     }},

    {"ASlotIsGivenBackOnce",
     {},
     [](Driver& d) {
       d.add("a");
       // Another lease on the account keeps the counts above zero, where a second give-back
       // would show instead of stopping at zero.
       d.leased("other");
       LeaseResult l = d.lease("s");
       ASSERT_TRUE(l);
       EXPECT_EQ(d.account("a").at("in_flight"), 2);
       AccountLease moved = std::move(*l);
       EXPECT_TRUE(l->Released());
       d.end(moved);
       d.end(moved);
       d.end(l);
       {
         AccountLease dropped = std::move(moved);  // given back already: its end gives nothing
       }
       json::object a = d.account("a");
       EXPECT_EQ(a.at("in_flight"), 1);
       EXPECT_EQ(a.at("total_requests"), 2);
       EXPECT_EQ(d.inflight(), 1);
       d.endAll();
       EXPECT_EQ(d.account("a").at("in_flight"), 0);
       EXPECT_EQ(d.inflight(), 0);
     }},
};

// ---- the stores ----

enum class Store { kEmbedded, kRedis, kRedisOverTls };

// Names for failure messages.
void PrintTo(Store store, std::ostream* os) {
  *os << (store == Store::kEmbedded ? "embedded" : store == Store::kRedis ? "redis" : "redis-tls");
}
void PrintTo(const Case* c, std::ostream* os) {
  *os << c->name;
}

class PoolContractTest : public ::testing::TestWithParam<std::tuple<Store, const Case*>> {
 protected:
  void SetUp() override {
    const auto& [store, c] = GetParam();
    clock_ = std::make_shared<ManualClock>();
    if (store == Store::kEmbedded) {
      embedded_ =
          NewEmbeddedPool(c->limits, auth::TokenExchangeSettings{}, Loop::Get().Executor(), clock_);
      pool_ = embedded_;
      return;
    }
    ZG_NEED_REDIS();
    std::string why;
    std::shared_ptr<redis::Client> client = Loop::Get().Redis(why, store == Store::kRedisOverTls);
    ASSERT_TRUE(client) << "no Redis: " << why;
    // Leases outlive every case's clock: none expires while a case holds it. The accounts'
    // secrets are sealed, so every lease opens what an add sealed.
    SecretBox::Key key;
    key.fill(5);
    pool_ = RedisPool::New(client, auth::TokenExchangeSettings{},
                           {.limits = c->limits,
                            .leaseExpiry = 24h,
                            .clock = clock_,
                            .secrets = std::make_shared<const SecretBox>(key, std::nullopt)},
                           Loop::Get().Executor());
  }
  void TearDown() override {
    if (pool_) pool_->Stop();
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<EmbeddedPool> embedded_;
  std::shared_ptr<AccountPool> pool_;
};

TEST_P(PoolContractTest, Case) {
  // The Driver is destroyed at the end of the body, before TearDown, so leases it still holds are
  // given back before the pool is stopped.
  Driver d(pool_, clock_);
  std::get<1>(GetParam())->body(d);
}

// The pointers stay valid for the whole run because kCases is static.
std::vector<const Case*> allCases() {
  std::vector<const Case*> out;
  for (const Case& c : kCases) out.push_back(&c);
  return out;
}

// The Redis store over TLS: the same pool on the same client, only the bytes take another road. The
// case that moves ten thousand sessions adds nothing there but time.
std::vector<const Case*> casesOverTls() {
  std::vector<const Case*> out;
  for (const Case& c : kCases) {
    if (std::string_view(c.name) != "TenThousandSessionsKeepOneThousandBindings") out.push_back(&c);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(RedisOverTls, PoolContractTest,
                         ::testing::Combine(::testing::Values(Store::kRedisOverTls),
                                            ::testing::ValuesIn(casesOverTls())),
                         [](const ::testing::TestParamInfo<PoolContractTest::ParamType>& info) {
                           return std::string(std::get<1>(info.param)->name);
                         });

INSTANTIATE_TEST_SUITE_P(BothStores, PoolContractTest,
                         ::testing::Combine(::testing::Values(Store::kEmbedded, Store::kRedis),
                                            ::testing::ValuesIn(allCases())),
                         [](const ::testing::TestParamInfo<PoolContractTest::ParamType>& info) {
                           // Gives names such as Embedded_EmptyPoolHasNoAccount. gtest accepts
                           // only letters, digits and underscores here and needs each name to be
                           // unique, so the names in the table must keep to that too.
                           return std::string(std::get<0>(info.param) == Store::kEmbedded
                                                  ? "Embedded_"
                                                  : "Redis_") +
                                  std::get<1>(info.param)->name;
                         });

}  // namespace
}  // namespace zg::pool
