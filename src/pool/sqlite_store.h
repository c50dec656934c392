// The account store in one SQLite database file, <dir>/accounts.db, in WAL mode with every commit
// synced to disk before it is acknowledged (synchronous=FULL), so that a change whose result was
// delivered survives a crash of the process and a power loss alike. Other subsystems keep tables of
// their own in the same file (the managed client keys), their statements run by Exec. The secret
// columns (refresh and access tokens, proxy URLs) hold what the store's SecretBox seals, and
// freed content is zeroed (secure_delete), so a value written again leaves no older copy behind.
//
// Thread safety: as AccountStore. One writer thread owns the connection and runs the operations in
// the order they were asked for; callers are suspended, never blocked, while it works.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "pool/secret_box.h"
#include "pool/store.h"

struct sqlite3;

namespace zg::pool {

// The schema this build writes (PRAGMA user_version). Older files are migrated at open; newer ones
// are refused rather than misread.
inline constexpr int kAccountSchemaVersion = 3;
inline constexpr std::string_view kAccountDatabaseFile = "accounts.db";

class SqliteStore final : public AccountStore {
 public:
  // Opens the database in `dir`, creating the directory (mode 0700) and the file (mode 0600, so
  // its WAL and shared-memory files get that mode too) when missing, tightening their modes when
  // wider, and migrating the schema. Then every stored secret is opened with `secrets` (null: no
  // key, values in the clear), and those not sealed under its current key are sealed again, in one
  // transaction; one that cannot be opened fails the open. Blocks the caller; meant for the start.
  static Result<std::shared_ptr<SqliteStore>> Open(const std::string& dir,
                                                   std::shared_ptr<const SecretBox> secrets = {});
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  boost::asio::awaitable<Result<std::vector<StoredAccount>>> LoadAll() override;
  boost::asio::awaitable<Result<void>> PutAccount(StoredAccount account) override;
  boost::asio::awaitable<Result<void>> RemoveAccount(std::string id) override;
  boost::asio::awaitable<Result<void>> SetLocked(std::string id, bool locked,
                                                 std::string reason) override;
  boost::asio::awaitable<Result<void>> SaveTokens(std::string id, TokenUpdate update) override;
  // Runs `work` on the writer thread with the connection, in order with every other operation:
  // how another subsystem keeps a table of its own in this database (its schema is a step of
  // this file's migrations). `work` must not keep the connection or block on the caller.
  boost::asio::awaitable<Result<void>> Exec(std::function<Result<void>(sqlite3*)> work);
  // Runs what is queued, checkpoints the WAL into the database file and closes it.
  void Close() override;

  const std::string& Path() const { return path_; }
  // How many stored secrets Open sealed again (they were in the clear or under the previous key).
  std::size_t Resealed() const { return resealed_; }

  // One queued operation; run on the writer thread with the connection, or failed unrun.
  struct Job {
    virtual ~Job() = default;
    virtual void Run(sqlite3* db) = 0;
    virtual void Fail(Error error) = 0;
  };

 private:
  SqliteStore(sqlite3* db, std::string path, std::shared_ptr<const SecretBox> secrets,
              std::size_t resealed);
  void submit(std::unique_ptr<Job> job);
  void writerLoop();
  template <class T, class Work>
  boost::asio::awaitable<Result<T>> run(Work work);

  const std::string path_;
  const std::shared_ptr<const SecretBox> secrets_;  // never null
  const std::size_t resealed_;
  sqlite3* db_;  // used by the writer thread only, and by Close once it has ended

  std::mutex mu_;  // guards jobs_, closing_
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Job>> jobs_;
  bool closing_ = false;
  std::once_flag closed_;
  std::thread writer_;
};

}  // namespace zg::pool
