#include "pool/embedded_pool.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "common/log.h"

namespace zg::pool {
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// The limit counts every lease held on the upstream account, also those of entries the id held
// before.
bool hasRoom(const AccountEntry& account) {
  return account.MaxInflight <= 0 || account.HeldOnAccount < account.MaxInflight;
}

bool coolingAt(const AccountEntry& account, Time now) {
  return account.CooldownUntil.mono > now.mono;
}

AccountState stateAt(const AccountEntry& account, Time now) {
  return StateOf(account.Disabled, account.DisabledReason, coolingAt(account, now));
}

bool isTried(const AccountEntry& account, std::span<const std::string> tried) {
  return std::find(tried.begin(), tried.end(), account.ID) != tried.end();
}

}  // namespace

// ---- leases ----

namespace {

// Every request takes a lease and gives it back: the blocks of its hooks are kept per thread for
// the next ones instead of going back to the heap, a few at most. The list itself is trivially
// destructible, so that a lease given back while its thread ends finds it still usable; the
// drain frees what it holds when the thread ends.
constexpr int kKeptSlots = 8;
thread_local void* keptSlots[kKeptSlots];
thread_local int keptSlotCount = 0;  // -1 once the thread's drain ran

struct SlotDrain {
  bool armed = false;
  ~SlotDrain() {
    while (keptSlotCount > 0) ::operator delete(keptSlots[--keptSlotCount]);
    keptSlotCount = -1;
  }
};
thread_local SlotDrain slotDrain;

}  // namespace

// A lease's way back to the entry that granted it. If that entry has been replaced or removed
// since, the entry now under the id keeps its own count ("in_flight"), and only the pool-wide
// count and the count held against the account's limit (HeldOnAccount) go down; outcomes change
// nothing.
class EmbeddedPool::Slot final : public LeaseHooks {
 public:
  Slot(std::shared_ptr<EmbeddedPool> pool, std::shared_ptr<AccountEntry> account)
      : pool_(std::move(pool)), account_(std::move(account)) {}

  static void* operator new(std::size_t size) {
    if (size == sizeof(Slot) && keptSlotCount > 0) return keptSlots[--keptSlotCount];
    return ::operator new(size);
  }
  static void operator delete(void* block, std::size_t size) {
    if (size == sizeof(Slot) && keptSlotCount >= 0 && keptSlotCount < kKeptSlots) {
      slotDrain.armed = true;  // the drain is set up with the thread's first kept block
      keptSlots[keptSlotCount++] = block;
      return;
    }
    ::operator delete(block);
  }
  void Release() override { pool_->releaseSlot(*account_); }
  void Outcome(const Error* failure) override { pool_->recordOutcome(*account_, failure); }
  asio::awaitable<void> StoreDisabled() override { return pool_->storeDisabled(account_); }

 private:
  const std::shared_ptr<EmbeddedPool> pool_;
  const std::shared_ptr<AccountEntry> account_;  // its fields under the pool's lock
};

// ---- the sweep task ----

namespace {

asio::awaitable<bool> sweepOnce(std::weak_ptr<EmbeddedPool> weakPool) {
  auto pool = weakPool.lock();
  if (!pool) co_return false;
  pool->CleanupIdleSessions();
  co_return true;
}

}  // namespace

void EmbeddedPool::startSweep(asio::any_io_executor executor) {
  sweep_ = PeriodicTask::Start(std::move(executor), CleanupInterval,
                               [weak = weak_from_this()] { return sweepOnce(weak); });
}

void EmbeddedPool::SetLimits(PoolConfig limits) {
  std::unique_lock lock(mu_);
  limits_ = WithDefaults(limits);
  for (const auto& account : accounts_) account->MaxInflight = limits_.MaxInflightPerAccount;
}

void EmbeddedPool::Stop() {
  if (sweep_) sweep_->Stop();
}

asio::awaitable<void> EmbeddedPool::Close() {
  Stop();
  if (store_) store_->Close();
  co_return;
}

// ---- EmbeddedPool ----

