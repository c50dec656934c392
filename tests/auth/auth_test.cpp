/*
 * Checks how an authenticator trades a refresh token for access tokens: the form it sends, how
 * long it reuses an answer, and what it does with rotation, failures, proxies and concurrent
 * callers. A test body is a coroutine that runShard drives on an event loop with its own HTTP
 * client, which the exchange finds through a thread-local pointer. The fixture supplies a local
 * fake token server and a clock the test moves by hand, so expiry is tested without waiting. Tests
 * set the fake's behavior per refresh token first, then call GetAccessToken, and after the loop
 * has ended compare the fake's exchange counts with what caching and locking should allow.
 */
#include "auth/auth.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "fake_zelto/fake_zelto.h"
#include "support/connect_proxy.h"
#include "upstream/h1_client.h"

namespace zg::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using fake::TokenBehavior;

// The HTTP client of the shard that runs on this thread, as the gateway finds its shard's.
thread_local upstream::H1Client* shardClient = nullptr;

// One worker shard: a single-threaded io_context with its own HTTP client, run on the calling
// thread until `body` and everything it spawned ended.
void runShard(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  asio::io_context io;
  // run() returns once the idle connections are closed: at the body's end, or a second after the
  // last that a task the body left running gave back.
  upstream::H1ClientOptions options;
  options.idleTimeout = 1s;
  upstream::H1Client client(io.get_executor(), options);
  // Set before run(), because the settings' httpClient callback reads this pointer on the thread
  // that performs the exchange. It is cleared after run(), as the client is a local of this
  // function and the pointer would otherwise dangle.
  shardClient = &client;
  // An exception from the body arrives in the completion handler inside the loop. It is parked
  // here and rethrown only after run() has returned, so the remaining tasks still finish and the
  // pointer is cleared first.
  std::exception_ptr failure;
  // The bodies are lambda coroutines that reach their captures through the closure object, not
  // through the coroutine frame. That closure lives in the `body` parameter, which lasts until
  // this function returns and so outlives the loop.
  asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    client.CloseIdle();
  });
  io.run();
  shardClient = nullptr;
  if (failure) std::rethrow_exception(failure);
}

// The single-shard case: the test's own thread becomes the shard. It returns only when the loop
// has drained, so a test may read its locals and the fake's counters right afterwards without
// further synchronization.
void run(std::function<asio::awaitable<void>(asio::any_io_executor)> body) {
  runShard(std::move(body));
}

// GoogleTest builds a new fixture for each test, so the fake server, its exchange counters and the
// clock start fresh. Cases looping inside one test share them, which is why those that count
// exchanges use a different refresh token per case and reset the clock.
class AuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeZelto::Start();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on to dereference
    // a null fake_.
    ASSERT_TRUE(started.ok()) << started.error().text;
    fake_ = std::move(started).value();
  }

  // Settings with the fake clock, on the calling shard's client; `timeout` overrides the 30 s.
  TokenExchangeSettings settings(asio::any_io_executor = {},
                                 std::chrono::milliseconds timeout = 0ms) {
    TokenExchangeSettings s;
    // A callback rather than a pointer: the thread-local is read when the client is needed, so one
    // settings object can serve authenticators used from several shards, and can be made on a
    // thread that has no client.
    s.httpClient = [] { return shardClient; };
    // Zero means no override and leaves the default of the settings in place.
    if (timeout.count() > 0) s.timeout = timeout;
    s.tokenEndpoint = fake_->TokenURL();
    // Time moves only when a test stores to clock_. The callback keeps `this`, so an authenticator
    // made from these settings must not be asked for tokens after the fixture is gone.
    s.now = [this] { return base_ + std::chrono::seconds(clock_.load()); };
    return s;
  }

  static AuthConfig refreshConfig(std::string token, std::string type = "refresh_token") {
    AuthConfig cfg;
    cfg.AuthType = std::move(type);
    cfg.RefreshToken = std::move(token);
    return cfg;
  }

  std::unique_ptr<fake::FakeZelto> fake_;
  // Taken once per fixture, so clock_ = 0 returns to exactly the same instant and a later case can
  // rewind the time.
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  // Atomic because the now callback may read it on a shard's thread other than the one that owns
  // the fixture.
  std::atomic<long long> clock_{0};  // seconds since base_
};

