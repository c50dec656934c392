// loadgen: open-loop HTTP/1.1 load for the side-by-side performance comparison (bench/compare).
// One thread, keep-alive connections, times in microseconds, one result line of key=value pairs.
//
//   loadgen rate --target HOST:PORT --path P --body FILE [--header 'K: V']... --rate R
//                --duration S [--warmup S] [--conns C]
//     Sends R requests a second for S seconds over C connections. Connection k sends its j-th
//     request at start + (k + j*C)/R; when the previous answer comes back later than that, the
//     request goes out at once and is still timed from its intended send time, so a stall is
//     charged to every request it delayed (no coordinated omission). Requests intended in the
//     first `warmup` seconds are sent but not recorded. Prints
//     "rate target_rps= achieved_rps= ok= errors= late= p50_us= p90_us= p99_us= p999_us= max_us=
//      mean_us=", where `late` counts requests sent more than 1 ms after their intended time.
//
//   loadgen stream --target ... --conns C --duration S [--warmup S] [--min-events N] [--spread T]
//     Each of C connections posts the (streamed) request, reads the answer to its end, and starts
//     the next one, until S seconds have passed; connection k starts T*k/C seconds late, so that
//     the streams do not all begin together. Events are blank-line-terminated blocks of the
//     body, timed when the read that completes them returns. Prints "stream streams= errors=
//     events= ttfe_p50_us= ttfe_p99_us= ttfe_p999_us= gap_p50_us= gap_p99_us= gap_p999_us=
//     gap_max_us= ttfd_p50_us= ttfd_p99_us=": time from writing the request to the first whole
//     event, the time between consecutive events of one stream, and the time to the first event
//     with "delta" in its text (the first text of the answer). A stream counts as an error unless
//     it answers 200 with at least N events.
//
//   loadgen hold --target ... --levels N1,N2,... [--duration S] [--parallel K]
//     Opens streams that are meant to stay open (the fake's `hold`), at most K of them waiting
//     for their first event at a time. When N1 streams have all delivered their first event it
//     prints "streaming N1", holds them for S seconds (default 5), opens more up to N2, and so
//     on; after the last pause it prints "hold ok streams= seconds=" and exits, which closes
//     every stream. A stream that ends or fails early prints "hold failed ..." and exits 1.
//
//   loadgen port
//     Prints a TCP port on 127.0.0.1 that was free a moment ago.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "loadgen/histogram.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using zg::loadgen::FineLogHistogram;
using zg::loadgen::LogHistogram;

namespace {

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  std::string port;
  std::string path = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  double rate = 100;
  double duration = 5;
  double warmup = 0;
  int conns = 1;
  int parallel = 128;
  std::size_t minEvents = 1;
  std::string levels;
  double spread = 0;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "loadgen: " << why << "\n"
            << "usage: loadgen rate|stream|hold --target HOST:PORT --path P --body FILE "
               "[--header 'K: V']... [--rate R] [--duration S] [--warmup S] [--conns N] "
               "[--min-events N] [--spread S] [--levels N1,N2] [--parallel K]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage("no mode");
  Options o;
  o.mode = argv[1];
  if (o.mode != "rate" && o.mode != "stream" && o.mode != "hold") usage("unknown mode " + o.mode);
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value of " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--target") {
      const auto colon = value.rfind(':');
      if (colon == std::string::npos) usage("--target needs HOST:PORT");
      o.host = value.substr(0, colon);
      o.port = value.substr(colon + 1);
    } else if (arg == "--path") {
      o.path = value;
    } else if (arg == "--body") {
      std::ifstream in(value, std::ios::binary);
      if (!in) usage("cannot read " + value);
      std::ostringstream s;
      s << in.rdbuf();
      o.body = s.str();
    } else if (arg == "--header") {
      const auto colon = value.find(':');
      if (colon == std::string::npos) usage("--header needs 'K: V'");
      std::string v = value.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      o.headers.emplace_back(value.substr(0, colon), v);
    } else if (arg == "--rate") {
      o.rate = std::atof(value.c_str());
    } else if (arg == "--duration") {
      o.duration = std::atof(value.c_str());
    } else if (arg == "--warmup") {
      o.warmup = std::atof(value.c_str());
    } else if (arg == "--conns") {
      o.conns = std::atoi(value.c_str());
    } else if (arg == "--parallel") {
      o.parallel = std::atoi(value.c_str());
    } else if (arg == "--spread") {
      o.spread = std::atof(value.c_str());
    } else if (arg == "--levels") {
      o.levels = value;
    } else if (arg == "--min-events") {
      o.minEvents = static_cast<std::size_t>(std::atol(value.c_str()));
    } else {
      usage("unknown option " + std::string(arg));
    }
  }
  if (o.port.empty()) usage("--target is required");
  if (o.conns < 1 || o.rate <= 0 || o.duration <= 0 || o.parallel < 1) usage("bad numbers");
  return o;
}

