// One table of key cases, run against every store of the key contract (keys/key_store.h): in
// memory, in the account database, and in a real redis-server. Time moves only by the stores'
// manual clock, so a key expires when a case says so.
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "keys/embedded_key_store.h"
#include "keys/key_store.h"
#include "keys/redis_key_store.h"
#include "pool/clock.h"
#include "pool/sqlite_store.h"
#include "support/redis_client.h"
#include "support/store_loop.h"
#include "support/wait_for.h"

namespace zg::keys {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using Loop = testing::StoreLoop;

// Where a store keeps its keys. Open makes a store on it; with Persists, a store opened again
// (after Close of the one before) sees what the earlier ones made; with Shared, so does one open
// beside it, as another replica.
class Backing {
 public:
  virtual ~Backing() = default;
  virtual std::shared_ptr<KeyStore> Open(std::shared_ptr<pool::Clock> clock) = 0;
  virtual bool Persists() const = 0;
  virtual bool Shared() const { return false; }
};

class MemoryBacking : public Backing {
 public:
  std::shared_ptr<KeyStore> Open(std::shared_ptr<pool::Clock> clock) override {
    auto store = EmbeddedKeyStore::Open(nullptr, Loop::Get().Executor(), std::move(clock));
    EXPECT_TRUE(store) << store.error().text;
    return store ? *store : nullptr;
  }
  bool Persists() const override { return false; }
};

// The pool's database in a directory of its own, closed and opened again by each Open.
class SqliteBacking : public Backing {
 public:
  SqliteBacking() {
    char tmpl[] = "/tmp/zg-keys-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  ~SqliteBacking() override {
    if (db_) db_->Close();
    std::filesystem::remove_all(dir_);
  }
  std::shared_ptr<KeyStore> Open(std::shared_ptr<pool::Clock> clock) override {
    if (db_) db_->Close();
    auto db = pool::SqliteStore::Open(dir_);
    EXPECT_TRUE(db) << db.error().text;
    if (!db) return nullptr;
    db_ = *db;
    auto store = EmbeddedKeyStore::Open(db_, Loop::Get().Executor(), std::move(clock));
    EXPECT_TRUE(store) << store.error().text;
    return store ? *store : nullptr;
  }
  bool Persists() const override { return true; }

 private:
  std::string dir_;
  std::shared_ptr<pool::SqliteStore> db_;
};

// A real redis-server, emptied for each case.
class RedisBacking : public Backing {
 public:
  explicit RedisBacking(std::shared_ptr<redis::Client> client) : client_(std::move(client)) {}
  std::shared_ptr<KeyStore> Open(std::shared_ptr<pool::Clock> clock) override {
    auto store = RedisKeyStore::New(client_, Loop::Get().Executor(), std::move(clock));
    // A case starts from a store that has read its keys.
    auto read = Loop::Get().Run(store->Refresh());
    EXPECT_TRUE(read) << read.error().text;
    return store;
  }
  bool Persists() const override { return true; }
  bool Shared() const override { return true; }

 private:
  std::shared_ptr<redis::Client> client_;
};

// What a case does to a store, every call run on the loop as an administration request would.
class Keys {
 public:
  Keys(Backing& backing, std::shared_ptr<pool::ManualClock> clock)
      : backing_(backing), clock_(std::move(clock)), store_(backing.Open(clock_)) {}
  ~Keys() { close(); }