TEST(FormEscapeTest, EscapesLikeAURLQuery) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A literal plus has to become %2B, since an unescaped plus in a form stands for a space. The
  // separators = and & must be escaped too, or a token containing them would split into further
  // fields.
  const Case cases[] = {
      {"abcXYZ019-_.~", "abcXYZ019-_.~"},  // unreserved bytes stay
      {"a b", "a+b"},                      // space as plus
      {"a+b/c=d&e;f", "a%2Bb%2Fc%3Dd%26e%3Bf"},
      {"\xc3\xa9\x01", "%C3%A9%01"},  // uppercase hex, byte by byte
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FormEscape(c.in), c.out) << c.in;
}

TEST_F(AuthenticatorTest, ExchangesWithTheFormThenCaches) {
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto auth = NewAuthenticator(refreshConfig("tok en/+"), settings(ex));
    auto first = co_await auth->GetAccessToken();
    EXPECT_TRUE(first.ok()) << first.error().text;
    auto second = co_await auth->GetAccessToken();
    EXPECT_TRUE(second.ok());
    // GoogleTest's ASSERT macros expand to a plain return, which a coroutine does not allow. The
    // bodies therefore use EXPECT and guard by hand any access that needs the earlier check to
    // have held.
    if (first && second) {
      EXPECT_FALSE(first->empty());
      EXPECT_EQ(*first, *second);
    }
  });
  // Two calls but one exchange: the second was answered from the cache.
  EXPECT_EQ(fake_->TokenExchanges("tok en/+"), 1u);
  auto request = fake_->LastTokenRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/oauth2/token");
  // The token "tok en/+" covers three escapes at once: the space becomes +, the slash %2F and the
  // plus %2B.
  EXPECT_EQ(request.body,
            "client_id=zelto-cli&grant_type=refresh_token&refresh_token=tok+en%2F%2B");
  EXPECT_EQ(request.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(request.Has("authorization"));
}

TEST_F(AuthenticatorTest, CachesUntilFiveMinutesBeforeExpiry) {
  struct Case {
    const char* name;
    std::string expiresIn;  // raw JSON, "" leaves it out
    long long secondCallAt;
    uint64_t exchanges;  // after the second call
  };
  // A token is reused while now is before expiry minus 300 s. With 3600 that limit is 3300, so a
  // call at 3299 hits the cache and one at 3300 exchanges again. With 300 the limit is 0, already
  // reached at the moment of issue. The largest 64-bit value must not wrap into the past when it
  // is added to the clock, so its token is still cached at 1000000.
  const Case cases[] = {
      {"fresh just before the margin", "3600", 3299, 1},
      {"stale at the margin", "3600", 3300, 2},
      {"300 s is never reused", "300", 0, 2},
      {"no expires_in is never reused", "", 0, 2},
      {"negative lifetime", "-5", 0, 2},
      {"huge lifetime does not overflow", "9223372036854775807", 1000000, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The fake counts exchanges per refresh token, so a fresh token per case keeps earlier cases
    // out of the count.
    std::string token = "cache-" + std::to_string(n++);
    fake_->SetTokenBehavior(token, TokenBehavior::Expiring(c.expiresIn));
    clock_ = 0;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto auth = NewAuthenticator(refreshConfig(token), settings(ex));
      auto first = co_await auth->GetAccessToken();
      EXPECT_TRUE(first.ok()) << c.name;
      // The first token's expiry was fixed while the clock stood at 0, so this value is also the
      // token's age in seconds at the second call.
      clock_ = c.secondCallAt;
      auto second = co_await auth->GetAccessToken();
      EXPECT_TRUE(second.ok()) << c.name;
    });
    EXPECT_EQ(fake_->TokenExchanges(token), c.exchanges) << c.name;
  }
}

