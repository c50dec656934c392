#include "pool/sqlite_store.h"

#include "pool/sqlite_statement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zg::pool {
namespace asio = boost::asio;

namespace {

using sql::SqliteError;
using sql::Statement;
using sql::StoreError;

Error systemError(std::string_view context, const std::string& path, int err) {
  return StoreError(std::string(context) + " " + path, std::strerror(err));
}

Result<void> execScript(sqlite3* db, const char* sql, std::string_view context) {
  return sql::ExecScript(db, sql, context);
}

// Schema steps: kMigrations[v] takes a database from user_version v to v + 1, so later versions
// add steps here and keep every file they find readable.
constexpr const char* kMigrations[] = {
    // 0 -> 1. `seq` keeps the order in which ids were first stored (an upsert keeps it).
    "CREATE TABLE accounts ("
    " seq INTEGER PRIMARY KEY,"
    " id TEXT NOT NULL UNIQUE,"
    " auth_type TEXT NOT NULL DEFAULT '',"
    " refresh_token TEXT NOT NULL DEFAULT '',"
    " sso_start_url TEXT NOT NULL DEFAULT '',"
    " sso_region TEXT NOT NULL DEFAULT '',"
    " sso_account_id TEXT NOT NULL DEFAULT '',"
    " sso_role_name TEXT NOT NULL DEFAULT '',"
    " creds_file TEXT NOT NULL DEFAULT '',"
    " source TEXT NOT NULL DEFAULT '',"
    " proxy_url TEXT NOT NULL DEFAULT '',"
    " locked INTEGER NOT NULL DEFAULT 0,"
    " disabled_reason TEXT NOT NULL DEFAULT '',"
    " access_token TEXT NOT NULL DEFAULT '',"
    " access_token_expires_at INTEGER NOT NULL DEFAULT 0"
    ");",
    // 1 -> 2. The managed client keys (keys/embedded_key_store.cpp): the secret only as its
    // SHA-256 (hex), times as Unix milliseconds, a NULL limit or time as none, the models as a
    // JSON array of names. `seq` keeps the order in which they were made.
    "CREATE TABLE client_keys ("
    " seq INTEGER PRIMARY KEY,"
    " id TEXT NOT NULL UNIQUE,"
    " name TEXT NOT NULL UNIQUE,"
    " secret_sha256 TEXT NOT NULL UNIQUE,"
    " prefix TEXT NOT NULL,"
    " created_at INTEGER NOT NULL,"
    " last_used_at INTEGER,"
    " expires_at INTEGER,"
    " disabled INTEGER NOT NULL DEFAULT 0,"
    " models TEXT NOT NULL DEFAULT '[]',"
    " requests_per_minute INTEGER,"
    " tokens_per_minute INTEGER,"
    " tokens_per_day INTEGER,"
    " max_inflight INTEGER"
    ");",
    // 2 -> 3. Hourly usage per key, account and model (keys/embedded_key_store.cpp): `hour` in
    // Unix seconds at the start of the UTC hour; `key` a managed key's id or a configured key's
    // label. Counts are only ever added to.
    "CREATE TABLE key_usage ("
    " hour INTEGER NOT NULL,"
    " key TEXT NOT NULL,"
    " account TEXT NOT NULL,"
    " model TEXT NOT NULL,"
    " requests INTEGER NOT NULL DEFAULT 0,"
    " errors INTEGER NOT NULL DEFAULT 0,"
    " input_tokens INTEGER NOT NULL DEFAULT 0,"
    " output_tokens INTEGER NOT NULL DEFAULT 0,"
    " PRIMARY KEY (hour, key, account, model)"
    ") WITHOUT ROWID;",
};
// Adding a step without raising the schema version, or the reverse, fails to compile.
static_assert(std::size(kMigrations) == kAccountSchemaVersion);

Result<void> migrate(sqlite3* db) {
  int version = 0;
  {
    Statement read(db, "PRAGMA user_version");
    if (read.Step() != SQLITE_ROW) return SqliteError("read schema version", db);
    version = static_cast<int>(read.Int(0));
  }
  if (version > kAccountSchemaVersion) {
    return StoreError("open", "database schema version " + std::to_string(version) +
                                  " is newer than this build's " +
                                  std::to_string(kAccountSchemaVersion));
  }
  for (; version < kAccountSchemaVersion; ++version) {
    if (auto began = execScript(db, "BEGIN IMMEDIATE", "migrate schema"); !began) return began;
    // PRAGMA takes no bound parameters; the number is this build's own constant.
    std::string step = std::string(kMigrations[version]) +
                       "PRAGMA user_version = " + std::to_string(version + 1) + ";";
    if (auto done = execScript(db, step.c_str(), "migrate schema"); !done) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return done;
    }
    if (auto committed = execScript(db, "COMMIT", "migrate schema"); !committed) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return committed;
    }
  }
  return {};
}

