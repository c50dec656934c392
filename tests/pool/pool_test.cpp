#include "pool/embedded_pool.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <map>

namespace zg::pool {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Base for the pool tests. Pools made by one test share its executor and clock, and the static
// helpers read counts out of GetStatus(), so the checks see what a status report would show.
class PoolTest : public ::testing::Test {
 protected:
  // The three leading fields of PoolConfig are the limit per account, the limit for the whole pool
  // and the retry delay in seconds. An empty cfg leaves the choice to the pool's defaults, which
  // ConfigDefaultsAndNoLimits pins down as 5, 50 and 2.0.
  std::shared_ptr<EmbeddedPool> makePool(PoolConfig cfg = {}) {
    return NewEmbeddedPool(cfg, auth::TokenExchangeSettings{}, io_.get_executor(), clock_);
  }

  // Goes through the synchronous AddAccount, not the coroutine Add that PoolStoreTest uses. An
  // empty id asks the pool to generate one, and the returned string is the id in use. An id
  // already present replaces that account.
  static std::string add(EmbeddedPool& pool, std::string id = "") {
    auth::AuthConfig cfg;
    cfg.AuthType = "refresh_token";
    cfg.RefreshToken = "rt";
    return pool.AddAccount(cfg, "test", std::move(id), "");
  }

  // For calls that must be granted; tests expecting a refusal use AcquireLease directly. When the
  // caller doesn't keep the result, the lease ends with the full statement: the in-flight count
  // drops again while the session's binding stays.
  static AccountLease acquire(EmbeddedPool& pool, std::string_view session) {
    LeaseResult result = pool.AcquireLease(session);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().Message);
    return std::move(*result);
  }

  // Returns a copy, because the status it searches is a local object. An unknown id marks the test
  // as failed and yields an empty object, on which the at() in field() then throws.
  static json::object account(EmbeddedPool& pool, std::string_view id) {
    json::object status = pool.GetStatus();
    for (const auto& item : status.at("accounts").as_array()) {
      if (item.at("id").as_string() == id) return item.as_object();
    }
    ADD_FAILURE() << "no account " << id;
    return {};
  }
  static std::int64_t field(EmbeddedPool& pool, std::string_view id, std::string_view name) {
    return account(pool, id).at(name).as_int64();
  }
  // Leases in flight over the whole pool. This can exceed the sum over the listed accounts, since
  // leases of removed or replaced entries still count here.
  static std::int64_t global(EmbeddedPool& pool) {
    return pool.GetStatus().at("global_inflight").as_int64();
  }
  // Bindings from session to account, which outlive the leases that made them.
  static std::int64_t sessions(EmbeddedPool& pool) {
    return pool.GetStatus().at("session_count").as_int64();
  }