TEST_F(AuthenticatorTest, RotatedRefreshTokenIsUsedNext) {
  // A lifetime of 0 forces an exchange on each call. The first sends rot-a and is given rot-b; the
  // second and third send rot-b, which gives the counts 1 and 2 below.
  auto rotating = TokenBehavior::Expiring("0");
  rotating.rotateTo = "rot-b";
  fake_->SetTokenBehavior("rot-a", rotating);
  fake_->SetTokenBehavior("rot-b", TokenBehavior::Expiring("0"));  // no new refresh token
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto auth = NewAuthenticator(refreshConfig("rot-a"), settings(ex));
    for (int i = 0; i < 3; ++i) {
      auto token = co_await auth->GetAccessToken();
      EXPECT_TRUE(token.ok());
    }
  });
  EXPECT_EQ(fake_->TokenExchanges("rot-a"), 1u);
  EXPECT_EQ(fake_->TokenExchanges("rot-b"), 2u);  // an absent refresh_token keeps the last one
}

// A token sink that takes a few turns of the event loop to commit, so a caller that did not wait
// for it would get its token before the commit.
struct RecordingSink {
  // Held through a shared pointer so that the test and the sink stored in the account's tokens
  // look at the same record, even if the sink object itself is copied.
  struct Record {
    std::vector<IssuedTokens> committed;
    int failFirst = 0;  // this many calls fail
    int calls = 0;
  };
  std::shared_ptr<Record> record;

  asio::awaitable<Result<void>> operator()(IssuedTokens issued) const {
    return commit(record, std::move(issued));
  }
  // Static and with its arguments by value, so the coroutine frame owns the record and the tokens.
  // A coroutine member would refer to the sink through `this` and break if that sink were gone
  // before the commit resumed.
  static asio::awaitable<Result<void>> commit(std::shared_ptr<Record> record, IssuedTokens issued) {
    for (int i = 0; i < 3; ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    // The counter is compared before it is raised: with failFirst = 1 the first call sees 0 < 1
    // and fails, the second sees 1 < 1 and commits. A failing call still counts but records
    // nothing.
    if (record->calls++ < record->failFirst)
      co_return Error("store: disk I/O error", ErrorKind::kStoreFailed);
    record->committed.push_back(std::move(issued));
    co_return Result<void>();
  }
};

TEST_F(AuthenticatorTest, EveryExchangeIsCommittedBeforeItsTokenIsHandedOut) {
  fake_->RejectRotatedTokens(true);
  auto record = std::make_shared<RecordingSink::Record>();
  const auto wallBefore = std::chrono::system_clock::now();
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    AccountTokens tokens;
    tokens.sink = RecordingSink{record};
    // Every exchange rotates, and no access token is reused (expires_in 1).
    auto auth = NewAuthenticator(refreshConfig("c;rotate=+;expires=1"), settings(ex), "", tokens);
    for (size_t i = 0; i < 3; ++i) {
      auto token = co_await auth->GetAccessToken();
      EXPECT_TRUE(token.ok()) << token.error().text;
      // Checked directly after the await. The sink needs three more turns of the loop before it
      // records, so a token returned without waiting would find only i entries here.
      EXPECT_EQ(record->committed.size(), i + 1) << "handed out before its commit";
      // The size check guards the index below, because the EXPECT above reports a mismatch but
      // does not stop the loop.
      if (token && record->committed.size() == i + 1) {
        EXPECT_EQ(record->committed[i].accessToken, *token);
      }
    }
  });
  // The refresh tokens in the order they are used: exchange i sends chain[i] and receives chain[i
  // + 1]. The commit names both, the sent one as what the store holds and the received one as its
  // replacement.
  const char* chain[] = {"c;rotate=+;expires=1", "c~1;rotate=+;expires=1", "c~2;rotate=+;expires=1",
                         "c~3;rotate=+;expires=1"};
  ASSERT_EQ(record->committed.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(record->committed[i].storedRefreshToken, chain[i]);
    EXPECT_EQ(record->committed[i].refreshToken, chain[i + 1]);
    // The commit's expiry is in wall-clock time, not on the fake clock. The moment of issue is not
    // known exactly, so it is bounded by the time before the run and the time now, each plus the 1
    // s lifetime.
    EXPECT_GE(record->committed[i].expiresAt, wallBefore + std::chrono::seconds(1));
    EXPECT_LE(record->committed[i].expiresAt,
              std::chrono::system_clock::now() + std::chrono::seconds(1));
    EXPECT_EQ(fake_->TokenExchanges(chain[i]), 1u) << chain[i];
  }
}

