#include "pool/sqlite_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_coroutine.h"

namespace zg::pool {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A fresh directory under the system's temporary one, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zg-store-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using testing::RunCoroutine;

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::shared_ptr<SqliteStore> open(const std::string& dir,
                                  std::shared_ptr<const SecretBox> secrets = {}) {
  auto opened = SqliteStore::Open(dir, std::move(secrets));
  EXPECT_TRUE(opened) << opened.error().text;
  return opened ? *opened : nullptr;
}

StoredAccount account(std::string id, std::string refreshToken) {
  StoredAccount a;
  a.ID = std::move(id);
  a.Auth.AuthType = "refresh_token";
  a.Auth.RefreshToken = std::move(refreshToken);
  return a;
}

// Every column, so a field that is not written or not read back shows.
StoredAccount fullAccount() {
  StoredAccount a;
  a.ID = "team/a'); DROP TABLE accounts;--";  // bound, never spliced into SQL
  a.Auth = {"sso", "rt-1", "https://start", "eu-1", "123", "role", "/creds"};
  a.Source = "source ü";
  a.ProxyURL = "http://proxy:3128";
  a.Locked = true;
  a.DisabledReason = "refresh token rejected";
  a.AccessToken = "at-1";
  a.AccessTokenExpiresAt = 1'900'000'000;
  return a;
}

void expectSame(const StoredAccount& got, const StoredAccount& want) {
  EXPECT_EQ(got.ID, want.ID);
  EXPECT_EQ(got.Auth.AuthType, want.Auth.AuthType);
  EXPECT_EQ(got.Auth.RefreshToken, want.Auth.RefreshToken);
  EXPECT_EQ(got.Auth.SSOStartURL, want.Auth.SSOStartURL);
  EXPECT_EQ(got.Auth.SSORegion, want.Auth.SSORegion);
  EXPECT_EQ(got.Auth.SSOAccountID, want.Auth.SSOAccountID);
  EXPECT_EQ(got.Auth.SSORoleName, want.Auth.SSORoleName);
  EXPECT_EQ(got.Auth.CredsFile, want.Auth.CredsFile);
  EXPECT_EQ(got.Source, want.Source);
  EXPECT_EQ(got.ProxyURL, want.ProxyURL);
  EXPECT_EQ(got.Locked, want.Locked);
  EXPECT_EQ(got.DisabledReason, want.DisabledReason);
  EXPECT_EQ(got.AccessToken, want.AccessToken);
  EXPECT_EQ(got.AccessTokenExpiresAt, want.AccessTokenExpiresAt);
}

std::vector<StoredAccount> loadAll(AccountStore& store) {
  auto loaded = LoadAllBlocking(store);
  EXPECT_TRUE(loaded) << loaded.error().text;
  return loaded ? std::move(*loaded) : std::vector<StoredAccount>{};
}

// Every file of the database, byte for byte.
std::string filesOf(const std::string& dir) {
  std::string out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// In the clear and sealed alike: sealed texts differ at every write, so the tokens' compare-and-set
// must compare what they hold.
TEST(SqliteStoreTest, EveryChangeRoundTripsThroughAReopen) {
  SecretBox::Key key;
  key.fill(7);
  for (auto secrets :
       {std::shared_ptr<const SecretBox>(), std::make_shared<const SecretBox>(key, std::nullopt)}) {
    SCOPED_TRACE(secrets ? "sealed" : "in the clear");
    TempDir dir;
    const StoredAccount full = fullAccount();
    {
      auto store = open(dir.path(), secrets);
      ASSERT_TRUE(store);
      RunCoroutine([&]() -> asio::awaitable<void> {
        for (const StoredAccount& a :
             {account("acct-0", "rt-0"), full, account("acct-1", "rt-1"), account("gone", "x")}) {
          Result<void> put = co_await store->PutAccount(a);
          EXPECT_TRUE(put) << put.error().text;
        }
        // Replacing keeps the account's place in the order, whole.
        StoredAccount replaced = account("acct-0", "rt-0b");
        replaced.ProxyURL = "http://other";
        EXPECT_TRUE(co_await store->PutAccount(replaced));
        EXPECT_TRUE(co_await store->RemoveAccount("gone"));
        EXPECT_TRUE(co_await store->RemoveAccount("never-there"));
        // Locking with a reason; unlocking clears it whatever reason it is given.
        EXPECT_TRUE(co_await store->SetLocked("acct-1", true, "refresh token rejected"));
        EXPECT_TRUE(co_await store->SetLocked("acct-1", false, "ignored"));
        EXPECT_TRUE(co_await store->SetLocked("acct-0", true, ""));
        // Tokens apply only while the account still holds the refresh token they were made with.
        TokenUpdate rotated{"rt-1", "rt-1b", "at-x", 42};
        EXPECT_TRUE(co_await store->SaveTokens("acct-1", rotated));
        TokenUpdate stale{"rt-1", "rt-stale", "at-stale", 7};
        EXPECT_TRUE(co_await store->SaveTokens("acct-1", stale));
        TokenUpdate unknown{"x", "y", "z", 1};
        EXPECT_TRUE(co_await store->SaveTokens("nobody", unknown));
      });
    }  // closed by the destructor
    if (secrets) {
      const std::string bytes = filesOf(dir.path());
      for (const char* secret : {"rt-0b", "rt-1b", "at-x", "http://other", "http://proxy:3128"}) {
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " is in the clear";
      }
    }

    auto store = open(dir.path(), secrets);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Resealed(), 0u);
    std::vector<StoredAccount> got = loadAll(*store);
    ASSERT_EQ(got.size(), 3u);
    StoredAccount want0 = account("acct-0", "rt-0b");
    want0.ProxyURL = "http://other";
    want0.Locked = true;
    expectSame(got[0], want0);
    expectSame(got[1], full);
    StoredAccount want1 = account("acct-1", "rt-1b");
    want1.AccessToken = "at-x";
    want1.AccessTokenExpiresAt = 42;
    expectSame(got[2], want1);
  }
}

TEST(SqliteStoreTest, FilesAreOnlyTheOwnersAndTheSchemaIsVersioned) {
  TempDir parent;
  const std::string dir = parent / "accounts";
  auto store = open(dir);
  ASSERT_TRUE(store);
  RunCoroutine([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await store->PutAccount(account("acct-0", "rt")));
  });
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(store->Path(), dir + "/accounts.db");
  for (const char* file : {"accounts.db", "accounts.db-wal", "accounts.db-shm"}) {
    EXPECT_EQ(modeOf(dir + "/" + file), 0600u) << file;
  }
  store->Close();
  // Closing folds the WAL into the database file.
  EXPECT_EQ(fs::exists(dir + "/accounts.db-wal") ? fs::file_size(dir + "/accounts.db-wal") : 0u,
            0u);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/accounts.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &q, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), kAccountSchemaVersion);
  sqlite3_finalize(q);
  // A file written by a later version is refused, not misread.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto refused = SqliteStore::Open(dir);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::kStoreFailed) << refused.error().text;
  EXPECT_NE(refused.error().text.find("schema version 99"), std::string::npos)
      << refused.error().text;
}

