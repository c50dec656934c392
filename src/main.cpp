// Zelto Gateway: serves Anthropic Messages and OpenAI Chat Completions clients from a pool of
// Zelto accounts.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "config/config.h"
#include "handlers/routes.h"
#include "handlers/service_context.h"
#include "server/server.h"

int main() {
  using namespace zg;
  server::RaiseOpenFileLimit();
  config::Config cfg = config::loadConfig();
  // ZG_THREADS pins the worker count for benchmarks; otherwise one thread per core.
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  if (const char* env = std::getenv("ZG_THREADS"); env != nullptr && std::atoi(env) > 0) {
    threads = static_cast<unsigned>(std::atoi(env));
  }
  boost::asio::io_context ioc(static_cast<int>(threads));

  const std::string address = cfg.Server.Host + ":" + std::to_string(cfg.Server.Port);
  auto ctx = handlers::NewServiceContext(std::move(cfg), ioc.get_executor());
  server::Router router;
  handlers::RegisterRoutes(router, *ctx);

  LogLine("🚀 Zelto Gateway starting on " + address);
  LogLine("📋 Endpoints: /v1/chat/completions, /v1/messages, /v1/models");
  LogLine("🔧 Pool management: /pool/status, /pool/accounts");

  server::Server srv(ioc, router);
  auto fail = [](const std::string& err) {
    LogLine("Server failed: " + err);
    std::_Exit(1);
  };
  if (auto listened = srv.Listen(address); !listened) fail(listened.error().text);
  srv.Start(fail);

  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&ioc] { ioc.run(); });
  ioc.run();
  for (auto& t : workers) t.join();
  return 1;
}