// The directory exists as a directory with no access for group and others.
Result<void> prepareDirectory(const std::string& dir) {
  // Creates the last path component only, so the parent must exist. EEXIST also covers a
  // non-directory, which the S_ISDIR check below catches.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return systemError("create directory", dir, errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return systemError("open directory", dir, errno);
  if (!S_ISDIR(st.st_mode)) return systemError("open directory", dir, ENOTDIR);
  // 077 selects the bits of group and others. A mode of 0755 becomes 0700, while 0700 is left
  // alone; the owner's own bits are never widened.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 0700) != 0) {
    return systemError("restrict directory", dir, errno);
  }
  return {};
}

// Creates `path` with mode 0600 before SQLite writes a byte, or narrows an existing file to it.
// SQLite gives its -wal and -shm files the mode of the database file.
Result<void> prepareFile(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
  if (fd < 0) {
    // SQLite makes the side files when it needs them, so their absence is normal.
    if (!create && errno == ENOENT) return {};
    return systemError("open", path, errno);
  }
  struct stat st {};
  int err = 0;
  // Mode is read and changed through the descriptor, so both act on the file that was opened even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) {
    err = errno;
  }
  ::close(fd);
  if (err != 0) return systemError("restrict", path, err);
  return {};
}

// The columns that hold secrets: sealed where an account is written, opened where it is read.
struct SecretColumn {
  std::string_view name;
  SecretField field;
  std::string& (*of)(StoredAccount&);
};
constexpr SecretColumn kSecretColumns[] = {
    {"refresh_token", SecretField::kRefreshToken,
     [](StoredAccount& a) -> std::string& { return a.Auth.RefreshToken; }},
    {"access_token", SecretField::kAccessToken,
     [](StoredAccount& a) -> std::string& { return a.AccessToken; }},
    {"proxy_url", SecretField::kProxyURL,
     [](StoredAccount& a) -> std::string& { return a.ProxyURL; }},
};

// Every secret of `a` sealed, or opened, in place.
Result<void> sealAccount(const SecretBox& box, StoredAccount& a) {
  for (const SecretColumn& c : kSecretColumns) {
    Result<std::string> sealed = SealSecret(box, c.of(a), c.field, a.ID);
    if (!sealed) return sealed.error();
    c.of(a) = std::move(*sealed);
  }
  return {};
}

Result<void> openAccount(const SecretBox& box, StoredAccount& a) {
  for (const SecretColumn& c : kSecretColumns) {
    Result<std::string> opened = OpenSecret(box, c.of(a), c.field, a.ID);
    if (!opened) return opened.error();
    c.of(a) = std::move(*opened);
  }
  return {};
}