// The request is serialized once; every send writes the same bytes.
std::string serializeRequest(const Options& o) {
  http::request<http::string_body> req{http::verb::post, o.path, 11};
  req.set(http::field::host, o.host + ":" + o.port);
  req.set(http::field::content_type, "application/json");
  for (const auto& [k, v] : o.headers) req.set(k, v);
  req.body() = o.body;
  req.prepare_payload();
  req.keep_alive(true);
  std::ostringstream out;
  out << req;
  return out.str();
}

std::int64_t nanos(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}
double us(std::int64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

void raiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// State shared by the coroutines of one run; they all run on the one thread of the io_context.
struct Run {
  Options opt;
  std::string request;
  tcp::resolver::results_type endpoints;
  Clock::time_point start;
  Clock::time_point measureFrom;
  Clock::time_point end;
  LogHistogram latency;     // rate: from intended send time; stream: time to first event
  FineLogHistogram gaps;    // stream: between events
  LogHistogram firstDelta;  // stream: to the first event with "delta" in its text
  std::uint64_t ok = 0;
  std::uint64_t errors = 0;
  std::uint64_t late = 0;
  std::uint64_t events = 0;
  std::string firstError;

  void fail(std::string why) {
    ++errors;
    if (firstError.empty()) firstError = std::move(why);
  }
};

asio::awaitable<void> connect(Run& run, tcp::socket& sock) {
  co_await asio::async_connect(sock, run.endpoints, asio::use_awaitable);
  sock.set_option(tcp::no_delay(true));
}

// One whole exchange on an open connection; true when the answer is a 200 that keeps the
// connection open.
asio::awaitable<bool> exchangeWhole(Run& run, tcp::socket& sock, beast::flat_buffer& buf,
                                    unsigned& status) {
  co_await asio::async_write(sock, asio::buffer(run.request), asio::use_awaitable);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  co_await http::async_read(sock, buf, parser, asio::use_awaitable);
  status = parser.get().result_int();
  co_return parser.get().keep_alive();
}

asio::awaitable<void> rateWorker(Run& run, int k) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  beast::flat_buffer buf;
  asio::steady_timer timer(ex);
  try {
    co_await connect(run, sock);
  } catch (const std::exception& e) {
    run.fail(std::string("connect: ") + e.what());
  }
  const double perSecond = run.opt.rate;
  const int conns = run.opt.conns;
  for (std::int64_t j = 0;; ++j) {
    const auto offset = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(static_cast<double>(k + j * conns) / perSecond));
    const auto intended = run.start + offset;
    if (intended >= run.end) break;
    if (Clock::now() < intended) {
      timer.expires_at(intended);
      co_await timer.async_wait(asio::use_awaitable);
    }
    const bool measured = intended >= run.measureFrom;
    if (Clock::now() - intended > std::chrono::milliseconds(1) && measured) ++run.late;
    unsigned status = 0;
    bool keep = false;
    std::string error;
    try {
      if (!sock.is_open()) co_await connect(run, sock);
      keep = co_await exchangeWhole(run, sock, buf, status);
    } catch (const std::exception& e) {
      error = e.what();
    }
    const auto done = Clock::now();
    if (!error.empty() || status != 200) {
      if (measured) run.fail(error.empty() ? "status " + std::to_string(status) : error);
      keep = false;
    } else if (measured) {
      ++run.ok;
      run.latency.Record(nanos(done - intended));
    }
    if (!keep) {
      boost::system::error_code ignored;
      sock.close(ignored);
      buf.clear();
    }
  }
}

struct StreamResult {
  unsigned status = 0;
  std::size_t events = 0;
  bool keepAlive = false;
};

