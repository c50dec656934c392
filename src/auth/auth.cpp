#include "auth/auth.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/beast/core/string.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "common/hex.h"
#include "common/log.h"
#include "observe/metrics.h"
#include "upstream/h1_client.h"
#include "wire/json.h"

namespace zg::auth {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kClientID = "zelto-cli";
// Longest lifetime taken from an answer: keeps "now + expires_in" far from overflowing the clock.
constexpr std::int64_t kMaxLifetimeSeconds = 100LL * 365 * 24 * 3600;

struct TokenAnswer {
  std::string accessToken;
  std::string refreshToken;
  std::int64_t expiresIn = 0;
  std::string idToken;
};

// Reads the token answer: members matched exactly or else without regard to case, later members
// win, null leaves a member empty, unknown members are ignored, a wrong kind fails the read.
Result<TokenAnswer> parseTokenAnswer(std::string_view body) {
  auto parsed = wire::ParseJSON(body);
  if (!parsed) return parsed.error();
  TokenAnswer answer;
  if (parsed->is_null()) return answer;
  if (!parsed->is_object()) return Error("expected a JSON object");
  struct Field {
    std::string_view name;
    std::string* text;
    std::int64_t* number;
  };
  const Field fields[] = {
      {"access_token", &answer.accessToken, nullptr},
      {"refresh_token", &answer.refreshToken, nullptr},
      {"expires_in", nullptr, &answer.expiresIn},
      {"id_token", &answer.idToken, nullptr},
  };
  for (const auto& member : parsed->as_object()) {
    std::string_view key = member.key();
    const Field* field = nullptr;
    for (const auto& f : fields) {
      if (f.name == key) field = &f;
    }
    if (field == nullptr) {
      for (const auto& f : fields) {
        if (boost::beast::iequals(f.name, key)) field = &f;
      }
    }
    if (field == nullptr || member.value().is_null()) continue;
    const json::value& v = member.value();
    if (field->text != nullptr) {
      if (!v.is_string()) return Error(std::string(field->name) + ": expected a string");
      *field->text = std::string(v.get_string());
    } else if (v.is_int64()) {
      *field->number = v.get_int64();
    } else {
      return Error(std::string(field->name) + ": expected an integer");
    }
  }
  return answer;
}

// The OAuth answer for a refresh token that is revoked, expired or rotated away: no exchange with
// it will ever succeed again.
bool refusesRefreshToken(std::string_view body) {
  auto parsed = wire::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return false;
  const json::value* error = parsed->as_object().if_contains("error");
  return error != nullptr && error->is_string() && error->get_string() == "invalid_grant";
}

std::string buildForm(std::string_view refreshToken) {
  // Members in key order.
  std::string form;
  form.append("client_id=").append(FormEscape(kClientID));
  form.append("&grant_type=").append(FormEscape("refresh_token"));
  form.append("&refresh_token=").append(FormEscape(refreshToken));
  return form;
}

// The error with its text cut to kMaxTokenErrorBytes, never inside a UTF-8 sequence: an error
// answer's body is part of the text, and the text reaches the client and the log.
Error cutText(Error error) {
  std::string& text = error.text;
  if (text.size() <= kMaxTokenErrorBytes) return error;
  std::size_t end = kMaxTokenErrorBytes;
  // Back to the first byte of the character the cut falls in; a sequence is at most 4 bytes long.
  for (int i = 0; i < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++i) {
    --end;
  }
  text.resize(end);
  return error;
}

void countExchange(const Result<std::string>& exchanged) {
  observe::CountTokenExchange(exchanged ? observe::TokenOutcome::kOk
                              : MeaningOf(exchanged.error().kind).health == Health::kDisable
                                  ? observe::TokenOutcome::kRejected
                                  : observe::TokenOutcome::kFailed);
}

}  // namespace

std::string FormEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      AppendHex(out, c, /*upper=*/true);
    }
  }
  return out;
}

