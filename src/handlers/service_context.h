// The one set of long-lived components of the process. Built once at start; its fields are never
// replaced, and each component guards its own state.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <vector>

#include "config/config.h"
#include "guards/apikey.h"
#include "guards/bodysize.h"
#include "guards/ratelimit.h"
#include "models/resolver.h"
#include "pool/pool.h"
#include "server/http.h"
#include "server/server.h"
#include "server/shards.h"
#include "upstream/zelto_client.h"

namespace zg::handlers {

struct ServiceContext {
  config::Config Config;
  std::shared_ptr<pool::AccountPool> Pool;
  std::unique_ptr<models::Resolver> Resolver;
  // One upstream client per worker shard, used only on its shard's thread (see Zelto()).
  std::vector<std::unique_ptr<upstream::ZeltoClient>> ZeltoClients;
  std::unique_ptr<guards::APIKeyMiddleware> APIKeyMW;
  std::shared_ptr<guards::RateLimiter> RateLimiter;
  std::unique_ptr<guards::BodySizeLimiter> BodyLimit;

  // The upstream client of the shard whose thread calls.
  upstream::ZeltoClient& Zelto() const {
    return *ZeltoClients[server::Shards::Current() % ZeltoClients.size()];
  }
};

// Builds every component from the configuration. Each upstream client runs on its shard's
// executor; the shared components' background tasks and the token exchanges on the first one.
std::unique_ptr<ServiceContext> NewServiceContext(
    config::Config cfg, std::vector<boost::asio::any_io_executor> shardExecutors);

// One shard: everything on `exec`.
std::unique_ptr<ServiceContext> NewServiceContext(config::Config cfg,
                                                  boost::asio::any_io_executor exec);

// The HTTP server's settings from the configuration's server section.
server::ServerOptions ServerOptionsFor(const config::ServerConfig& cfg);

// Wraps a handler in the guards: body size first, then rate limit, then API key.
server::Handler chain(server::Handler handler, ServiceContext& ctx);

}  // namespace zg::handlers