// The old refresh token may already be dead upstream: a failed commit keeps the new tokens in
// memory, hands the token out, and the next commit is made against what the store still holds.
TEST_F(AuthenticatorTest, AFailedCommitKeepsTheNewTokensAndTheNextCommitCatchesUp) {
  fake_->RejectRotatedTokens(true);
  auto record = std::make_shared<RecordingSink::Record>();
  // The first exchange sends d and receives d~1, but its commit fails, so the store still holds d.
  // The second sends d~1 from memory and receives d~2. Its commit therefore has to name d as the
  // stored token and d~2 as the new one, skipping d~1.
  record->failFirst = 1;
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    AccountTokens tokens;
    tokens.sink = RecordingSink{record};
    auto auth = NewAuthenticator(refreshConfig("d;rotate=+;expires=1"), settings(ex), "", tokens);
    auto first = co_await auth->GetAccessToken();
    EXPECT_TRUE(first.ok()) << "the token is handed out although its commit failed";
    auto second = co_await auth->GetAccessToken();
    EXPECT_TRUE(second.ok()) << (second ? "" : second.error().text);
  });
  EXPECT_EQ(fake_->TokenExchanges("d~1;rotate=+;expires=1"), 1u) << "the rotated token was used";
  ASSERT_EQ(record->committed.size(), 1u);
  EXPECT_EQ(record->committed[0].storedRefreshToken, "d;rotate=+;expires=1");
  EXPECT_EQ(record->committed[0].refreshToken, "d~2;rotate=+;expires=1");
}

TEST_F(AuthenticatorTest, FailuresReportTheirTextAndChangeNothing) {
  struct Case {
    const char* name;
    TokenBehavior behavior;
    std::string text;  // the whole text, or its beginning when `prefix`
    bool prefix;
    int times = 1;  // a request on a kept connection that dies unanswered is sent once more
  };
  auto hang = TokenBehavior::Of(TokenBehavior::Kind::kHang);
  std::vector<Case> cases = {
      {"400 with a body", TokenBehavior::Status(400, "{\"error\":\"invalid_grant\"}"),
       "token request returned 400: {\"error\":\"invalid_grant\"}", false},
      {"other 2xx is a failure", TokenBehavior::Status(201, "made"),
       "token request returned 201: made", false},
      {"500 with an empty body", TokenBehavior::Status(500, " "),
       "token request returned 500:  ", false},
      {"not JSON", TokenBehavior::Of(TokenBehavior::Kind::kNonJSON),
       "parse token response: ", true},
      {"fractional expires_in", TokenBehavior::Expiring("3600.5"),
       "parse token response: expires_in: expected an integer", false},
      {"string expires_in", TokenBehavior::Expiring("\"soon\""),
       "parse token response: expires_in: expected an integer", false},
      {"reset", TokenBehavior::Of(TokenBehavior::Kind::kReset), "token request failed: ", true, 2},
      {"hang until the time-out", hang, "token request failed: ", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string token = "fail-" + std::to_string(n++);
    clock_ = 0;
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      // The short time-out keeps the hanging case quick; the other cases are answered or cut off
      // without needing it.
      auto auth = NewAuthenticator(refreshConfig(token), settings(ex, 500ms));
      auto good = co_await auth->GetAccessToken();  // 3600 s token
      EXPECT_TRUE(good.ok()) << c.name;
      // With a 3600 s token this lies past the refresh limit of 3300 but before the expiry, so the
      // authenticator must exchange although its old token would still work.
      clock_ = 3400;  // stale but not yet expired
      // A queued behavior is used up by one request, after which the fake answers normally again.
      // The reset case queues two, because the client repeats a request that died on a kept
      // connection, and with only one queued that repeat would succeed and hide the failure.
      for (int i = 0; i < c.times; ++i) fake_->QueueTokenBehavior(token, c.behavior);
      auto failed = co_await auth->GetAccessToken();
      EXPECT_FALSE(failed.ok()) << c.name;  // the old, still valid token is not handed out
      if (!failed) {
        EXPECT_EQ(c.prefix ? failed.error().text.substr(0, c.text.size()) : failed.error().text,
                  c.text)
            << c.name;
      }
      auto again = co_await auth->GetAccessToken();  // tries again at once, same refresh token
      EXPECT_TRUE(again.ok()) << c.name;
      if (good && again) {
        EXPECT_NE(*good, *again) << c.name;
      }
    });
    // One good exchange before the failure, c.times failing requests, and one good exchange after
    // it: 3 in general, 4 for the reset case.
    EXPECT_EQ(fake_->TokenExchanges(token), 2u + c.times) << c.name;
  }
}

