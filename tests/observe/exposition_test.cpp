/*
 * Compares the writer of the Prometheus text format with exact expected strings. AppendLabelValue
 * and AppendValue are checked alone, appending to an empty string. The other tests build output
 * through Family, Sample and Histogram and compare all of Text(), so line order, spacing and
 * escaping count too.
 */
#include "observe/exposition.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace zg::observe {
namespace {

TEST(ExpositionTest, LabelValuesAreEscaped) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  } cases[] = {
      // Each of the three characters the format escapes, and nothing else.
      {"plain", "claude-sonnet-4.5", "claude-sonnet-4.5"},
      {"backslash", R"(a\b)", R"(a\\b)"},
      {"quote", R"(say "hi")", R"(say \"hi\")"},
      {"line feed", "a\nb", R"(a\nb)"},
      {"all at once", "\\\"\n", R"(\\\"\n)"},
      {"other control bytes pass", "a\tb", "a\tb"},
      {"utf-8 passes", "модель", "модель"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendLabelValue(out, c.value);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(ExpositionTest, ValuesUseTheFormatsSpelling) {
  struct Case {
    double value;
    const char* want;
  } cases[] = {
      {0, "0"},
      {42, "42"},
      {-3, "-3"},
      {0.25, "0.25"},
      {1e20, "1e+20"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendValue(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(ExpositionTest, FamilyAndSamples) {
  Exposition e;
  // The line feed and the backslash in the help text must be escaped, or HELP would spill onto a
  // second line.
  e.Family("zg_x_total", "counter", "Line one\nwith a \\ in it.");
  // An empty label list drops the braces altogether.
  e.Sample("zg_x_total", {}, 3);
  e.Sample("zg_x_total", {{"route", "/v1/messages"}, {"code", "2xx"}}, 7);
  e.Sample("zg_x_total", {{"model", "a\"b"}}, 1);
  EXPECT_EQ(e.Text(),
            "# HELP zg_x_total Line one\\nwith a \\\\ in it.\n"
            "# TYPE zg_x_total counter\n"
            "zg_x_total 3\n"
            "zg_x_total{route=\"/v1/messages\",code=\"2xx\"} 7\n"
            "zg_x_total{model=\"a\\\"b\"} 1\n");
}

TEST(ExpositionTest, HistogramBucketsAreCumulativeAndEndWithInf) {
  Exposition e;
  // There is one count more than there are bounds, the last being for values above the highest
  // bound. Input counts are per bucket, and the writer adds them up: 1, 1+0=1, 1+2=3, 3+1=4, which
  // is also the _count line.
  const std::array<double, 3> bounds = {0.001, 0.5, 10};
  // One observation at most 1 ms, none in (1 ms, 0.5 s], two in (0.5 s, 10 s], one above.
  const std::array<uint64_t, 4> counts = {1, 0, 2, 1};
  const Label route[] = {{"route", "other"}};
  // The sum is passed in and printed as given, since bucket counts cannot yield it.
  e.Histogram("zg_d_seconds", route, bounds, counts, 31.5);
  EXPECT_EQ(e.Text(),
            "zg_d_seconds_bucket{route=\"other\",le=\"0.001\"} 1\n"
            "zg_d_seconds_bucket{route=\"other\",le=\"0.5\"} 1\n"
            "zg_d_seconds_bucket{route=\"other\",le=\"10\"} 3\n"
            "zg_d_seconds_bucket{route=\"other\",le=\"+Inf\"} 4\n"
            "zg_d_seconds_sum{route=\"other\"} 31.5\n"
            "zg_d_seconds_count{route=\"other\"} 4\n");
}

TEST(ExpositionTest, HistogramWithoutLabels) {
  Exposition e;
  // Without labels, le stands alone in the braces and the sum and count lines have none. Zero
  // counts are still written.
  const std::array<double, 1> bounds = {1};
  const std::array<uint64_t, 2> counts = {0, 0};
  e.Histogram("h", {}, bounds, counts, 0);
  EXPECT_EQ(e.Text(),
            "h_bucket{le=\"1\"} 0\n"
            "h_bucket{le=\"+Inf\"} 0\n"
            "h_sum 0\n"
            "h_count 0\n");
}

}  // namespace
}  // namespace zg::observe
