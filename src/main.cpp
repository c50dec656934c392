// Zelto Gateway: serves Anthropic Messages and OpenAI Chat Completions clients from a pool of
// Zelto accounts.
#include <string>

#include "common/log.h"
#include "config/config.h"
#include "handlers/routes.h"
#include "handlers/service_context.h"
#include "server/server.h"
#include "server/shards.h"

int main() {
  using namespace zg;
  server::RaiseOpenFileLimit();
  config::Config cfg = config::loadConfig();
  // One event loop per worker thread; a connection stays on the shard that accepted it.
  server::Shards shards(server::ShardCount(cfg.Server.Threads));

  const std::string address = cfg.Server.Host + ":" + std::to_string(cfg.Server.Port);
  const server::ServerOptions serverOptions = handlers::ServerOptionsFor(cfg.Server);
  auto ctx = handlers::NewServiceContext(std::move(cfg), shards.Executors());
  server::Router router;
  handlers::RegisterRoutes(router, *ctx);

  LogLine("🚀 Zelto Gateway starting on " + address);
  LogLine("📋 Endpoints: /v1/chat/completions, /v1/messages, /v1/models");
  LogLine("🔧 Pool management: /pool/status, /pool/accounts");
  if (auto warning = handlers::OpenAdminWarning(ctx->Config, address)) LogLine(*warning);

  server::Server srv(shards, router, serverOptions);
  auto fail = [](const std::string& err) {
    LogLine("Server failed: " + err);
    std::_Exit(1);
  };
  if (auto listened = srv.Listen(address); !listened) fail(listened.error().text);
  srv.Start(fail);
  shards.Run();
  return 1;
}
