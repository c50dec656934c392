// Log-bucketed latency histogram in the manner of HdrHistogram: 128 linear sub-buckets per power
// of two, so any recorded value is reported within 0.4% of itself, at a fixed 60 KiB.
// Not thread-safe: one histogram per thread, merged at the end.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zg::loadgen {

class LogHistogram {
 public:
  void Record(std::int64_t value) {
    if (value < 0) value = 0;
    const auto v = static_cast<std::uint64_t>(value);
    ++counts_[IndexOf(v)];
    ++count_;
    sum_ += static_cast<double>(v);
    min_ = std::min(min_, v);
    max_ = std::max(max_, v);
  }

  void Merge(const LogHistogram& other) {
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
  static constexpr unsigned kLinear = 256;  // values below this have a bucket each
  static constexpr unsigned kHalf = kLinear / 2;
  static constexpr unsigned kTopBit = 8;  // log2(kLinear)
  static constexpr std::size_t kBuckets = kLinear + (64 - kTopBit) * kHalf;

  static std::size_t IndexOf(std::uint64_t v) {
    if (v < kLinear) return v;
    const unsigned top = std::bit_width(v) - 1;  // >= kTopBit
    const unsigned shift = top - (kTopBit - 1);
    const auto sub = static_cast<unsigned>(v >> shift);  // in [kHalf, kLinear)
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

  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t count_ = 0;
  double sum_ = 0;
  std::uint64_t min_ = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t max_ = 0;
};

}  // namespace zg::loadgen