// Posts the request and reads the answer to its end, calling onEvent(time, text) as each event
// completes.
template <class OnEvent>
asio::awaitable<StreamResult> exchangeStream(Run& run, tcp::socket& sock, beast::flat_buffer& buf,
                                             OnEvent onEvent) {
  co_await asio::async_write(sock, asio::buffer(run.request), asio::use_awaitable);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  StreamResult result;
  std::size_t scanned = 0;
  while (!parser.is_done()) {
    co_await http::async_read_some(sock, buf, parser, asio::use_awaitable);
    if (!parser.is_header_done()) continue;
    const std::string& body = parser.get().body();
    const auto now = Clock::now();
    // An event ends at "\n\n"; start one byte back so a terminator split across reads is found.
    for (std::size_t at = body.find("\n\n", scanned > 0 ? scanned - 1 : 0); at != std::string::npos;
         at = body.find("\n\n", at + 2)) {
      ++result.events;
      onEvent(now, std::string_view(body).substr(scanned, at - scanned));
      scanned = at + 2;
    }
  }
  result.status = parser.get().result_int();
  result.keepAlive = parser.get().keep_alive();
  co_return result;
}

asio::awaitable<void> streamWorker(Run& run, int k) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  beast::flat_buffer buf;
  // Staggered starts, so the connections do not all open their streams in the same instant.
  asio::steady_timer stagger(ex);
  stagger.expires_at(run.start +
                     std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(run.opt.spread * k / run.opt.conns)));
  co_await stagger.async_wait(asio::use_awaitable);
  while (Clock::now() < run.end) {
    const auto sent = Clock::now();
    const bool measured = sent >= run.measureFrom;
    std::vector<Clock::time_point> times;
    times.reserve(128);
    std::optional<Clock::time_point> firstDelta;
    StreamResult result;
    std::string error;
    try {
      if (!sock.is_open()) co_await connect(run, sock);
      result =
          co_await exchangeStream(run, sock, buf, [&](Clock::time_point t, std::string_view text) {
            times.push_back(t);
            if (!firstDelta && text.find("delta") != std::string_view::npos) firstDelta = t;
          });
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty() || result.status != 200 || result.events < run.opt.minEvents) {
      if (measured) {
        run.fail(!error.empty()         ? error
                 : result.status != 200 ? "status " + std::to_string(result.status)
                                        : "only " + std::to_string(result.events) + " events");
      }
      boost::system::error_code ignored;
      sock.close(ignored);
      buf.clear();
      continue;
    }
    if (measured) {
      ++run.ok;
      run.events += times.size();
      run.latency.Record(nanos(times.front() - sent));
      if (firstDelta) run.firstDelta.Record(nanos(*firstDelta - sent));
      for (std::size_t i = 1; i < times.size(); ++i)
        run.gaps.Record(nanos(times[i] - times[i - 1]));
    }
    if (!result.keepAlive) {
      boost::system::error_code ignored;
      sock.close(ignored);
      buf.clear();
    }
  }
}

void printFirstError(const Run& run) {
  if (!run.firstError.empty()) std::cerr << "loadgen: first error: " << run.firstError << "\n";
}

int runRate(Run& run, asio::io_context& ioc) {
  // Connections open before the clock starts, so connecting is not charged to the first requests.
  run.start = Clock::now() + std::chrono::milliseconds(200);
  run.measureFrom = run.start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(run.opt.warmup));
  run.end = run.measureFrom + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(run.opt.duration));
  for (int k = 0; k < run.opt.conns; ++k) asio::co_spawn(ioc, rateWorker(run, k), asio::detached);
  ioc.run();
  const auto& h = run.latency;
  std::printf(
      "rate target_rps=%.0f achieved_rps=%.0f ok=%llu errors=%llu late=%llu p50_us=%.1f "
      "p90_us=%.1f p99_us=%.1f p999_us=%.1f max_us=%.1f mean_us=%.1f\n",
      run.opt.rate, static_cast<double>(run.ok) / run.opt.duration,
      static_cast<unsigned long long>(run.ok), static_cast<unsigned long long>(run.errors),
      static_cast<unsigned long long>(run.late), us(h.Percentile(0.5)), us(h.Percentile(0.9)),
      us(h.Percentile(0.99)), us(h.Percentile(0.999)), us(h.Max()), h.Mean() / 1000.0);
  printFirstError(run);
  return 0;
}

