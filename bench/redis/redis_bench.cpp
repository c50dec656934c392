// Times the Redis client against a running server: one command at a time (the round trip), and
// many coroutines at once on one connection (pipelined throughput). One event loop, as one shard.
//   redis-bench <url> [ca-file] [rounds (5)] [measure (all)]
// Prints one line per measure: the median of the rounds, and the lowest and highest. A measure
// number (from 1) runs that one alone, e.g. under callgrind for the instructions per command.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "redis/client.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// `workers` coroutines, each sending `each` commands `args` one after another; the seconds the
// whole took.
double Run(zg::redis::Client& client, asio::io_context& ioc, int workers, int each,
           const std::vector<std::string>& args, std::atomic<int>& failures) {
  std::vector<std::future<void>> done;
  const auto t0 = Clock::now();
  for (int w = 0; w < workers; ++w) {
    done.push_back(asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < each; ++i) {
            auto r = co_await client.Command(args);
            if (!r) ++failures;
          }
        },
        asio::use_future));
  }
  for (auto& f : done) f.get();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Figures {
  double median, low, high;
};
Figures Summarize(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: redis-bench <url> [ca-file] [rounds] [measure]\n");
    return 2;
  }
  auto endpoint = zg::redis::ParseURL(argv[1]);
  if (!endpoint) {
    std::fprintf(stderr, "%s\n", endpoint.error().text.c_str());
    return 2;
  }
  zg::redis::Options options;
  if (argc > 2) options.tls.caFile = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  const int only = argc > 4 ? std::atoi(argv[4]) : 0;

  asio::io_context ioc;
  auto work = asio::make_work_guard(ioc);
  std::thread loop([&] { ioc.run(); });
  auto client = zg::redis::Client::New(*endpoint, {ioc.get_executor()}, options);
  while (!client->Connected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  std::atomic<int> failures{0};
  const std::string value16k(16 * 1024, 'v');
  Run(*client, ioc, 1, 1, {"SET", "bench:16k", value16k}, failures);
  struct Measure {
    const char* name;
    int workers, each;
    std::vector<std::string> args;
    bool perCommand;  // µs per command; else commands per second
  } measures[] = {
      {"PING one at a time (us per round trip)", 1, 20000, {"PING"}, true},
      {"GET 16 KiB one at a time (us per round trip)", 1, 5000, {"GET", "bench:16k"}, true},
      {"PING from 64 coroutines (commands/s)", 64, 2000, {"PING"}, false},
      {"INCR from 64 coroutines (commands/s)", 64, 2000, {"INCR", "bench:n"}, false},
  };
  int number = 0;
  for (const auto& m : measures) {
    if (++number != only && only != 0) continue;
    Run(*client, ioc, m.workers, m.each / 10, m.args, failures);  // warm up
    std::vector<double> values;
    for (int r = 0; r < rounds; ++r) {
      const double seconds = Run(*client, ioc, m.workers, m.each, m.args, failures);
      const double commands = double(m.workers) * m.each;
      values.push_back(m.perCommand ? seconds / commands * 1e6 : commands / seconds);
    }
    const Figures f = Summarize(values);
    std::printf("%-48s %10.1f  (%.1f .. %.1f)\n", m.name, f.median, f.low, f.high);
  }
  client->Stop();
  work.reset();
  loop.join();
  if (failures > 0) {
    std::fprintf(stderr, "%d commands failed\n", failures.load());
    return 1;
  }
  return 0;
}
