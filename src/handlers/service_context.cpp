#include "handlers/service_context.h"

namespace zg::handlers {

std::unique_ptr<ServiceContext> NewServiceContext(config::Config cfg,
                                                  boost::asio::any_io_executor exec) {
  auto ctx = std::make_unique<ServiceContext>();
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
