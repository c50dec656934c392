#include "keys/embedded_key_store.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/log.h"
#include "keys/key_json.h"
#include "pool/sqlite_statement.h"

namespace zg::keys {

namespace asio = boost::asio;
using pool::sql::Statement;

namespace {

constexpr std::string_view kColumns =
    "id, name, secret_sha256, prefix, created_at, last_used_at, expires_at, disabled, models,"
    " requests_per_minute, tokens_per_minute, tokens_per_day, max_inflight";

std::optional<std::int64_t> millisOrNull(const std::optional<TimePoint>& t) {
  if (!t) return std::nullopt;
  return ToMillis(*t);
}

std::optional<TimePoint> timeOrNull(std::optional<std::int64_t> ms) {
  if (!ms) return std::nullopt;
  return FromMillis(*ms);
}

// The hex digest back to its 32 bytes.
std::string digestBytes(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

Result<std::vector<IndexedKey>> loadKeys(sqlite3* db) {
  Statement q(db, "SELECT " + std::string(kColumns) + " FROM client_keys ORDER BY seq");
  std::vector<IndexedKey> out;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    IndexedKey k;
    KeyRecord& r = k.Record;
    int c = 0;
    r.ID = q.Text(c++);
    r.Name = q.Text(c++);
    k.Digest = digestBytes(q.Text(c++));
    r.Prefix = q.Text(c++);
    r.CreatedAt = FromMillis(q.Int(c++));
    r.LastUsedAt = timeOrNull(q.OptionalInt(c++));
    r.ExpiresAt = timeOrNull(q.OptionalInt(c++));
    r.Disabled = q.Int(c++) != 0;
    auto models = ParseModelsText(q.Text(c++));
    if (!models) return pool::sql::StoreError("load key " + r.ID, models.error().text);
    r.Models = std::move(*models);
    r.Limits.RequestsPerMinute = q.OptionalInt(c++);
    r.Limits.TokensPerMinute = q.OptionalInt(c++);
    r.Limits.TokensPerDay = q.OptionalInt(c++);
    r.Limits.MaxInflight = q.OptionalInt(c++);
    out.push_back(std::move(k));
  }
  if (rc != SQLITE_DONE) return pool::sql::SqliteError("load keys", db);
  return out;
}

// The record's columns after id and name, bound in kColumns' order.
void bindFields(Statement& q, const KeyRecord& r) {
  q.Bind(millisOrNull(r.ExpiresAt))
      .Bind(std::int64_t{r.Disabled ? 1 : 0})
      .Bind(ModelsText(r.Models))
      .Bind(r.Limits.RequestsPerMinute)
      .Bind(r.Limits.TokensPerMinute)
      .Bind(r.Limits.TokensPerDay)
      .Bind(r.Limits.MaxInflight);
}

Result<void> insertKey(sqlite3* db, const KeyRecord& r, const std::string& digestHex) {
  Statement q(db,
              "INSERT INTO client_keys (id, name, secret_sha256, prefix, created_at,"
              " last_used_at, expires_at, disabled, models, requests_per_minute,"
              " tokens_per_minute, tokens_per_day, max_inflight)"
              " VALUES (?,?,?,?,?,NULL,?,?,?,?,?,?,?)");
  q.Bind(r.ID).Bind(r.Name).Bind(digestHex).Bind(r.Prefix).Bind(ToMillis(r.CreatedAt));
  bindFields(q, r);
  if (q.Step() == SQLITE_DONE) return {};
  if (q.ExtendedCode() == SQLITE_CONSTRAINT_UNIQUE) return NameInUse(r.Name);
  return pool::sql::SqliteError("save key " + r.ID, db);
}

Result<void> updateKey(sqlite3* db, const KeyRecord& r) {
  Statement q(db,
              "UPDATE client_keys SET name = ?, expires_at = ?, disabled = ?, models = ?,"
              " requests_per_minute = ?, tokens_per_minute = ?, tokens_per_day = ?,"
              " max_inflight = ? WHERE id = ?");
  q.Bind(r.Name);
  bindFields(q, r);
  q.Bind(r.ID);
  if (q.Step() == SQLITE_DONE) return {};
  if (q.ExtendedCode() == SQLITE_CONSTRAINT_UNIQUE) return NameInUse(r.Name);
  return pool::sql::SqliteError("save key " + r.ID, db);
}

// Every use in one transaction: one sync for the batch.
Result<void> saveUses(sqlite3* db, const std::vector<KeyUse>& uses) {
  if (auto began = pool::sql::ExecScript(db, "BEGIN IMMEDIATE", "save key uses"); !began) {
    return began;
  }
  {
    Statement q(db,
                "UPDATE client_keys SET last_used_at = MAX(COALESCE(last_used_at, 0), ?)"
                " WHERE id = ?");
    for (const auto& u : uses) {
      q.Reset();
      q.Bind(u.AtMillis).Bind(u.ID);
      if (auto done = q.Exec("save key uses"); !done) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        return done;
      }
    }
  }
  if (auto committed = pool::sql::ExecScript(db, "COMMIT", "save key uses"); !committed) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return committed;
  }
  return {};
}

