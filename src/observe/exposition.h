// The Prometheus text exposition format (version 0.0.4): families with HELP and TYPE lines,
// samples with escaped labels, histograms with cumulative buckets. Not thread-safe: one writer
// per scrape.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace zg::observe {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

struct Label {
  std::string_view name;
  std::string_view value;
};

// Appends a label value with backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view value);

// Appends a sample value: integers without a fraction, "+Inf", "-Inf" and "NaN" as spelled by
// the format.
void AppendValue(std::string& out, double value);

class Exposition {
 public:
  // Starts a family: its HELP (backslash and line feed escaped) and TYPE lines.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value);
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  // One histogram series: `counts[i]` observations fell into bucket i (at most bounds[i], above
  // bounds[i-1]); counts has one more entry than bounds, for those above the last bound.
  void Histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void series(std::string_view name, std::string_view suffix, std::span<const Label> labels,
              const Label* extra, double value);
  std::string out_;
};

}  // namespace zg::observe
