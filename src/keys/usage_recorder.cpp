#include "keys/usage_recorder.h"

#include <atomic>

#include "common/log.h"

namespace zg::keys {

namespace asio = boost::asio;

namespace {

// Slots: threads beyond this share one, which their lock keeps correct.
constexpr std::size_t kSlots = 64;

// The row's identity as one string: the hour and each name length-prefixed, so none runs into
// the next.
void identity(std::string& out, std::int64_t hour, std::string_view key, std::string_view account,
              std::string_view model) {
  out.clear();
  out += std::to_string(hour);
  for (std::string_view part : {key, account, model}) {
    out += ':';
    out += std::to_string(part.size());
    out += ':';
    out += part;
  }
}

asio::awaitable<bool> flushRound(std::weak_ptr<UsageRecorder> weak) {
  auto self = weak.lock();
  if (!self) co_return false;
  (void)co_await self->Flush();  // kept for the next round on failure
  co_return true;
}

}  // namespace

std::shared_ptr<UsageRecorder> UsageRecorder::New(std::shared_ptr<KeyStore> store,
                                                  std::shared_ptr<pool::Clock> clock,
                                                  std::optional<asio::any_io_executor> executor) {
  auto r = std::make_shared<UsageRecorder>(std::move(store), std::move(clock));
  if (executor) {
    std::weak_ptr<UsageRecorder> weak = r;
    r->flusher_ = pool::PeriodicTask::Start(*executor, kUsageFlushPeriod,
                                            [weak] { return flushRound(weak); });
  }
  return r;
}

UsageRecorder::UsageRecorder(std::shared_ptr<KeyStore> store, std::shared_ptr<pool::Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)), slots_(kSlots) {}

UsageRecorder::~UsageRecorder() {
  Stop();
}

UsageRecorder::Slot& UsageRecorder::local() {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return slots_[mine % slots_.size()];
}

void UsageRecorder::Record(std::string_view key, std::string_view account, std::string_view model,
                           const UsageCounts& counts) {
  if (model.size() > kMaxUsageModelLength) model = model.substr(0, kMaxUsageModelLength);
  const std::int64_t hour = HourOf(clock_->Now().wall);
  thread_local std::string id;
  identity(id, hour, key, account, model);
  Slot& s = local();
  std::lock_guard lock(s.mu);
  auto it = s.rows.find(std::string_view(id));
  if (it == s.rows.end()) {
    it = s.rows
             .emplace(
                 id, UsageRow{hour, std::string(key), std::string(account), std::string(model), {}})
             .first;
  }
  it->second.Counts += counts;
}

asio::awaitable<Result<void>> UsageRecorder::Flush() {
  auto self = shared_from_this();
  auto held = co_await flushing_.Lock();
  // One batch: what was refused before, then each slot's rows, merged by identity.
  StringMap<UsageRow> merged;
  std::string id;
  auto add = [&](UsageRow&& row) {
    identity(id, row.Hour, row.Key, row.Account, row.Model);
    auto [it, fresh] = merged.try_emplace(id, std::move(row));
    if (!fresh) it->second.Counts += row.Counts;
  };
  for (auto& row : pending_) add(std::move(row));
  pending_.clear();
  for (Slot& s : slots_) {
    StringMap<UsageRow> taken;
    {
      std::lock_guard lock(s.mu);
      taken.swap(s.rows);
    }
    for (auto& [_, row] : taken) add(std::move(row));
  }
  if (merged.empty()) co_return Result<void>();
  std::vector<UsageRow> batch;
  batch.reserve(merged.size());
  for (auto& [_, row] : merged) batch.push_back(std::move(row));
  // Named, not a temporary of the co_await expression: gcc 12 destroys those twice.
  std::vector<UsageRow> sent = batch;
  Result<void> added = co_await store_->AddHourlyUsage(std::move(sent));
  if (added) {
    dropWarned_ = false;
    co_return added;
  }
  if (batch.size() <= kMaxPendingUsageRows) {
    pending_ = std::move(batch);
  } else if (!dropWarned_) {
    dropWarned_ = true;
    LogLine("keys: usage of " + std::to_string(batch.size()) +
            " rows dropped: the store refused them (" + added.error().text + ")");
  }
  co_return added;
}

void UsageRecorder::Stop() {
  if (flusher_) flusher_->Stop();
}

asio::awaitable<void> UsageRecorder::Close() {
  Stop();
  if (Result<void> flushed = co_await Flush(); !flushed) {
    LogLine("keys: usage not saved: " + flushed.error().text);
  }
}

}  // namespace zg::keys