TEST_F(AuthenticatorTest, EmptyAccessTokenIsReturnedAndNotCached) {
  TokenBehavior empty;
  empty.fixedAccessToken = true;
  empty.accessToken = "";
  fake_->SetTokenBehavior("empty", empty);
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto auth = NewAuthenticator(refreshConfig("empty"), settings(ex));
    for (int i = 0; i < 2; ++i) {
      auto token = co_await auth->GetAccessToken();
      EXPECT_TRUE(token.ok());
      if (token) {
        EXPECT_EQ(*token, "");
      }
    }
  });
  // Both calls succeed, yet each one reached the server, so an empty token does not count as a
  // cache hit.
  EXPECT_EQ(fake_->TokenExchanges("empty"), 2u);
}

TEST_F(AuthenticatorTest, ModesAndUnusableEndpoint) {
  struct Case {
    const char* type;
    std::string endpoint;  // empty: the fake
    std::string text;      // expected error (beginning), empty for success
  };
  const Case cases[] = {
      {"sso", "", "SSO auth not yet implemented - use refresh_token"},
      {"credentials", "", "credentials file auth not yet implemented - use refresh_token"},
      {"SSO", "", ""},  // case-sensitive: upper case takes the refresh-token path
      {"", "", ""},
      {"something-else", "", ""},
      {"refresh_token", "not a url", "create token request: parse url: "},
  };
  for (const auto& c : cases) {
    run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto s = settings(ex);
      if (!c.endpoint.empty()) s.tokenEndpoint = c.endpoint;
      // Creating the authenticator reports no error. An unsupported mode or an endpoint that
      // cannot be parsed shows up only in the result of GetAccessToken.
      auto auth = NewAuthenticator(refreshConfig("mode", c.type), s);
      auto token = co_await auth->GetAccessToken();
      EXPECT_EQ(token.ok(), c.text.empty()) << c.type;
      if (!token) {
        EXPECT_EQ(token.error().text.substr(0, c.text.size()), c.text) << c.type;
      }
    });
  }
}

