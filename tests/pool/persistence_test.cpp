// The real binary with an account database, against the fake identity service that accepts only
// the latest refresh token: what was acknowledged survives an orderly stop, a restart and kill -9.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "fake_zelto/fake_zelto.h"
#include "fake_zelto/script.h"
#include "support/gateway_process.h"
#include "support/loopback.h"

namespace zg {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// One row of the accounts table without its id, which is the key of the map. NULL text is read as
// an empty string, so the two look alike here.
struct Row {
  std::string refreshToken;
  bool locked = false;
  std::string reason;
  std::string proxyURL;
  std::string accessToken;
};

// The database as another process sees it (a reader beside the gateway, or after it died).
std::map<std::string, Row> readRows(const std::string& file) {
  std::map<std::string, Row> rows;
  sqlite3* db = nullptr;
  // Without the create flag a missing database is an error, not a new empty file. Write access is
  // needed because opening a database after a kill may mean recovering the WAL left behind.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "open " << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* q = nullptr;
  // The column order is tied to the numbers used below: 0 is the id, and 1 to 5 follow the order
  // of the fields of Row.
  sqlite3_prepare_v2(db,
                     "SELECT id, refresh_token, locked, disabled_reason, proxy_url, access_token"
                     " FROM accounts",
                     -1, &q, nullptr);
  auto text = [&](int c) {
    const auto* p = sqlite3_column_text(q, c);
    return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p));
  };
  int rc;
  while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
    rows[text(0)] = Row{text(1), sqlite3_column_int(q, 2) != 0, text(3), text(4), text(5)};
  }
  // Any other code means the loop stopped on an error and the rows are incomplete. The message has
  // to be read before the handle is closed.
  EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(q);
  sqlite3_close(db);
  return rows;
}