// A file of the first version (accounts only) gains the managed keys' table and keeps its
// accounts.
TEST(SqliteStoreTest, AFileOfTheFirstVersionIsMigrated) {
  TempDir dir;
  {
    auto store = open(dir.path());
    ASSERT_TRUE(store);
    RunCoroutine([&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await store->PutAccount(account("acct-0", "rt")));
    });
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "accounts.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "DROP TABLE client_keys; DROP TABLE key_usage; PRAGMA user_version = 1",
                   nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  auto store = open(dir.path());
  ASSERT_TRUE(store);
  auto loaded = LoadAllBlocking(*store);
  ASSERT_TRUE(loaded) << loaded.error().text;
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].ID, "acct-0");
  RunCoroutine([&]() -> asio::awaitable<void> {
    std::function<Result<void>(sqlite3*)> work = [](sqlite3* conn) -> Result<void> {
      if (sqlite3_exec(conn, "SELECT count(*) FROM client_keys; SELECT count(*) FROM key_usage",
                       nullptr, nullptr, nullptr) != SQLITE_OK) {
        return Error(sqlite3_errmsg(conn));
      }
      return {};
    };
    Result<void> counted = co_await store->Exec(std::move(work));
    EXPECT_TRUE(counted) << counted.error().text;
  });
}