TEST_F(AuthenticatorTest, ConcurrentCallersOnAStaleTokenShareOneExchange) {
  auto slow = TokenBehavior::Expiring("3600");
  slow.delayMs = 100;  // every caller arrives while the exchange runs
  fake_->SetTokenBehavior("shared", slow);
  constexpr int kCallers = 16;
  // Sized up front, because the coroutines hold references to its elements and a reallocation
  // would invalidate them.
  std::vector<std::string> tokens(kCallers);
  std::atomic<int> failures{0};
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto auth = NewAuthenticator(refreshConfig("shared"), settings(ex));
    // The lambda captures nothing and takes all it needs as parameters. The body returns while the
    // callers are still waiting, which destroys this closure and the local `auth`; each
    // coroutine's own shared pointer keeps the authenticator alive, and the references point to
    // locals of the test that outlive run().
    auto call = [](std::shared_ptr<Authenticator> auth, std::string& out,
                   std::atomic<int>& failures) -> asio::awaitable<void> {
      auto token = co_await auth->GetAccessToken();
      if (token) {
        out = *token;
      } else {
        ++failures;
      }
    };
    for (int i = 0; i < kCallers; ++i)
      asio::co_spawn(ex, call(auth, tokens[i], failures), asio::detached);
    // Without a co_await in it, the body needs this statement to be a coroutine at all.
    co_return;
  });
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(fake_->TokenExchanges("shared"), 1u);
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
}

TEST_F(AuthenticatorTest, WaitersExchangeInTurnAfterAFailure) {
  auto failing = TokenBehavior::Status(503, "busy");
  failing.delayMs = 20;
  // Set rather than queued, so the failure persists for all the callers instead of being used up
  // by the first.
  fake_->SetTokenBehavior("down", failing);
  constexpr int kCallers = 6;
  std::atomic<int> failures{0};
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto auth = NewAuthenticator(refreshConfig("down"), settings(ex));
    auto call = [](std::shared_ptr<Authenticator> auth,
                   std::atomic<int>& failures) -> asio::awaitable<void> {
      auto token = co_await auth->GetAccessToken();
      if (!token) ++failures;
    };
    for (int i = 0; i < kCallers; ++i) asio::co_spawn(ex, call(auth, failures), asio::detached);
    co_return;
  });
  EXPECT_EQ(failures.load(), kCallers);
  // A failure is neither cached nor shared: each waiter gets the lock in turn, finds no usable
  // token and makes its own attempt, so 6 callers cause 6 exchanges.
  EXPECT_EQ(fake_->TokenExchanges("down"), static_cast<uint64_t>(kCallers));
}

TEST_F(AuthenticatorTest, AnAccountsProxyCarriesOnlyItsOwnExchanges) {
  testing::ConnectProxy proxy(testing::ProxyCredentials{"acct", "s3cret"});
  const std::string target = "127.0.0.1:" + std::to_string(fake_->Port());
  run([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // One token client for both, as in the gateway.
    TokenExchangeSettings shared = settings(ex);
    auto proxied = NewAuthenticator(refreshConfig("rt-proxied"), shared, proxy.Url("acct:s3cret"));
    // Runs after the proxied account on the same client and to the same server. A connection
    // reused by target alone would send this exchange through the other account's tunnel.
    auto direct = NewAuthenticator(refreshConfig("rt-direct"), shared);
    auto wrong = NewAuthenticator(refreshConfig("rt-wrong"), shared, proxy.Url("acct:not-s3cret"));
    EXPECT_EQ(proxied->ProxyURL(), proxy.Url("acct:s3cret"));
    auto viaProxy = co_await proxied->GetAccessToken();
    EXPECT_TRUE(viaProxy.ok()) << viaProxy.error().text;
    auto around = co_await direct->GetAccessToken();
    EXPECT_TRUE(around.ok()) << around.error().text;
    auto refused = co_await wrong->GetAccessToken();
    EXPECT_FALSE(refused.ok());
    if (!refused) {
      EXPECT_TRUE(refused.error().text.starts_with("token request failed: "))
          << refused.error().text;
      // The wrong password contains the right one, so this one search would find either of them in
      // the error text.
      EXPECT_EQ(refused.error().text.find("s3cret"), std::string::npos) << refused.error().text;
    }
  });
  EXPECT_EQ(proxy.Tunnels(target), 1) << "only the proxied account's exchange";
  EXPECT_EQ(fake_->TokenExchanges("rt-proxied"), 1u);
  EXPECT_EQ(fake_->TokenExchanges("rt-direct"), 1u);
  // The proxy turned the credentials down, so the request never reached the token server. It also
  // did not borrow the tunnel that the first account had opened with the right ones.
  EXPECT_EQ(fake_->TokenExchanges("rt-wrong"), 0u);
}

