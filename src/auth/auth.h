// Account credentials and the exchange of a refresh token for bearer access tokens at the identity
// service's token endpoint.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/async_mutex.h"
#include "common/result.h"

namespace zg::upstream {
class H1Client;
}  // namespace zg::upstream

namespace zg::auth {

// The identity service's token endpoint when the configuration names none.
inline constexpr std::string_view kDefaultTokenEndpoint = "https://identity.zelto.ai/oauth2/token";
inline constexpr std::chrono::seconds kTokenExchangeTimeout{30};
// The largest token answer read; a longer one fails the exchange.
inline constexpr std::size_t kMaxTokenAnswerBytes = 1024 * 1024;
// Longest error text an exchange hands on (to a client and the log); a longer one is cut.
inline constexpr std::size_t kMaxTokenErrorBytes = 4096;
// A token is not handed out within this margin of its expiry.
inline constexpr std::chrono::seconds kTokenRefreshMargin{300};

// An account's credentials. Only AuthType and RefreshToken are read; the rest is kept as given.
struct AuthConfig {
  std::string AuthType;  // "refresh_token", "sso", "credentials"; anything else: "refresh_token"
  std::string RefreshToken;
  std::string SSOStartURL;
  std::string SSORegion;
  std::string SSOAccountID;
  std::string SSORoleName;
  std::string CredsFile;
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// What a successful exchange leaves an account with.
struct IssuedTokens {
  // The refresh token the account's store holds now: the one the authenticator was made with, or
  // the last one its sink accepted.
  std::string storedRefreshToken;
  std::string refreshToken;  // to use from now on: rotated by the identity service, or the same
  std::string accessToken;
  std::chrono::system_clock::time_point expiresAt{};  // wall clock, so it means something later
};

// Makes an exchange's tokens durable. Awaited inside the exchange, before the new access token is
// handed out, so a rotated refresh token is stored before anything uses what it bought. It must
// not be a coroutine lambda with captures: a named functor or a plain function.
using TokenSink = std::function<boost::asio::awaitable<Result<void>>(IssuedTokens)>;

// An account's token state shared with other gateway processes on the same accounts: exchanges of
// the account are serialised across all of them, and a token one of them got is used by the rest.
class SharedTokens {
 public:
  struct State {
    bool exclusive = false;    // the caller holds the account's exchange lock until Release
    std::string refreshToken;  // the latest stored; empty when none is stored
    std::string accessToken;   // the latest stored; empty when none
    std::chrono::system_clock::time_point expiresAt{};
  };
  virtual ~SharedTokens() = default;
  // Returns at once with a stored access token that is still good `margin` before its expiry;
  // otherwise takes the account's exchange lock, waiting (without blocking a thread) while another
  // process holds it, and returns the stored state with exclusive set.
  virtual boost::asio::awaitable<Result<State>> Acquire(std::chrono::seconds margin) = 0;
  // Gives the exchange lock back, if this object holds it.
  virtual boost::asio::awaitable<void> Release() = 0;
  // Drops the stored access token if it is still `token`.
  virtual boost::asio::awaitable<void> Forget(std::string token) = 0;
};

// What an account brings to its authenticator besides its credentials.
struct AccountTokens {
  TokenSink sink;  // empty: tokens live in memory only
  // Set when other processes use the account too; the sink then stores where they look.
  std::shared_ptr<SharedTokens> shared;
  // An access token cached by an earlier run of the process, used while fresh.
  std::string accessToken;
  std::chrono::system_clock::time_point expiresAt{};
};

// The HTTP client of the worker shard whose thread calls (null when there is none). An exchange
// runs on the thread of the task that asked for the token, on that shard's client and its
// connections, with no hop to another thread.
using CallerClient = std::function<upstream::H1Client*()>;

// What every authenticator of the process shares.
struct TokenExchangeSettings {
  // Empty, or a null client: exchanges fail with "create token request: no http client".
  CallerClient httpClient;
  std::string tokenEndpoint = std::string(kDefaultTokenEndpoint);
  // The proxy of exchanges for accounts without one of their own: the one the environment names
  // for the token endpoint (upstream::ProxyFromEnvironment); empty: direct. An error (a proxy
  // that cannot be used) fails those exchanges with "create token request: <error>".
  Result<std::string> environmentProxy = std::string();
  // Overall time-out of one exchange: connecting, sending, waiting and reading the answer.
  std::chrono::milliseconds timeout = kTokenExchangeTimeout;
  SteadyNow now;  // empty: std::chrono::steady_clock::now
};

// Form encoding as in a URL query: space as "+", every byte other than a letter, a digit or
// "-_.~" as %XX with uppercase hex digits.
std::string FormEscape(std::string_view s);

// Turns one account's refresh token into access tokens, cached until 5 minutes before expiry.
// Safe to call from several tasks at once, on any shards: exchanges of one account are serialised
// by an async lock that holds across threads, so callers that arrive during an exchange wait
// (without blocking a thread, each resuming on its own executor) and then find its token. Shared
// by the account entry and every lease on the account.
//
// An exchange: POST of the form to the token endpoint on the calling shard's client, through the
// account's proxy when it has one (a CONNECT tunnel with its Basic credentials, whatever the
// environment says), else the environment's; settings.timeout overall; TLS verified against the
// upstream's CA file or the system's store. At most kMaxTokenAnswerBytes of the answer are read:
// a longer one fails with "read token response: answer larger than <N> bytes". An error text
// longer than kMaxTokenErrorBytes (an error answer's body is part of it) is cut to that size at a
// UTF-8 character boundary.
class Authenticator {
 public:
  // `proxyURL`: the account's http:// proxy for its token exchanges; empty: the environment's
  // proxy, if any (settings.environmentProxy).
  Authenticator(AuthConfig cfg, TokenExchangeSettings settings, std::string proxyURL = {},
                AccountTokens tokens = {});