// Opens every stored secret and seals again those that are not under the current key (written in
// the clear before a key was set, or under the previous key), in one transaction: a value that
// does not open stops the start and changes nothing. Returns how many were sealed again. Meant
// for Open, before the writer thread runs.
Result<std::size_t> resealSecrets(sqlite3* db, const SecretBox& box) {
  constexpr std::size_t kCount = std::size(kSecretColumns);
  struct Row {
    std::string id;
    std::array<std::string, kCount> stored;
  };
  std::string select = "SELECT id";
  std::string update = "UPDATE accounts SET ";
  for (std::size_t i = 0; i < kCount; ++i) {
    select.append(", ").append(kSecretColumns[i].name);
    update.append(i == 0 ? "" : ", ").append(kSecretColumns[i].name).append(" = ?");
  }
  select += " FROM accounts";
  update += " WHERE id = ?";
  if (auto began = execScript(db, "BEGIN IMMEDIATE", "reseal secrets"); !began)
    return began.error();
  auto rollback = [db](Error e) -> Result<std::size_t> {
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return e;
  };
  std::vector<Row> rows;
  {
    Statement q(db, select);
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      Row row;
      row.id = q.Text(0);
      for (std::size_t i = 0; i < kCount; ++i) row.stored[i] = q.Text(static_cast<int>(i) + 1);
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return rollback(SqliteError("reseal secrets", db));
  }
  std::size_t resealed = 0;
  for (Row& row : rows) {
    bool stale = false;
    for (std::size_t i = 0; i < kCount; ++i) {
      const SecretColumn& c = kSecretColumns[i];
      Result<OpenedSecret> opened = box.Open(row.stored[i], c.field, row.id);
      if (!opened) return rollback(SecretError(row.id, c.field, opened.error()));
      if (!opened->stale) continue;
      Result<std::string> sealed = SealSecret(box, opened->value, c.field, row.id);
      if (!sealed) return rollback(sealed.error());
      row.stored[i] = std::move(*sealed);
      stale = true;
      ++resealed;
    }
    if (!stale) continue;
    Statement q(db, update);
    for (const std::string& stored : row.stored) q.Bind(stored);
    q.Bind(row.id);
    if (auto done = q.Exec("reseal secrets of account " + row.id); !done) {
      return rollback(done.error());
    }
  }
  if (auto committed = execScript(db, "COMMIT", "reseal secrets"); !committed) {
    return rollback(committed.error());
  }
  // The pages that held the old values go from the WAL into the database file, overwritten.
  if (resealed > 0) {
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  return resealed;
}

// The order is a contract: LoadAllWork reads these 14 columns by position and PutAccountWork binds
// 14 values in the same order. A new column must be added at the same place in all of them, and in
// the upsert's SET list.
constexpr std::string_view kColumns =
    "id, auth_type, refresh_token, sso_start_url, sso_region, sso_account_id, sso_role_name,"
    " creds_file, source, proxy_url, locked, disabled_reason, access_token,"
    " access_token_expires_at";

// The operations, each run on the writer thread. Every write is one statement, so it is its own
// transaction, synced before the result is handed back.
struct LoadAllWork {
  const SecretBox* secrets;
  Result<std::vector<StoredAccount>> operator()(sqlite3* db) const {
    Statement q(db, "SELECT " + std::string(kColumns) + " FROM accounts ORDER BY seq");
    std::vector<StoredAccount> out;
    int rc;
    while ((rc = q.Step()) == SQLITE_ROW) {
      StoredAccount a;
      int c = 0;
      a.ID = q.Text(c++);
      a.Auth.AuthType = q.Text(c++);
      a.Auth.RefreshToken = q.Text(c++);
      a.Auth.SSOStartURL = q.Text(c++);
      a.Auth.SSORegion = q.Text(c++);
      a.Auth.SSOAccountID = q.Text(c++);
      a.Auth.SSORoleName = q.Text(c++);
      a.Auth.CredsFile = q.Text(c++);
      a.Source = q.Text(c++);
      a.ProxyURL = q.Text(c++);
      a.Locked = q.Int(c++) != 0;
      a.DisabledReason = q.Text(c++);
      a.AccessToken = q.Text(c++);
      a.AccessTokenExpiresAt = q.Int(c++);
      if (auto opened = openAccount(*secrets, a); !opened) return opened.error();
      out.push_back(std::move(a));
    }
    if (rc != SQLITE_DONE) return SqliteError("load accounts", db);
    return out;
  }
};

struct PutAccountWork {
  const SecretBox* secrets;
  StoredAccount account;
  Result<void> operator()(sqlite3* db) const {
    StoredAccount a = account;
    if (auto sealed = sealAccount(*secrets, a); !sealed) return sealed;
    Statement q(db, "INSERT INTO accounts (" + std::string(kColumns) +
                        ") VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?)"
                        " ON CONFLICT(id) DO UPDATE SET auth_type = excluded.auth_type,"
                        " refresh_token = excluded.refresh_token,"
                        " sso_start_url = excluded.sso_start_url,"
                        " sso_region = excluded.sso_region,"
                        " sso_account_id = excluded.sso_account_id,"
                        " sso_role_name = excluded.sso_role_name,"
                        " creds_file = excluded.creds_file, source = excluded.source,"
                        " proxy_url = excluded.proxy_url, locked = excluded.locked,"
                        " disabled_reason = excluded.disabled_reason,"
                        " access_token = excluded.access_token,"
                        " access_token_expires_at = excluded.access_token_expires_at");
    q.Bind(a.ID)
        .Bind(a.Auth.AuthType)
        .Bind(a.Auth.RefreshToken)
        .Bind(a.Auth.SSOStartURL)
        .Bind(a.Auth.SSORegion)
        .Bind(a.Auth.SSOAccountID)
        .Bind(a.Auth.SSORoleName)
        .Bind(a.Auth.CredsFile)
        .Bind(a.Source)
        .Bind(a.ProxyURL)
        .Bind(std::int64_t{a.Locked ? 1 : 0})
        .Bind(a.DisabledReason)
        .Bind(a.AccessToken)
        .Bind(a.AccessTokenExpiresAt);
    return q.Exec("save account " + a.ID);
  }
};

struct RemoveAccountWork {
  std::string id;
  Result<void> operator()(sqlite3* db) const {
    Statement q(db, "DELETE FROM accounts WHERE id = ?");
    q.Bind(id);
    return q.Exec("remove account " + id);
  }
};

struct SetLockedWork {
  std::string id;
  bool locked;
  std::string reason;
  Result<void> operator()(sqlite3* db) const {
    Statement q(db, "UPDATE accounts SET locked = ?, disabled_reason = ? WHERE id = ?");
    // Unlocking clears the stored reason whatever `reason` holds. The literal "" binds an empty
    // string, not NULL, which the NOT NULL column would refuse.
    q.Bind(std::int64_t{locked ? 1 : 0}).Bind(locked ? std::string_view(reason) : "").Bind(id);
    return q.Exec(std::string(locked ? "lock" : "unlock") + " account " + id);
  }
};

struct SaveTokensWork {
  const SecretBox* secrets;
  std::string id;
  TokenUpdate update;
  // The sealed text differs at every write, so the account's token is compared opened; the
  // update then goes only to the text that was read (this thread is the only writer).
  Result<void> operator()(sqlite3* db) const {
    const std::string context = "save tokens of account " + id;
    std::string stored;
    {
      Statement read(db, "SELECT refresh_token FROM accounts WHERE id = ?");
      read.Bind(id);
      const int rc = read.Step();
      if (rc == SQLITE_DONE) return {};  // removed meanwhile
      if (rc != SQLITE_ROW) return SqliteError(context, db);
      stored = read.Text(0);
    }
    Result<std::string> current = OpenSecret(*secrets, stored, SecretField::kRefreshToken, id);
    if (!current) return current.error();
    if (*current != update.PreviousRefreshToken) return {};  // replaced meanwhile
    Result<std::string> refresh =
        SealSecret(*secrets, update.RefreshToken, SecretField::kRefreshToken, id);
    if (!refresh) return refresh.error();
    Result<std::string> access =
        SealSecret(*secrets, update.AccessToken, SecretField::kAccessToken, id);
    if (!access) return access.error();
    Statement q(db,
                "UPDATE accounts SET refresh_token = ?, access_token = ?,"
                " access_token_expires_at = ? WHERE id = ? AND refresh_token = ?");
    q.Bind(*refresh).Bind(*access).Bind(update.AccessTokenExpiresAt).Bind(id).Bind(stored);
    return q.Exec(context);
  }
};

// Hands a result to the waiting caller on its own executor. The executor is held with tracked
// work meanwhile, so the caller's event loop does not run out of work and return while the
// writer is busy.
template <class Handler, class Value>
struct Deliver {
  Handler handler;
  Value value;
  void operator()() { std::move(handler)(std::move(value)); }
};

// Hides the types of the work and the handler behind Job, so one queue can hold them all. Either
// Run or Fail may be called, and only once, because delivering moves the handler out.
template <class T, class Work, class Handler>
class WorkJob final : public SqliteStore::Job {
 public:
  WorkJob(Work work, Handler handler)
      : work_(std::move(work)),
        executor_(asio::prefer(asio::get_associated_executor(handler),
                               asio::execution::outstanding_work.tracked)),
        handler_(std::move(handler)) {}
  void Run(sqlite3* db) override { deliver(work_(db)); }
  void Fail(Error error) override { deliver(Result<T>(std::move(error))); }

 private:
  void deliver(Result<T> result) {
    // post never runs the handler inline, so the coroutine does not resume on the writer thread,
    // nor inside submit() when the job is refused.
    asio::post(executor_, Deliver<Handler, Result<T>>{std::move(handler_), std::move(result)});
  }
  Work work_;
  // Must stay declared before handler_: members are initialized in declaration order, and the
  // executor is read from the handler before it is moved away.
  asio::any_io_executor executor_;
  Handler handler_;
};

}  // namespace