Authenticator::Authenticator(AuthConfig cfg, TokenExchangeSettings settings, std::string proxyURL,
                             AccountTokens tokens)
    : authType_(std::move(cfg.AuthType)),
      refreshToken_(std::move(cfg.RefreshToken)),
      storedRefreshToken_(refreshToken_),
      ssoStartURL_(std::move(cfg.SSOStartURL)),
      ssoRegion_(std::move(cfg.SSORegion)),
      ssoAccountID_(std::move(cfg.SSOAccountID)),
      ssoRoleName_(std::move(cfg.SSORoleName)),
      credsFile_(std::move(cfg.CredsFile)),
      settings_(std::move(settings)),
      proxyURL_(std::move(proxyURL)),
      sink_(std::move(tokens.sink)),
      shared_(std::move(tokens.shared)) {
  adopt(std::move(tokens.accessToken), tokens.expiresAt);
  publish();
}

// A token with a wall-clock expiry, carried over to the monotonic clock the cache runs on.
void Authenticator::adopt(std::string accessToken,
                          std::chrono::system_clock::time_point expiresAt) {
  auto left = expiresAt - std::chrono::system_clock::now();
  if (!accessToken.empty() && left > std::chrono::system_clock::duration::zero()) {
    accessToken_ = std::move(accessToken);
    expiresAt_ = now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
  }
}

std::shared_ptr<Authenticator> NewAuthenticator(AuthConfig cfg, TokenExchangeSettings settings,
                                                std::string proxyURL, AccountTokens tokens) {
  return std::make_shared<Authenticator>(std::move(cfg), std::move(settings), std::move(proxyURL),
                                         std::move(tokens));
}

std::chrono::steady_clock::time_point Authenticator::now() const {
  return settings_.now ? settings_.now() : std::chrono::steady_clock::now();
}

std::optional<std::string> Authenticator::publishedToken() const {
  std::lock_guard lock(publishedMu_);
  if (publishedToken_.empty() || now() >= publishedExpiresAt_ - kTokenRefreshMargin) {
    return std::nullopt;
  }
  return publishedToken_;
}

void Authenticator::publish() {
  std::lock_guard lock(publishedMu_);
  publishedToken_ = accessToken_;
  publishedExpiresAt_ = expiresAt_;
}

asio::awaitable<Result<std::string>> Authenticator::GetAccessToken() {
  if (std::optional<std::string> token = publishedToken()) co_return std::move(*token);
  AsyncMutex::Guard held = co_await mu_.Lock();
  Result<std::string> token = co_await currentToken();
  publish();
  co_return token;
}

asio::awaitable<Result<std::string>> Authenticator::currentToken() {
  if (!accessToken_.empty() && now() < expiresAt_ - kTokenRefreshMargin) co_return accessToken_;
  if (authType_ == "sso") co_return ssoAuth();
  if (authType_ == "credentials") co_return credentialsAuth();
  if (shared_) co_return co_await sharedRefresh();
  Result<std::string> exchanged = co_await refreshTokenAuth();
  countExchange(exchanged);
  co_return exchanged;
}

asio::awaitable<void> Authenticator::Invalidate(std::string token) {
  AsyncMutex::Guard held = co_await mu_.Lock();
  // Only the token that failed: another request may already hold a newer one.
  if (accessToken_ == token) {
    accessToken_.clear();
    expiresAt_ = {};
    publish();
  }
  if (shared_) co_await shared_->Forget(std::move(token));
}

// Another process may have exchanged the refresh token already (and the identity service may
// have rotated it since): the stored state decides, under the account's exchange lock.
asio::awaitable<Result<std::string>> Authenticator::sharedRefresh() {
  Result<SharedTokens::State> state = co_await shared_->Acquire(kTokenRefreshMargin);
  // The store's own kind (away, or the account gone) decides, not the token step's.
  if (!state) co_return state.error().Wrap("token lock");
  if (!state->exclusive) {
    // Fresh by the store's clock: used as it is, even if this machine's clock runs ahead, since
    // exchanging without the lock could present a refresh token another gateway has rotated.
    std::string token = state->accessToken;
    adopt(std::move(state->accessToken), state->expiresAt);
    co_return token;
  }
  adopt(std::move(state->accessToken), state->expiresAt);
  if (!accessToken_.empty() && now() < expiresAt_ - kTokenRefreshMargin) {
    co_await shared_->Release();
    co_return accessToken_;
  }
  if (!state->refreshToken.empty()) {
    refreshToken_ = state->refreshToken;
    storedRefreshToken_ = std::move(state->refreshToken);
  }
  Result<std::string> exchanged = co_await refreshTokenAuth();
  co_await shared_->Release();
  countExchange(exchanged);
  co_return exchanged;
}