// Every row in one transaction, with the hours past the retention dropped.
Result<void> addHourly(sqlite3* db, const std::vector<UsageRow>& rows, std::int64_t keepFrom) {
  if (auto began = pool::sql::ExecScript(db, "BEGIN IMMEDIATE", "save usage"); !began) {
    return began;
  }
  auto rollback = [db](Result<void> failed) {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed;
  };
  {
    Statement q(db,
                "INSERT INTO key_usage (hour, key, account, model, requests, errors, input_tokens,"
                " output_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
                " ON CONFLICT (hour, key, account, model) DO UPDATE SET"
                " requests = requests + excluded.requests, errors = errors + excluded.errors,"
                " input_tokens = input_tokens + excluded.input_tokens,"
                " output_tokens = output_tokens + excluded.output_tokens");
    for (const auto& r : rows) {
      q.Reset();
      q.Bind(r.Hour).Bind(r.Key).Bind(r.Account).Bind(r.Model);
      q.Bind(r.Counts.Requests).Bind(r.Counts.Errors);
      q.Bind(r.Counts.InputTokens).Bind(r.Counts.OutputTokens);
      if (auto done = q.Exec("save usage"); !done) return rollback(done);
    }
    Statement prune(db, "DELETE FROM key_usage WHERE hour < ?");
    prune.Bind(keepFrom);
    if (auto done = prune.Exec("drop old usage"); !done) return rollback(done);
  }
  if (auto committed = pool::sql::ExecScript(db, "COMMIT", "save usage"); !committed) {
    return rollback(committed);
  }
  return {};
}

Result<std::vector<UsageRow>> readHourly(sqlite3* db, std::int64_t fromHour,
                                         const std::string& key) {
  Statement q(db, std::string("SELECT hour, key, account, model, requests, errors, input_tokens,"
                              " output_tokens FROM key_usage WHERE hour >= ?") +
                      (key.empty() ? "" : " AND key = ?") +
                      " ORDER BY hour DESC, key, account, model");
  q.Bind(fromHour);
  if (!key.empty()) q.Bind(key);
  std::vector<UsageRow> out;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    UsageRow r;
    int c = 0;
    r.Hour = q.Int(c++);
    r.Key = q.Text(c++);
    r.Account = q.Text(c++);
    r.Model = q.Text(c++);
    r.Counts.Requests = q.Int(c++);
    r.Counts.Errors = q.Int(c++);
    r.Counts.InputTokens = q.Int(c++);
    r.Counts.OutputTokens = q.Int(c++);
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return pool::sql::SqliteError("read usage", db);
  return out;
}