  boost::asio::io_context io_;  // never run: the sweep is driven by hand
  // Shared with the pools a test makes, so an Advance() here is what their idle and cooldown
  // checks see.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// A generated id is "acct-" plus one more than the largest number read from the present ids, or 0
// when none can be read. It's computed from what is in the pool, not from a running counter.
TEST_F(PoolTest, GeneratedIDs) {
  struct Case {
    const char* name;
    std::vector<std::string> existing;
    std::string next;
  };
  // With "acct-3" and "acct-10" the numbers are compared as numbers, so 10 is the largest and 11
  // comes next; comparing text would put "acct-3" last. The prefix is case-sensitive, which is why
  // "Acct-5" doesn't count.
  const Case cases[] = {
      {"one above the largest", {"acct-3", "acct-10"}, "acct-11"},
      {"text after the digits ignored", {"acct-7x"}, "acct-8"},
      {"ids that do not read", {"acct-", "acct-x", "Acct-5", "account-9", "main"}, "acct-0"},
      {"negative number", {"acct--2"}, "acct-0"},
      {"blanks before the number", {"acct- 4"}, "acct-5"},
      {"beyond 64 bits is skipped", {"acct-99999999999999999999"}, "acct-0"},
      // One more than the largest would overflow: the smallest free number keeps ids unique.
      {"largest possible", {"acct-9223372036854775807", "acct-0"}, "acct-1"},
  };
  for (const auto& c : cases) {
    auto pool = makePool();
    for (const auto& id : c.existing) add(*pool, id);
    EXPECT_EQ(add(*pool), c.next) << c.name;
  }

  auto pool = makePool();
  EXPECT_EQ(add(*pool), "acct-0");
  EXPECT_EQ(add(*pool), "acct-1");
  EXPECT_EQ(add(*pool), "acct-2");
  // With acct-2 gone the largest number left is 1, so the next id is acct-2 again.
  ASSERT_TRUE(pool->RemoveAccount("acct-2").ok());
  EXPECT_EQ(add(*pool), "acct-2");  // freed number comes back
}

TEST_F(PoolTest, UnknownIDsFailAndChangeNothing) {
  auto pool = makePool();
  add(*pool, "acct-0");
  auto before = pool->GetStatus();
  // The list is built before the loop starts, so all three calls have been made by the time the
  // first result is checked.
  for (const auto& r : {pool->RemoveAccount("acct-9"), pool->LockAccount("acct-9"),
                        pool->UnlockAccount("acct-9")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "account acct-9 not found");
  }
  // The id is taken literally: "%2F" isn't decoded to a slash, and the message repeats it
  // unchanged.
  auto history = pool->GetAccountHistory("team/a%2F");
  ASSERT_FALSE(history.ok());
  EXPECT_EQ(history.error().text, "account team/a%2F not found");
  // Comparing the whole report catches a change in any reported field, not just in those one would
  // think to check.
  EXPECT_EQ(pool->GetStatus(), before);
}

TEST_F(PoolTest, ReportsOfAnEmptyPoolAndAFreshAccount) {
  auto pool = makePool();
  json::object empty = pool->GetStatus();
  EXPECT_EQ(empty, (json::object{{"account_count", 0},
                                 {"session_count", 0},
                                 {"global_inflight", 0},
                                 {"accounts", json::array()}}));
  add(*pool, "team/a");
  ASSERT_TRUE(pool->UnlockAccount("team/a").ok());  // unlocking an enabled account is fine
  auto history = pool->GetAccountHistory("team/a");
  ASSERT_TRUE(history.ok());
  EXPECT_EQ(*history, (json::object{{"id", "team/a"},
                                    {"source", "test"},
                                    {"disabled", false},
                                    {"total_requests", 0},
                                    {"error_count", 0},
                                    {"disabled_reason", nullptr},
                                    {"cooldown_until", nullptr},
                                    {"last_error", nullptr},
                                    {"sessions", json::array()}}));
  EXPECT_EQ(account(*pool, "team/a"), (json::object{{"id", "team/a"},
                                                    {"source", "test"},
                                                    {"state", "usable"},
                                                    {"disabled", false},
                                                    {"active_sessions", 0},
                                                    {"total_requests", 0},
                                                    {"in_flight", 0},
                                                    {"error_count", 0},
                                                    {"quota_fraction", 0.0},
                                                    {"disabled_reason", nullptr},
                                                    {"cooldown_until", nullptr},
                                                    {"last_error", nullptr}}));
}

// In the config a zero selects the default and a negative limit switches that limit off. Which
// refusal arrives first tells which of the two limits was reached.
TEST_F(PoolTest, ConfigDefaultsAndNoLimits) {
  struct Case {
    const char* name;
    PoolConfig cfg;
    int grantedOnOneAccount;  // leases granted to distinct sessions before the first refusal
    const char* refusal;      // nullptr: no refusal within 200
    // Compared only when a refusal is expected, so the value in the unlimited case isn't checked.
    double retryAfter;
  };
  // In the first case both limits are defaults, and 5 on the single account is reached long before
  // 50. The second turns the account limit off so that the default of 50 for the pool can show. In
  // the last, 3 is reached before 10.
  const Case cases[] = {
      {"zero per account becomes 5", {0, 0, 0}, 5, "no available accounts", 2.0},
      {"zero global becomes 50", {-1, 0, 0}, 50, "gateway at capacity, please retry", 2.0},
      {"negative limits mean none", {-1, -1, -1.5}, 200, nullptr, -1.5},
      {"explicit per account", {3, 10, 0.5}, 3, "no available accounts", 0.5},
  };
  for (const auto& c : cases) {
    auto pool = makePool(c.cfg);
    add(*pool, "only");
    // Keeps the granted leases alive. Dropped leases would give their places back and no limit
    // would ever be reached.
    std::vector<AccountLease> held;
    int granted = 0;
    std::optional<PoolCapacityError> refused;
    for (int i = 0; i < 200; ++i) {
      // A new session name each time: a session already bound to the full account would be refused
      // with the scope "account" instead of "global".
      auto result = pool->AcquireLease("s" + std::to_string(i));
      if (!result) {
        refused = result.error();
        break;
      }
      held.push_back(std::move(*result));
      ++granted;
    }
    EXPECT_EQ(granted, c.grantedOnOneAccount) << c.name;
    if (c.refusal) {
      ASSERT_TRUE(refused) << c.name;
      EXPECT_EQ(refused->Error(), c.refusal) << c.name;
      EXPECT_EQ(refused->Scope, "global") << c.name;
      EXPECT_EQ(refused->RetryAfterSeconds, c.retryAfter) << c.name;
    }
  }
}

// The pool-wide limit is checked ahead of the session's binding. Here the account has no limit of
// its own and "s1" is bound to it, yet the third lease is refused because two are already held.
TEST_F(PoolTest, GlobalGateComesFirstAndChangesNothing) {
  auto pool = makePool({-1, 2, 0});
  add(*pool, "a");
  auto first = acquire(*pool, "s1");
  auto second = acquire(*pool, "s2");
  // Taken just before the refusal. The comparison afterwards shows that a refused request isn't
  // added to the account's or the session's request counts.
  auto history = pool->GetAccountHistory("a");
  auto refused = pool->AcquireLease("s1");  // bound, and its account has room
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Scope, "global");
  EXPECT_EQ(refused.error().Message, "gateway at capacity, please retry");
  EXPECT_EQ(pool->GetAccountHistory("a").value(), history.value());
  first.Release();
  EXPECT_TRUE(pool->AcquireLease("s1").ok());
}