TEST_F(AuthenticatorTest, TheEnvironmentsProxyCarriesTheOthersExchanges) {
  testing::ConnectProxy own(testing::ProxyCredentials{"acct", "s3cret"});
  testing::ConnectProxy environment(testing::ProxyCredentials{"env", "pw"});
  const std::string target = "127.0.0.1:" + std::to_string(fake_->Port());
  run([&](asio::any_io_executor) -> asio::awaitable<void> {
    TokenExchangeSettings s = settings();
    s.environmentProxy = environment.Url("env:pw");
    auto proxied = NewAuthenticator(refreshConfig("env-own"), s, own.Url("acct:s3cret"));
    auto plain = NewAuthenticator(refreshConfig("env-plain"), s);
    auto ownToken = co_await proxied->GetAccessToken();
    EXPECT_TRUE(ownToken.ok()) << ownToken.error().text;
    auto plainToken = co_await plain->GetAccessToken();
    EXPECT_TRUE(plainToken.ok()) << plainToken.error().text;

    // A proxy the environment names but that cannot be used fails only the accounts that would
    // take it.
    s.environmentProxy = Error("HTTPS_PROXY: unsupported scheme \"socks5\": only http:// proxies");
    auto unusable = NewAuthenticator(refreshConfig("env-unusable"), s);
    auto failed = co_await unusable->GetAccessToken();
    EXPECT_FALSE(failed.ok());
    if (!failed) {
      EXPECT_EQ(failed.error().text,
                "create token request: HTTPS_PROXY: unsupported scheme \"socks5\": only http:// "
                "proxies");
    }
    // The account's own proxy takes precedence, so the unusable setting from the environment is
    // not an obstacle here.
    auto stillOwn = NewAuthenticator(refreshConfig("env-own-2"), s, own.Url("acct:s3cret"));
    auto ownAgain = co_await stillOwn->GetAccessToken();
    EXPECT_TRUE(ownAgain.ok()) << ownAgain.error().text;
  });
  EXPECT_EQ(own.Tunnels(target), 1) << "the account's own proxy, kept alive for the second";
  EXPECT_EQ(environment.Tunnels(target), 1) << "only the account without a proxy";
  auto connects = environment.Connects();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].authorization, "Basic ZW52OnB3");
  EXPECT_EQ(fake_->TokenExchanges("env-unusable"), 0u);
  // One connection through each proxy. The second account with its own proxy reused the first
  // one's tunnel, and the unusable setting failed before connecting.
  EXPECT_EQ(fake_->ConnectionsAccepted(), 2u) << "nothing went around the proxies";
}