asio::awaitable<void> loadInto(pool::SqliteStore& db,
                               std::optional<Result<std::vector<IndexedKey>>>* out) {
  std::optional<Result<std::vector<IndexedKey>>> loaded;
  std::function<Result<void>(sqlite3*)> work = [&loaded](sqlite3* conn) -> Result<void> {
    loaded.emplace(loadKeys(conn));
    return {};
  };
  Result<void> ran = co_await db.Exec(std::move(work));
  if (!ran) {
    out->emplace(ran.error());
  } else if (loaded) {
    out->emplace(std::move(*loaded));
  }
}

asio::awaitable<bool> flushRound(std::weak_ptr<EmbeddedKeyStore> weak) {
  auto self = weak.lock();
  if (!self) co_return false;
  if (Result<void> flushed = co_await self->FlushUsage(); !flushed) {
    LogLine("keys: " + flushed.error().text);
  }
  co_return true;
}

}  // namespace

EmbeddedKeyStore::EmbeddedKeyStore(std::shared_ptr<pool::SqliteStore> db,
                                   std::shared_ptr<pool::Clock> clock)
    : db_(std::move(db)), clock_(std::move(clock)), index_(clock_) {}

EmbeddedKeyStore::~EmbeddedKeyStore() {
  Stop();
}

Result<std::shared_ptr<EmbeddedKeyStore>> EmbeddedKeyStore::Open(
    std::shared_ptr<pool::SqliteStore> db, asio::any_io_executor executor,
    std::shared_ptr<pool::Clock> clock) {
  if (!clock) clock = pool::SystemClock();
  auto store = std::make_shared<EmbeddedKeyStore>(db, std::move(clock));
  if (!db) return store;
  asio::io_context io;
  std::optional<Result<std::vector<IndexedKey>>> loaded;
  asio::co_spawn(io, loadInto(*db, &loaded), asio::detached);
  io.run();
  if (!loaded) return pool::sql::StoreError("load keys", "no answer");
  if (!*loaded) return loaded->error();
  store->index_.Reset(std::move(loaded->value()));
  std::weak_ptr<EmbeddedKeyStore> weak = store;
  store->flusher_ = pool::PeriodicTask::Start(std::move(executor), kUsageFlushPeriod,
                                              [weak] { return flushRound(weak); });
  return store;
}

asio::awaitable<Result<CreatedKey>> EmbeddedKeyStore::Create(NewKey asked) {
  auto held = co_await changes_.Lock();
  if (index_.NameTaken(asked.Name, "")) co_return NameInUse(asked.Name);
  auto secret = NewSecret();
  if (!secret) co_return secret.error();
  auto made = NewKeyRecord(std::move(asked), *secret, clock_->Now().wall);
  if (!made) co_return made.error();
  KeyRecord& r = *made;
  if (db_) {
    // Named, not a temporary of the co_await expression: gcc 12 destroys those twice.
    const std::string hex = SecretDigestHex(*secret);
    std::function<Result<void>(sqlite3*)> work = [&r, &hex](sqlite3* db) {
      return insertKey(db, r, hex);
    };
    Result<void> saved = co_await db_->Exec(std::move(work));
    if (!saved) co_return saved.error();
  }
  index_.Put({r, SecretDigest(*secret)});
  co_return CreatedKey{std::move(r), std::move(*secret)};
}

asio::awaitable<Result<std::vector<KeyRecord>>> EmbeddedKeyStore::List() {
  co_return index_.List();
}

asio::awaitable<Result<KeyRecord>> EmbeddedKeyStore::Get(std::string id) {
  auto r = index_.Get(id);
  if (!r) co_return KeyNotFound(id);
  co_return std::move(*r);
}