  CreatedKey create(NewKey asked) {
    auto made = tryCreate(std::move(asked));
    EXPECT_TRUE(made) << made.error().text;
    return made ? *made : CreatedKey{};
  }
  CreatedKey create(std::string name) { return create(NewKey{.Name = std::move(name)}); }
  Result<CreatedKey> tryCreate(NewKey asked) {
    return run([&]() -> asio::awaitable<Result<CreatedKey>> {
      co_return co_await store_->Create(std::move(asked));
    });
  }
  Result<KeyRecord> get(std::string id) {
    return run([&]() -> asio::awaitable<Result<KeyRecord>> { co_return co_await store_->Get(id); });
  }
  Result<KeyRecord> update(std::string id, KeyPatch patch) {
    return run([&]() -> asio::awaitable<Result<KeyRecord>> {
      co_return co_await store_->Update(id, std::move(patch));
    });
  }
  Result<void> revoke(std::string id) {
    return run([&]() -> asio::awaitable<Result<void>> { co_return co_await store_->Revoke(id); });
  }
  std::vector<KeyRecord> list() {
    auto all = run([&]() -> asio::awaitable<Result<std::vector<KeyRecord>>> {
      co_return co_await store_->List();
    });
    EXPECT_TRUE(all) << all.error().text;
    return all ? *all : std::vector<KeyRecord>{};
  }
  void flush() {
    auto flushed =
        run([&]() -> asio::awaitable<Result<void>> { co_return co_await store_->FlushUsage(); });
    EXPECT_TRUE(flushed) << flushed.error().text;
  }
  void addUsage(std::vector<UsageRow> rows) {
    auto added = run([&]() -> asio::awaitable<Result<void>> {
      co_return co_await store_->AddHourlyUsage(std::move(rows));
    });
    EXPECT_TRUE(added) << added.error().text;
  }
  std::vector<UsageRow> usage(std::int64_t fromHour, std::string key = "") {
    auto read = run([&]() -> asio::awaitable<Result<std::vector<UsageRow>>> {
      co_return co_await store_->ReadHourlyUsage(fromHour, std::move(key));
    });
    EXPECT_TRUE(read) << read.error().text;
    return read ? *read : std::vector<UsageRow>{};
  }
  void keepUsage(std::chrono::hours h) { store_->SetUsageRetention(h); }
  bool accepts(std::string_view secret) { return store_->Find(secret) != nullptr; }
  bool any() const { return store_->Any(); }
  void advance(std::chrono::nanoseconds d) { clock_->Advance(d); }
  pool::Time now() const { return clock_->Now(); }
  bool persists() const { return backing_.Persists(); }
  bool shared() const { return backing_.Shared(); }
  // Another store open beside this one on the same backing (with Shared): another replica.
  std::unique_ptr<Keys> replica() { return std::make_unique<Keys>(backing_, clock_); }

  // The store closed and another opened on the same backing.
  void reopen() {
    close();
    store_ = backing_.Open(clock_);
  }

 private:
  void close() {
    if (!store_) return;
    run([&]() -> asio::awaitable<int> {
      co_await store_->Close();
      co_return 0;
    });
    store_.reset();
  }
  template <class F>
  auto run(F make) -> typename decltype(make())::value_type {
    return Loop::Get().Run(make());
  }

  Backing& backing_;
  std::shared_ptr<pool::ManualClock> clock_;
  std::shared_ptr<KeyStore> store_;
};

// Every field of two records, named in the failure.
void expectSameRecord(const KeyRecord& a, const KeyRecord& b) {
  EXPECT_EQ(a.ID, b.ID);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Prefix, b.Prefix);
  EXPECT_EQ(a.CreatedAt, b.CreatedAt);
  EXPECT_EQ(a.LastUsedAt, b.LastUsedAt);
  EXPECT_EQ(a.ExpiresAt, b.ExpiresAt);
  EXPECT_EQ(a.Disabled, b.Disabled);
  EXPECT_EQ(a.Models, b.Models);
  EXPECT_EQ(a.Limits, b.Limits);
}

TimePoint millis(TimePoint t) {
  return FromMillis(ToMillis(t));
}

struct Case {
  const char* name;
  void (*body)(Keys& k);
};

// ---- the table ----

