#include "observe/metrics.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "common/string_hash.h"
#include "observe/exposition.h"

namespace zg::observe {

namespace {

struct Registry {
  std::mutex slotsMu;       // guards slots and freeSlots
  std::deque<Slot> slots;   // never shrinks, so a slot stays where it is
  std::vector<Slot*> free;  // slots of threads that ended, their counts kept

  std::mutex modelsMu;  // guards models
  // A name's position is its row in every slot's tokens table. Names are therefore only appended:
  // removing or reordering them would credit old counts to another model.
  std::vector<std::string> models;

  std::mutex keysMu;  // guards keys
  std::vector<std::string> keys;
  std::atomic<size_t> maxKeys{kDefaultMaxKeyLabels};
};

Registry& registry() {
  // Never destroyed: threads may count while the process exits.
  static Registry* r = new Registry();
  return *r;
}

constexpr std::string_view kCodeClass[5] = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Scrape prints name o for counter o, and CountUpstream picks the counter by the enum's numeric
// value, so the order here must follow the enum's. The same holds for kTokenNames and
// kUnavailableNames.
constexpr std::string_view kUpstreamNames[] = {"ok",         "transport",  "status_429",
                                               "status_4xx", "status_5xx", "other"};
constexpr std::string_view kTokenNames[] = {"ok", "failed", "rejected"};
constexpr std::string_view kUnavailableNames[] = {"other",       "pool_capacity", "no_account",
                                                  "body_budget", "draining",      "store"};
// Compared as text with each account's state; an account in a state not listed here appears in no
// zg_accounts sample.
constexpr std::string_view kAccountStates[] = {"usable", "locked", "cooling", "disabled"};

// The double representation keeps the fraction: 250 ms becomes 0.25.
double seconds(RequestRecord::Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A thread's hold on its slot, from its first count to its end.
struct SlotHold {
  Slot* slot;
  SlotHold() {
    Registry& r = registry();
    std::lock_guard lock(r.slotsMu);
    if (r.free.empty()) {
      // Growing a deque at its end leaves references to its elements valid, so the pointers other
      // threads hold survive this.
      slot = &r.slots.emplace_back();
    } else {
      // The slot is not reset: a thread that takes over one with 40 requests counts on to 41. The
      // totals would drop between scrapes if it were cleared.
      slot = r.free.back();
      r.free.pop_back();
    }
  }
  ~SlotHold() {
    Registry& r = registry();
    std::lock_guard lock(r.slotsMu);
    r.free.push_back(slot);  // the lock orders this thread's last writes before the next owner's
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
};

// Every slot made so far. The lock is held only to copy the addresses, so a scrape does not hold
// up a thread taking its first slot.
std::vector<const Slot*> allSlots() {
  Registry& r = registry();
  std::lock_guard lock(r.slotsMu);
  std::vector<const Slot*> out;
  out.reserve(r.slots.size());
  for (const Slot& s : r.slots) out.push_back(&s);
  return out;
}

}  // namespace

// lower_bound finds the first bound not below secs, so a time equal to a bound lands in that
// bound's bucket, as "le" requires. A time above the last bound gives the index one past the
// bounds, which is the extra bucket.
void Histogram::Observe(double secs) {
  auto it = std::lower_bound(kDurationBounds.begin(), kDurationBounds.end(), secs);
  buckets[static_cast<size_t>(it - kDurationBounds.begin())].Add();
  // A separate load and store is enough because a slot has one writing thread at a time and
  // scrapes only read. With a second writer, additions would be lost.
  sum.store(sum.load(std::memory_order_relaxed) + secs, std::memory_order_relaxed);
}

// The hold is made on a thread's first call and released when the thread ends. The reference is
// for the calling thread only and must not be kept for another.
Slot& Local() {
  thread_local SlotHold mine;
  return *mine.slot;
}

size_t SlotCount() {
  Registry& r = registry();
  std::lock_guard lock(r.slotsMu);
  return r.slots.size();
}

namespace {

// The index of `name` in `names`, added while there are fewer than `cap`; `cap` past them. Each
// thread remembers the names it has looked up (`seen`), so the shared table is locked only the
// first time a thread sees a name.
size_t labelIndex(std::mutex& mu, std::vector<std::string>& names, StringMap<size_t>& seen,
                  size_t cap, std::string_view name) {
  if (auto it = seen.find(name); it != seen.end() && it->second < cap) return it->second;
  size_t index = cap;
  {
    std::lock_guard lock(mu);
    auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) {
      index = std::min(cap, static_cast<size_t>(it - names.begin()));
    } else if (names.size() < cap) {
      index = names.size();
      names.emplace_back(name);
    }
  }
  // Names past the cap are not remembered either, so a flood of them costs no memory here.
  if (index < cap) seen.emplace(std::string(name), index);
  return index;
}

}  // namespace

size_t ModelIndex(std::string_view model) {
  thread_local StringMap<size_t> seen;
  Registry& r = registry();
  return labelIndex(r.modelsMu, r.models, seen, kMaxModels, model);
}

void SetMaxKeyLabels(size_t labels) {
  registry().maxKeys.store(labels);
}

size_t KeyIndex(std::string_view key) {
  thread_local StringMap<size_t> seen;
  Registry& r = registry();
  return labelIndex(r.keysMu, r.keys, seen, r.maxKeys.load(std::memory_order_relaxed), key);
}

void CountRequest(const RequestRecord& rec) {
  Slot& s = Local();
  RouteStats& route =
      s.routes[rec.route > 0 && static_cast<size_t>(rec.route) <= kMaxRoutes ? rec.route : 0];
  int cls = rec.status / 100;
  if (cls >= 1 && cls <= 5) route.codes[static_cast<size_t>(cls - 1)].Add();
  const auto end = RequestRecord::Clock::now();
  route.duration.Observe(seconds(end - rec.start));
  if (rec.firstByte != RequestRecord::Clock::time_point{}) {
    route.firstByte.Observe(seconds(rec.firstByte - rec.start));
  }
  if (rec.status == 429) s.rateLimited.Add();
  if (rec.status == 503) s.unavailable[static_cast<size_t>(rec.unavailable)].Add();
  if (!rec.modelSent.empty() && (rec.inputTokens > 0 || rec.outputTokens > 0)) {
    auto& tokens = s.tokens[ModelIndex(rec.modelSent)];
    if (rec.inputTokens > 0) tokens[0].Add(static_cast<uint64_t>(rec.inputTokens));
    if (rec.outputTokens > 0) tokens[1].Add(static_cast<uint64_t>(rec.outputTokens));
  }
  if (!rec.key.empty()) {
    KeyCounters* keys = s.keys.load(std::memory_order_relaxed);
    if (keys == nullptr) {
      keys = new KeyCounters(registry().maxKeys.load(std::memory_order_relaxed));
      s.keys.store(keys, std::memory_order_release);
    }
    auto& c = keys->counts[std::min(KeyIndex(rec.key), keys->size - 1)];
    c[0].Add();
    if (rec.inputTokens > 0) c[1].Add(static_cast<uint64_t>(rec.inputTokens));
    if (rec.outputTokens > 0) c[2].Add(static_cast<uint64_t>(rec.outputTokens));
  }
}

void CountUpstream(UpstreamOutcome outcome) {
  Local().upstream[static_cast<size_t>(outcome)].Add();
}

void CountQueueWait(double secs, bool served) {
  Slot& s = Local();
  s.queueWait.Observe(secs);
  s.queueOutcomes[served ? 0 : 1].Add();
}

void CountTokenExchange(TokenOutcome outcome) {
  Local().tokenExchanges[static_cast<size_t>(outcome)].Add();
}

std::string Scrape(const ScrapeInputs& in) {
  Registry& r = registry();
  const std::vector<const Slot*> slots = allSlots();
  auto sumSlots = [&](auto get) {
    uint64_t total = 0;
    for (const Slot* s : slots) total += get(*s);
    return total;
  };
  Exposition e;
  auto routeName = [&](size_t i) -> std::string_view {
    if (i == 0 || i > in.routes.size()) return "other";
    return in.routes[i - 1];
  };
  const size_t routeCount = std::min(in.routes.size(), kMaxRoutes);

  e.Family("zg_requests_total", "counter", "Requests answered, by route pattern and status class.");
  for (size_t i = 0; i <= routeCount; ++i) {
    for (size_t c = 0; c < 5; ++c) {
      uint64_t n = sumSlots([&](const Slot& s) { return s.routes[i].codes[c].Get(); });
      // Classes never seen stay out, except 2xx, so every route shows up from the start.
      if (n == 0 && c != 1) continue;
      e.Sample("zg_requests_total", {{"route", routeName(i)}, {"code", kCodeClass[c]}},
               static_cast<double>(n));
    }
  }
  auto histograms = [&](std::string_view name, std::string_view help, Histogram RouteStats::*h) {
    e.Family(name, "histogram", help);
    for (size_t i = 0; i <= routeCount; ++i) {
      std::array<uint64_t, kDurationBounds.size() + 1> counts{};
      double sum = 0;
      for (const Slot* s : slots) {
        const Histogram& hist = s->routes[i].*h;
        for (size_t b = 0; b < counts.size(); ++b) counts[b] += hist.buckets[b].Get();
        sum += hist.sum.load(std::memory_order_relaxed);
      }
      const Label route[] = {{"route", routeName(i)}};
      e.Histogram(name, route, kDurationBounds, counts, sum);
    }
  };
  histograms("zg_request_duration_seconds", "Time from a request's head to its answer's end.",
             &RouteStats::duration);
  histograms("zg_time_to_first_byte_seconds",
             "Time from a request's head to the first byte of its answer.", &RouteStats::firstByte);

  e.Family("zg_upstream_exchanges_total", "counter", "Exchanges with the upstream, by outcome.");
  for (size_t o = 0; o < std::size(kUpstreamNames); ++o) {
    e.Sample("zg_upstream_exchanges_total", {{"outcome", kUpstreamNames[o]}},
             static_cast<double>(sumSlots([&](const Slot& s) { return s.upstream[o].Get(); })));
  }
  e.Family("zg_token_exchanges_total", "counter",
           "Refresh token exchanges at the identity service, by outcome.");
  for (size_t o = 0; o < std::size(kTokenNames); ++o) {
    e.Sample(
        "zg_token_exchanges_total", {{"outcome", kTokenNames[o]}},
        static_cast<double>(sumSlots([&](const Slot& s) { return s.tokenExchanges[o].Get(); })));
  }
  e.Family("zg_rate_limited_total", "counter", "Requests refused by the rate limit (429).");
  e.Sample("zg_rate_limited_total", {},
           static_cast<double>(sumSlots([](const Slot& s) { return s.rateLimited.Get(); })));
  e.Family("zg_unavailable_total", "counter", "Requests answered 503, by cause.");
  for (size_t c = 0; c < std::size(kUnavailableNames); ++c) {
    e.Sample("zg_unavailable_total", {{"cause", kUnavailableNames[c]}},
             static_cast<double>(sumSlots([&](const Slot& s) { return s.unavailable[c].Get(); })));
  }

  e.Family("zg_tokens_total", "counter",
           "Tokens of finished requests, by model sent upstream and direction.");
  std::vector<std::string> models;
  {
    std::lock_guard lock(r.modelsMu);
    models = r.models;
  }
  for (size_t m = 0; m <= kMaxModels; ++m) {
    if (m < kMaxModels && m >= models.size()) continue;
    std::string_view name = m < kMaxModels ? std::string_view(models[m]) : "other";
    for (size_t d = 0; d < 2; ++d) {
      uint64_t n = sumSlots([&](const Slot& s) { return s.tokens[m][d].Get(); });
      if (m == kMaxModels && n == 0) continue;
      e.Sample("zg_tokens_total", {{"model", name}, {"direction", d == 0 ? "input" : "output"}},
               static_cast<double>(n));
    }
  }

  // Per key: the names with a label, then "other"; a slot counts a name past its own size under
  // its last ("other").
  std::vector<std::string> keyNames;
  {
    std::lock_guard lock(r.keysMu);
    keyNames = r.keys;
  }
  const size_t keyCap = r.maxKeys.load();
  keyNames.resize(std::min(keyNames.size(), keyCap));
  std::vector<std::array<uint64_t, 3>> perKey(keyNames.size() + 1, {0, 0, 0});
  for (const Slot* s : slots) {
    const KeyCounters* keys = s->keys.load(std::memory_order_acquire);
    if (keys == nullptr) continue;
    for (size_t k = 0; k < keys->size; ++k) {
      const size_t at = std::min(k == keys->size - 1 ? perKey.size() - 1 : k, perKey.size() - 1);
      for (size_t c = 0; c < 3; ++c) perKey[at][c] += keys->counts[k][c].Get();
    }
  }
  auto keyName = [&](size_t k) {
    return k == keyNames.size() ? std::string_view("other") : std::string_view(keyNames[k]);
  };
  // "other" only once something was counted under it.
  auto keyShown = [&](size_t k) { return k < keyNames.size() || perKey[k][0] != 0; };
  e.Family("zg_key_requests_total", "counter",
           "Finished chat requests, by key name (a configured key by its label).");
  for (size_t k = 0; k < perKey.size(); ++k) {
    if (keyShown(k)) {
      e.Sample("zg_key_requests_total", {{"key", keyName(k)}}, static_cast<double>(perKey[k][0]));
    }
  }
  e.Family("zg_key_tokens_total", "counter", "Tokens of finished chat requests, by key name.");
  for (size_t k = 0; k < perKey.size(); ++k) {
    if (!keyShown(k)) continue;
    for (size_t d = 0; d < 2; ++d) {
      e.Sample("zg_key_tokens_total",
               {{"key", keyName(k)}, {"direction", d == 0 ? "input" : "output"}},
               static_cast<double>(perKey[k][1 + d]));
    }
  }

  auto gaugeSum = [&](Gauge Slot::*g) {
    int64_t total = 0;
    for (const Slot* s : slots) total += (s->*g).Get();
    return static_cast<double>(std::max<int64_t>(total, 0));
  };
  e.Family("zg_open_connections", "gauge", "Client connections open now.");
  e.Sample("zg_open_connections", {}, gaugeSum(&Slot::openConnections));
  e.Family("zg_open_streams", "gauge", "Streamed answers being relayed now.");
  e.Sample("zg_open_streams", {}, gaugeSum(&Slot::openStreams));
  e.Family("zg_queue_waiting", "gauge", "Requests waiting for a pool slot now.");
  e.Sample("zg_queue_waiting", {}, gaugeSum(&Slot::queueWaiting));
  {
    std::array<uint64_t, kDurationBounds.size() + 1> counts{};
    double sum = 0;
    for (const Slot* s : slots) {
      for (size_t b = 0; b < counts.size(); ++b) counts[b] += s->queueWait.buckets[b].Get();
      sum += s->queueWait.sum.load(std::memory_order_relaxed);
    }
    e.Family("zg_queue_wait_seconds", "histogram",
             "Time requests waited for a pool slot, served or not.");
    e.Histogram("zg_queue_wait_seconds", {}, kDurationBounds, counts, sum);
  }
  e.Family("zg_queue_outcomes_total", "counter",
           "Requests that waited for a pool slot, by whether they got one.");
  for (size_t o = 0; o < 2; ++o) {
    e.Sample(
        "zg_queue_outcomes_total", {{"outcome", o == 0 ? "served" : "gave_up"}},
        static_cast<double>(sumSlots([&](const Slot& s) { return s.queueOutcomes[o].Get(); })));
  }
  e.Family("zg_global_inflight", "gauge", "Leases held on the pool now.");
  e.Sample("zg_global_inflight", {}, static_cast<double>(in.globalInflight));
  e.Family("zg_inflight", "gauge", "Leases held on each account now.");
  for (const auto& a : in.accounts) {
    e.Sample("zg_inflight", {{"account", a.id}}, static_cast<double>(a.inflight));
  }
  e.Family("zg_accounts", "gauge", "Accounts by state.");
  for (std::string_view state : kAccountStates) {
    double n = static_cast<double>(std::count_if(in.accounts.begin(), in.accounts.end(),
                                                 [&](const auto& a) { return a.state == state; }));
    e.Sample("zg_accounts", {{"state", state}}, n);
  }
  return e.Take();
}

}  // namespace zg::observe
