// Load tool for streamed answers over plain HTTP on loopback.
//
//   stream-load hold --target HOST:PORT --path P --body FILE [--header "K: V"]... --conns N
//     Opens N connections at once, posts the body on each and reads every streamed answer to its
//     end. Prints "streaming N" once every answer has delivered its first body bytes, then
//     "done ok=.. failed=.. min_events=.. max_events=.. seconds=..". Exits 1 if any stream failed.
//
//   stream-load ttfb --target HOST:PORT --path P --body FILE [--header "K: V"]... --requests N
//                    [--warmup W] [--dump FILE]
//     Sends the request N times (after W unmeasured ones), one at a time on one kept-alive
//     connection, and prints the time from writing the request to the first byte of the answer's
//     body: "ttfb_us n=.. median=.. p90=.. p99=.. min=.. max=..". --dump writes every sample, in
//     order, one a line.
//
//   stream-load port
//     Prints a TCP port on 127.0.0.1 that was free a moment ago.
//
// Events are counted as blank-line-separated blocks of the body.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  std::string port;
  std::string path = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  int conns = 1;
  int requests = 100;
  int warmup = 10;
  std::string dump;  // ttfb: file to write every sample to, one per line
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "stream-load: " << why << "\n"
            << "usage: stream-load hold|ttfb --target HOST:PORT --path P --body FILE "
               "[--header 'K: V']... [--conns N] [--requests N] [--warmup N]\n";
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 2) usage("no mode");
  Options o;
  o.mode = argv[1];
  if (o.mode != "hold" && o.mode != "ttfb") usage("unknown mode " + o.mode);
  for (int i = 2; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value of " + std::string(arg));
    std::string value = argv[++i];
    if (arg == "--target") {
      auto colon = value.rfind(':');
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
      auto colon = value.find(':');
      if (colon == std::string::npos) usage("--header needs 'K: V'");
      std::string v = value.substr(colon + 1);
      v.erase(0, v.find_first_not_of(' '));
      o.headers.emplace_back(value.substr(0, colon), v);
    } else if (arg == "--conns") {
      o.conns = std::atoi(value.c_str());
    } else if (arg == "--requests") {
      o.requests = std::atoi(value.c_str());
    } else if (arg == "--warmup") {
      o.warmup = std::atoi(value.c_str());
    } else if (arg == "--dump") {
      o.dump = value;
    } else {
      usage("unknown option " + std::string(arg));
    }
  }
  if (o.port.empty()) usage("--target is required");
  return o;
}

http::request<http::string_body> makeRequest(const Options& o) {
  http::request<http::string_body> req{http::verb::post, o.path, 11};
  req.set(http::field::host, o.host + ":" + o.port);
  req.set(http::field::content_type, "application/json");
  for (const auto& [k, v] : o.headers) req.set(k, v);
  req.body() = o.body;
  req.prepare_payload();
  req.keep_alive(true);
  return req;
}

std::size_t countEvents(std::string_view body) {
  std::size_t n = 0;
  for (std::size_t at = body.find("\n\n"); at != std::string_view::npos;
       at = body.find("\n\n", at + 2)) {
    ++n;
  }
  return n;
}

struct Exchange {
  bool ok = false;
  unsigned status = 0;
  std::size_t events = 0;
  Clock::duration ttfb{};
  std::string error;
};

// One request on an open connection, read to the end of the answer.
template <class OnFirstByte>
asio::awaitable<Exchange> exchange(tcp::socket& sock, boost::beast::flat_buffer& buf,
                                   const http::request<http::string_body>& req,
                                   OnFirstByte onFirstByte) {
  Exchange ex;
  try {
    const auto start = Clock::now();
    co_await http::async_write(sock, req, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    bool first = false;
    while (!parser.is_done()) {
      co_await http::async_read_some(sock, buf, parser, asio::use_awaitable);
      if (!first && parser.is_header_done() && parser.get().result() == http::status::ok &&
          !parser.get().body().empty()) {
        first = true;
        ex.ttfb = Clock::now() - start;
        onFirstByte();
      }
    }
    ex.status = parser.get().result_int();
    ex.events = countEvents(parser.get().body());
    ex.ok = ex.status == 200;
    if (!ex.ok) ex.error = "status " + std::to_string(ex.status) + ": " + parser.get().body();
  } catch (const std::exception& e) {
    ex.error = e.what();
  }
  co_return ex;
}

int runHold(const Options& o) {
  asio::io_context ioc(1);
  auto endpoints = tcp::resolver(ioc).resolve(o.host, o.port);
  const auto req = makeRequest(o);
  int ok = 0, failed = 0, streaming = 0;
  std::size_t minEvents = SIZE_MAX, maxEvents = 0;
  std::string firstError;
  const auto start = Clock::now();
  for (int i = 0; i < o.conns; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          Exchange ex;
          try {
            tcp::socket sock(ioc);
            co_await asio::async_connect(sock, endpoints, asio::use_awaitable);
            boost::beast::flat_buffer buf;
            ex = co_await exchange(sock, buf, req, [&] {
              if (++streaming == o.conns) std::cout << "streaming " << streaming << std::endl;
            });
          } catch (const std::exception& e) {
            ex.error = e.what();
          }
          if (ex.ok) {
            ++ok;
            minEvents = std::min(minEvents, ex.events);
            maxEvents = std::max(maxEvents, ex.events);
          } else {
            ++failed;
            if (firstError.empty()) firstError = ex.error;
          }
        },
        asio::detached);
  }
  ioc.run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (ok == 0) minEvents = 0;
  std::cout << "done ok=" << ok << " failed=" << failed << " min_events=" << minEvents
            << " max_events=" << maxEvents << " seconds=" << seconds << std::endl;
  if (!firstError.empty()) std::cerr << "first failure: " << firstError << std::endl;
  return failed == 0 ? 0 : 1;
}

int runTTFB(const Options& o) {
  asio::io_context ioc(1);
  auto endpoints = tcp::resolver(ioc).resolve(o.host, o.port);
  const auto req = makeRequest(o);
  std::vector<double> micros;
  std::string error;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        tcp::socket sock(ioc);
        co_await asio::async_connect(sock, endpoints, asio::use_awaitable);
        sock.set_option(tcp::no_delay(true));
        boost::beast::flat_buffer buf;
        for (int i = 0; i < o.warmup + o.requests; ++i) {
          auto ex = co_await exchange(sock, buf, req, [] {});
          if (!ex.ok) {
            error = ex.error;
            co_return;
          }
          if (i >= o.warmup) {
            micros.push_back(std::chrono::duration<double, std::micro>(ex.ttfb).count());
          }
        }
      },
      [&](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          error = ex.what();
        }
      });
  ioc.run();
  if (!error.empty() || micros.empty()) {
    std::cerr << "stream-load: " << (error.empty() ? "no samples" : error) << std::endl;
    return 1;
  }
  if (!o.dump.empty()) {
    std::ofstream out(o.dump);
    for (double us : micros) out << us << "\n";
  }
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  std::printf("ttfb_us n=%zu median=%.1f p90=%.1f p99=%.1f min=%.1f max=%.1f\n", micros.size(),
              at(0.5), at(0.9), at(0.99), micros.front(), micros.back());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "port") {
    asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::cout << acceptor.local_endpoint().port() << std::endl;
    return 0;
  }
  Options o = parse(argc, argv);
  return o.mode == "hold" ? runHold(o) : runTTFB(o);
}
