#include "keys/limiter.h"

#include <algorithm>
#include <deque>

namespace zg::keys {

namespace detail {

constexpr std::int64_t kMinuteMs = 60 * 1000;
constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;

struct Admitted {
  std::uint64_t seq = 0;
  std::int64_t atMs = 0;
  std::int64_t tokens = 0;             // the reservation, then what was used
  std::int64_t input = 0, output = 0;  // what was used, once settled
  bool open = true;                    // not yet settled
};

// The counts of one key. The minute's sums are kept as admissions enter and leave the window, so
// an admission costs the same however many the window holds.
struct KeyCounts {
  std::deque<Admitted> window;  // the last minute's admissions, oldest (lowest seq) first
  std::map<std::uint64_t, Admitted> stale;  // admissions past their minute and still open
  std::int64_t minuteTokens = 0, minuteInput = 0, minuteOutput = 0;  // over `window`
  std::int64_t day = -1;  // the UTC day (days since the epoch) counted
  std::int64_t dayRequests = 0, dayTokens = 0, dayInput = 0, dayOutput = 0;
  std::int64_t inflight = 0;

  // The admission `seq` in the window, or null.
  Admitted* inWindow(std::uint64_t seq) {
    auto it = std::lower_bound(window.begin(), window.end(), seq,
                               [](const Admitted& a, std::uint64_t s) { return a.seq < s; });
    return it != window.end() && it->seq == seq ? &*it : nullptr;
  }
};

struct LimiterState final : Settler {
  std::shared_ptr<pool::Clock> clock;
  mutable std::mutex mu;  // guards keys and nextSeq
  StringMap<KeyCounts> keys;
  std::uint64_t nextSeq = 1;

  std::int64_t nowMs() const { return ToMillis(clock->Now().wall); }

  // Takes what left the window out of the minute's sums (keeping the ones still open apart) and
  // starts a new day when one began. Under mu.
  static void age(KeyCounts& c, std::int64_t now) {
    while (!c.window.empty() && c.window.front().atMs <= now - kMinuteMs) {
      Admitted& a = c.window.front();
      c.minuteTokens -= a.tokens;
      c.minuteInput -= a.input;
      c.minuteOutput -= a.output;
      if (a.open) c.stale.emplace(a.seq, a);
      c.window.pop_front();
    }
    const std::int64_t day = now / kDayMs;
    if (day != c.day) {
      c.day = day;
      c.dayRequests = c.dayTokens = c.dayInput = c.dayOutput = 0;
    }
  }

  void settle(const std::string& keyID, std::uint64_t seq, std::int64_t input,
              std::int64_t output) override {
    const std::int64_t tokens = input + output;
    std::lock_guard lock(mu);
    auto k = keys.find(keyID);
    if (k == keys.end()) return;
    KeyCounts& c = k->second;
    age(c, nowMs());
    Admitted* a = c.inWindow(seq);
    auto past = c.stale.end();  // where it is once it has left the window
    if (a == nullptr) {
      past = c.stale.find(seq);
      if (past != c.stale.end()) a = &past->second;
    }
    if (a == nullptr || !a->open) return;
    a->open = false;
    --c.inflight;
    // Counted in the day it was admitted in; a day that has ended since keeps what it had.
    if (a->atMs / kDayMs == c.day) {
      c.dayTokens += tokens - a->tokens;
      c.dayInput += input;
      c.dayOutput += output;
    }
    if (past != c.stale.end()) {
      c.stale.erase(past);  // past its minute: counted nowhere else
      return;
    }
    c.minuteTokens += tokens - a->tokens;
    c.minuteInput += input;
    c.minuteOutput += output;
    a->tokens = tokens;
    a->input = input;
    a->output = output;
  }
};

}  // namespace detail

namespace {

double secondsUntil(std::int64_t atMs, std::int64_t nowMs) {
  return std::max<std::int64_t>(atMs - nowMs, 0) / 1000.0;
}

}  // namespace

bool ModelAllowed(const std::vector<std::string>& allowed, std::string_view model) {
  if (allowed.empty()) return true;
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
    if (!a.empty() && a.back() == '*') {
      return model.starts_with(std::string_view(a).substr(0, a.size() - 1));
    }
    return a == model;
  });
}

Reservation::Reservation(std::shared_ptr<detail::Settler> state, std::string keyID,
                         std::uint64_t seq)
    : state_(std::move(state)), keyID_(std::move(keyID)), seq_(seq) {}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    GiveBack();
    state_ = std::move(other.state_);
    keyID_ = std::move(other.keyID_);
    seq_ = other.seq_;
  }
  return *this;
}

