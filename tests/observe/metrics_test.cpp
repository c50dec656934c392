/*
 * Checks the metrics by counting made-up requests and reading values back from the text that
 * Scrape returns. Records from finished() go into CountRequest, on one thread or many, and
 * sampleValue() picks single series out of the scrape. Counts carry over from test to test, so
 * several tests compare a scrape from before with one from after. The label tests use names of
 * their own and check absolute values, while the pool gauges follow from the ScrapeInputs passed
 * in.
 */
#include "observe/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace zg::observe {
namespace {

// The value of one sample line of a scrape ("name{labels} value"), or -1 when it is absent.
double sampleValue(const std::string& text, const std::string& series) {
  // The newline in front and the blank behind anchor the match, so a series is not found inside a
  // longer name. A series on the very first line of the text would be missed.
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  at += series.size() + 2;
  return std::stod(text.substr(at, text.find('\n', at) - at));
}

// Records number these routes from 1: index 1 is the first entry, 2 the second, and 0 counts as
// "other".
const std::vector<std::string> kRoutes = {"/v1/messages", "/pool/accounts/"};

RequestRecord finished(int route, int status) {
  RequestRecord r;
  r.route = route;
  r.status = status;
  // CountRequest takes no end time, so the start is put 20 ms into the past. The measured duration
  // is then at least about that and grows on a slow machine, while the time to first byte stays
  // exactly 3 ms.
  r.start = RequestRecord::Clock::now() - std::chrono::milliseconds(20);
  r.firstByte = r.start + std::chrono::milliseconds(3);
  return r;
}

TEST(MetricsTest, RequestsCountByRouteAndClassSummedOverThreads) {
  const std::string before =
      Scrape(ScrapeInputs{.routes = kRoutes, .accounts = {}, .globalInflight = 0});
  auto work = [] {
    for (int i = 0; i < 100; ++i) CountRequest(finished(1, 200));
    CountRequest(finished(2, 404));
    CountRequest(finished(0, 404));
    CountRequest(finished(99, 500));  // an index past the registered routes counts as other
  };
  std::thread a(work);
  std::thread b(work);
  a.join();
  b.join();
  const std::string after =
      Scrape(ScrapeInputs{.routes = kRoutes, .accounts = {}, .globalInflight = 0});
  auto delta = [&](const std::string& series) {
    // A series absent from the earlier scrape reads as -1; without the clamp to 0, 200 new
    // requests would show up as 201.
    return sampleValue(after, series) - std::max(0.0, sampleValue(before, series));
  };
  EXPECT_EQ(delta(R"(zg_requests_total{route="/v1/messages",code="2xx"})"), 200);
  EXPECT_EQ(delta(R"(zg_requests_total{route="/pool/accounts/",code="4xx"})"), 2);
  EXPECT_EQ(delta(R"(zg_requests_total{route="other",code="4xx"})"), 2);
  EXPECT_EQ(delta(R"(zg_requests_total{route="other",code="5xx"})"), 2);
  EXPECT_EQ(delta(R"(zg_request_duration_seconds_count{route="/v1/messages"})"), 200);
  // 20 ms lands above the 10 ms bound and within the 25 ms one; 3 ms to the first byte.
  EXPECT_EQ(delta(R"(zg_request_duration_seconds_bucket{route="/v1/messages",le="0.01"})"), 0);
  // Buckets are cumulative, so +Inf holds every request. The 25 ms bucket is not checked, since a
  // delay could push a duration past it.
  EXPECT_EQ(delta(R"(zg_request_duration_seconds_bucket{route="/v1/messages",le="+Inf"})"), 200);
  EXPECT_EQ(delta(R"(zg_time_to_first_byte_seconds_bucket{route="/v1/messages",le="0.005"})"), 200);
  EXPECT_EQ(delta(R"(zg_time_to_first_byte_seconds_bucket{route="/v1/messages",le="0.0025"})"), 0);
}

TEST(MetricsTest, ThreadsCountingAtOnceNeverShareASlot) {
  // More threads than any fixed table would hold, all counting at the same time: a shared slot
  // loses counts (each write is a load and a store). Then as many again, after the first ended:
  // they take the slots back, counts kept, instead of making new ones.
  constexpr int kThreads = 80;
  constexpr int kEach = 2000;
  auto total = [] {
    return sampleValue(Scrape(ScrapeInputs{.routes = kRoutes, .accounts = {}, .globalInflight = 0}),
                       R"(zg_requests_total{route="/pool/accounts/",code="3xx"})");
  };
  const double before = std::max(0.0, total());
  auto round = [&] {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        CountRequest(finished(2, 301));  // takes the slot
        // No thread gets past the wait below until all 80 have counted once, so all of them are
        // alive with a slot at the same time. Otherwise early threads could end and pass their
        // slots on, leaving fewer than 80.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Starts at 1 because the request before the wait was the first of the 2000.
        for (int i = 1; i < kEach; ++i) CountRequest(finished(2, 301));
      });
    }
    for (auto& t : threads) t.join();
  };
  round();
  const size_t slots = SlotCount();
  // Not an exact match, because threads outside this round may have slots too.
  EXPECT_GE(slots, static_cast<size_t>(kThreads));
  round();
  EXPECT_EQ(SlotCount(), slots);
  // Two rounds of 80 threads with 2000 requests each make 320000; a smaller number means lost
  // counts.
  EXPECT_EQ(total() - before, 2.0 * kThreads * kEach);
}

