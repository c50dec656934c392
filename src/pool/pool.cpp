#include "pool/pool.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <unordered_set>
#include <utility>

#include <boost/json/array.hpp>

#include "pool/clock.h"

namespace zg::pool {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr std::string_view kIDPrefix = "acct-";

// The number an id carries when read with the scan pattern "acct-%d": optional blanks, an optional
// sign, decimal digits (anything after them ignored), within 64 bits.
std::optional<std::int64_t> scanAccountNumber(std::string_view id) {
  if (id.size() <= kIDPrefix.size() || !id.starts_with(kIDPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kIDPrefix.size());
  size_t i = 0;
  while (i < rest.size() && rest[i] != '\n' && std::isspace(static_cast<unsigned char>(rest[i])))
    ++i;
  bool negative = false;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
    negative = rest[i] == '-';
    ++i;
  }
  size_t digitsStart = i;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
  if (i == digitsStart) return std::nullopt;
  // Read as the negative magnitude so that the most negative value fits.
  std::int64_t value = 0;
  for (size_t k = digitsStart; k < i; ++k) {
    int digit = rest[k] - '0';
    // Checked before the multiplication, which could otherwise overflow. The division truncates
    // toward zero, which makes the bound exact: at -922337203685477580 a digit 8 still fits, while
    // a 9 is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // Negating the minimum would overflow, so 9223372036854775808 is accepted only with a minus
    // sign.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

json::value textOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  return json::value(text);
}

json::value timeOrNull(const std::optional<std::chrono::system_clock::time_point>& t) {
  if (!t) return nullptr;
  return json::value(FormatRFC3339(*t));
}

// The members both reports give of an account (written in name order whatever the order here).
json::object accountMembers(const AccountReport& a) {
  json::object o;
  o["id"] = a.ID;
  o["source"] = a.Source;
  o["disabled"] = a.Disabled;
  o["total_requests"] = a.TotalRequests;
  o["error_count"] = a.ErrorCount;
  o["disabled_reason"] = textOrNull(a.DisabledReason);
  o["cooldown_until"] = timeOrNull(a.CooldownUntil);
  o["last_error"] = textOrNull(a.LastError);
  return o;
}

}  // namespace

std::string ErrorExcerpt(std::string_view text) {
  if (text.size() <= kMaxLastErrorBytes) return std::string(text);
  // text[end] is the first byte dropped. While it is a continuation byte the cut lies inside a
  // character, so the end moves back to that character's lead byte and drops it whole: a
  // three-byte character at bytes 510 to 512 leaves 510 bytes.
  size_t end = kMaxLastErrorBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

std::chrono::nanoseconds CooldownFor(double baseSeconds, int strike) {
  double seconds = baseSeconds;
  // Doubling stops once the cap is reached, so a huge strike count costs only a few steps. With a
  // base of 60, strike 3 gives 240 s, and strike 5 reaches 960 and is clamped to 900. A negative
  // base ends as 0.
  for (int i = 1; i < strike && seconds < static_cast<double>(kMaxCooldown.count()); ++i)
    seconds *= 2;
  seconds = std::clamp(seconds, 0.0, static_cast<double>(kMaxCooldown.count()));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

std::string DisabledReasonFor(const Error& e) {
  if (e.kind == ErrorKind::kCannotAuthenticate) return ErrorExcerpt(e.text);
  return std::string(kTokenRejectedReason);
}

PoolConfig WithDefaults(PoolConfig cfg) {
  // Only an exact zero takes the default here, so a negative limit survives and keeps its meaning
  // of no limit. MaxSessions differs: negative values are replaced too.
  if (cfg.MaxInflightPerAccount == 0) cfg.MaxInflightPerAccount = 5;
  if (cfg.MaxGlobalInflight == 0) cfg.MaxGlobalInflight = 50;
  if (cfg.BusyRetryAfterSeconds == 0.0) cfg.BusyRetryAfterSeconds = 2.0;
  if (cfg.MaxSessions <= 0) cfg.MaxSessions = kDefaultMaxSessions;
  return cfg;
}

std::string NextAccountID(const std::vector<std::string_view>& ids) {
  // Starting at -1 makes the first id acct-0 when the list is empty or holds no number of 0 or
  // more.
  std::int64_t highest = -1;
  for (std::string_view id : ids) {
    if (auto number = scanAccountNumber(id); number && *number > highest) highest = *number;
  }
  std::string id(kIDPrefix);
  // The result cannot be in the list, since its own number would then have raised the highest. The
  // test keeps the addition from overflowing.
  if (highest < std::numeric_limits<std::int64_t>::max()) {
    return id.append(std::to_string(highest + 1));
  }
  // One more than the largest does not exist; the smallest free number keeps ids unique.
  std::unordered_set<std::string_view> taken(ids.begin(), ids.end());
  // Ends after at most one try more than there are ids, because each failed try matches a
  // different one.
  for (std::int64_t n = 0;; ++n) {
    id.assign(kIDPrefix).append(std::to_string(n));
    if (!taken.contains(id)) return id;
  }
}

Error AccountNotFound(std::string_view accountID) {
  return Error("account " + std::string(accountID) + " not found", ErrorKind::kNotFound);
}

AccountState StateOf(bool disabled, std::string_view disabledReason, bool cooling) {
  if (disabled) return disabledReason.empty() ? AccountState::kLocked : AccountState::kDisabled;
  return cooling ? AccountState::kCooling : AccountState::kUsable;
}

std::string_view StateName(AccountState state) {
  switch (state) {
    case AccountState::kUsable:
      return "usable";
    case AccountState::kLocked:
      return "locked";
    case AccountState::kDisabled:
      return "disabled";
    case AccountState::kCooling:
      return "cooling";
  }
  return "usable";
}

PoolCapacityError Refuse(Refusal why, double retryAfterSeconds) {
  switch (why) {
    case Refusal::kGlobalCapacity:
      return {"global", retryAfterSeconds, std::string(kGlobalCapacityMessage), why};
    case Refusal::kAccountCapacity:
      return {"account", retryAfterSeconds, std::string(kAccountCapacityMessage), why};
    case Refusal::kNoAccount:
      return {"global", retryAfterSeconds, std::string(kNoAccountMessage), why};
    case Refusal::kStoreUnavailable:
      break;
  }
  return {"store", 1, std::string(kStoreUnavailableMessage), Refusal::kStoreUnavailable};
}

// ---- AccountLease ----

AccountLease::AccountLease(std::shared_ptr<auth::Authenticator> auth, std::string accountID,
                           std::string proxyURL, std::unique_ptr<LeaseHooks> hooks)
    : Auth(std::move(auth)),
      AccountID(std::move(accountID)),
      ProxyURL(std::move(proxyURL)),
      hooks_(std::move(hooks)) {}

AccountLease& AccountLease::operator=(AccountLease&& other) noexcept {
  if (this != &other) {
    Release();
    Auth = std::move(other.Auth);
    AccountID = std::move(other.AccountID);
    ProxyURL = std::move(other.ProxyURL);
    hooks_ = std::move(other.hooks_);
  }
  return *this;
}

void AccountLease::Release() {
  if (!hooks_) return;
  // hooks_ is emptied before the call, so the lease already counts as released while the hooks
  // run, and a second Release returns at the check above.
  std::unique_ptr<LeaseHooks> hooks = std::move(hooks_);
  hooks->Release();
  // The hooks go only now, outside any lock of the store: they may hold the last reference to
  // an account entry that was replaced or removed.
}

void AccountLease::Succeeded() {
  if (hooks_) hooks_->Outcome(nullptr);
}

void AccountLease::Failed(const Error& error) {
  if (hooks_) hooks_->Outcome(&error);
}

asio::awaitable<void> AccountLease::StoreDisabled() {
  // The lease must not be released while this is suspended, as that would destroy the hooks whose
  // coroutine is still running.
  if (hooks_) co_await hooks_->StoreDisabled();
}

// ---- reports ----

json::object StatusJSON(const std::vector<AccountReport>& accounts, std::int64_t sessionCount,
                        std::int64_t globalInflight) {
  json::array items;
  items.reserve(accounts.size());
  for (const AccountReport& a : accounts) {
    json::object item = accountMembers(a);
    item["state"] = StateName(a.State);
    item["active_sessions"] = a.ActiveSessions;
    item["in_flight"] = a.InFlight;
    item["quota_fraction"] = 0.0;  // no store tracks quota
    items.emplace_back(std::move(item));
  }
  json::object status;
  status["account_count"] = static_cast<std::int64_t>(accounts.size());
  status["session_count"] = sessionCount;
  status["global_inflight"] = globalInflight;
  status["accounts"] = std::move(items);
  return status;
}

json::object HistoryJSON(const AccountReport& a, const std::vector<SessionReport>& sessions) {
  json::array items;
  items.reserve(sessions.size());
  for (const SessionReport& s : sessions) {
    json::object item;
    item["session_id"] = s.SessionID;
    item["created_at"] = FormatRFC3339(s.CreatedAt);
    item["last_used"] = FormatRFC3339(s.LastUsed);
    item["request_count"] = s.RequestCount;
    items.emplace_back(std::move(item));
  }
  json::object history = accountMembers(a);
  history["sessions"] = std::move(items);
  return history;
}

}  // namespace zg::pool
