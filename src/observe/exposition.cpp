/*
 * Builds the exposition text by appending to one string. Family writes a family's header lines,
 * and the samples the caller adds next belong beneath it; the order is up to the caller, as
 * nothing here checks it. Sample and Histogram both end in series, which writes one line, escaping
 * labels with AppendLabelValue and printing numbers with AppendValue.
 */
#include "observe/exposition.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace zg::observe {

void AppendLabelValue(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

void AppendValue(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  // Handled before to_chars, which would spell these values "inf" and "-inf".
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[32];
  std::to_chars_result r;
  // Whole numbers below 9.0e15 fit both int64_t and a double exactly, so the cast loses nothing.
  // Without this branch the shortest form would turn 1000000 into "1e+06".
  if (value == std::trunc(value) && std::fabs(value) < 9.0e15) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, value);
  }
  out.append(buf, r.ptr);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  out_.append("# HELP ").append(name).push_back(' ');
  // Double quotes stay as they are, unlike in label values, because help text is not quoted.
  for (char c : help) {
    if (c == '\\') {
      out_.append("\\\\");
    } else if (c == '\n') {
      out_.append("\\n");
    } else {
      out_.push_back(c);
    }
  }
  out_.append("\n# TYPE ").append(name).push_back(' ');
  out_.append(type).push_back('\n');
}

void Exposition::Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
  Sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
}

void Exposition::Sample(std::string_view name, std::span<const Label> labels, double value) {
  series(name, {}, labels, nullptr, value);
}

void Exposition::Histogram(std::string_view name, std::span<const Label> labels,
                           std::span<const double> bounds, std::span<const uint64_t> counts,
                           double sum) {
  uint64_t cumulative = 0;
  std::string le;
  for (size_t i = 0; i <= bounds.size(); ++i) {
    // The loop runs one step past the bounds for the +Inf bucket, and a missing count reads as
    // zero. With two bounds, counts 2, 0, 3 print as 2, 2, 5, and _count repeats the 5.
    cumulative += i < counts.size() ? counts[i] : 0;
    le.clear();
    if (i < bounds.size()) {
      AppendValue(le, bounds[i]);
    } else {
      le = "+Inf";
    }
    // The label only views le, so le must not change until series has returned.
    const Label bucket{"le", le};
    series(name, "_bucket", labels, &bucket, static_cast<double>(cumulative));
  }
  series(name, "_sum", labels, nullptr, sum);
  series(name, "_count", labels, nullptr, static_cast<double>(cumulative));
}

void Exposition::series(std::string_view name, std::string_view suffix,
                        std::span<const Label> labels, const Label* extra, double value) {
  out_.append(name).append(suffix);
  if (!labels.empty() || extra != nullptr) {
    out_.push_back('{');
    bool first = true;
    auto one = [&](const Label& l) {
      if (!first) out_.push_back(',');
      first = false;
      out_.append(l.name).append("=\"");
      AppendLabelValue(out_, l.value);
      out_.push_back('"');
    };
    for (const auto& l : labels) one(l);
    if (extra != nullptr) one(*extra);
    out_.push_back('}');
  }
  out_.push_back(' ');
  AppendValue(out_, value);
  out_.push_back('\n');
}

}  // namespace zg::observe