TEST(MetricsTest, FailuresByCause) {
  const std::string before = Scrape({});
  RequestRecord limited = finished(1, 429);
  CountRequest(limited);
  RequestRecord busy = finished(1, 503);
  busy.unavailable = Unavailable::kBodyBudget;
  CountRequest(busy);
  RequestRecord notBusy = finished(1, 200);
  notBusy.unavailable = Unavailable::kDraining;  // only a 503 counts its cause
  CountRequest(notBusy);
  CountUpstream(UpstreamOutcome::kStatus429);
  CountTokenExchange(TokenOutcome::kRejected);
  const std::string after = Scrape({});
  auto delta = [&](const std::string& series) {
    // There is no clamp here, so these series must already be shown at 0 before their first count:
    // one that appeared only with it would give 1 - (-1) = 2.
    return sampleValue(after, series) - sampleValue(before, series);
  };
  EXPECT_EQ(delta("zg_rate_limited_total"), 1);
  EXPECT_EQ(delta(R"(zg_unavailable_total{cause="body_budget"})"), 1);
  EXPECT_EQ(delta(R"(zg_unavailable_total{cause="draining"})"), 0);
  EXPECT_EQ(delta(R"(zg_upstream_exchanges_total{outcome="status_429"})"), 1);
  EXPECT_EQ(delta(R"(zg_token_exchanges_total{outcome="rejected"})"), 1);
}

TEST(MetricsTest, ModelLabelsAreBounded) {
  // The first 100 names, model-0 to model-99, get their own label. The other 50 share "other",
  // which gives 50 * 2 = 100 input and 50 * 3 = 150 output tokens.
  for (int i = 0; i < 150; ++i) {
    RequestRecord r = finished(1, 200);
    r.modelSent = "model-" + std::to_string(i);
    r.inputTokens = 2;
    r.outputTokens = 3;
    CountRequest(r);
  }
  const std::string text = Scrape({});
  EXPECT_EQ(sampleValue(text, R"(zg_tokens_total{model="model-0",direction="input"})"), 2);
  EXPECT_EQ(sampleValue(text, R"(zg_tokens_total{model="model-99",direction="output"})"), 3);
  EXPECT_EQ(sampleValue(text, R"(zg_tokens_total{model="model-100",direction="input"})"), -1);
  EXPECT_EQ(sampleValue(text, R"(zg_tokens_total{model="other",direction="input"})"), 100);
  EXPECT_EQ(sampleValue(text, R"(zg_tokens_total{model="other",direction="output"})"), 150);
}

// Key names get labels of their own up to the cap; the requests and tokens of later names count
// under "other", and nothing is shown for requests without a key.
TEST(MetricsTest, KeyLabelsAreBounded) {
  SetMaxKeyLabels(3);
  // With a cap of 3, a, b and c take the labels, and d and e fall under "other". The second "a"
  // arrives after the cap is reached and must still find its own label, making 2 requests and 20
  // input tokens.
  for (const char* key : {"a", "b", "c", "d", "e", "a", ""}) {
    RequestRecord r = finished(1, 200);
    r.key = key;
    r.inputTokens = 10;
    r.outputTokens = 1;
    CountRequest(r);
  }
  const std::string text =
      Scrape(ScrapeInputs{.routes = kRoutes, .accounts = {}, .globalInflight = 0});
  EXPECT_EQ(sampleValue(text, R"(zg_key_requests_total{key="a"})"), 2);
  EXPECT_EQ(sampleValue(text, R"(zg_key_requests_total{key="c"})"), 1);
  EXPECT_EQ(sampleValue(text, R"(zg_key_requests_total{key="d"})"), -1);
  EXPECT_EQ(sampleValue(text, R"(zg_key_requests_total{key="other"})"), 2);
  EXPECT_EQ(sampleValue(text, R"(zg_key_tokens_total{key="a",direction="input"})"), 20);
  EXPECT_EQ(sampleValue(text, R"(zg_key_tokens_total{key="other",direction="output"})"), 2);
  EXPECT_EQ(text.find(R"(zg_key_requests_total{key=""})"), std::string::npos);
  // The cap outlives this test, so the default is put back for those that follow.
  SetMaxKeyLabels(kDefaultMaxKeyLabels);
}

TEST(MetricsTest, PoolGaugesComeFromTheInputs) {
  ScrapeInputs in;
  in.globalInflight = 3;
  in.accounts = {{"a", 2, "usable"}, {"b", 1, "cooling"}, {"c\"q", 0, "locked"}};
  const std::string text = Scrape(in);
  EXPECT_EQ(sampleValue(text, "zg_global_inflight"), 3);
  EXPECT_EQ(sampleValue(text, R"(zg_inflight{account="a"})"), 2);
  // The quote in the account name must appear escaped with a backslash in the label; in this raw
  // string the backslash is literal.
  EXPECT_EQ(sampleValue(text, R"(zg_inflight{account="c\"q"})"), 0);
  EXPECT_EQ(sampleValue(text, R"(zg_accounts{state="usable"})"), 1);
  EXPECT_EQ(sampleValue(text, R"(zg_accounts{state="cooling"})"), 1);
  EXPECT_EQ(sampleValue(text, R"(zg_accounts{state="locked"})"), 1);
  // A state that no account is in is still shown, with 0; a missing series would read as -1.
  EXPECT_EQ(sampleValue(text, R"(zg_accounts{state="disabled"})"), 0);
}

}  // namespace
}  // namespace zg::observe
