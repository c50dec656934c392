// The process's request metrics. Every thread writes its own slot (relaxed atomics, one writer
// each, no lock and no read-modify-write instruction on the request path); a scrape sums the
// slots. A thread takes its slot at its first count and hands it back, counts kept, when it ends,
// so there are as many slots as threads that count at once (the shards), and no two share one.
// Model labels are bounded: the first kMaxModels names seen, then "other".
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"
#include "observe/request_record.h"

namespace zg::observe {

inline constexpr size_t kMaxRoutes = 31;  // registered patterns counted apart; later ones: "other"
inline constexpr size_t kMaxModels = 100;
// Key labels when nothing else is set (metrics.maxKeyLabels); past them: "other".
inline constexpr size_t kDefaultMaxKeyLabels = 500;
// 1 ms to 10 min.
inline constexpr std::array<double, 18> kDurationBounds = {
    0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120, 300, 600};

// What an upstream exchange came to: its failure's kind decides (common/failure.h).
using UpstreamOutcome = zg::UpstreamOutcome;
enum class TokenOutcome : unsigned char { kOk, kFailed, kRejected, kCount };

// A counter written by one thread and read by any.
class Counter {
 public:
  void Add(uint64_t n = 1) {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Add(int64_t n) {
    v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  int64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

struct Histogram {
  void Observe(double seconds);
  std::array<Counter, kDurationBounds.size() + 1> buckets;
  std::atomic<double> sum{0};
};

struct RouteStats {
  std::array<Counter, 5> codes;  // 1xx .. 5xx
  Histogram duration;
  Histogram firstByte;
};

// One thread's counters per key label: [label][requests, input tokens, output tokens], the last
// label "other". Made at the thread's first count of a key.
struct KeyCounters {
  explicit KeyCounters(size_t labels)
      : size(labels + 1), counts(new std::array<Counter, 3>[size]) {}
  size_t size;
  std::unique_ptr<std::array<Counter, 3>[]> counts;
};

// One thread's counters.
struct alignas(64) Slot {
  std::array<RouteStats, kMaxRoutes + 1> routes;  // [0]: no route matched, or past kMaxRoutes
  std::array<Counter, static_cast<size_t>(UpstreamOutcome::kCount)> upstream;
  std::array<Counter, static_cast<size_t>(TokenOutcome::kCount)> tokenExchanges;
  std::array<Counter, static_cast<size_t>(Unavailable::kCount)> unavailable;
  Counter rateLimited;
  std::array<std::array<Counter, 2>, kMaxModels + 1> tokens;  // [model][input, output]
  Gauge openConnections;
  Gauge openStreams;
  Gauge queueWaiting;                       // requests waiting for a pool slot
  Histogram queueWait;                      // how long requests waited for one, served or not
  std::array<Counter, 2> queueOutcomes;     // [served, gave up]
  std::atomic<KeyCounters*> keys{nullptr};  // set once by the slot's thread, never freed
};

// The calling thread's slot.
Slot& Local();

// The slots made so far: the most threads that held one at the same time.
size_t SlotCount();

// Counts a finished request: its route, status class, duration and time to first byte, 429s and
// 503s by cause, and its tokens under the model sent upstream.
void CountRequest(const RequestRecord& rec);
void CountUpstream(UpstreamOutcome outcome);
void CountTokenExchange(TokenOutcome outcome);
// A request that waited for a pool slot and left the queue, served or not.
void CountQueueWait(double seconds, bool served);

// The label index of a model: its own for the first kMaxModels names, then kMaxModels ("other").
size_t ModelIndex(std::string_view model);

// How many key names get a label of their own; the others are counted under "other". Set before
// serving (slots made before keep the size they were made with).
void SetMaxKeyLabels(size_t labels);
// The label index of a key name: its own for the first names, then the cap ("other").
size_t KeyIndex(std::string_view key);

// What a scrape needs besides the counters.
struct ScrapeInputs {
  std::span<const std::string> routes;  // registered patterns, in the router's order
  // From the pool's status report: per account its id, in-flight count and state.
  struct Account {
    std::string id;
    int64_t inflight = 0;
    std::string_view state;  // usable, locked, cooling, disabled
  };
  std::vector<Account> accounts;
  int64_t globalInflight = 0;
};

// The whole exposition of the process's metrics.
std::string Scrape(const ScrapeInputs& in);

}  // namespace zg::observe