TEST_F(AuthenticatorTest, AnswersAreBoundedAndErrorTextsCut) {
  // One byte over the cap, the smallest answer that has to be refused.
  const std::string overCap(kMaxTokenAnswerBytes + 1, 'x');
  // "token request returned 500: a" is 29 bytes, then two bytes per character: the cut at 4096
  // bytes falls inside one.
  std::string accents = "a";
  while (accents.size() < 3 * kMaxTokenErrorBytes) accents += "\xc3\xa9";
  struct Case {
    const char* name;
    TokenBehavior behavior;
    std::string start;  // the text, or its beginning when it is cut
    std::size_t size;   // of the whole text
    ErrorKind kind;
  };
  const std::string tooLarge = "read token response: answer larger than 1048576 bytes";
  // An answer over the cap gives the same error whatever its status, while one of exactly the cap
  // is read and reported with its status. In the accented text two-byte characters start at the
  // odd offsets 29, 31 and so on. One starting at 4095 would need byte 4096 as well, so it is
  // dropped whole and 4095 bytes remain. The single-byte text fills the limit exactly.
  const Case cases[] = {
      {"answer over the cap", TokenBehavior::Status(200, overCap), tooLarge, tooLarge.size(),
       ErrorKind::kExchangeFailed},
      {"error answer over the cap", TokenBehavior::Status(400, overCap), tooLarge, tooLarge.size(),
       ErrorKind::kExchangeFailed},
      {"long error answer", TokenBehavior::Status(500, accents),
       "token request returned 500: a\xc3\xa9", kMaxTokenErrorBytes - 1,
       ErrorKind::kExchangeFailed},
      {"error answer of exactly the cap",
       TokenBehavior::Status(503, std::string(kMaxTokenAnswerBytes, 'y')),
       "token request returned 503: yyy", kMaxTokenErrorBytes, ErrorKind::kExchangeFailed},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string token = "bounded-" + std::to_string(n++);
    fake_->SetTokenBehavior(token, c.behavior);
    run([&](asio::any_io_executor) -> asio::awaitable<void> {
      auto auth = NewAuthenticator(refreshConfig(token), settings());
      auto failed = co_await auth->GetAccessToken();
      EXPECT_FALSE(failed.ok()) << c.name;
      if (failed) co_return;
      const std::string& text = failed.error().text;
      EXPECT_TRUE(text.starts_with(c.start)) << c.name << ": " << text.substr(0, 80);
      EXPECT_EQ(text.size(), c.size) << c.name;
      EXPECT_EQ(failed.error().kind, c.kind) << c.name;
      // Never half a character at the end.
      EXPECT_NE(static_cast<unsigned char>(text.back()), 0xc3) << c.name;
    });
  }
}

// Each shard exchanges on its own client; the account's lock still lets only one exchange run,
// and every caller resumes on its own shard.
TEST_F(AuthenticatorTest, CallersOnEveryShardShareOneExchange) {
  auto slow = TokenBehavior::Expiring("3600");
  slow.delayMs = 100;  // callers on every shard arrive while the exchange runs
  fake_->SetTokenBehavior("shards", slow);
  constexpr int kShards = 3;
  constexpr int kCallers = 8;
  // Made on the test's own thread, where no shard client is set. That works because the client is
  // looked up only during an exchange, on the shard that runs it.
  auto auth = NewAuthenticator(refreshConfig("shards"), settings());
  std::vector<std::string> tokens(kShards * kCallers);
  std::atomic<int> failures{0};
  std::atomic<int> moved{0};
  auto call = [](std::shared_ptr<Authenticator> auth, std::string& out, std::atomic<int>& failures,
                 std::atomic<int>& moved) -> asio::awaitable<void> {
    // Taken before the await and compared after it: waiting for a lock released on another shard
    // must not leave the coroutine running on that shard's thread.
    const auto thread = std::this_thread::get_id();
    auto token = co_await auth->GetAccessToken();
    if (std::this_thread::get_id() != thread) ++moved;
    if (token) {
      out = *token;
    } else {
      ++failures;
    }
  };
  std::vector<std::thread> shards;
  for (int shard = 0; shard < kShards; ++shard) {
    // The shard number is captured by value, since the loop changes the variable while the threads
    // are starting. The rest is captured by reference and stays valid because the threads are
    // joined below.
    shards.emplace_back([&, shard] {
      runShard([&, shard](asio::any_io_executor ex) -> asio::awaitable<void> {
        for (int i = 0; i < kCallers; ++i) {
          // Each caller has its own slot, for example shard 2 with caller 7 writes element 23 of
          // 24, so the threads never write the same string.
          asio::co_spawn(ex, call(auth, tokens[shard * kCallers + i], failures, moved),
                         asio::detached);
        }
        co_return;
      });
    });
  }
  // Joining comes before the checks: the token strings are not atomic and may be read here only
  // once the writing threads have ended.
  for (auto& shard : shards) shard.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(moved.load(), 0);
  EXPECT_EQ(fake_->TokenExchanges("shards"), 1u);
  for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
}

}  // namespace
}  // namespace zg::auth