TEST(SqliteStoreTest, WiderModesOfAnExistingDirectoryAndFileAreNarrowed) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::ofstream(dir / "accounts.db").close();
  ASSERT_EQ(::chmod((dir / "accounts.db").c_str(), 0644), 0);
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(modeOf(dir.path()), 0700u);
  EXPECT_EQ(modeOf(dir / "accounts.db"), 0600u);
}

TEST(SqliteStoreTest, AStoreThatCannotBeOpenedIsAnErrorValue) {
  TempDir dir;
  std::ofstream(dir / "file").close();
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"under a regular file", dir / "file/accounts"},
      {"a regular file", dir / "file"},
      {"no directory", ""},
  };
  for (const auto& c : cases) {
    auto opened = SqliteStore::Open(c.path);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, ErrorKind::kStoreFailed)
        << c.name << ": " << opened.error().text;
  }
  // Not a database at all.
  fs::create_directory(dir / "garbage");
  std::ofstream(dir / "garbage/accounts.db") << std::string(8192, 'x');
  auto garbage = SqliteStore::Open(dir / "garbage");
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().kind, ErrorKind::kStoreFailed) << garbage.error().text;
}

TEST(SqliteStoreTest, ResultsComeBackOnTheCallersExecutor) {
  TempDir dir;
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  asio::io_context io;
  const std::thread::id loopThread = std::this_thread::get_id();
  bool checked = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Result<void> put = co_await store->PutAccount(account("acct-0", "rt"));
        EXPECT_TRUE(put);
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        auto loaded = co_await store->LoadAll();
        EXPECT_EQ(std::this_thread::get_id(), loopThread);
        EXPECT_TRUE(loaded && loaded->size() == 1u);
        checked = true;
      },
      asio::detached);
  io.run();  // the pending writes keep the loop from running out of work
  EXPECT_TRUE(checked);
}

TEST(SqliteStoreTest, CloseFinishesWhatWasAskedAndLaterCallsFail) {
  TempDir dir;
  constexpr int kWrites = 200;
  int acknowledged = 0;
  {
    auto store = open(dir.path());
    ASSERT_TRUE(store);
    asio::io_context io;
    for (int i = 0; i < kWrites; ++i) {
      asio::co_spawn(
          io,
          [&store, &acknowledged, i]() -> asio::awaitable<void> {
            Result<void> put =
                co_await store->PutAccount(account("acct-" + std::to_string(i), "rt"));
            if (put) ++acknowledged;
          },
          asio::detached);
    }
    // Every write is queued once the loop has run each coroutine to its first wait.
    io.poll();
    std::thread closer([&] { store->Close(); });
    closer.join();
    io.run();
    EXPECT_EQ(acknowledged, kWrites);

    std::optional<Result<void>> late;
    RunCoroutine([&]() -> asio::awaitable<void> {
      late.emplace(co_await store->PutAccount(account("late", "rt")));
    });
    ASSERT_TRUE(late);
    ASSERT_FALSE(*late);
    EXPECT_EQ(late->error().kind, ErrorKind::kStoreFailed) << late->error().text;
  }
  auto store = open(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(loadAll(*store).size(), static_cast<size_t>(kWrites));
}

}  // namespace
}  // namespace zg::pool
