// Log-bucketed latency histogram in the manner of HdrHistogram: 2^(kBits-1) linear sub-buckets
// per power of two, so a recorded value is reported within 2^-kBits of itself: 0.4% with the
// default 8 bits (60 KiB), 0.003% with 15 (0.6 us at 20 ms, 6.5 MiB).
// Not thread-safe: one histogram per thread, merged at the end.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace zg::loadgen {

template <unsigned kBits = 8>
class BasicLogHistogram {
 public:
  BasicLogHistogram() : counts_(kBuckets, 0) {}

  void Record(std::int64_t value) {
    if (value < 0) value = 0;
    const auto v = static_cast<std::uint64_t>(value);
    ++counts_[IndexOf(v)];
    ++count_;
    sum_ += static_cast<double>(v);
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
  }

  void Merge(const BasicLogHistogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    count_ += other.count_;
    sum_ += other.sum_;
    min_ = std::min(min_, other.min_);
    max_ = std::max(max_, other.max_);
  }

  // The smallest recorded value v (to bucket precision) with at least q of all values <= v.
  std::int64_t Percentile(double q) const {
    if (count_ == 0) return 0;
    const auto target = std::max<std::uint64_t>(
        1, static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(count_))));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen >= target) {
        return static_cast<std::int64_t>(std::clamp(MidpointOf(i), min_, max_));
      }
    }
    return static_cast<std::int64_t>(max_);
  }

  std::uint64_t Count() const { return count_; }
  std::int64_t Max() const { return count_ ? static_cast<std::int64_t>(max_) : 0; }
  double Mean() const { return count_ ? sum_ / static_cast<double>(count_) : 0.0; }

 private:
  static constexpr unsigned kTopBit = kBits;               // log2(kLinear)
  static constexpr std::uint64_t kLinear = 1ull << kBits;  // values below this have a bucket each
  static constexpr std::uint64_t kHalf = kLinear / 2;
  static constexpr std::size_t kBuckets = kLinear + (64 - kTopBit) * kHalf;

  static std::size_t IndexOf(std::uint64_t v) {
    if (v < kLinear) return v;
    const unsigned top = std::bit_width(v) - 1;  // >= kTopBit
    const unsigned shift = top - (kTopBit - 1);
    const std::uint64_t sub = v >> shift;  // in [kHalf, kLinear)
    return kLinear + (top - kTopBit) * kHalf + (sub - kHalf);
  }

  static std::uint64_t MidpointOf(std::size_t index) {
    if (index < kLinear) return index;
    const std::size_t b = index - kLinear;
    const unsigned top = static_cast<unsigned>(b / kHalf) + kTopBit;
    const unsigned shift = top - (kTopBit - 1);
    const std::uint64_t sub = b % kHalf + kHalf;
    return (sub << shift) + ((std::uint64_t{1} << shift) >> 1);
  }

  std::vector<std::uint64_t> counts_;
  std::uint64_t count_ = 0;
  double sum_ = 0;
  std::uint64_t min_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_ = 0;
};

using LogHistogram = BasicLogHistogram<>;
// For gaps of tens of milliseconds that must be resolved to a microsecond.
using FineLogHistogram = BasicLogHistogram<15>;

}  // namespace zg::loadgen