const Case kCases[] = {
    {"MakeAndFindBySecret",
     [](Keys& k) {
       EXPECT_FALSE(k.any());
       const TimePoint expires = millis(k.now().wall + 24h);
       CreatedKey a = k.create({.Name = "ci.runner-1",
                                .Models = {"claude-sonnet-4", "claude-*"},
                                .ExpiresAt = expires,
                                .Limits = {.RequestsPerMinute = 60, .MaxInflight = 4}});
       CreatedKey b = k.create("agent");
       EXPECT_TRUE(k.any());
       EXPECT_TRUE(LooksLikeSecret(a.Secret)) << a.Secret;
       EXPECT_NE(a.Secret, b.Secret);
       EXPECT_NE(a.Record.ID, b.Record.ID);
       EXPECT_EQ(a.Record.Prefix, a.Secret.substr(0, kPrefixLength));
       EXPECT_EQ(a.Record.CreatedAt, millis(k.now().wall));
       EXPECT_EQ(a.Record.ExpiresAt, expires);
       EXPECT_EQ(a.Record.Limits, (KeyLimits{.RequestsPerMinute = 60, .MaxInflight = 4}));
       EXPECT_FALSE(a.Record.LastUsedAt);

       EXPECT_TRUE(k.accepts(a.Secret));
       EXPECT_TRUE(k.accepts(b.Secret));
       std::string wrong = a.Secret;
       wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
       for (const std::string& refused :
            {wrong, a.Record.Prefix, std::string(), a.Record.ID, "Bearer " + a.Secret}) {
         EXPECT_FALSE(k.accepts(refused)) << refused;
       }

       std::vector<KeyRecord> all = k.list();
       ASSERT_EQ(all.size(), 2u);
       EXPECT_EQ(all[0].Name, "ci.runner-1") << "in the order they were made";
       EXPECT_EQ(all[1].Name, "agent");
       auto got = k.get(a.Record.ID);
       ASSERT_TRUE(got) << got.error().text;
       EXPECT_EQ(got->Models, a.Record.Models);
     }},
    {"NamesAreUnique",
     [](Keys& k) {
       CreatedKey a = k.create("alpha");
       CreatedKey b = k.create("beta");
       auto again = k.tryCreate({.Name = "alpha"});
       ASSERT_FALSE(again);
       EXPECT_EQ(again.error().kind, ErrorKind::kConflict) << again.error().text;
       auto renamed = k.update(b.Record.ID, {.Name = "alpha"});
       ASSERT_FALSE(renamed);
       EXPECT_EQ(renamed.error().kind, ErrorKind::kConflict);
       EXPECT_EQ(k.get(b.Record.ID)->Name, "beta") << "a refused change changes nothing";
       EXPECT_TRUE(k.update(a.Record.ID, {.Name = "alpha"})) << "its own name";
       // A name given up is free again.
       ASSERT_TRUE(k.update(a.Record.ID, {.Name = "gamma"}));
       EXPECT_TRUE(k.update(b.Record.ID, {.Name = "alpha"}));
       ASSERT_TRUE(k.revoke(a.Record.ID));
       EXPECT_TRUE(k.tryCreate({.Name = "gamma"}));
     }},
    {"UnknownIDs",
     [](Keys& k) {
       k.create("present");
       auto got = k.get("key-0000000000000000");
       ASSERT_FALSE(got);
       EXPECT_EQ(got.error().kind, ErrorKind::kNotFound);
       EXPECT_EQ(got.error().text, "key key-0000000000000000 not found");
       EXPECT_EQ(k.update("key-x", {.Disabled = true}).error().kind, ErrorKind::kNotFound);
       EXPECT_EQ(k.revoke("key-x").error().kind, ErrorKind::kNotFound);
     }},
    {"ChangeSetsAndClearsFields",
     [](Keys& k) {
       CreatedKey a = k.create({.Name = "a",
                                .Models = {"m1"},
                                .ExpiresAt = millis(k.now().wall + 1h),
                                .Limits = {.RequestsPerMinute = 10,
                                           .TokensPerMinute = 1000,
                                           .TokensPerDay = 50000,
                                           .MaxInflight = 2}});
       KeyPatch patch;
       patch.TokensPerMinute = std::optional<std::int64_t>();  // removed
       patch.MaxInflight = std::optional<std::int64_t>(8);
       patch.ExpiresAt = std::optional<TimePoint>();  // never expires
       patch.Models = std::vector<std::string>{};     // every model
       auto changed = k.update(a.Record.ID, patch);
       ASSERT_TRUE(changed) << changed.error().text;
       KeyRecord want = a.Record;
       want.Limits = {.RequestsPerMinute = 10, .TokensPerDay = 50000, .MaxInflight = 8};
       want.ExpiresAt.reset();
       want.Models.clear();
       expectSameRecord(*changed, want);
       expectSameRecord(*k.get(a.Record.ID), want);
       EXPECT_TRUE(k.accepts(a.Secret)) << "the secret stays";
     }},
    {"DisabledExpiredAndRevokedKeysAreRefused",
     [](Keys& k) {
       CreatedKey a = k.create({.Name = "a", .ExpiresAt = millis(k.now().wall + 60s)});
       CreatedKey b = k.create("b");
       ASSERT_TRUE(k.update(b.Record.ID, {.Disabled = true}));
       EXPECT_FALSE(k.accepts(b.Secret));
       ASSERT_TRUE(k.update(b.Record.ID, {.Disabled = false}));
       EXPECT_TRUE(k.accepts(b.Secret));

       k.advance(59s);
       EXPECT_TRUE(k.accepts(a.Secret));
       k.advance(1s);
       EXPECT_FALSE(k.accepts(a.Secret)) << "expired at its expires_at";
       EXPECT_TRUE(k.get(a.Record.ID)) << "an expired key keeps its record";
       ASSERT_TRUE(k.update(a.Record.ID, {.ExpiresAt = std::optional<TimePoint>()}));
       EXPECT_TRUE(k.accepts(a.Secret)) << "its expiry removed";

       ASSERT_TRUE(k.revoke(a.Record.ID));
       EXPECT_FALSE(k.accepts(a.Secret));
       EXPECT_EQ(k.get(a.Record.ID).error().kind, ErrorKind::kNotFound);
       EXPECT_TRUE(k.any());
       ASSERT_TRUE(k.revoke(b.Record.ID));
       EXPECT_FALSE(k.any()) << "no record left";
     }},
    {"LastUseIsRecordedAndWrittenBack",
     [](Keys& k) {
       CreatedKey a = k.create("a");
       CreatedKey b = k.create("b");
       k.advance(5s);
       const TimePoint used = millis(k.now().wall);
       ASSERT_TRUE(k.accepts(a.Secret));
       k.advance(1s);
       ASSERT_TRUE(k.update(b.Record.ID, {.Disabled = true}));
       EXPECT_FALSE(k.accepts(b.Secret));
       EXPECT_EQ(k.get(a.Record.ID)->LastUsedAt, used);
       EXPECT_FALSE(k.get(b.Record.ID)->LastUsedAt) << "a refused key was not used";
       k.flush();
       if (!k.persists()) return;
       k.reopen();
       EXPECT_EQ(k.get(a.Record.ID)->LastUsedAt, used);
     }},
    {"EveryChangeOutlivesTheStore",
     [](Keys& k) {
       if (!k.persists()) GTEST_SKIP() << "kept in memory only";
       CreatedKey a = k.create({.Name = "a",
                                .Models = {"m*"},
                                .ExpiresAt = millis(k.now().wall + 1h),
                                .Limits = {.TokensPerDay = 7}});
       CreatedKey b = k.create("b");
       CreatedKey c = k.create("c");
       ASSERT_TRUE(k.update(b.Record.ID, {.Name = "b2", .Disabled = true}));
       ASSERT_TRUE(k.revoke(c.Record.ID));
       std::vector<KeyRecord> before = k.list();
       k.reopen();
       std::vector<KeyRecord> after = k.list();
       ASSERT_EQ(after.size(), before.size());
       for (std::size_t i = 0; i < after.size(); ++i) expectSameRecord(after[i], before[i]);
       EXPECT_TRUE(k.accepts(a.Secret));
       EXPECT_FALSE(k.accepts(b.Secret));
       EXPECT_FALSE(k.accepts(c.Secret));
       EXPECT_FALSE(k.tryCreate({.Name = "a"})) << "names stay taken";
     }},
    {"AChangeThroughOneReplicaHoldsOnTheOther",
     [](Keys& k) {
       if (!k.shared()) GTEST_SKIP() << "one process per store";
       std::unique_ptr<Keys> other = k.replica();
       CreatedKey a = k.create("a");
       CreatedKey b = k.create("b");
       // Seen by its refresh alone, with nothing asked of it.
       EXPECT_TRUE(zg::testing::WaitFor([&] { return other->accepts(a.Secret); }));
       EXPECT_EQ(other->tryCreate({.Name = "a"}).error().kind, ErrorKind::kConflict)
           << "names are unique across replicas";
       ASSERT_TRUE(other->revoke(a.Record.ID));
       ASSERT_TRUE(other->update(b.Record.ID, {.Disabled = true}));
       EXPECT_TRUE(zg::testing::WaitFor([&] { return !k.accepts(a.Secret); }))
           << "revoked through the other replica";
       EXPECT_TRUE(zg::testing::WaitFor([&] { return !k.accepts(b.Secret); }));
       // Two replicas changing one key: neither undoes the other.
       ASSERT_TRUE(k.update(b.Record.ID, {.TokensPerDay = std::optional<std::int64_t>(5)}));
       ASSERT_TRUE(other->update(b.Record.ID, {.Name = "b2"}));
       auto got = k.get(b.Record.ID);
       ASSERT_TRUE(got) << got.error().text;
       EXPECT_EQ(got->Name, "b2");
       EXPECT_EQ(got->Limits.TokensPerDay, 5);
       EXPECT_TRUE(got->Disabled);
       EXPECT_EQ(k.list().size(), 1u) << "Get and List read what Redis holds";
     }},
    {"HourlyUsageAddsUp",
     [](Keys& k) {
       const std::int64_t h = HourOf(k.now().wall);
       // Names that could run into one another if a store joined them carelessly.
       const std::string model = "m|r\n1:2";
       k.addUsage({{h, "key-a", "acct-1", model, {1, 0, 10, 5}},
                   {h, "key-a", "acct-1", model, {2, 1, 3, 4}},
                   {h, "key-b", "", "m", {1, 1, 0, 0}},
                   {h - 3600, "5:ab", "1:", "m", {4, 0, 7, 7}}});
       std::vector<UsageRow> all = k.usage(h - 3600);
       ASSERT_EQ(all.size(), 3u);
       EXPECT_EQ(all[0].Hour, h) << "newest hour first";
       EXPECT_EQ(all[2], (UsageRow{h - 3600, "5:ab", "1:", "m", {4, 0, 7, 7}}));
       std::vector<UsageRow> a = k.usage(h, "key-a");
       ASSERT_EQ(a.size(), 1u);
       EXPECT_EQ(a[0], (UsageRow{h, "key-a", "acct-1", model, {3, 1, 13, 9}}));
       EXPECT_TRUE(k.usage(h, "5:ab").empty()) << "an hour before the first asked";

       // Batches add up, from another replica too.
       std::unique_ptr<Keys> other = k.shared() ? k.replica() : nullptr;
       (other ? *other : k).addUsage({{h, "key-a", "acct-1", model, {1, 0, 1, 1}}});
       EXPECT_EQ(k.usage(h, "key-a").at(0).Counts, (UsageCounts{4, 1, 14, 10}));
       if (k.persists()) {
         other.reset();
         k.reopen();
         EXPECT_EQ(k.usage(h - 3600).size(), 3u) << "kept across a restart";
       }

       // Hours past the retention are dropped.
       k.keepUsage(2h);
       k.advance(3h);
       k.addUsage({{h + 3 * 3600, "key-a", "acct-1", "m", {1, 0, 0, 0}}});
       std::vector<UsageRow> kept = k.usage(0);
       ASSERT_EQ(kept.size(), 1u);
       EXPECT_EQ(kept[0].Hour, h + 3 * 3600);
     }},
};