asio::awaitable<Result<KeyRecord>> EmbeddedKeyStore::Update(std::string id, KeyPatch patch) {
  auto held = co_await changes_.Lock();
  auto current = index_.Get(id);
  if (!current) co_return KeyNotFound(id);
  KeyRecord next = Patched(std::move(*current), patch);
  if (index_.NameTaken(next.Name, id)) co_return NameInUse(next.Name);
  if (db_) {
    std::function<Result<void>(sqlite3*)> work = [&next](sqlite3* db) {
      return updateKey(db, next);
    };
    Result<void> saved = co_await db_->Exec(std::move(work));
    if (!saved) co_return saved.error();
  }
  index_.Replace(next);
  co_return next;
}

asio::awaitable<Result<void>> EmbeddedKeyStore::Revoke(std::string id) {
  auto held = co_await changes_.Lock();
  if (!index_.Get(id)) co_return KeyNotFound(id);
  if (db_) {
    std::function<Result<void>(sqlite3*)> work = [&id](sqlite3* db) -> Result<void> {
      Statement q(db, "DELETE FROM client_keys WHERE id = ?");
      q.Bind(id);
      return q.Exec("remove key " + id);
    };
    Result<void> removed = co_await db_->Exec(std::move(work));
    if (!removed) co_return removed.error();
  }
  index_.Remove(id);
  co_return Result<void>();
}

asio::awaitable<Result<void>> EmbeddedKeyStore::FlushUsage() {
  // Memory alone: the index is where the last uses are kept.
  if (!db_) co_return Result<void>();
  std::vector<KeyUse> uses = index_.TakeUses();
  if (uses.empty()) co_return Result<void>();
  std::function<Result<void>(sqlite3*)> work = [&uses](sqlite3* db) { return saveUses(db, uses); };
  Result<void> saved = co_await db_->Exec(std::move(work));
  if (!saved) index_.Requeue(uses);
  co_return saved;
}

std::int64_t EmbeddedKeyStore::keepFrom() const {
  return HourOf(clock_->Now().wall) -
         std::chrono::duration_cast<std::chrono::seconds>(UsageRetention()).count();
}

asio::awaitable<Result<void>> EmbeddedKeyStore::AddHourlyUsage(std::vector<UsageRow> rows) {
  const std::int64_t from = keepFrom();
  if (db_) {
    std::function<Result<void>(sqlite3*)> work = [&rows, from](sqlite3* db) {
      return addHourly(db, rows, from);
    };
    Result<void> saved = co_await db_->Exec(std::move(work));
    co_return saved;
  }
  std::lock_guard lock(usageMu_);
  for (auto& r : rows) {
    usage_[{r.Hour, std::move(r.Key), std::move(r.Account), std::move(r.Model)}] += r.Counts;
  }
  usage_.erase(usage_.begin(), usage_.lower_bound({from, "", "", ""}));
  co_return Result<void>();
}

asio::awaitable<Result<std::vector<UsageRow>>> EmbeddedKeyStore::ReadHourlyUsage(
    std::int64_t fromHour, std::string key) {
  fromHour = std::max(fromHour, keepFrom());
  if (db_) {
    std::optional<Result<std::vector<UsageRow>>> read;
    std::function<Result<void>(sqlite3*)> work = [&](sqlite3* db) -> Result<void> {
      read.emplace(readHourly(db, fromHour, key));
      return {};
    };
    Result<void> ran = co_await db_->Exec(std::move(work));
    if (!ran) co_return ran.error();
    co_return std::move(*read);
  }
  std::vector<UsageRow> out;
  {
    std::lock_guard lock(usageMu_);
    for (auto it = usage_.lower_bound({fromHour, "", "", ""}); it != usage_.end(); ++it) {
      const auto& [hour, k, account, model] = it->first;
      if (!key.empty() && k != key) continue;
      out.push_back({hour, k, account, model, it->second});
    }
  }
  // Newest hour first; within an hour in the map's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const UsageRow& a, const UsageRow& b) { return a.Hour > b.Hour; });
  co_return out;
}

void EmbeddedKeyStore::Stop() {
  if (flusher_) flusher_->Stop();
}

}  // namespace zg::keys