  // The cached token while fresh, else the result of a new exchange. Either a token (possibly
  // empty, when the identity service sent none) or an error; never the old token after a failed
  // exchange, and a failure changes nothing that is cached. An error answer whose OAuth error is
  // "invalid_grant" is of kind kTokenRejected; every other failure of the exchange kExchangeFailed,
  // but for a store that is away (kStoreUnavailable) and this gateway's own set-up (kLocalConfig).
  boost::asio::awaitable<Result<std::string>> GetAccessToken();
  // The cached token while fresh, without waiting; nothing when GetAccessToken must be awaited.
  std::optional<std::string> FreshAccessToken() const { return publishedToken(); }

  // Forgets the cached access token if it is still `token` (the upstream refused it), so the
  // next GetAccessToken exchanges the refresh token again.
  boost::asio::awaitable<void> Invalidate(std::string token);

  const std::string& AuthType() const { return authType_; }
  const std::string& ProxyURL() const { return proxyURL_; }

 private:
  boost::asio::awaitable<Result<std::string>> currentToken();      // mu_ held
  boost::asio::awaitable<Result<std::string>> refreshTokenAuth();  // mu_ held
  boost::asio::awaitable<Result<std::string>> exchange();          // mu_ held
  boost::asio::awaitable<Result<std::string>> sharedRefresh();     // mu_ held
  void adopt(std::string accessToken, std::chrono::system_clock::time_point expiresAt);
  Result<std::string> ssoAuth();
  Result<std::string> credentialsAuth();
  std::chrono::steady_clock::time_point now() const;
  // The published token while fresh; nullopt when GetAccessToken must take mu_.
  std::optional<std::string> publishedToken() const;
  void publish();  // mu_ held

  // Guards refreshToken_, storedRefreshToken_, accessToken_, expiresAt_; held across the
  // exchange and its sink.
  AsyncMutex mu_;
  const std::string authType_;
  std::string refreshToken_;
  std::string storedRefreshToken_;  // what the sink last accepted (see IssuedTokens)
  const std::string ssoStartURL_;
  const std::string ssoRegion_;
  const std::string ssoAccountID_;
  const std::string ssoRoleName_;
  const std::string credsFile_;
  std::string accessToken_;
  std::chrono::steady_clock::time_point expiresAt_{};
  const TokenExchangeSettings settings_;
  const std::string proxyURL_;
  const TokenSink sink_;
  const std::shared_ptr<SharedTokens> shared_;
  // accessToken_ and expiresAt_ as they stood when mu_ was last released: a fresh token is handed
  // out from here without taking mu_ (or a coroutine frame for its lock), as it would be once mu_
  // was taken, since nothing changes them but a holder of mu_.
  mutable std::mutex publishedMu_;  // guards the two below
  std::string publishedToken_;
  std::chrono::steady_clock::time_point publishedExpiresAt_{};
};

std::shared_ptr<Authenticator> NewAuthenticator(AuthConfig cfg, TokenExchangeSettings settings,
                                                std::string proxyURL = {},
                                                AccountTokens tokens = {});

}  // namespace zg::auth