void Reservation::Settle(std::int64_t inputTokens, std::int64_t outputTokens) {
  if (!state_) return;
  state_->settle(keyID_, seq_, std::max<std::int64_t>(inputTokens, 0),
                 std::max<std::int64_t>(outputTokens, 0));
  state_.reset();
}

EmbeddedKeyLimiter::EmbeddedKeyLimiter(std::shared_ptr<pool::Clock> clock)
    : state_(std::make_shared<detail::LimiterState>()) {
  state_->clock = std::move(clock);
}

boost::asio::awaitable<std::variant<Reservation, Refused>> EmbeddedKeyLimiter::Admit(
    const KeyRecord& key, std::string_view model, std::int64_t estimate) {
  co_return AdmitNow(key, model, estimate);
}

boost::asio::awaitable<Result<KeyUsageNow>> EmbeddedKeyLimiter::Usage(std::string keyID) {
  co_return UsageOf(keyID);
}

std::variant<Reservation, Refused> EmbeddedKeyLimiter::AdmitNow(const KeyRecord& key,
                                                                std::string_view model,
                                                                std::int64_t estimate) {
  using detail::kDayMs;
  using detail::kMinuteMs;
  if (!ModelAllowed(key.Models, model)) {
    return Refused{LimitRefusal::kModel, 0,
                   "key " + key.Name + " may not use model " + std::string(model)};
  }
  estimate = std::max<std::int64_t>(estimate, 0);
  const KeyLimits& l = key.Limits;
  std::lock_guard lock(state_->mu);
  const std::int64_t now = state_->nowMs();
  detail::KeyCounts& c = state_->keys[key.ID];
  detail::LimiterState::age(c, now);
  if (l.MaxInflight && c.inflight + 1 > *l.MaxInflight) {
    return Refused{LimitRefusal::kInflight, 1, "key " + key.Name + ": too many requests at once"};
  }
  const auto requests = static_cast<std::int64_t>(c.window.size());
  if (l.RequestsPerMinute && requests + 1 > *l.RequestsPerMinute) {
    // Room once enough of the oldest admissions have left the window.
    const std::int64_t toLeave = requests + 1 - *l.RequestsPerMinute;
    const std::int64_t at =
        toLeave <= requests ? c.window[toLeave - 1].atMs + kMinuteMs : now + kMinuteMs;
    return Refused{LimitRefusal::kRequestsPerMinute, secondsUntil(at, now),
                   "key " + key.Name + ": requests per minute exceeded"};
  }
  if (l.TokensPerMinute && c.minuteTokens + estimate > *l.TokensPerMinute) {
    std::int64_t at = now + kMinuteMs;  // a reservation above the cap waits a whole window
    if (estimate <= *l.TokensPerMinute) {
      std::int64_t left = c.minuteTokens;
      for (const detail::Admitted& a : c.window) {
        left -= a.tokens;
        if (left + estimate <= *l.TokensPerMinute) {
          at = a.atMs + kMinuteMs;
          break;
        }
      }
    }
    return Refused{LimitRefusal::kTokensPerMinute, secondsUntil(at, now),
                   "key " + key.Name + ": tokens per minute exceeded"};
  }
  if (l.TokensPerDay && c.dayTokens + estimate > *l.TokensPerDay) {
    return Refused{LimitRefusal::kTokensPerDay, secondsUntil((c.day + 1) * kDayMs, now),
                   "key " + key.Name + ": tokens per day exceeded"};
  }
  const std::uint64_t seq = state_->nextSeq++;
  c.window.push_back(detail::Admitted{seq, now, estimate, 0, 0, true});
  c.minuteTokens += estimate;
  c.dayTokens += estimate;
  ++c.dayRequests;
  ++c.inflight;
  return Reservation(state_, key.ID, seq);
}

KeyUsageNow EmbeddedKeyLimiter::UsageOf(std::string_view keyID) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->keys.find(keyID);
  if (it == state_->keys.end()) return {};
  const std::int64_t now = state_->nowMs();
  detail::KeyCounts& c = it->second;
  detail::LimiterState::age(c, now);
  KeyUsageNow u;
  u.RequestsMinute = static_cast<std::int64_t>(c.window.size());
  u.TokensMinute = c.minuteTokens;
  u.InputMinute = c.minuteInput;
  u.OutputMinute = c.minuteOutput;
  u.RequestsDay = c.dayRequests;
  u.TokensDay = c.dayTokens;
  u.InputDay = c.dayInput;
  u.OutputDay = c.dayOutput;
  u.Inflight = c.inflight;
  return u;
}

}  // namespace zg::keys