int runStream(Run& run, asio::io_context& ioc) {
  run.start = Clock::now();
  run.measureFrom = run.start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(run.opt.warmup));
  run.end = run.measureFrom + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(run.opt.duration));
  for (int k = 0; k < run.opt.conns; ++k) {
    asio::co_spawn(ioc, streamWorker(run, k), asio::detached);
  }
  ioc.run();
  const auto& t = run.latency;
  const auto& g = run.gaps;
  std::printf(
      "stream streams=%llu errors=%llu events=%llu ttfe_p50_us=%.1f ttfe_p99_us=%.1f "
      "ttfe_p999_us=%.1f gap_p50_us=%.1f gap_p99_us=%.1f gap_p999_us=%.1f gap_max_us=%.1f "
      "ttfd_p50_us=%.1f ttfd_p99_us=%.1f\n",
      static_cast<unsigned long long>(run.ok), static_cast<unsigned long long>(run.errors),
      static_cast<unsigned long long>(run.events), us(t.Percentile(0.5)), us(t.Percentile(0.99)),
      us(t.Percentile(0.999)), us(g.Percentile(0.5)), us(g.Percentile(0.99)),
      us(g.Percentile(0.999)), us(g.Max()), us(run.firstDelta.Percentile(0.5)),
      us(run.firstDelta.Percentile(0.99)));
  printFirstError(run);
  return 0;
}

struct HoldState {
  std::vector<int> levels;
  std::size_t level = 0;
  int started = 0;
  int inFlightConnects = 0;
  int opened = 0;
  std::unique_ptr<asio::steady_timer> pause;
};

asio::awaitable<void> holdOne(Run& run, HoldState& st, asio::io_context& ioc);

[[noreturn]] void finishHold(const Run& run, const HoldState& st, bool ok) {
  const double seconds = std::chrono::duration<double>(Clock::now() - run.start).count();
  std::printf("hold %s streams=%d seconds=%.1f\n", ok ? "ok" : "failed", st.started, seconds);
  printFirstError(run);
  std::fflush(stdout);
  // Thousands of open coroutines need no orderly teardown: the kernel closes the sockets.
  std::_Exit(ok ? 0 : 1);
}

// Keeps at most `parallel` streams waiting for their first event, so the listener's backlog never
// overflows, and opens no more than the current level.
void openMore(Run& run, HoldState& st, asio::io_context& ioc) {
  while (st.opened < st.levels[st.level] && st.inFlightConnects < run.opt.parallel) {
    ++st.opened;
    ++st.inFlightConnects;
    asio::co_spawn(ioc, holdOne(run, st, ioc), asio::detached);
  }
}

void levelReached(Run& run, HoldState& st, asio::io_context& ioc) {
  std::cout << "streaming " << st.started << std::endl;
  st.pause->expires_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(run.opt.duration)));
  st.pause->async_wait([&run, &st, &ioc](boost::system::error_code) {
    if (++st.level == st.levels.size()) finishHold(run, st, true);
    openMore(run, st, ioc);
  });
}

asio::awaitable<void> holdOne(Run& run, HoldState& st, asio::io_context& ioc) {
  tcp::socket sock(ioc);
  beast::flat_buffer buf;
  bool first = false;
  auto onEvent = [&](Clock::time_point, std::string_view) {
    if (first) return;
    first = true;
    --st.inFlightConnects;
    if (++st.started == st.levels[st.level]) {
      levelReached(run, st, ioc);
    } else {
      openMore(run, st, ioc);
    }
  };
  StreamResult result;
  std::string error;
  try {
    co_await connect(run, sock);
    result = co_await exchangeStream(run, sock, buf, onEvent);
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Every stream is meant to stay open until the last level has been held.
  run.fail(!error.empty() ? error
                          : "stream ended with status " + std::to_string(result.status) +
                                " after " + std::to_string(result.events) + " events");
  finishHold(run, st, false);
}

int runHold(Run& run, asio::io_context& ioc) {
  HoldState st;
  std::stringstream list(run.opt.levels);
  for (std::string item; std::getline(list, item, ',');) {
    const int n = std::atoi(item.c_str());
    if (n <= 0 || (!st.levels.empty() && n <= st.levels.back())) usage("--levels must rise");
    st.levels.push_back(n);
  }
  if (st.levels.empty()) usage("--levels is required");
  st.pause = std::make_unique<asio::steady_timer>(ioc);
  run.start = Clock::now();
  openMore(run, st, ioc);
  ioc.run();
  finishHold(run, st, false);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "port") {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << acceptor.local_endpoint().port() << std::endl;
    return 0;
  }
  raiseOpenFileLimit();
  Run run;
  run.opt = parse(argc, argv);
  run.request = serializeRequest(run.opt);
  asio::io_context ioc(1);
  run.endpoints = tcp::resolver(ioc).resolve(run.opt.host, run.opt.port);
  if (run.opt.mode == "rate") return runRate(run, ioc);
  if (run.opt.mode == "stream") return runStream(run, ioc);
  return runHold(run, ioc);
}