// A bound session doesn't move to another account merely because its own is full: "s1" is refused
// although the other account is idle. The scope "account" sets this apart from a refusal for lack
// of any account.
TEST_F(PoolTest, StickySessionWaitsForItsAccount) {
  auto pool = makePool({1, 0, 0});
  add(*pool, "a");
  add(*pool, "b");
  auto lease = acquire(*pool, "s1");
  std::string bound = lease.AccountID;
  auto refused = pool->AcquireLease("s1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Scope, "account");
  EXPECT_EQ(refused.error().Message, "account at capacity, please retry");
  lease.Release();
  auto again = acquire(*pool, "s1");
  EXPECT_EQ(again.AccountID, bound);
  // Two grants; the refusal between them isn't counted.
  EXPECT_EQ(field(*pool, bound, "total_requests"), 2);
  EXPECT_EQ(field(*pool, bound, "active_sessions"), 1);  // the binding was reused
  auto history = pool->GetAccountHistory(bound).value();
  ASSERT_EQ(history.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(history.at("sessions").as_array()[0].at("request_count").as_int64(), 2);
}

// Unlike a full account, a locked one gives up its session: the next request binds it to the other
// account. The pool still has one binding, so it was moved and not doubled.
TEST_F(PoolTest, LockedAccountLosesItsSessionToAnother) {
  auto pool = makePool();
  add(*pool, "a");
  add(*pool, "b");
  // The lease ends with this statement, so nothing is in flight when the account is locked. The
  // account chosen first isn't fixed, hence the test works out the other one from it.
  std::string first = acquire(*pool, "s1").AccountID;
  std::string other = first == "a" ? "b" : "a";
  ASSERT_TRUE(pool->LockAccount(first).ok());
  EXPECT_EQ(acquire(*pool, "s1").AccountID, other);
  EXPECT_EQ(field(*pool, first, "active_sessions"), 0);
  EXPECT_EQ(field(*pool, other, "active_sessions"), 1);
  EXPECT_EQ(sessions(*pool), 1);
}

TEST_F(PoolTest, NoAvailableAccounts) {
  auto pool = makePool({1, 0, 0});
  // "new" is refused each time and so never gets a binding. That keeps the expected scope "global"
  // in all three situations.
  auto refusedOn = [&](const char* name) {
    auto r = pool->AcquireLease("new");
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Scope, "global") << name;
    EXPECT_EQ(r.error().Message, "no available accounts") << name;
  };
  refusedOn("empty pool");
  add(*pool, "a");
  add(*pool, "b");
  auto l1 = acquire(*pool, "x");
  auto l2 = acquire(*pool, "y");
  refusedOn("all full");
  l1.Release();
  l2.Release();
  ASSERT_TRUE(pool->LockAccount("a").ok());
  ASSERT_TRUE(pool->LockAccount("b").ok());
  refusedOn("all locked");
  EXPECT_EQ(global(*pool), 0);
}

TEST_F(PoolTest, NewSessionsGoToTheLeastLoadedAndSpreadOverIdleOnes) {
  // Two leases held on "a" and one on "b": a new session goes to "b".
  auto shaped = makePool({-1, -1, 0});
  add(*shaped, "a");
  add(*shaped, "b");
  std::vector<AccountLease> onA, onB;
  // With equal loads the pool may choose either account, so the loop goes on with new sessions
  // until two leases are held on "a" and one on "b". A lease that doesn't fit this shape ends with
  // its iteration and leaves the load as it was.
  for (int i = 0; onA.size() < 2 || onB.size() < 1; ++i) {
    auto l = acquire(*shaped, "k" + std::to_string(i));
    if (l.AccountID == "a" && onA.size() < 2) {
      onA.push_back(std::move(l));
    } else if (l.AccountID == "b" && onB.size() < 1) {
      onB.push_back(std::move(l));
    }
  }
  EXPECT_EQ(acquire(*shaped, "fresh").AccountID, "b");

  // Two idle accounts: new sessions land on both.
  auto idle = makePool();
  add(*idle, "a");
  add(*idle, "b");
  std::set<std::string> seen;
  // Each lease ends at once, so both accounts are idle at every choice. The test doesn't fix an
  // order; it asks only that both turn up within 100 sessions.
  for (int i = 0; i < 100 && seen.size() < 2; ++i)
    seen.insert(acquire(*idle, "n" + std::to_string(i)).AccountID);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(PoolTest, ReleaseIsOnceAndNeverBelowZero) {
  auto pool = makePool();
  add(*pool, "a");
  auto lease = acquire(*pool, "s1");
  auto other = acquire(*pool, "s2");
  lease.Release();
  lease.Release();
  // "s2" still holds its lease. Had the second Release() counted as well, this would be 0.
  EXPECT_EQ(field(*pool, "a", "in_flight"), 1);
  EXPECT_EQ(global(*pool), 1);
  {
    AccountLease moved = std::move(other);  // the moved-from lease gives nothing back
  }
  EXPECT_EQ(global(*pool), 0);
  EXPECT_EQ(field(*pool, "a", "in_flight"), 0);

  // A lease on a removed account lowers only the pool-wide count; its authenticator lives on.
  auto onRemoved = acquire(*pool, "s3");
  // A weak pointer doesn't keep the authenticator alive. If it hasn't expired after the account is
  // removed, the lease's own pointer is what holds it, and a request under way can go on using it.
  std::weak_ptr<auth::Authenticator> authOfRemoved = onRemoved.Auth;
  add(*pool, "b");
  ASSERT_TRUE(pool->RemoveAccount("a").ok());
  EXPECT_FALSE(authOfRemoved.expired());
  onRemoved.Release();
  EXPECT_EQ(global(*pool), 0);
  EXPECT_EQ(field(*pool, "b", "in_flight"), 0);
}

TEST_F(PoolTest, ReplacingAnAccountKeepsItsBindings) {
  auto pool = makePool();
  add(*pool, "main");
  auto old = acquire(*pool, "s1");
  auto oldAuth = old.Auth;
  EXPECT_EQ(add(*pool, "main"), "main");
  // The binding of s1 stays and leads to the new entry, so it counts there.
  EXPECT_EQ(account(*pool, "main"), (json::object{{"id", "main"},
                                                  {"source", "test"},
                                                  {"state", "usable"},
                                                  {"disabled", false},
                                                  {"active_sessions", 1},
                                                  {"total_requests", 0},
                                                  {"in_flight", 0},
                                                  {"error_count", 0},
                                                  {"quota_fraction", 0.0},
                                                  {"disabled_reason", nullptr},
                                                  {"cooldown_until", nullptr},
                                                  {"last_error", nullptr}}));
  EXPECT_EQ(sessions(*pool), 1);
  auto fresh = acquire(*pool, "s1");  // still bound to "main", now the new entry
  EXPECT_EQ(fresh.AccountID, "main");
  EXPECT_NE(fresh.Auth, oldAuth);
  EXPECT_EQ(field(*pool, "main", "in_flight"), 1);
  old.Release();  // given back to the replaced entry: the new one keeps its own lease
  EXPECT_EQ(field(*pool, "main", "in_flight"), 1);
  EXPECT_EQ(global(*pool), 1);
  fresh.Release();
  EXPECT_EQ(field(*pool, "main", "in_flight"), 0);
  EXPECT_EQ(global(*pool), 0);
}

// Five leases are held on "main" (limit 5) when its entry is replaced or removed and added again.
// They give back to the entry that granted them, so the new entry's own count never sees them;
// the account's limit still counts them until they end, since the id names the same upstream
// account.
TEST_F(PoolTest, LeasesGiveBackToTheEntryThatGrantedThem) {
  struct Case {
    const char* name;
    const char* steps;  // on "main" while the five are held: R replace, D remove, A add again
    bool bindingsKept;
  };
  const Case cases[] = {
      {"replaced", "R", true},
      {"removed and added again", "DA", false},
      {"replaced twice", "RR", true},
      {"replaced, removed, added again", "RDA", false},
      {"removed, added again, replaced", "DAR", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = makePool();  // 5 per account, 50 in all
    add(*pool, "main");
    std::vector<AccountLease> old;
    for (int i = 0; i < 5; ++i) old.push_back(acquire(*pool, "old" + std::to_string(i)));
    auto oldAuth = old[0].Auth;
    // R and A run the same call: add() replaces the entry when "main" exists and creates it when a
    // D has removed it.
    for (const char* step = c.steps; *step != 0; ++step) {
      if (*step == 'D') {
        ASSERT_TRUE(pool->RemoveAccount("main").ok());
      } else {
        EXPECT_EQ(add(*pool, "main"), "main");
      }
    }
    // The five old leases show up in the pool-wide count but not in the new entry's.
    EXPECT_EQ(field(*pool, "main", "in_flight"), 0);
    EXPECT_EQ(global(*pool), 5);
    EXPECT_EQ(sessions(*pool), c.bindingsKept ? 5 : 0);

    // The upstream account still runs five requests: no room on it until some end.
    auto refused = pool->AcquireLease("new0");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().Message, "no available accounts");
    // Surviving bindings lead to the refusal for a full account. After a removal "old0" is a
    // session like any other and would get the same answer as "new0".
    if (c.bindingsKept) {
      auto bound = pool->AcquireLease("old0");
      ASSERT_FALSE(bound.ok());
      EXPECT_EQ(bound.error().Message, "account at capacity, please retry");
    }
    old[0].Release();
    old[1].Release();
    // Three old leases remain, so the limit of 5 leaves room for exactly two new ones. The entry
    // reports 2 in flight while the pool reports 3 + 2 = 5, and a third new session is refused.
    std::vector<AccountLease> fresh;
    fresh.push_back(acquire(*pool, "new0"));
    fresh.push_back(acquire(*pool, "new1"));
    EXPECT_NE(fresh[0].Auth, oldAuth);
    EXPECT_FALSE(pool->AcquireLease("new2").ok());
    EXPECT_EQ(field(*pool, "main", "in_flight"), 2);
    EXPECT_EQ(global(*pool), 5);

    // The other three old leases end: the new entry's own leases are counted as before.
    old.clear();
    EXPECT_EQ(field(*pool, "main", "in_flight"), 2);
    EXPECT_EQ(global(*pool), 2);
    fresh.clear();
    EXPECT_EQ(field(*pool, "main", "in_flight"), 0);
    EXPECT_EQ(global(*pool), 0);

    // Nothing is left over from the old entries: the full limit is the new entry's.
    for (int i = 0; i < 5; ++i) fresh.push_back(acquire(*pool, "again" + std::to_string(i)));
    EXPECT_FALSE(pool->AcquireLease("again5").ok());
    EXPECT_EQ(field(*pool, "main", "in_flight"), 5);
    EXPECT_EQ(global(*pool), 5);
    fresh.clear();
    EXPECT_EQ(field(*pool, "main", "in_flight"), 0);
    EXPECT_EQ(global(*pool), 0);
  }
}

// Leases of a removed account that end before it is added again leave nothing behind.
TEST_F(PoolTest, RemovedAccountsLeasesEndBeforeItIsAddedAgain) {
  // Two per account, so two leases fill it. Were the ended ones still charged to the id, "s3" or
  // "s4" would be refused; the refusal of "s5" shows that the limit itself still holds.
  auto pool = makePool({2, 0, 0});
  add(*pool, "main");
  auto first = acquire(*pool, "s1");
  auto second = acquire(*pool, "s2");
  ASSERT_TRUE(pool->RemoveAccount("main").ok());
  first.Release();
  second.Release();
  EXPECT_EQ(global(*pool), 0);
  add(*pool, "main");
  auto a = acquire(*pool, "s3");
  auto b = acquire(*pool, "s4");
  EXPECT_FALSE(pool->AcquireLease("s5").ok());
  EXPECT_EQ(field(*pool, "main", "in_flight"), 2);
}

TEST_F(PoolTest, RemovingAnAccountDropsItsBindings) {
  auto pool = makePool();
  add(*pool, "a");
  // The leases end at once but their three bindings stay, and those are what the removal has to
  // clear.
  for (int i = 0; i < 3; ++i) acquire(*pool, "s" + std::to_string(i));
  EXPECT_EQ(sessions(*pool), 3);
  ASSERT_TRUE(pool->RemoveAccount("a").ok());
  EXPECT_EQ(sessions(*pool), 0);
  EXPECT_EQ(pool->AccountCount(), 0);
}

// Idle time runs from a session's last use. The two sessions are used 2 s apart so that one sweep
// finds them on either side of the limit.
TEST_F(PoolTest, SweepDeletesBindingsIdleForMoreThanFiveMinutes) {
  auto pool = makePool();
  add(*pool, "a");
  acquire(*pool, "old");
  clock_->Advance(2s);
  acquire(*pool, "young");
  EXPECT_EQ(field(*pool, "a", "active_sessions"), 2);
  clock_->Advance(5min - 1s);  // "old" idle 5:01, "young" 4:59
  pool->CleanupIdleSessions();
  auto history = pool->GetAccountHistory("a").value();
  ASSERT_EQ(history.at("sessions").as_array().size(), 1u);
  EXPECT_EQ(history.at("sessions").as_array()[0].at("session_id").as_string(), "young");
  EXPECT_EQ(field(*pool, "a", "active_sessions"), 1);
  // A session refused on every attempt is not refreshed, so the sweep ends its binding.
  clock_->Advance(10min);
  pool->CleanupIdleSessions();
  // A second sweep with nothing left to remove must not lower the counts below zero.
  pool->CleanupIdleSessions();
  EXPECT_EQ(sessions(*pool), 0);
  EXPECT_EQ(field(*pool, "a", "active_sessions"), 0);
}

// The lock is held for work in proportion to what goes: past the cap each new binding removes
// one, and a sweep looks at the idle bindings and at the first one still in use, however many
// more are bound.
TEST_F(PoolTest, ExpiryAndTheCapVisitOnlyTheBindingsTheyRemove) {
  // Names just the cap on bindings; the limits on leases keep their defaults. They don't matter
  // here, as each lease ends before the next is acquired.
  auto pool = makePool({.MaxSessions = 1000});
  add(*pool, "a");
  add(*pool, "b");
  for (int i = 0; i < 10000; ++i) acquire(*pool, "s" + std::to_string(i));
  EXPECT_EQ(pool->SessionCount(), 1000);
  // 10000 sessions against a cap of 1000: the first 1000 fit, and each of the other 9000 pushes
  // one out.
  EXPECT_EQ(pool->BindingsVisited(), 9000u) << "one binding removed per new one past the cap";
  // Bindings pushed out by the cap must also leave their account's active_sessions, or the sum
  // would be 10000.
  EXPECT_EQ(field(*pool, "a", "active_sessions") + field(*pool, "b", "active_sessions"), 1000);

  pool->CleanupIdleSessions();
  EXPECT_EQ(pool->BindingsVisited(), 9001u) << "nothing idle: one look at the oldest";

  // 300 used again two minutes later, in an order unlike the first: they go to the new end.
  clock_->Advance(2min);
  // s9999 down to s9700 are used again, the reverse of the order they were bound in. The sweep may
  // stop at the first binding in use only if reuse moves a binding to the new end; otherwise idle
  // ones could lie behind it.
  for (int i = 9999; i >= 9700; --i) acquire(*pool, "s" + std::to_string(i));
  clock_->Advance(SessionIdleTimeout - 2min + 1ms);  // the other 700 idle, not those 300
  pool->CleanupIdleSessions();
  EXPECT_EQ(pool->SessionCount(), 300);
  // At the sweep s9000 to s9699 have been idle 1 ms longer than the timeout, and the 300 reused
  // ones two minutes less than that. So 700 are removed and one more is looked at.
  EXPECT_EQ(pool->BindingsVisited(), 9001u + 700u + 1u) << "the idle ones and the first in use";
  EXPECT_EQ(field(*pool, "a", "active_sessions") + field(*pool, "b", "active_sessions"), 300);
}

TEST_F(PoolTest, HistoryTimesAreRFC3339) {
  auto pool = makePool();
  add(*pool, "a");
  acquire(*pool, "s");
  // Stored as an object of its own, since the history it's read from is a temporary that ends with
  // this statement.
  auto session = pool->GetAccountHistory("a").value().at("sessions").as_array()[0].as_object();
  std::string created(session.at("created_at").as_string());
  EXPECT_EQ(created, FormatRFC3339(clock_->Now().wall));
  // 20 is the length of the shortest form, such as "2023-11-14T22:13:20Z", where index 10 holds
  // the T. A fraction or a numeric offset only makes it longer.
  EXPECT_EQ(created.size() >= 20 && created[10] == 'T', true) << created;
}

Error upstreamStatus(int status, double retryAfter = -1) {
  Error e("zelto API error " + std::to_string(status) + ": {}", UpstreamStatusKind(status));
  e.status = status;
  e.retryAfterSeconds = retryAfter;
  return e;
}

// Cooldowns by failure, each strike after a success-free run of the same kind: the time the
// account stays out of new leases, or 0 when it stays in.
TEST_F(PoolTest, FailuresCoolAnAccountForDoublingTimes) {
  struct Case {
    const char* name;
    std::vector<Error> strikes;
    std::vector<std::chrono::seconds> cooldowns;  // after each strike
    bool counted = true;                          // raises error_count
  };
  const Error transport("send request: connection refused", ErrorKind::kTransport);
  // The nth 429 in a row cools for 60 s times 2 to the power n-1: 60, 120, 240, 480, then 900
  // because 960 is over the cap. Server errors and transport errors share one streak: 500,
  // transport and 503 make three, hence 30 s, and the next two give 60 and 120. The lists pair up
  // by index, with 0s where the account stays usable.
  const std::vector<Case> cases = {
      {"429 without Retry-After: 60 s doubling to 15 min",
       std::vector<Error>(6, upstreamStatus(429)),
       {60s, 120s, 240s, 480s, 900s, 900s}},
      {"429 with Retry-After: its value, doubling",
       std::vector<Error>(3, upstreamStatus(429, 7)),
       {7s, 14s, 28s}},
      {"5xx and broken exchanges: the third in a row cools for 30 s, each further doubles",
       {upstreamStatus(500), transport, upstreamStatus(503), transport, upstreamStatus(502)},
       {0s, 0s, 30s, 60s, 120s}},
      {"401 and 403 count like 5xx", std::vector<Error>(3, upstreamStatus(401)), {0s, 0s, 30s}},
      {"other 4xx and local faults are not the account's",
       {upstreamStatus(400), upstreamStatus(404), upstreamStatus(413),
        Error("unmarshal response: bad")},
       {0s, 0s, 0s, 0s},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = makePool();
    std::string id = add(*pool);
    for (size_t i = 0; i < c.strikes.size(); ++i) {
      // The lease reports its failure and ends within this statement, so the account's state is
      // all that can stand in the way of the next one.
      acquire(*pool, "s").Failed(c.strikes[i]);
      const Time at = clock_->Now();
      const bool cooling = c.cooldowns[i] > 0s;
      EXPECT_EQ(pool->UsableAccountCount(), cooling ? 0 : 1) << "strike " << i;
      if (!cooling) continue;
      EXPECT_EQ(account(*pool, id).at("cooldown_until").as_string(),
                FormatRFC3339(at.wall + c.cooldowns[i]));
      // One millisecond before the end the account is still refused. After the last millisecond
      // the next round's acquire must succeed, so the cooldown ends exactly on time. Waiting it
      // out doesn't reset the streak, or the times wouldn't double.
      clock_->Advance(c.cooldowns[i] - 1ms);
      EXPECT_FALSE(pool->AcquireLease("s").ok()) << "strike " << i;
      clock_->Advance(1ms);
    }
    // Strikes that caused no cooldown are counted too, such as the first two server errors.
    EXPECT_EQ(field(*pool, id, "error_count"), c.counted ? std::ssize(c.strikes) : 0);
  }
}

TEST_F(PoolTest, ASuccessEndsTheStreaksAndTheReportNamesTheLastError) {
  auto pool = makePool();
  std::string id = add(*pool);
  EXPECT_TRUE(account(*pool, id).at("last_error").is_null());
  EXPECT_TRUE(account(*pool, id).at("cooldown_until").is_null());
  // Two server errors stay below the three that cool an account, so the cooldown that follows
  // comes from the 429 alone.
  for (int i = 0; i < 2; ++i) acquire(*pool, "s").Failed(upstreamStatus(500));
  acquire(*pool, "s").Failed(upstreamStatus(429));
  EXPECT_EQ(field(*pool, id, "error_count"), 3);
  EXPECT_EQ(account(*pool, id).at("last_error").as_string(), "zelto API error 429: {}");
  clock_->Advance(60s);
  // Success clears the error count and the cooldown, but nothing here says that it clears
  // last_error.
  acquire(*pool, "s").Succeeded();
  EXPECT_EQ(field(*pool, id, "error_count"), 0);
  EXPECT_TRUE(account(*pool, id).at("cooldown_until").is_null());
  // The streaks start again: two 5xx do not cool it, a 429 is 60 s again, not 120.
  for (int i = 0; i < 2; ++i) acquire(*pool, "s").Failed(upstreamStatus(500));
  EXPECT_EQ(pool->UsableAccountCount(), 1);
  acquire(*pool, "s").Failed(upstreamStatus(429));
  // 60 s is enough only if the 429 streak began anew. Counted as the second in a row it would cool
  // for 120 s and the account would still be out.
  clock_->Advance(60s);
  EXPECT_EQ(pool->UsableAccountCount(), 1);

  // The report keeps a long error's head only, cut before a UTF-8 sequence.
  std::string text(kMaxLastErrorBytes - 1, 'x');
  // The two-byte character begins on the last byte that fits, so its second byte would fall beyond
  // the limit. It's dropped whole, leaving kMaxLastErrorBytes - 1 bytes. The space after \xA9
  // matters: a hex escape takes in all hex digits that follow, and the "a" of "and" is one.
  text += "\xC3\xA9 and more";
  acquire(*pool, "s").Failed(Error(text, ErrorKind::kTransport));
  EXPECT_EQ(account(*pool, id).at("last_error").as_string(),
            std::string(kMaxLastErrorBytes - 1, 'x'));
}

// A rejected refresh token disables the account on the first failure. No passing of time brings it
// back: the clock isn't moved here, and it takes an unlock or a replacement.
TEST_F(PoolTest, ARejectedRefreshTokenDisablesUntilUnlockOrReplace) {
  auto pool = makePool();
  std::string id = add(*pool);
  acquire(*pool, "s")
      .Failed(Error("token request returned 400: {\"error\":\"invalid_grant\"}",
                    ErrorKind::kTokenRejected));
  json::object report = account(*pool, id);
  EXPECT_TRUE(report.at("disabled").as_bool());
  EXPECT_EQ(report.at("disabled_reason").as_string(), kTokenRejectedReason);
  EXPECT_EQ(pool->UsableAccountCount(), 0);
  ASSERT_TRUE(pool->UnlockAccount(id).ok());
  EXPECT_TRUE(account(*pool, id).at("disabled_reason").is_null());
  EXPECT_EQ(pool->UsableAccountCount(), 1);

  acquire(*pool, "s").Failed(Error("rejected", ErrorKind::kTokenRejected));
  add(*pool, id);  // a new token for the account
  EXPECT_FALSE(account(*pool, id).at("disabled").as_bool());
  EXPECT_EQ(pool->UsableAccountCount(), 1);
}

TEST_F(PoolTest, CoolingAndTriedAccountsArePassedOverAndTheirSessionsMove) {
  auto pool = makePool();
  std::string a = add(*pool);
  std::string b = add(*pool);
  AccountLease first = acquire(*pool, "s");
  const std::string bound = first.AccountID;
  const std::string other = bound == a ? b : a;

  // A request that failed on its account tries another, and the session follows it.
  std::vector<std::string> tried{bound};
  // The first lease is still held and has reported no failure. The account is passed over solely
  // because the caller names it in the list.
  AccountLease second = std::move(*pool->AcquireLease("s", tried));
  EXPECT_EQ(second.AccountID, other);
  first.Release();
  second.Release();
  // No list of tried accounts this time: the session stays on the second account because its
  // binding has moved there.
  EXPECT_EQ(acquire(*pool, "s").AccountID, other);
  EXPECT_EQ(field(*pool, bound, "active_sessions"), 0);
  tried.push_back(other);
  // Both accounts are free and healthy, but the caller has ruled both out.
  EXPECT_EQ(pool->AcquireLease("s", tried).error().Message, "no available accounts");

  // A 429 cools the session's account: the session moves to the other, and while both cool the
  // refusal says when the first comes back.
  AccountLease limited = acquire(*pool, "s");
  const std::string cooled = limited.AccountID;
  const std::string rest = cooled == a ? b : a;
  limited.Failed(upstreamStatus(429, 30));
  limited.Release();
  EXPECT_EQ(acquire(*pool, "s").AccountID, rest);
  // Now both cool, this account for 10 s and the other for 30 s.
  acquire(*pool, "s").Failed(upstreamStatus(429, 10));
  clock_->Advance(2500ms);
  LeaseResult refused = pool->AcquireLease("s");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message, "no available accounts");
  // After 2.5 s there are 7.5 s and 27.5 s left. The refusal reports the shorter, rounded up to
  // whole seconds, so a client that waits 8 s doesn't come back too early.
  EXPECT_EQ(refused.error().RetryAfterSeconds, 8);
  clock_->Advance(7500ms);
  // 10 s have passed since the second 429, so that account is back exactly now, while the other
  // has 20 s to go.
  EXPECT_EQ(acquire(*pool, "s").AccountID, rest);
}

// A failure belongs to the entry that granted the lease. A late 429 from before the replacement
// must not cool the new entry or raise its error count.
TEST_F(PoolTest, OutcomesOfAReplacedEntryChangeNothing) {
  auto pool = makePool();
  std::string id = add(*pool);
  AccountLease old = acquire(*pool, "s");
  add(*pool, id);
  old.Failed(upstreamStatus(429));
  EXPECT_EQ(pool->UsableAccountCount(), 1);
  EXPECT_EQ(field(*pool, id, "error_count"), 0);
}

// ---- with a store ----

namespace asio = boost::asio;

// An account store in memory that can be told to fail, and that yields to the event loop inside
// every write so that overlapping writes would show.
class FakeStore : public AccountStore {
 public:
  asio::awaitable<Result<std::vector<StoredAccount>>> LoadAll() override {
    std::vector<StoredAccount> out;
    for (const auto& [id, row] : rows) out.push_back(row);
    co_return out;
  }
  // The parameter is taken by value so that it lives in the coroutine while write() is suspended.
  // The row changes only after a successful write; a failing store thus keeps its old content.
  asio::awaitable<Result<void>> PutAccount(StoredAccount account) override {
    Result<void> done = co_await write();
    // Safe order: std::move is just a cast, and the key is looked up before the assignment empties
    // the account.
    if (done) rows[account.ID] = std::move(account);
    co_return done;
  }
  asio::awaitable<Result<void>> RemoveAccount(std::string id) override {
    Result<void> done = co_await write();
    if (done) rows.erase(id);
    co_return done;
  }
  asio::awaitable<Result<void>> SetLocked(std::string id, bool locked,
                                          std::string reason) override {
    Result<void> done = co_await write();
    // An id without a row still reports success and changes nothing. Accounts put into the pool by
    // LoadAccounts alone rely on this when they're unlocked.
    if (auto row = rows.find(id); done && row != rows.end()) {
      row->second.Locked = locked;
      row->second.DisabledReason = locked ? reason : "";
    }
    co_return done;
  }
  // Counts as a write but leaves the rows alone, so they can't be used to check saved tokens.
  asio::awaitable<Result<void>> SaveTokens(std::string, TokenUpdate) override {
    co_return co_await write();
  }
  void Close() override {}

  std::map<std::string, StoredAccount> rows;
  // Read at the end of write(), after its pauses: what counts is the value when the write
  // finishes, not when it began.
  bool failing = false;
  int writes = 0;
  int inFlight = 0;
  // The highest number of writes under way at one time. It stays at 1 as long as the pool waits
  // for one write to end before it starts another.
  int mostInFlight = 0;

 private:
  asio::awaitable<Result<void>> write() {
    ++writes;
    mostInFlight = std::max(mostInFlight, ++inFlight);
    for (int i = 0; i < 3; ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    --inFlight;
    if (failing) co_return Error("store: save account: disk I/O error", ErrorKind::kStoreFailed);
    co_return Result<void>();
  }
};

// Adds a store to the pool. Unlike the tests on the plain fixture, these do run io_, through
// runUntil(), because the changing calls are coroutines.
class PoolStoreTest : public PoolTest {
 protected:
  void SetUp() override {
    pool_ = makePool();
    pool_->SetStore(store_);
  }

  // Runs io_ until `done` holds (the sweep's timer keeps it from running out of work).
  void runUntil(const std::function<bool()>& done) {
    // An io_context that ran out of work stays stopped, and run_one_for would return at once. The
    // restart lets one test wait several times.
    io_.restart();
    // Bounded, so an operation that doesn't finish fails the test instead of hanging it.
    for (int i = 0; i < 100000 && !done(); ++i) io_.run_one_for(std::chrono::seconds(1));
    ASSERT_TRUE(done());
  }

  // Lets a plain test function wait for a coroutine: waitInto() stores the result in `out` and the
  // loop runs until it's there. `out` lives on this stack frame, so the coroutine must have
  // written it before this returns.
  template <class T>
  T await(asio::awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io_, waitInto(std::move(op), &out), asio::detached);
    runUntil([&] { return out.has_value(); });
    return std::move(*out);
  }
  // A static function and not a lambda with captures: its parameters are kept in the coroutine's
  // own frame, whereas captures would go with the lambda object.
  template <class T>
  static asio::awaitable<void> waitInto(asio::awaitable<T> op, std::optional<T>* out) {
    T got = co_await std::move(op);
    out->emplace(std::move(got));
  }

  // Adds through the store and waits for the result. Source and proxy are fixed values, and a
  // later test looks for this proxy in the stored row.
  Result<std::string> commitAdd(std::string id, std::string token = "rt") {
    auth::AuthConfig cfg;
    cfg.RefreshToken = std::move(token);
    return await(pool_->Add(cfg, "src", std::move(id), "http://proxy"));
  }

  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<EmbeddedPool> pool_;
};

TEST_F(PoolStoreTest, ChangesAreCommittedFirstAndAFailedCommitChangesNothing) {
  ASSERT_TRUE(commitAdd("a"));
  ASSERT_TRUE(commitAdd("b"));
  struct Case {
    const char* name;
    std::function<asio::awaitable<Result<void>>(EmbeddedPool&)> change;
  };
  const Case cases[] = {
      {"add",
       [](EmbeddedPool& p) -> asio::awaitable<Result<void>> {
         auth::AuthConfig cfg;
         cfg.RefreshToken = "rt";
         auto added = co_await p.Add(cfg, "", "", "");
         if (!added) co_return added.error();
         co_return Result<void>();
       }},
      {"replace",
       [](EmbeddedPool& p) -> asio::awaitable<Result<void>> {
         auth::AuthConfig cfg;
         cfg.RefreshToken = "rt2";
         auto added = co_await p.Add(cfg, "new source", "a", "");
         if (!added) co_return added.error();
         co_return Result<void>();
       }},
      {"remove", [](EmbeddedPool& p) { return p.Remove("a"); }},
      {"lock", [](EmbeddedPool& p) { return p.Lock("b", "refresh token rejected"); }},
      {"unlock", [](EmbeddedPool& p) { return p.Unlock("b"); }},
  };
  for (const auto& c : cases) {
    store_->failing = true;
    const json::object before = pool_->GetStatus();
    const auto rowsBefore = store_->rows.size();
    Result<void> failed = await(c.change(*pool_));
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().kind, ErrorKind::kStoreFailed)
        << c.name << ": " << failed.error().text;
    EXPECT_EQ(pool_->GetStatus(), before) << c.name;
    EXPECT_EQ(store_->rows.size(), rowsBefore) << c.name;

    store_->failing = false;
    Result<void> done = await(c.change(*pool_));
    EXPECT_TRUE(done) << c.name << ": " << (done ? "" : done.error().text);
  }
  // Memory and store agree after the successful half of each case.
  std::set<std::string> inPool;
  const json::object status = pool_->GetStatus();
  for (const auto& item : status.at("accounts").as_array()) {
    inPool.insert(std::string(item.at("id").as_string()));
    const StoredAccount& row = store_->rows.at(std::string(item.at("id").as_string()));
    EXPECT_EQ(item.at("disabled").as_bool(), row.Locked) << row.ID;
    EXPECT_EQ(item.at("source").as_string(), row.Source) << row.ID;
  }
  std::set<std::string> inStore;
  for (const auto& [id, row] : store_->rows) inStore.insert(id);
  EXPECT_EQ(inPool, inStore);
  EXPECT_EQ(inPool, (std::set<std::string>{"acct-0", "b"}));
}

TEST_F(PoolStoreTest, UnknownIDsAreRefusedWithoutAWrite) {
  for (auto op : {&EmbeddedPool::Remove, &EmbeddedPool::Unlock}) {
    Result<void> refused = await(((*pool_).*op)("acct-9"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "account acct-9 not found");
    EXPECT_EQ(refused.error().kind, ErrorKind::kNotFound);
  }
  Result<void> refused = await(pool_->Lock("acct-9", ""));
  EXPECT_FALSE(refused);
  EXPECT_EQ(store_->writes, 0);
}

TEST_F(PoolStoreTest, ConcurrentChangesRunOneAtATimeAndGeneratedIDsAreTheStoredOnes) {
  // Sized before the coroutines start, since they keep pointers to the elements and a growing
  // vector would move them.
  std::vector<std::optional<Result<std::string>>> added(6);
  for (size_t i = 0; i < added.size(); ++i) {
    auth::AuthConfig cfg;
    cfg.RefreshToken = "rt-" + std::to_string(i);
    // Two of them on one explicit id: the last to commit is also the last in memory.
    std::string id = i < 4 ? "" : "x";
    // co_spawn only queues the work here; nothing runs until runUntil(). All six adds are
    // therefore pending together and compete for the store.
    asio::co_spawn(io_, waitInto(pool_->Add(cfg, "s" + std::to_string(i), id, ""), &added[i]),
                   asio::detached);
  }
  runUntil([&] {
    return std::all_of(added.begin(), added.end(), [](const auto& a) { return a.has_value(); });
  });
  EXPECT_EQ(store_->mostInFlight, 1);
  std::set<std::string> ids;
  for (auto& a : added) {
    ASSERT_TRUE(a && *a);
    ids.insert(**a);
  }
  // Each add with an empty id must see the accounts committed before it. If two chose their number
  // at the same time, both would take the same one and the set would be smaller.
  EXPECT_EQ(ids, (std::set<std::string>{"acct-0", "acct-1", "acct-2", "acct-3", "x"}));
  const json::object status = pool_->GetStatus();
  for (const auto& item : status.at("accounts").as_array()) {
    const StoredAccount& row = store_->rows.at(std::string(item.at("id").as_string()));
    // Which of "s4" and "s5" ends up on "x" isn't prescribed, only that pool and store name the
    // same one.
    EXPECT_EQ(item.at("source").as_string(), row.Source) << row.ID;
  }
  // Six adds but five rows, because two of them share the id "x".
  EXPECT_EQ(store_->rows.size(), 5u);
}

TEST_F(PoolStoreTest, LoadedAccountsKeepTheirStateAndNewIDsContinue) {
  std::vector<StoredAccount> stored(3);
  stored[0].ID = "acct-3";
  stored[0].Locked = true;
  stored[0].DisabledReason = "refresh token rejected";
  stored[1].ID = "team/b";
  stored[1].Source = "ops";
  stored[1].ProxyURL = "http://proxy:3128";
  stored[2].ID = "acct-10";
  stored[2].Locked = true;  // an operator's lock: no reason
  // Fills the pool without touching store_, whose rows stay empty.
  pool_->LoadAccounts(stored);

  EXPECT_EQ(account(*pool_, "acct-3").at("disabled_reason"), "refresh token rejected");
  EXPECT_EQ(account(*pool_, "acct-3").at("disabled"), true);
  EXPECT_TRUE(account(*pool_, "acct-10").at("disabled_reason").is_null());
  EXPECT_EQ(account(*pool_, "acct-10").at("disabled"), true);
  EXPECT_EQ(account(*pool_, "team/b").at("source"), "ops");
  // The other two accounts are locked, so the lease can come only from "team/b", and with it that
  // account's proxy.
  LeaseResult lease = pool_->AcquireLease("s");
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(lease->ProxyURL, "http://proxy:3128");
  lease->Release();

  // Loaded ids count when a new one is generated: the largest number is 10, locked or not, so 11
  // follows.
  EXPECT_EQ(commitAdd("").value(), "acct-11");
  ASSERT_TRUE(await(pool_->Unlock("acct-3")));
  EXPECT_TRUE(account(*pool_, "acct-3").at("disabled_reason").is_null());
  EXPECT_EQ(store_->rows.at("acct-11").ProxyURL, "http://proxy");
}

// Without an HTTP client every exchange fails, so a token that comes back unchanged was the cached
// one.
TEST_F(PoolStoreTest, ACachedAccessTokenIsUsedOnlyWhileFresh) {
  struct Case {
    const char* name;
    std::chrono::seconds left;  // of the cached token's life at load
    bool cached;
  };
  const Case cases[] = {
      {"an hour left", std::chrono::hours(1), true},
      {"inside the five-minute margin", std::chrono::seconds(100), false},
      {"expired", -std::chrono::seconds(10), false},
  };
  // Each round loads the id "cached" again with a different expiry and must then be served by the
  // newly loaded token.
  for (const auto& c : cases) {
    StoredAccount stored;
    stored.ID = "cached";
    stored.Auth.RefreshToken = "rt";
    stored.AccessToken = "at-cached";
    // Expiry is given in seconds since the epoch and measured from the system clock, not from
    // clock_. Rounding to seconds shifts it by less than one, far too little to move a case across
    // the five-minute margin.
    stored.AccessTokenExpiresAt =
        std::chrono::duration_cast<std::chrono::seconds>(
            (std::chrono::system_clock::now() + c.left).time_since_epoch())
            .count();
    pool_->LoadAccounts({stored});
    LeaseResult lease = pool_->AcquireLease(c.name);
    ASSERT_TRUE(lease.ok());
    Result<std::string> token = await(lease->Auth->GetAccessToken());
    if (c.cached) {
      ASSERT_TRUE(token) << c.name << ": " << token.error().text;
      EXPECT_EQ(*token, "at-cached") << c.name;
    } else {
      ASSERT_FALSE(token) << c.name;
      // This text shows that a token exchange was attempted, and that the cached token wasn't
      // handed out.
      EXPECT_NE(token.error().text.find("create token request"), std::string::npos) << c.name;
    }
  }
}

// The output follows the process's time zone, which the test sets through TZ. tzset() has to
// follow each change for the C library to take it up, and TZ is unset at the end so that later
// tests don't inherit it.
TEST(FormatRFC3339Test, FractionAndOffset) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using std::chrono::system_clock;
  const auto base =
      system_clock::time_point(std::chrono::seconds(1700000000));  // 2023-11-14T22:13:20Z
  EXPECT_EQ(FormatRFC3339(base), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are dropped: 120 ms becomes .12 and not .120, while a single
  // nanosecond needs all nine digits. A zero fraction is left out together with its point.
  EXPECT_EQ(FormatRFC3339(base + std::chrono::milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339(base + std::chrono::nanoseconds(1)), "2023-11-14T22:13:20.000000001Z");
  ::setenv("TZ", "EST5EDT", 1);
  ::tzset();
  // In TZ a positive number means west of Greenwich, the reverse of the printed sign: EST5EDT
  // gives -05:00 in November, and 22:13:20 becomes 17:13:20.
  EXPECT_EQ(FormatRFC3339(base), "2023-11-14T17:13:20-05:00");
  ::setenv("TZ", "IST-5:30", 1);
  ::tzset();
  // 22:13:20 plus 5:30 passes midnight, so the date moves on to the 15th. The half hour checks
  // that the minutes of the offset are printed too.
  EXPECT_EQ(FormatRFC3339(base), "2023-11-15T03:43:20+05:30");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace zg::pool