// These kinds of credentials cannot obtain a token: the account is disabled on its first try
// rather than failing every request sent to it.
Result<std::string> Authenticator::ssoAuth() {
  return Error("SSO auth not yet implemented - use refresh_token", ErrorKind::kCannotAuthenticate);
}

Result<std::string> Authenticator::credentialsAuth() {
  return Error("credentials file auth not yet implemented - use refresh_token",
               ErrorKind::kCannotAuthenticate);
}

asio::awaitable<Result<std::string>> Authenticator::refreshTokenAuth() {
  Result<std::string> exchanged = co_await exchange();
  if (!exchanged) co_return cutText(exchanged.error());
  co_return exchanged;
}

asio::awaitable<Result<std::string>> Authenticator::exchange() {
  upstream::HttpRequest request;
  request.method = "POST";
  request.url = settings_.tokenEndpoint;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = buildForm(refreshToken_);
  request.timeout = settings_.timeout;
  if (!proxyURL_.empty()) {
    request.proxyURL = proxyURL_;
  } else if (settings_.environmentProxy) {
    request.proxyURL = *settings_.environmentProxy;
  } else {
    // The environment's proxy serves every account alike: no account's fault.
    co_return settings_.environmentProxy.error()
        .As(ErrorKind::kLocalConfig)
        .Wrap("create token request");
  }
  if (auto checked = upstream::CheckRequest(request); !checked) {
    co_return checked.error().OrKind(ErrorKind::kExchangeFailed).Wrap("create token request");
  }
  upstream::H1Client* client = settings_.httpClient ? settings_.httpClient() : nullptr;
  if (client == nullptr) {
    co_return Error("no http client", ErrorKind::kLocalConfig).Wrap("create token request");
  }

  Result<upstream::H1Stream> sent = co_await client->Stream(std::move(request));
  if (!sent) co_return sent.error().OrKind(ErrorKind::kExchangeFailed).Wrap("token request failed");
  upstream::H1Stream::Prefix body = co_await sent->ReadAtMost(kMaxTokenAnswerBytes);
  if (body.failure) {
    co_return body.failure->OrKind(ErrorKind::kExchangeFailed).Wrap("read token response");
  }
  if (body.truncated) {
    co_return Error("answer larger than " + std::to_string(kMaxTokenAnswerBytes) + " bytes",
                    ErrorKind::kExchangeFailed)
        .Wrap("read token response");
  }
  int status = sent->status();

  if (status != 200) {
    Error refused(
        "token request returned " + std::to_string(status) + ": " + body.bytes,
        refusesRefreshToken(body.bytes) ? ErrorKind::kTokenRejected : ErrorKind::kExchangeFailed);
    refused.status = status;
    co_return refused;
  }
  Result<TokenAnswer> answer = parseTokenAnswer(body.bytes);
  if (!answer)
    co_return answer.error().OrKind(ErrorKind::kExchangeFailed).Wrap("parse token response");

  std::int64_t lifetime = std::clamp(answer->expiresIn, -kMaxLifetimeSeconds, kMaxLifetimeSeconds);
  accessToken_ = std::move(answer->accessToken);
  if (!answer->refreshToken.empty()) refreshToken_ = std::move(answer->refreshToken);
  expiresAt_ = now() + std::chrono::seconds(lifetime);
  if (sink_) {
    IssuedTokens issued{storedRefreshToken_, refreshToken_, accessToken_,
                        std::chrono::system_clock::now() + std::chrono::seconds(lifetime)};
    Result<void> saved = co_await sink_(std::move(issued));
    if (saved) {
      storedRefreshToken_ = refreshToken_;
    } else {
      // The identity service may already have retired the old refresh token, so the new tokens
      // stay in memory and the token is still handed out: failing the request would not save the
      // account. The next exchange stores again against what the store still holds.
      LogLine("token exchange: tokens kept in memory only: " + saved.error().text);
    }
  }
  co_return accessToken_;
}

}  // namespace zg::auth