EmbeddedPool::EmbeddedPool(PoolConfig cfg, auth::TokenExchangeSettings tokens,
                           std::shared_ptr<Clock> clock)
    : limits_(WithDefaults(cfg)),
      random_(std::random_device{}()),
      tokens_(std::move(tokens)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

EmbeddedPool::~EmbeddedPool() {
  Stop();
}

std::shared_ptr<EmbeddedPool> NewEmbeddedPool(PoolConfig cfg, auth::TokenExchangeSettings tokens,
                                              asio::any_io_executor executor,
                                              std::shared_ptr<Clock> clock) {
  auto pool = std::make_shared<EmbeddedPool>(cfg, std::move(tokens), std::move(clock));
  pool->startSweep(std::move(executor));
  return pool;
}

AccountEntry* EmbeddedPool::findAccount(std::string_view accountID) {
  auto found = accountIndex_.find(accountID);
  return found == accountIndex_.end() ? nullptr : accounts_[found->second].get();
}

const AccountEntry* EmbeddedPool::findAccount(std::string_view accountID) const {
  auto found = accountIndex_.find(accountID);
  return found == accountIndex_.end() ? nullptr : accounts_[found->second].get();
}

std::string EmbeddedPool::generateID() const {
  std::vector<std::string_view> ids;
  ids.reserve(accounts_.size());
  for (const auto& account : accounts_) ids.push_back(account->ID);
  return NextAccountID(ids);
}

bool EmbeddedPool::hasAccount(std::string_view accountID) const {
  std::shared_lock lock(mu_);
  return findAccount(accountID) != nullptr;
}

std::string EmbeddedPool::AddAccount(auth::AuthConfig authCfg, std::string source,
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

// The new entry's own counters start at 0, but leases still held from an entry it replaced, or
// from a removed entry of the same id, keep counting against its in-flight limit until they are
// given back: the id names the same upstream account, which must never carry more than the
// limit, whatever the order of adds, replacements and removals.
std::string EmbeddedPool::addAccount(auth::AuthConfig authCfg, std::string source, std::string id,
                                     std::string proxyURL, auth::AccountTokens cached) {
  if (id.empty()) id = generateID();
  if (store_) cached.sink = StoreTokenSink{store_, id};

  auto entry = std::make_shared<AccountEntry>();
  entry->ID = id;
  entry->Auth = auth::NewAuthenticator(std::move(authCfg), tokens_, proxyURL, std::move(cached));
  entry->Source = std::move(source);
  entry->ProxyURL = std::move(proxyURL);
  entry->MaxInflight = limits_.MaxInflightPerAccount;
  entry->LastUsed = clock_->Now();

  if (auto found = accountIndex_.find(id); found != accountIndex_.end()) {
    // Leases of the replaced entry give back to it; the account's limit still counts them.
    std::shared_ptr<AccountEntry>& replaced = accounts_[found->second];
    replaced->Retired = true;
    entry->HeldOnAccount = replaced->HeldOnAccount;
    entry->ActiveSessions = replaced->ActiveSessions;  // its bindings stay and lead here now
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

void EmbeddedPool::SetStore(std::shared_ptr<AccountStore> store) {
  std::unique_lock lock(mu_);
  store_ = std::move(store);
}

void EmbeddedPool::LoadAccounts(std::vector<StoredAccount> accounts) {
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

// ---- administration ----

asio::awaitable<Result<std::string>> EmbeddedPool::Add(auth::AuthConfig authCfg, std::string source,
                                                       std::string accountID,
                                                       std::string proxyURL) {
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

asio::awaitable<Result<void>> EmbeddedPool::Remove(std::string accountID) {
  auto self = shared_from_this();
  auth::AsyncMutex::Guard changing = co_await adminMu_.Lock();
  if (!hasAccount(accountID)) co_return AccountNotFound(accountID);
  if (store_) {
    Result<void> saved = co_await store_->RemoveAccount(accountID);
    if (!saved) co_return saved;
  }
  co_return RemoveAccount(accountID);
}

asio::awaitable<Result<void>> EmbeddedPool::Lock(std::string accountID, std::string reason) {
  auto self = shared_from_this();
  auth::AsyncMutex::Guard changing = co_await adminMu_.Lock();
  if (!hasAccount(accountID)) co_return AccountNotFound(accountID);
  if (store_) {
    Result<void> saved = co_await store_->SetLocked(accountID, true, reason);
    if (!saved) co_return saved;
  }
  co_return LockAccount(accountID, std::move(reason));
}

asio::awaitable<Result<void>> EmbeddedPool::Unlock(std::string accountID) {
  auto self = shared_from_this();
  auth::AsyncMutex::Guard changing = co_await adminMu_.Lock();
  if (!hasAccount(accountID)) co_return AccountNotFound(accountID);
  if (store_) {
    std::string noReason;
    Result<void> saved = co_await store_->SetLocked(accountID, false, std::move(noReason));
    if (!saved) co_return saved;
  }
  co_return UnlockAccount(accountID);
}

Result<void> EmbeddedPool::RemoveAccount(std::string_view accountID) {
  std::unique_lock lock(mu_);
  auto found = accountIndex_.find(accountID);
  if (found == accountIndex_.end()) return AccountNotFound(accountID);
  auto& byAccount = sessions_.get<ByAccount>();
  auto [firstBinding, lastBinding] = byAccount.equal_range(accountID);
  byAccount.erase(firstBinding, lastBinding);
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

Result<void> EmbeddedPool::LockAccount(std::string_view accountID, std::string reason) {
  std::unique_lock lock(mu_);
  AccountEntry* account = findAccount(accountID);
  if (account == nullptr) return AccountNotFound(accountID);
  account->Disabled = true;
  account->DisabledReason = std::move(reason);
  return {};
}

Result<void> EmbeddedPool::UnlockAccount(std::string_view accountID) {
  std::unique_lock lock(mu_);
  AccountEntry* account = findAccount(accountID);
  if (account == nullptr) return AccountNotFound(accountID);
  account->Disabled = false;
  account->DisabledReason.clear();
  account->ErrorCount = 0;
  account->RateLimitStrikes = 0;
  account->FailureStreak = 0;
  account->CooldownUntil = {};
  return {};
}

// ---- reports ----

std::int64_t EmbeddedPool::AccountCount() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(accounts_.size());
}

std::int64_t EmbeddedPool::UsableAccountCount() const {
  Time now = clock_->Now();
  std::shared_lock lock(mu_);
  std::int64_t n = 0;
  for (const auto& a : accounts_) n += stateAt(*a, now) == AccountState::kUsable ? 1 : 0;
  return n;
}

asio::awaitable<LeaseResult> EmbeddedPool::Lease(std::string_view sessionID,
                                                 std::span<const std::string> tried) {
  co_return AcquireLease(sessionID, tried);
}

asio::awaitable<Result<json::object>> EmbeddedPool::Status() {
  co_return GetStatus();
}

asio::awaitable<Result<json::object>> EmbeddedPool::History(std::string accountID) {
  co_return GetAccountHistory(accountID);
}

asio::awaitable<Result<PoolCounts>> EmbeddedPool::Counts() {
  co_return PoolCounts{AccountCount(), UsableAccountCount()};
}

AccountReport EmbeddedPool::report(const AccountEntry& account, Time now) const {
  AccountReport r;
  r.ID = account.ID;
  r.Source = account.Source;
  r.Disabled = account.Disabled;
  r.ActiveSessions = account.ActiveSessions;
  r.TotalRequests = account.TotalRequests;
  r.InFlight = account.InFlightReqs;
  r.ErrorCount = account.ErrorCount;
  r.DisabledReason = account.DisabledReason;
  if (coolingAt(account, now)) r.CooldownUntil = account.CooldownUntil.wall;
  r.LastError = account.LastError;
  r.State = stateAt(account, now);
  return r;
}

json::object EmbeddedPool::GetStatus() const {
  Time now = clock_->Now();
  std::vector<AccountReport> accounts;
  std::int64_t sessions = 0;
  std::int64_t inflight = 0;
  {
    std::shared_lock lock(mu_);
    accounts.reserve(accounts_.size());
    for (const auto& account : accounts_) accounts.push_back(report(*account, now));
    sessions = static_cast<std::int64_t>(sessions_.size());
    inflight = globalInFlight_;
  }
  return StatusJSON(accounts, sessions, inflight);
}

Result<json::object> EmbeddedPool::GetAccountHistory(std::string_view accountID) const {
  Time now = clock_->Now();
  AccountReport account;
  std::vector<SessionReport> sessions;
  {
    std::shared_lock lock(mu_);
    const AccountEntry* entry = findAccount(accountID);
    if (entry == nullptr) return AccountNotFound(accountID);
    account = report(*entry, now);
    auto [first, last] = sessions_.get<ByAccount>().equal_range(entry->ID);
    for (; first != last; ++first) {
      const SessionBinding& binding = *first;
      sessions.push_back(
          {binding.SessionID, binding.CreatedAt.wall, binding.LastUsed.wall, binding.RequestCount});
    }
  }
  return HistoryJSON(account, sessions);
}

std::int64_t EmbeddedPool::SessionCount() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(sessions_.size());
}

std::uint64_t EmbeddedPool::BindingsVisited() const {
  std::shared_lock lock(mu_);
  return bindingsVisited_;
}

void EmbeddedPool::unbind(SessionTable::index<ByUse>::type::iterator binding) {
  if (AccountEntry* account = findAccount(binding->AccountID);
      account && account->ActiveSessions > 0) {
    --account->ActiveSessions;
  }
  sessions_.get<ByUse>().erase(binding);
}

// The bindings are in order of last use (each lease reads the clock under the lock and moves its
// binding to the new end), so the idle ones are a run at the old end and the first binding still
// in use ends the walk.
bool EmbeddedPool::expireIdle(Time now, std::size_t limit) {
  auto& byUse = sessions_.get<ByUse>();
  for (std::size_t removed = 0; removed < limit; ++removed) {
    if (byUse.empty()) return false;
    ++bindingsVisited_;
    if (now.mono - byUse.front().LastUsed.mono <= SessionIdleTimeout) return false;
    unbind(byUse.begin());
  }
  return true;
}

void EmbeddedPool::CleanupIdleSessions() {
  const Time now = clock_->Now();
  for (bool more = true; more;) {
    std::unique_lock lock(mu_);
    more = expireIdle(now, kSweepBatch);
  }
}

// ---- leases ----

const std::shared_ptr<AccountEntry>* EmbeddedPool::chooseAccount(
    Time now, std::span<const std::string> tried) {
  size_t count = accounts_.size();
  if (count == 0) return nullptr;
  const std::shared_ptr<AccountEntry>* best = nullptr;
  size_t start = random_() % count;
  for (size_t i = 0; i < count; ++i) {
    const std::shared_ptr<AccountEntry>& candidate = accounts_[(start + i) % count];
    const AccountEntry& a = *candidate;
    if (stateAt(a, now) != AccountState::kUsable || !hasRoom(a) || isTried(a, tried)) continue;
    if (best == nullptr || a.HeldOnAccount < (*best)->HeldOnAccount) best = &candidate;
  }
  return best;
}

AccountLease EmbeddedPool::grant(const std::shared_ptr<AccountEntry>& account) {
  ++account->InFlightReqs;
  ++account->HeldOnAccount;
  ++account->TotalRequests;
  ++globalInFlight_;
  return AccountLease(account->Auth, account->ID, account->ProxyURL,
                      std::make_unique<Slot>(shared_from_this(), account));
}

LeaseResult EmbeddedPool::AcquireLease(std::string_view sessionID,
                                       std::span<const std::string> tried) {
  std::unique_lock lock(mu_);
  // Read under the lock, so the bindings' order of use is also the order of their times.
  const Time now = clock_->Now();
  if (limits_.MaxGlobalInflight > 0 && globalInFlight_ >= limits_.MaxGlobalInflight) {
    return Refuse(Refusal::kGlobalCapacity, limits_.BusyRetryAfterSeconds);
  }

  auto& bySession = sessions_.get<BySession>();
  if (auto found = bySession.find(sessionID); found != bySession.end()) {
    const SessionBinding& binding = *found;
    auto index = accountIndex_.find(binding.AccountID);
    AccountEntry* account = index == accountIndex_.end() ? nullptr : accounts_[index->second].get();
    if (account != nullptr && stateAt(*account, now) == AccountState::kUsable &&
        !isTried(*account, tried)) {
      if (!hasRoom(*account)) {
        return Refuse(Refusal::kAccountCapacity, limits_.BusyRetryAfterSeconds);
      }
      account->LastUsed = now;
      binding.LastUsed = now;
      ++binding.RequestCount;
      auto& byUse = sessions_.get<ByUse>();
      byUse.relocate(byUse.end(), sessions_.project<ByUse>(found));
      return grant(accounts_[index->second]);
    }
    // The bound account is gone, locked, cooling down or already tried: bind afresh.
    if (account != nullptr && account->ActiveSessions > 0) --account->ActiveSessions;
    bySession.erase(found);
  }

  const std::shared_ptr<AccountEntry>* chosen = chooseAccount(now, tried);
  if (chosen == nullptr) {
    PoolCapacityError refused = Refuse(Refusal::kNoAccount, limits_.BusyRetryAfterSeconds);
    // When accounts are only cooling down, the soonest end of a cooldown is the useful delay.
    std::optional<std::chrono::steady_clock::duration> soonest;
    for (const auto& a : accounts_) {
      if (stateAt(*a, now) != AccountState::kCooling || isTried(*a, tried)) continue;
      if (hasRoom(*a) && (!soonest || a->CooldownUntil.mono - now.mono < *soonest))
        soonest = a->CooldownUntil.mono - now.mono;
    }
    if (soonest) {
      refused.RetryAfterSeconds = std::ceil(std::chrono::duration<double>(*soonest).count());
    }
    return refused;
  }
  AccountEntry* account = chosen->get();
  // Room for the new binding: the least recently used go first, as the sweep would take them.
  auto& byUse = sessions_.get<ByUse>();
  while (!byUse.empty() && sessions_.size() >= static_cast<std::size_t>(limits_.MaxSessions)) {
    ++bindingsVisited_;
    unbind(byUse.begin());
  }
  SessionBinding binding;
  binding.SessionID = std::string(sessionID);
  binding.AccountID = account->ID;
  binding.CreatedAt = now;
  binding.LastUsed = now;
  binding.RequestCount = 1;
  byUse.push_back(std::move(binding));
  ++account->ActiveSessions;
  account->LastUsed = now;
  return grant(*chosen);
}

void EmbeddedPool::recordOutcome(AccountEntry& account, const Error* failure) {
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
  switch (HealthOf(e)) {
    case Health::kDisable:
      account.Disabled = true;
      account.DisabledReason = DisabledReasonFor(e);
      break;
    case Health::kCool: {
      ++account.RateLimitStrikes;
      double base = e.retryAfterSeconds >= 0 ? e.retryAfterSeconds
                                             : static_cast<double>(kRateLimitCooldown.count());
      cooldown = CooldownFor(base, account.RateLimitStrikes);
      break;
    }
    case Health::kStrike:
      if (++account.FailureStreak >= kFailuresBeforeCooldown) {
        cooldown = CooldownFor(static_cast<double>(kFailureCooldown.count()),
                               account.FailureStreak - kFailuresBeforeCooldown + 1);
      }
      break;
    case Health::kNotTheAccount:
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

asio::awaitable<void> EmbeddedPool::storeDisabled(std::shared_ptr<AccountEntry> account) {
  if (!store_) co_return;
  auto self = shared_from_this();
  auth::AsyncMutex::Guard changing = co_await adminMu_.Lock();
  std::string reason;
  {
    // An operator's change since then wins: it was stored in its own right (a lock has no reason).
    std::shared_lock lock(mu_);
    if (account->Retired || !account->Disabled || account->DisabledReason.empty()) co_return;
    reason = account->DisabledReason;
  }
  Result<void> saved = co_await store_->SetLocked(account->ID, true, std::move(reason));
  if (!saved) LogLine("Account " + account->ID + " disabled, not stored: " + saved.error().text);
}

// `account` is the entry that granted the lease, in the pool or not. A replaced or removed entry
// lowers its own count, and the account's held count where it is kept now: in the entry under
// the id, or in heldOnRemoved_ while the id is not in the pool.
void EmbeddedPool::releaseSlot(AccountEntry& account) {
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