// ---- the stores ----

enum class Store { kMemory, kSqlite, kRedis };

std::string storeName(Store s) {
  switch (s) {
    case Store::kMemory:
      return "Memory";
    case Store::kSqlite:
      return "Sqlite";
    case Store::kRedis:
      return "Redis";
  }
  return "";
}
void PrintTo(Store store, std::ostream* os) {
  *os << storeName(store);
}
void PrintTo(const Case* c, std::ostream* os) {
  *os << c->name;
}

class KeyContractTest : public ::testing::TestWithParam<std::tuple<Store, const Case*>> {
 protected:
  void SetUp() override {
    switch (std::get<0>(GetParam())) {
      case Store::kMemory:
        backing_ = std::make_unique<MemoryBacking>();
        break;
      case Store::kSqlite:
        backing_ = std::make_unique<SqliteBacking>();
        break;
      case Store::kRedis: {
        ZG_NEED_REDIS();
        std::string why;
        std::shared_ptr<redis::Client> client = Loop::Get().Redis(why);
        ASSERT_TRUE(client) << "no Redis: " << why;
        backing_ = std::make_unique<RedisBacking>(std::move(client));
        break;
      }
    }
  }
  std::unique_ptr<Backing> backing_;
};

TEST_P(KeyContractTest, Case) {
  ASSERT_TRUE(backing_);
  Keys k(*backing_, std::make_shared<pool::ManualClock>());
  std::get<1>(GetParam())->body(k);
}

std::vector<const Case*> allCases() {
  std::vector<const Case*> out;
  for (const Case& c : kCases) out.push_back(&c);
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryStore, KeyContractTest,
                         ::testing::Combine(::testing::Values(Store::kMemory, Store::kSqlite,
                                                              Store::kRedis),
                                            ::testing::ValuesIn(allCases())),
                         [](const ::testing::TestParamInfo<KeyContractTest::ParamType>& info) {
                           return storeName(std::get<0>(info.param)) + "_" +
                                  std::get<1>(info.param)->name;
                         });

}  // namespace
}  // namespace zg::keys
