#include "pool/pool.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "common/log.h"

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
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    value = -value;
  }
  return value;
}

Error notFound(std::string_view accountID) {
  return Error("account " + std::string(accountID) + " not found");
}

// The limit counts every lease held on the upstream account, also those of entries the id held
// before.
bool hasRoom(const AccountEntry& account) {
  return account.MaxInflight <= 0 || account.HeldOnAccount < account.MaxInflight;
}

bool coolingAt(const AccountEntry& account, Time now) {
  return account.CooldownUntil.mono > now.mono;
}

bool isSkipped(const AccountEntry& account, std::span<const std::string> skip) {
  return std::find(skip.begin(), skip.end(), account.ID) != skip.end();
}

// The strike-th cooldown in a row: base, doubled for each strike before it, at most kMaxCooldown.
std::chrono::nanoseconds cooldownFor(double baseSeconds, int strike) {
  double seconds = baseSeconds;
  for (int i = 1; i < strike && seconds < static_cast<double>(kMaxCooldown.count()); ++i)
    seconds *= 2;
  seconds = std::clamp(seconds, 0.0, static_cast<double>(kMaxCooldown.count()));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
}

}  // namespace

std::string ErrorExcerpt(std::string_view text) {
  if (text.size() <= kMaxLastErrorBytes) return std::string(text);
  size_t end = kMaxLastErrorBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

namespace {

json::value timeOrNull(const Time& t, Time now) {
  if (t.mono <= now.mono) return nullptr;
  return json::value(FormatRFC3339(t.wall));
}

}  // namespace

json::value TextOrNull(const std::string& text) {
  if (text.empty()) return nullptr;
  return json::value(text);
}

PoolConfig WithDefaults(PoolConfig cfg) {
  if (cfg.MaxInflightPerAccount == 0) cfg.MaxInflightPerAccount = 5;
  if (cfg.MaxGlobalInflight == 0) cfg.MaxGlobalInflight = 50;
  if (cfg.BusyRetryAfterSeconds == 0.0) cfg.BusyRetryAfterSeconds = 2.0;
  return cfg;
}

FailureClass ClassifyFailure(const Error& e) {
  if (e.kind == ErrorKind::kTokenRejected) return FailureClass::kTokenRejected;
  if (e.kind == ErrorKind::kStatus && e.status == 429) return FailureClass::kRateLimited;
  if (e.kind == ErrorKind::kTransport ||
      (e.kind == ErrorKind::kStatus && (e.status >= 500 || e.status == 401 || e.status == 403))) {
    return FailureClass::kFailure;
  }
  return FailureClass::kNotTheAccount;
}

// ---- AccountLease ----

AccountLease::AccountLease(std::shared_ptr<AccountPool> pool,
                           const std::shared_ptr<AccountEntry>& account, std::string_view sessionID)
    : Auth(account->Auth),
      AccountID(account->ID),
      SessionID(sessionID),
      ProxyURL(account->ProxyURL),
      pool_(std::move(pool)),
      account_(account) {}

AccountLease::AccountLease(std::shared_ptr<auth::Authenticator> auth, std::string accountID,
                           std::string sessionID, std::string proxyURL,
                           std::unique_ptr<LeaseHooks> hooks)
    : Auth(std::move(auth)),
      AccountID(std::move(accountID)),
      SessionID(std::move(sessionID)),
      ProxyURL(std::move(proxyURL)),
      hooks_(std::move(hooks)) {}

AccountLease::AccountLease(AccountLease&& other) noexcept
    : Auth(std::move(other.Auth)),
      AccountID(std::move(other.AccountID)),
      SessionID(std::move(other.SessionID)),
      ProxyURL(std::move(other.ProxyURL)),
      pool_(std::move(other.pool_)),
      account_(std::move(other.account_)),
      hooks_(std::move(other.hooks_)),
      released_(other.released_) {
  other.released_ = true;
}

AccountLease& AccountLease::operator=(AccountLease&& other) noexcept {
  if (this != &other) {
    Release();
    Auth = std::move(other.Auth);
    AccountID = std::move(other.AccountID);
    SessionID = std::move(other.SessionID);
    ProxyURL = std::move(other.ProxyURL);
    pool_ = std::move(other.pool_);
    account_ = std::move(other.account_);
    hooks_ = std::move(other.hooks_);
    released_ = other.released_;
    other.released_ = true;
  }
  return *this;
}

void AccountLease::Succeeded() {
  if (hooks_) hooks_->Outcome(nullptr);
  if (pool_ && account_) pool_->recordOutcome(*account_, nullptr);
}

void AccountLease::Failed(const Error& error) {
  if (hooks_) hooks_->Outcome(&error);
  if (pool_ && account_) pool_->recordOutcome(*account_, &error);
}

asio::awaitable<void> AccountLease::StoreDisabled() {
  if (hooks_) co_await hooks_->StoreDisabled();
  if (pool_ && account_) co_await pool_->storeDisabled(account_);
}

void AccountLease::Release() {
  if (released_) return;
  released_ = true;
  if (hooks_) hooks_->Release();
  if (pool_ && account_) pool_->releaseSlot(*account_);
  account_.reset();  // after the lock is left: this may free an entry that was replaced or removed
}

// ---- the sweep task ----

namespace {

asio::awaitable<bool> sweepOnce(std::weak_ptr<AccountPool> weakPool) {
  auto pool = weakPool.lock();
  if (!pool) co_return false;
  pool->CleanupIdleSessions();
  co_return true;
}

}  // namespace

void AccountPool::startSweep(asio::any_io_executor executor) {
  sweep_ = PeriodicTask::Start(std::move(executor), CleanupInterval,
                               [weak = weak_from_this()] { return sweepOnce(weak); });
}

void AccountPool::Stop() {
  if (shared_) shared_->Stop();
  if (sweep_) sweep_->Stop();
}

// ---- AccountPool ----

AccountPool::AccountPool(PoolConfig cfg, auth::TokenExchangeSettings tokens,
                         std::shared_ptr<Clock> clock)
    : maxInflightPerAccount_(WithDefaults(cfg).MaxInflightPerAccount),
      maxGlobalInflight_(WithDefaults(cfg).MaxGlobalInflight),
      busyRetryAfter_(WithDefaults(cfg).BusyRetryAfterSeconds),
      random_(std::random_device{}()),
      tokens_(std::move(tokens)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

AccountPool::~AccountPool() {
  Stop();
}

std::shared_ptr<AccountPool> NewAccountPool(PoolConfig cfg, auth::TokenExchangeSettings tokens,
                                            asio::any_io_executor executor,
                                            std::shared_ptr<Clock> clock) {
  auto pool = std::make_shared<AccountPool>(cfg, std::move(tokens), std::move(clock));
  pool->startSweep(std::move(executor));
  return pool;
}

AccountEntry* AccountPool::findAccount(std::string_view accountID) {
  auto found = accountIndex_.find(accountID);
  return found == accountIndex_.end() ? nullptr : accounts_[found->second].get();
}

const AccountEntry* AccountPool::findAccount(std::string_view accountID) const {
  auto found = accountIndex_.find(accountID);
  return found == accountIndex_.end() ? nullptr : accounts_[found->second].get();
}

std::string AccountPool::generateID() const {
  std::string id;
  std::int64_t highest = -1;
  for (const auto& account : accounts_) {
    if (auto number = scanAccountNumber(account->ID); number && *number > highest)
      highest = *number;
  }
  if (highest < std::numeric_limits<std::int64_t>::max()) {
    return id.assign(kIDPrefix).append(std::to_string(highest + 1));
  }
  // One more than the largest does not exist; the smallest free number keeps ids unique.
  for (std::int64_t n = 0;; ++n) {
    id.assign(kIDPrefix).append(std::to_string(n));
    if (findAccount(id) == nullptr) return id;
  }
}

bool AccountPool::hasAccount(std::string_view accountID) const {
  std::shared_lock lock(mu_);
  return findAccount(accountID) != nullptr;
}

std::string AccountPool::AddAccount(auth::AuthConfig authCfg, std::string source,
                                    std::string accountID, std::string proxyURL) {
  std::unique_lock lock(mu_);
  return addAccount(std::move(authCfg), std::move(source), std::move(accountID),
                    std::move(proxyURL), {});
}

namespace {

asio::awaitable<Result<void>> saveTokens(std::shared_ptr<AccountStore> store, std::string id,
                                         auth::IssuedTokens issued) {
  TokenUpdate update{
      .PreviousRefreshToken = std::move(issued.storedRefreshToken),
      .RefreshToken = std::move(issued.refreshToken),
      .AccessToken = std::move(issued.accessToken),
      .AccessTokenExpiresAt =
          std::chrono::duration_cast<std::chrono::seconds>(issued.expiresAt.time_since_epoch())
              .count(),
  };
  co_return co_await store->SaveTokens(std::move(id), std::move(update));
}

// The token sink of one stored account: its exchanges' tokens go to the store under its id.
// Every exchange is awaited, rotation or not: exchanges are rare (one per token lifetime), and
// one ordered path means a restart always finds the latest access token too.
struct StoreTokenSink {
  std::shared_ptr<AccountStore> store;
  std::string accountID;
  asio::awaitable<Result<void>> operator()(auth::IssuedTokens issued) const {
    return saveTokens(store, accountID, std::move(issued));
  }
};

}  // namespace

std::string AccountPool::addAccount(auth::AuthConfig authCfg, std::string source, std::string id,
                                    std::string proxyURL, auth::AccountTokens cached) {
  if (id.empty()) id = generateID();
  if (store_) cached.sink = StoreTokenSink{store_, id};

  auto entry = std::make_shared<AccountEntry>();
  entry->ID = id;
  entry->Auth = auth::NewAuthenticator(std::move(authCfg), tokens_, proxyURL, std::move(cached));
  entry->Source = std::move(source);
  entry->ProxyURL = std::move(proxyURL);
  entry->MaxInflight = maxInflightPerAccount_;
  entry->LastUsed = clock_->Now();

  if (auto found = accountIndex_.find(id); found != accountIndex_.end()) {
    // Leases of the replaced entry give back to it; the account's limit still counts them.
    std::shared_ptr<AccountEntry>& replaced = accounts_[found->second];
    replaced->Retired = true;
    entry->HeldOnAccount = replaced->HeldOnAccount;
    replaced = std::move(entry);
  } else {
    if (auto removed = heldOnRemoved_.find(id); removed != heldOnRemoved_.end()) {
      entry->HeldOnAccount = removed->second;  // leases of a removed entry of this id still run
      heldOnRemoved_.erase(removed);
    }
    accountIndex_.emplace(id, accounts_.size());
    accounts_.push_back(std::move(entry));
  }
  return id;
}

void AccountPool::SetStore(std::shared_ptr<AccountStore> store) {
  std::unique_lock lock(mu_);
  store_ = std::move(store);
}

void AccountPool::LoadAccounts(std::vector<StoredAccount> accounts) {
  std::unique_lock lock(mu_);
  for (StoredAccount& stored : accounts) {
    auth::AccountTokens cached;
    cached.accessToken = std::move(stored.AccessToken);
    cached.expiresAt =
        std::chrono::system_clock::time_point(std::chrono::seconds(stored.AccessTokenExpiresAt));
    std::string id = addAccount(std::move(stored.Auth), std::move(stored.Source), stored.ID,
                                std::move(stored.ProxyURL), std::move(cached));
    AccountEntry* entry = findAccount(id);
    entry->Disabled = stored.Locked;
    entry->DisabledReason = stored.Locked ? std::move(stored.DisabledReason) : std::string();
  }
}

asio::awaitable<Result<std::string>> AccountPool::CommitAddAccount(auth::AuthConfig authCfg,
                                                                   std::string source,
                                                                   std::string accountID,
                                                                   std::string proxyURL) {
  if (shared_) {
    co_return co_await shared_->Add(std::move(authCfg), std::move(source), std::move(accountID),
                                    std::move(proxyURL));
  }
  auto self = shared_from_this();
  auth::AsyncMutex::Guard changing = co_await adminMu_.Lock();
  if (accountID.empty()) {
    // Chosen now and kept: no other change can take it before it is inserted below.
    std::shared_lock lock(mu_);
    accountID = generateID();
  }
  if (store_) {
    StoredAccount stored;
    stored.ID = accountID;
    stored.Auth = authCfg;
    stored.Source = source;
    stored.ProxyURL = proxyURL;
    Result<void> saved = co_await store_->PutAccount(std::move(stored));
    if (!saved) co_return saved.error();
  }
  co_return AddAccount(std::move(authCfg), std::move(source), std::move(accountID),
                       std::move(proxyURL));
}

asio::awaitable<Result<void>> AccountPool::CommitRemoveAccount(std::string accountID) {
  if (shared_) co_return co_await shared_->Remove(std::move(accountID));
  auto self = shared_from_this();
  auth::AsyncMutex::Guard changing = co_await adminMu_.Lock();
  if (!hasAccount(accountID)) co_return notFound(accountID);
  if (store_) {
    Result<void> saved = co_await store_->RemoveAccount(accountID);
    if (!saved) co_return saved;
  }
  co_return RemoveAccount(accountID);
}

asio::awaitable<Result<void>> AccountPool::CommitLockAccount(std::string accountID,
                                                             std::string reason) {
  if (shared_) co_return co_await shared_->SetLocked(std::move(accountID), true, std::move(reason));
  auto self = shared_from_this();
  auth::AsyncMutex::Guard changing = co_await adminMu_.Lock();
  if (!hasAccount(accountID)) co_return notFound(accountID);
  if (store_) {
    Result<void> saved = co_await store_->SetLocked(accountID, true, reason);
    if (!saved) co_return saved;
  }
  co_return LockAccount(accountID, std::move(reason));
}

asio::awaitable<Result<void>> AccountPool::CommitUnlockAccount(std::string accountID) {
  if (shared_) {
    std::string noReason;
    co_return co_await shared_->SetLocked(std::move(accountID), false, std::move(noReason));
  }
  auto self = shared_from_this();
  auth::AsyncMutex::Guard changing = co_await adminMu_.Lock();
  if (!hasAccount(accountID)) co_return notFound(accountID);
  if (store_) {
    std::string noReason;
    Result<void> saved = co_await store_->SetLocked(accountID, false, std::move(noReason));
    if (!saved) co_return saved;
  }
  co_return UnlockAccount(accountID);
}

Result<void> AccountPool::RemoveAccount(std::string_view accountID) {
  std::unique_lock lock(mu_);
  auto found = accountIndex_.find(accountID);
  if (found == accountIndex_.end()) return notFound(accountID);
  std::erase_if(sessions_, [&](const auto& item) { return item.second.AccountID == accountID; });
  size_t position = found->second;
  accountIndex_.erase(found);
  AccountEntry& removed = *accounts_[position];
  removed.Retired = true;
  if (removed.HeldOnAccount > 0) heldOnRemoved_.emplace(removed.ID, removed.HeldOnAccount);
  if (position != accounts_.size() - 1) {
    accounts_[position] = std::move(accounts_.back());
    accountIndex_.find(accounts_[position]->ID)->second = position;
  }
  accounts_.pop_back();
  return {};
}

Result<void> AccountPool::LockAccount(std::string_view accountID, std::string reason) {
  std::unique_lock lock(mu_);
  AccountEntry* account = findAccount(accountID);
  if (account == nullptr) return notFound(accountID);
  account->Disabled = true;
  account->DisabledReason = std::move(reason);
  return {};
}

Result<void> AccountPool::UnlockAccount(std::string_view accountID) {
  std::unique_lock lock(mu_);
  AccountEntry* account = findAccount(accountID);
  if (account == nullptr) return notFound(accountID);
  account->Disabled = false;
  account->DisabledReason.clear();
  account->ErrorCount = 0;
  account->RateLimitStrikes = 0;
  account->FailureStreak = 0;
  account->CooldownUntil = {};
  return {};
}

std::int64_t AccountPool::AccountCount() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(accounts_.size());
}

std::int64_t AccountPool::UsableAccountCount() const {
  Time now = clock_->Now();
  std::shared_lock lock(mu_);
  std::int64_t n = 0;
  for (const auto& a : accounts_) n += a->Disabled || coolingAt(*a, now) ? 0 : 1;
  return n;
}

PoolConfig AccountPool::Limits() const {
  return PoolConfig{maxInflightPerAccount_, maxGlobalInflight_, busyRetryAfter_};
}

void AccountPool::SetShared(std::shared_ptr<SharedPool> shared) {
  shared_ = std::move(shared);
}

asio::awaitable<LeaseResult> AccountPool::Lease(std::string sessionID,
                                                std::vector<std::string> skip) {
  if (shared_) co_return co_await shared_->Acquire(std::move(sessionID), std::move(skip));
  co_return AcquireLease(sessionID, skip);
}

asio::awaitable<Result<json::object>> AccountPool::Status() {
  if (shared_) co_return co_await shared_->Status();
  co_return GetStatus();
}

asio::awaitable<Result<json::object>> AccountPool::History(std::string accountID) {
  if (shared_) co_return co_await shared_->History(std::move(accountID));
  co_return GetAccountHistory(accountID);
}

asio::awaitable<Result<PoolCounts>> AccountPool::Counts() {
  if (shared_) co_return co_await shared_->Counts();
  co_return PoolCounts{AccountCount(), UsableAccountCount()};
}

json::object AccountPool::GetStatus() const {
  Time now = clock_->Now();
  std::shared_lock lock(mu_);
  json::array accounts;
  accounts.reserve(accounts_.size());
  for (const auto& account : accounts_) {
    json::object item;
    item["id"] = account->ID;
    item["source"] = account->Source;
    item["disabled"] = account->Disabled;
    item["active_sessions"] = account->ActiveSessions;
    item["total_requests"] = account->TotalRequests;
    item["in_flight"] = account->InFlightReqs;
    item["error_count"] = account->ErrorCount;
    item["quota_fraction"] = account->QuotaFraction();
    item["disabled_reason"] = TextOrNull(account->DisabledReason);
    item["cooldown_until"] = timeOrNull(account->CooldownUntil, now);
    item["last_error"] = TextOrNull(account->LastError);
    accounts.emplace_back(std::move(item));
  }
  json::object status;
  status["account_count"] = static_cast<std::int64_t>(accounts_.size());
  status["session_count"] = static_cast<std::int64_t>(sessions_.size());
  status["global_inflight"] = globalInFlight_;
  status["accounts"] = std::move(accounts);
  return status;
}

Result<json::object> AccountPool::GetAccountHistory(std::string_view accountID) const {
  Time now = clock_->Now();
  std::shared_lock lock(mu_);
  const AccountEntry* account = findAccount(accountID);
  if (account == nullptr) return notFound(accountID);
  json::array sessions;
  for (const auto& [sessionID, binding] : sessions_) {
    if (binding.AccountID != account->ID) continue;
    json::object item;
    item["session_id"] = binding.SessionID;
    item["created_at"] = FormatRFC3339(binding.CreatedAt.wall);
    item["last_used"] = FormatRFC3339(binding.LastUsed.wall);
    item["request_count"] = binding.RequestCount;
    sessions.emplace_back(std::move(item));
  }
  json::object history;
  history["id"] = account->ID;
  history["source"] = account->Source;
  history["disabled"] = account->Disabled;
  history["total_requests"] = account->TotalRequests;
  history["error_count"] = account->ErrorCount;
  history["disabled_reason"] = TextOrNull(account->DisabledReason);
  history["cooldown_until"] = timeOrNull(account->CooldownUntil, now);
  history["last_error"] = TextOrNull(account->LastError);
  history["sessions"] = std::move(sessions);
  return history;
}

void AccountPool::CleanupIdleSessions() {
  std::unique_lock lock(mu_);
  Time now = clock_->Now();
  std::erase_if(sessions_, [&](const auto& item) {
    const SessionBinding& binding = item.second;
    if (now.mono - binding.LastUsed.mono <= SessionIdleTimeout) return false;
    if (AccountEntry* account = findAccount(binding.AccountID);
        account && account->ActiveSessions > 0) {
      --account->ActiveSessions;
    }
    return true;
  });
}

// ---- leases ----

PoolCapacityError AccountPool::capacityError(std::string scope, std::string message) const {
  return PoolCapacityError{std::move(scope), busyRetryAfter_, std::move(message)};
}

const std::shared_ptr<AccountEntry>* AccountPool::chooseAccount(Time now,
                                                                std::span<const std::string> skip) {
  size_t count = accounts_.size();
  if (count == 0) return nullptr;
  auto choosable = [&](const AccountEntry& a) {
    return !a.Disabled && hasRoom(a) && !coolingAt(a, now) && !isSkipped(a, skip);
  };
  const AccountEntry* best = nullptr;
  size_t bestPosition = 0;
  size_t start = random_() % count;
  for (size_t i = 0; i < count; ++i) {
    size_t position = (start + i) % count;
    const AccountEntry* candidate = accounts_[position].get();
    if (!choosable(*candidate) || candidate->QuotaFraction() >= 0.98) continue;
    if (best == nullptr || candidate->QuotaFraction() < best->QuotaFraction() ||
        (candidate->QuotaFraction() == best->QuotaFraction() &&
         candidate->HeldOnAccount < best->HeldOnAccount)) {
      best = candidate;
      bestPosition = position;
    }
  }
  if (best != nullptr) return &accounts_[bestPosition];
  start = random_() % count;
  for (size_t i = 0; i < count; ++i) {
    size_t position = (start + i) % count;
    const AccountEntry* candidate = accounts_[position].get();
    if (!choosable(*candidate)) continue;
    if (best == nullptr || candidate->HeldOnAccount < best->HeldOnAccount) {
      best = candidate;
      bestPosition = position;
    }
  }
  return best == nullptr ? nullptr : &accounts_[bestPosition];
}

LeaseResult AccountPool::AcquireLease(std::string_view sessionID,
                                      std::span<const std::string> skip) {
  const Time now = clock_->Now();
  std::unique_lock lock(mu_);
  if (maxGlobalInflight_ > 0 && globalInFlight_ >= maxGlobalInflight_) {
    return capacityError("global", "gateway at capacity, please retry");
  }

  if (auto found = sessions_.find(sessionID); found != sessions_.end()) {
    SessionBinding& binding = found->second;
    auto index = accountIndex_.find(binding.AccountID);
    AccountEntry* account = index == accountIndex_.end() ? nullptr : accounts_[index->second].get();
    if (account != nullptr && !account->Disabled && !coolingAt(*account, now) &&
        !isSkipped(*account, skip)) {
      if (!hasRoom(*account)) return capacityError("account", "account at capacity, please retry");
      ++account->InFlightReqs;
      ++account->HeldOnAccount;
      ++account->TotalRequests;
      account->LastUsed = now;
      binding.LastUsed = now;
      ++binding.RequestCount;
      ++globalInFlight_;
      return AccountLease(shared_from_this(), accounts_[index->second], sessionID);
    }
    // The bound account is gone, locked, cooling down or already tried: bind afresh.
    if (account != nullptr && account->ActiveSessions > 0) --account->ActiveSessions;
    sessions_.erase(found);
  }

  const std::shared_ptr<AccountEntry>* chosen = chooseAccount(now, skip);
  if (chosen == nullptr) {
    PoolCapacityError refused = capacityError("global", "no available accounts");
    // When accounts are only cooling down, the soonest end of a cooldown is the useful delay.
    std::optional<std::chrono::steady_clock::duration> soonest;
    for (const auto& a : accounts_) {
      if (a->Disabled || isSkipped(*a, skip) || !coolingAt(*a, now)) continue;
      if (hasRoom(*a) && (!soonest || a->CooldownUntil.mono - now.mono < *soonest))
        soonest = a->CooldownUntil.mono - now.mono;
    }
    if (soonest) {
      refused.RetryAfterSeconds = std::ceil(std::chrono::duration<double>(*soonest).count());
    }
    return refused;
  }
  AccountEntry* account = chosen->get();
  SessionBinding binding;
  binding.SessionID = std::string(sessionID);
  binding.AccountID = account->ID;
  binding.CreatedAt = now;
  binding.LastUsed = now;
  binding.RequestCount = 1;
  sessions_.emplace(binding.SessionID, std::move(binding));
  ++account->InFlightReqs;
  ++account->HeldOnAccount;
  ++account->TotalRequests;
  ++account->ActiveSessions;
  account->LastUsed = now;
  ++globalInFlight_;
  return AccountLease(shared_from_this(), *chosen, sessionID);
}

void AccountPool::recordOutcome(AccountEntry& account, const Error* failure) {
  if (failure == nullptr) {
    // The common case, a success on a healthy account, changes nothing: no exclusive lock.
    std::shared_lock lock(mu_);
    if (account.ErrorCount == 0 && account.RateLimitStrikes == 0 && account.FailureStreak == 0)
      return;
  }
  const Time now = clock_->Now();
  std::unique_lock lock(mu_);
  if (account.Retired) return;  // the id's entry now is another account, or none
  if (failure == nullptr) {
    account.ErrorCount = 0;
    account.RateLimitStrikes = 0;
    account.FailureStreak = 0;
    return;
  }
  const Error& e = *failure;
  std::chrono::nanoseconds cooldown{0};
  switch (ClassifyFailure(e)) {
    case FailureClass::kTokenRejected:
      account.Disabled = true;
      account.DisabledReason = std::string(kTokenRejectedReason);
      break;
    case FailureClass::kRateLimited: {
      ++account.RateLimitStrikes;
      double base = e.retryAfterSeconds >= 0 ? e.retryAfterSeconds
                                             : static_cast<double>(kRateLimitCooldown.count());
      cooldown = cooldownFor(base, account.RateLimitStrikes);
      break;
    }
    case FailureClass::kFailure:
      if (++account.FailureStreak >= kFailuresBeforeCooldown) {
        cooldown = cooldownFor(static_cast<double>(kFailureCooldown.count()),
                               account.FailureStreak - kFailuresBeforeCooldown + 1);
      }
      break;
    case FailureClass::kNotTheAccount:
      return;
  }
  ++account.ErrorCount;
  account.LastError = ErrorExcerpt(e.text);
  if (cooldown > std::chrono::nanoseconds::zero()) {
    Time until{now.wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(cooldown),
               now.mono + cooldown};
    if (until.mono > account.CooldownUntil.mono) account.CooldownUntil = until;
  }
}

asio::awaitable<void> AccountPool::storeDisabled(std::shared_ptr<AccountEntry> account) {
  if (!store_) co_return;
  auto self = shared_from_this();
  auth::AsyncMutex::Guard changing = co_await adminMu_.Lock();
  {
    // An operator's change since then wins: it was stored in its own right.
    std::shared_lock lock(mu_);
    if (account->Retired || !account->Disabled || account->DisabledReason != kTokenRejectedReason)
      co_return;
  }
  Result<void> saved =
      co_await store_->SetLocked(account->ID, true, std::string(kTokenRejectedReason));
  if (!saved) LogLine("Account " + account->ID + " disabled, not stored: " + saved.error().text);
}

// `account` is the entry that granted the lease, in the pool or not. A replaced or removed entry
// lowers its own count, and the account's held count where it is kept now: in the entry under
// the id, or in heldOnRemoved_ while the id is not in the pool.
void AccountPool::releaseSlot(AccountEntry& account) {
  std::unique_lock lock(mu_);
  if (account.InFlightReqs > 0) --account.InFlightReqs;
  if (globalInFlight_ > 0) --globalInFlight_;
  if (!account.Retired) {
    if (account.HeldOnAccount > 0) --account.HeldOnAccount;
  } else if (AccountEntry* current = findAccount(account.ID)) {
    if (current->HeldOnAccount > 0) --current->HeldOnAccount;
  } else if (auto removed = heldOnRemoved_.find(account.ID); removed != heldOnRemoved_.end()) {
    if (--removed->second <= 0) heldOnRemoved_.erase(removed);
  }
}

}  // namespace zg::pool