Result<std::shared_ptr<SqliteStore>> SqliteStore::Open(const std::string& dir,
                                                       std::shared_ptr<const SecretBox> secrets) {
  if (dir.empty()) return StoreError("open", "no directory given");
  if (!secrets) secrets = std::make_shared<const SecretBox>();
  if (auto made = prepareDirectory(dir); !made) return made.error();
  std::string path = dir + "/" + std::string(kAccountDatabaseFile);
  if (auto made = prepareFile(path, true); !made) return made.error();
  for (const char* suffix : {"-wal", "-shm"}) {
    if (auto narrowed = prepareFile(path + suffix, false); !narrowed) return narrowed.error();
  }

  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = SqliteError("open " + path, db);
    sqlite3_close_v2(db);
    return e;
  }
  auto fail = [db](Error e) -> Result<std::shared_ptr<SqliteStore>> {
    sqlite3_close_v2(db);
    return e;
  };
  sqlite3_extended_result_codes(db, 1);
  // Another reader (a backup) may hold a lock for a moment; wait for it rather than fail.
  sqlite3_busy_timeout(db, 5000);
  {
    Statement wal(db, "PRAGMA journal_mode = WAL");
    if (wal.Step() != SQLITE_ROW) return fail(SqliteError("open " + path, db));
    if (wal.Text(0) != "wal") {
      return fail(StoreError("open " + path, "journal mode " + wal.Text(0) + " instead of wal"));
    }
  }
  // FULL: the WAL is synced at every commit, so an acknowledged change also survives a power
  // loss, not only a crash of the process.
  if (auto set = execScript(db, "PRAGMA synchronous = FULL", "open " + path); !set) {
    return fail(set.error());
  }
  // A token rotated away, or a value sealed again, is zeroed where it lay rather than left in a
  // free page or slot of the file.
  if (auto set = execScript(db, "PRAGMA secure_delete = ON", "open " + path); !set) {
    return fail(set.error());
  }
  if (auto migrated = migrate(db); !migrated) return fail(migrated.error());
  Result<std::size_t> resealed = resealSecrets(db, *secrets);
  if (!resealed) return fail(resealed.error());
  return std::shared_ptr<SqliteStore>(
      new SqliteStore(db, std::move(path), std::move(secrets), *resealed));
}

