#include "handlers/service_context.h"

#include "auth/auth.h"

namespace zg::handlers {

std::unique_ptr<ServiceContext> NewServiceContext(config::Config cfg,
                                                  boost::asio::any_io_executor exec) {
  return NewServiceContext(std::move(cfg), std::vector<boost::asio::any_io_executor>{exec});
}

std::unique_ptr<ServiceContext> NewServiceContext(
    config::Config cfg, std::vector<boost::asio::any_io_executor> shardExecutors) {
  const boost::asio::any_io_executor exec = shardExecutors.at(0);
  auto ctx = std::make_unique<ServiceContext>();
  pool::PoolConfig poolCfg{
      .MaxInflightPerAccount = cfg.Pool.MaxInflightPerAccount,
      .MaxGlobalInflight = cfg.Pool.MaxGlobalInflight,
      .BusyRetryAfterSeconds = cfg.Pool.BusyRetryAfterSeconds,
  };
  auth::TokenExchangeSettings tokens{
      .httpClient = auth::NewTokenHTTPClient(exec, cfg.Zelto.CAFile),
      .tokenEndpoint = cfg.Zelto.TokenEndpoint,
      .now = {},
  };
  ctx->Pool = pool::NewAccountPool(poolCfg, std::move(tokens), exec);
  ctx->Resolver = models::NewResolver(cfg.Models);
  upstream::ClientConfig clientCfg;
  clientCfg.Endpoint = cfg.Zelto.Endpoint;
  clientCfg.Region = cfg.Zelto.Region;
  clientCfg.ProfileID = cfg.Zelto.ProfileID;
  clientCfg.CAFile = cfg.Zelto.CAFile;
  clientCfg.MaxResponseBytes = cfg.Zelto.MaxResponseBytes;
  clientCfg.MaxStreamQueueBytes = cfg.Zelto.MaxStreamQueueBytes;
  for (const auto& shard : shardExecutors) {
    ctx->ZeltoClients.push_back(upstream::NewZeltoClient(clientCfg, shard));
  }
  ctx->APIKeyMW = std::make_unique<guards::APIKeyMiddleware>(cfg.Auth.APIKeys);
  ctx->RateLimiter =
      guards::NewRateLimiter(cfg.RateLimit.RequestsPerMinute, std::chrono::seconds(60),
                             cfg.RateLimit.TrustedProxies, exec);
  ctx->BodyLimit = std::make_unique<guards::BodySizeLimiter>(cfg.Server.MaxBodySize);
  ctx->Config = std::move(cfg);
  return ctx;
}

server::Handler chain(server::Handler handler, ServiceContext& ctx) {
  return ctx.BodyLimit->Handle(ctx.RateLimiter->Handle(ctx.APIKeyMW->Handle(std::move(handler))));
}

}  // namespace zg::handlers