void execSQL(const std::string& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Keeps only the permission bits and drops the file type. A file that cannot be read gives 0,
// which matches no mode expected here.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The fake identity service lives as long as the test while gateways come and go, so it remembers
// across restarts which tokens were spent. Each test has a temporary directory of its own, and
// readRows looks at the database in it from outside the gateway.
class PersistenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fake::FakeZelto::Start();
    ASSERT_TRUE(fake) << fake.error().text;
    fake_ = std::move(*fake);
    // These two switches make a lost write visible: a gateway that comes back with a spent refresh
    // token or an access token never issued is refused, and the chat fails.
    fake_->RejectRotatedTokens(true);
    fake_->RequireIssuedTokens(true);
    std::string pattern = (fs::temp_directory_path() / "zg-persist-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of the string.
    dir_ = ::mkdtemp(pattern.data());
    // Only named, not created, so the directory mode checked later does not come from this
    // fixture.
    poolDir_ = dir_ + "/accounts";
    dbFile_ = poolDir_ + "/accounts.db";
  }
  void TearDown() override {
    gw_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // nullopt leaves the pool section out, so the default applies, while an empty string is written
  // as an explicit empty dir. The two must stay distinct.
  std::string yaml(const std::optional<std::string>& poolDir) const {
    std::string out = "server:\n  host: 127.0.0.1\n  threads: 2\nzelto:\n  endpoint: \"" +
                      fake_->UpstreamURL() + "\"\n  tokenEndpoint: \"" + fake_->TokenURL() +
                      "\"\nrateLimit:\n  requestsPerMinute: 0\n";
    if (poolDir) out += "pool:\n  dir: \"" + *poolDir + "\"\n";
    return out;
  }

  void start() {
    // The previous gateway object goes first, so that two of them never hold the same database.
    gw_.reset();
    auto gw = testing::GatewayProcess::Start(yaml(poolDir_), dir_);
    ASSERT_TRUE(gw) << gw.error().text;
    gw_ = std::move(*gw);
  }
  // SIGKILL cannot be caught, so no shutdown code gets to save anything. Waiting for the exit
  // ensures that the process is gone before the database is read or opened by the next one.
  void crash() {
    gw_->Signal(SIGKILL);
    gw_->WaitExit(10);
  }

  testing::RawResponse call(std::string_view method, std::string_view path,
                            std::string_view body = {}) {
    // A new client for each call, so no connection is carried over from a gateway that has since
    // been replaced.
    testing::RawClient c(gw_->Port());
    return c.RoundTrip(testing::RequestText(method, path, body));
  }
  std::string add(const std::string& body) {
    auto r = call("POST", "/pool/accounts", body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::string(json::parse(r.body).at("id").as_string()) : "";
  }
  int chat() {
    return call("POST", "/v1/messages",
                R"({"model":"claude-sonnet-4-5","max_tokens":10,)"
                R"("messages":[{"role":"user","content":"hello"}]})")
        .status;
  }
  json::object status() { return json::parse(call("GET", "/pool/status").body).as_object(); }

  std::unique_ptr<fake::FakeZelto> fake_;
  std::unique_ptr<testing::GatewayProcess> gw_;
  std::string dir_, poolDir_, dbFile_;
};

TEST_F(PersistenceTest, ARestartKeepsAccountsLocksProxiesAndTheRotatedRefreshToken) {
  start();
  // Every exchange of acct-0 rotates its refresh token, and no access token is reused.
  EXPECT_EQ(add(R"({"refresh_token":"a;rotate=+;expires=1","source":"s1"})"), "acct-0");
  EXPECT_EQ(add(R"({"refresh_token":"b","account_id":"team.b","proxy_url":"http://127.0.0.1:9/"})"),
            "team.b");
  // The account named "team.b" used up no generated number, so this one follows acct-0 directly.
  EXPECT_EQ(add(R"({"refresh_token":"c"})"), "acct-1");
  // With the other two accounts locked, both chats must go to acct-0 and move its token from "a"
  // to "a~1" and then to "a~2".
  EXPECT_EQ(call("POST", "/pool/accounts/team.b/lock").status, 200);
  EXPECT_EQ(call("POST", "/pool/accounts/acct-1/lock").status, 200);
  EXPECT_EQ(chat(), 200);
  EXPECT_EQ(chat(), 200);

  gw_->Signal(SIGTERM);
  EXPECT_EQ(gw_->WaitExit(10), 0);
  EXPECT_EQ(modeOf(poolDir_), 0700u);
  EXPECT_EQ(modeOf(dbFile_), 0600u);
  // A WAL file that is gone counts as empty: either way the main database file holds everything.
  EXPECT_EQ(fs::exists(dbFile_ + "-wal") ? fs::file_size(dbFile_ + "-wal") : 0u, 0u)
      << "an orderly stop checkpoints the WAL";
  // The gateway locks an account itself when its refresh token is refused; its reason is kept.
  execSQL(dbFile_,
          "UPDATE accounts SET disabled_reason = 'refresh token rejected' WHERE id = 'acct-1'");

  start();
  json::object st = status();
  std::map<std::string, json::object> accounts;
  for (const auto& a : st.at("accounts").as_array()) {
    accounts[std::string(a.at("id").as_string())] = a.as_object();
  }
  ASSERT_EQ(accounts.size(), 3u) << st;
  EXPECT_EQ(accounts["acct-0"].at("disabled"), false);
  EXPECT_EQ(accounts["acct-0"].at("source"), "s1");
  EXPECT_EQ(accounts["team.b"].at("disabled"), true);
  EXPECT_EQ(accounts["acct-1"].at("disabled"), true);
  EXPECT_EQ(accounts["acct-1"].at("disabled_reason"), "refresh token rejected");

  // The stored token is the latest: an old one would be refused and the chat fail.
  EXPECT_EQ(chat(), 200);
  // The stored "a~2" is spent by the chat after the restart, which hands out "a~3". That one must
  // be in the database after the kill below.
  EXPECT_EQ(fake_->TokenExchanges("a~2;rotate=+;expires=1"), 1u);
  for (const char* old : {"a;rotate=+;expires=1", "a~1;rotate=+;expires=1"}) {
    EXPECT_EQ(fake_->TokenExchanges(old), 1u) << old << " was used again after its rotation";
  }
  EXPECT_EQ(add(R"({"refresh_token":"d"})"), "acct-2") << "ids continue after the highest";
  EXPECT_EQ(call("POST", "/pool/accounts/acct-1/unlock").status, 200);

  // Killed straight after the unlock was answered, so the change must have been stored by then and
  // not left for shutdown.
  crash();
  auto rows = readRows(dbFile_);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows["acct-0"].refreshToken, "a~3;rotate=+;expires=1");
  EXPECT_EQ(rows["team.b"].proxyURL, "http://127.0.0.1:9/");
  EXPECT_TRUE(rows["team.b"].locked);
  EXPECT_FALSE(rows["acct-1"].locked);
  EXPECT_EQ(rows["acct-1"].reason, "") << "unlocking clears the reason";
}

TEST_F(PersistenceTest, AnAccountDisabledForARejectedTokenIsStoredSo) {
  start();
  fake_->SetTokenBehavior("revoked",
                          fake::TokenBehavior::Status(400, R"({"error":"invalid_grant"})"));
  // The add succeeds although the token will be refused: it is first exchanged when a chat needs
  // it.
  EXPECT_EQ(add(R"({"refresh_token":"revoked"})"), "acct-0");
  EXPECT_EQ(chat(), 500);
  // Stored before the answer went out.
  auto rows = readRows(dbFile_);
  EXPECT_TRUE(rows["acct-0"].locked);
  EXPECT_EQ(rows["acct-0"].reason, "refresh token rejected");
  // A kill and not an orderly stop, so the lock and its reason can only come from what was stored
  // with the failed chat.
  crash();
  start();
  json::object account = status().at("accounts").as_array().at(0).as_object();
  EXPECT_EQ(account.at("disabled"), true);
  EXPECT_EQ(account.at("disabled_reason"), "refresh token rejected");
}

TEST_F(PersistenceTest, ACachedAccessTokenOutlivesACrash) {
  start();
  add(R"({"refresh_token":"e"})");  // tokens of an hour, no rotation
  EXPECT_EQ(chat(), 200);
  crash();
  EXPECT_FALSE(readRows(dbFile_)["acct-0"].accessToken.empty());
  start();
  EXPECT_EQ(chat(), 200);  // the fake accepts only access tokens it issued
  // The one exchange is from before the crash. A second would mean that the restarted gateway
  // ignored the stored access token.
  EXPECT_EQ(fake_->TokenExchanges("e"), 1u) << "the cached token was not reused";
}

TEST_F(PersistenceTest, AnEmptyPoolDirWritesNothingAndTheDefaultIsRelative) {
  struct Case {
    const char* name;
    std::optional<std::string> poolDir;
    bool writes;
  };
  const Case cases[] = {
      {"empty", std::string(), false},
      {"default", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // Each case runs in a working directory of its own, because the default pool dir is resolved
    // against it and is_empty must see only what this gateway wrote.
    const std::string work = dir_ + "/" + c.name;
    fs::create_directory(work);
    auto gw = testing::GatewayProcess::Start(yaml(c.poolDir), work);
    ASSERT_TRUE(gw) << gw.error().text;
    testing::RawClient client((*gw)->Port());
    EXPECT_EQ(
        client.RoundTrip(testing::RequestText("POST", "/pool/accounts", R"({"refresh_token":"f"})"))
            .status,
        201);
    (*gw)->Signal(SIGTERM);
    EXPECT_EQ((*gw)->WaitExit(10), 0) << c.name;
    EXPECT_EQ(fs::exists(work + "/accounts/accounts.db"), c.writes) << c.name;
    if (!c.writes) {
      EXPECT_TRUE(fs::is_empty(work)) << c.name;
    }
  }
}

// Adds, removes, locks, unlocks and chats that rotate refresh tokens, one at a time, while the
// process is killed at a random moment; every change whose answer arrived must be in the
// database, and the one in flight may be either way.
TEST_F(PersistenceTest, KillMinusNineLosesNothingAcknowledged) {
  // A fixed seed repeats the choices and the delay, but not the exact operation hit by the kill,
  // which still depends on thread timing.
  const char* fixed = std::getenv("ZG_CRASH_SEED");
  const unsigned seed = fixed != nullptr ? static_cast<unsigned>(std::strtoul(fixed, nullptr, 10))
                                         : std::random_device{}();
  std::cout << "crash seed " << seed << " (set ZG_CRASH_SEED to repeat)" << std::endl;
  RecordProperty("crash_seed", std::to_string(seed));
  std::mt19937 rng(seed);

  std::map<std::string, bool> model;  // acknowledged accounts and their lock
  int names = 0;
  size_t acknowledgedChats = 0;
  for (int iteration = 0; iteration < 6; ++iteration) {
    SCOPED_TRACE("iteration " + std::to_string(iteration));
    start();
    // An account whose rotation was in flight at the last kill holds a retired token: drop it.
    for (const auto& [id, row] : readRows(dbFile_)) {
      // A count above 0 means the stored token was already spent, so its successor was lost with
      // the kill. Left in place, the account would make a later chat answer 500 and look like a
      // real loss.
      if (fake_->TokenExchanges(row.refreshToken) > 0) {
        ASSERT_EQ(call("DELETE", "/pool/accounts/" + id).status, 200);
        model.erase(id);
      }
    }

    // Set before each request is sent and cleared once its answer is handled. Leaving the loop in
    // between keeps it set, which tells the checks below which single change may have gone either
    // way.
    struct Pending {
      enum Kind { kNone, kAdd, kRemove, kLock, kUnlock, kChat } kind = kNone;
      std::string id;
    } pending;
    std::atomic<bool> killed{false};
    // Drawn before the thread starts, so only the main thread uses rng.
    const auto delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 400)(rng));
    std::thread killer([&] {
      std::this_thread::sleep_for(delay);
      killed = true;
      gw_->Signal(SIGKILL);
    });

    for (int op = 0; op < 500 && !killed; ++op) {
      std::vector<std::string> ids;
      for (const auto& [id, locked] : model) ids.push_back(id);
      const int roll = std::uniform_int_distribution<int>(0, 99)(rng);
      std::string id = ids.empty() ? "" : ids[rng() % ids.size()];
      testing::RawResponse answer;
      // The roll splits into 0-29 add, 30-39 remove, 40-52 lock, 53-64 unlock and 65-99 chat. With
      // no account there is nothing else to act on, so it adds.
      if (roll < 30 || ids.empty()) {
        pending = {Pending::kAdd, ""};
        // The number keeps growing over all iterations, because the fake remembers spent tokens
        // and a repeated name would look retired.
        std::string token = "k" + std::to_string(names++) + ";rotate=+;expires=1";
        // Mirrors how the gateway picks ids: with acct-0 and acct-3 the next is acct-4, and with
        // none the -1 leads to acct-0. A removed highest id is therefore given out again.
        std::int64_t highest = -1;
        for (const auto& known : ids) {
          if (known.starts_with("acct-"))
            highest = std::max<std::int64_t>(highest, std::stoll(known.substr(5)));
        }
        try {
          answer = call("POST", "/pool/accounts", R"({"refresh_token":")" + token + R"("})");
        } catch (const std::exception&) {
          break;
        }
        // A connection cut by the kill shows up either as an exception or as status 0. Both leave
        // pending set.
        if (answer.status == 0) break;
        ASSERT_EQ(answer.status, 201) << answer.body;
        const std::string added(json::parse(answer.body).at("id").as_string());
        EXPECT_EQ(added, "acct-" + std::to_string(highest + 1));
        model[added] = false;
      } else if (roll < 40) {
        pending = {Pending::kRemove, id};
        try {
          answer = call("DELETE", "/pool/accounts/" + id);
        } catch (const std::exception&) {
          break;
        }
        if (answer.status == 0) break;
        ASSERT_EQ(answer.status, 200) << answer.body;
        model.erase(id);
      } else if (roll < 65) {
        const bool lock = roll < 53;
        pending = {lock ? Pending::kLock : Pending::kUnlock, id};
        try {
          answer = call("POST", "/pool/accounts/" + id + (lock ? "/lock" : "/unlock"));
        } catch (const std::exception&) {
          break;
        }
        if (answer.status == 0) break;
        ASSERT_EQ(answer.status, 200) << answer.body;
        model[id] = lock;
      } else {
        pending = {Pending::kChat, ""};
        int status = 0;
        try {
          status = chat();
        } catch (const std::exception&) {
          break;
        }
        if (status == 0) break;
        // 503 when every account is locked; 500 would mean a refresh token was lost.
        ASSERT_TRUE(status == 200 || status == 503) << "chat answered " << status;
        // Adds 1 for a 200 only; a 503 means that no account was used and so no token rotated.
        acknowledgedChats += status == 200;
      }
      pending = {};
    }
    // The loop may end after 500 operations with the gateway still running. Joining waits for the
    // kill, and the exit must follow before the database is read.
    killer.join();
    gw_->WaitExit(10);

    auto rows = readRows(dbFile_);
    int unknown = 0;
    for (const auto& [id, row] : rows) {
      EXPECT_EQ(row.reason, "") << id;
      // The account of an unanswered remove, lock or unlock may be in either state. For an add or
      // a chat the pending id is empty and skips no row.
      if (id == pending.id) continue;
      auto known = model.find(id);
      if (known == model.end()) {
        ++unknown;
        EXPECT_EQ(pending.kind, Pending::kAdd) << id << " is stored but was never added";
        continue;
      }
      EXPECT_EQ(row.locked, known->second) << id << ": an acknowledged lock change was lost";
    }
    // One operation runs at a time, so at most one add can be stored without its answer having
    // arrived.
    EXPECT_LE(unknown, 1);
    for (const auto& [id, locked] : model) {
      if (id != pending.id) {
        EXPECT_TRUE(rows.count(id)) << id << ": an acknowledged add was lost";
      }
    }
    // Every stored refresh token is the latest of its chain, but for one whose rotation was in
    // flight.
    int retired = 0;
    for (const auto& [id, row] : rows) retired += fake_->TokenExchanges(row.refreshToken) > 0;
    // Only a chat spends refresh tokens, so a retired one is allowed just when a chat was cut off,
    // and then only one.
    EXPECT_LE(retired, pending.kind == Pending::kChat ? 1 : 0);

    // The next iteration starts from what the database holds, since the unanswered change may or
    // may not have been made.
    model.clear();
    for (const auto& [id, row] : rows) model[id] = row.locked;
  }
  std::cout << "chats answered with rotations: " << acknowledgedChats << std::endl;
  // Guards against a run in which no chat succeeded, as the rotation checks would then have proved
  // nothing.
  EXPECT_GT(acknowledgedChats, 0u);
}

}  // namespace
}  // namespace zg