SqliteStore::SqliteStore(sqlite3* db, std::string path, std::shared_ptr<const SecretBox> secrets,
                         std::size_t resealed)
    : path_(std::move(path)), secrets_(std::move(secrets)), resealed_(resealed), db_(db) {
  writer_ = std::thread([this] { writerLoop(); });
}

SqliteStore::~SqliteStore() {
  Close();
}

// Jobs queued earlier are still run and answered. Calling it again is harmless, and a concurrent
// caller waits until the first has finished. It must not run on the writer thread, which would
// then join itself.
void SqliteStore::Close() {
  std::call_once(closed_, [this] {
    {
      // Set under the mutex so the writer cannot miss the wake-up between testing its condition
      // and going to sleep.
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    wake_.notify_one();
    writer_.join();
    // Folds the WAL back into the database file, so a copy of accounts.db alone is whole.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  });
}

void SqliteStore::submit(std::unique_ptr<Job> job) {
  {
    std::lock_guard lock(mu_);
    if (!closing_) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  job->Fail(StoreError("write", "the store is closed"));
}

void SqliteStore::writerLoop() {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // closing, and everything asked for before is done
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs without the mutex, so callers can queue more work while a commit waits for the disk.
    job->Run(db_);
  }
}

// Nothing is queued until the returned awaitable is awaited, so the store must still exist then.
// The work owns its arguments, which keeps them valid until the writer reaches the job. T must
// match the value type of the work's Result.
template <class T, class Work>
asio::awaitable<Result<T>> SqliteStore::run(Work work) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [this](auto handler, Work w) {
        using Handler = decltype(handler);
        submit(std::make_unique<WorkJob<T, Work, Handler>>(std::move(w), std::move(handler)));
      },
      asio::use_awaitable, std::move(work));
}

asio::awaitable<Result<std::vector<StoredAccount>>> SqliteStore::LoadAll() {
  return run<std::vector<StoredAccount>>(LoadAllWork{secrets_.get()});
}

asio::awaitable<Result<void>> SqliteStore::PutAccount(StoredAccount account) {
  return run<void>(PutAccountWork{secrets_.get(), std::move(account)});
}

asio::awaitable<Result<void>> SqliteStore::RemoveAccount(std::string id) {
  return run<void>(RemoveAccountWork{std::move(id)});
}

asio::awaitable<Result<void>> SqliteStore::SetLocked(std::string id, bool locked,
                                                     std::string reason) {
  return run<void>(SetLockedWork{std::move(id), locked, std::move(reason)});
}

asio::awaitable<Result<void>> SqliteStore::SaveTokens(std::string id, TokenUpdate update) {
  return run<void>(SaveTokensWork{secrets_.get(), std::move(id), std::move(update)});
}

namespace {
struct ExecWork {
  std::function<Result<void>(sqlite3*)> work;
  Result<void> operator()(sqlite3* db) const { return work(db); }
};
}  // namespace

asio::awaitable<Result<void>> SqliteStore::Exec(std::function<Result<void>(sqlite3*)> work) {
  return run<void>(ExecWork{std::move(work)});
}

}  // namespace zg::pool
