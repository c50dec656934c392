// The one set of long-lived components of the process. Built once at start; its fields are never
// replaced, and each component guards its own state.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "config/config.h"
#include "guards/apikey.h"
#include "guards/bodysize.h"
#include "guards/ratelimit.h"
#include "server/http.h"

namespace zg::handlers {

struct ServiceContext {
  config::Config Config;
  std::unique_ptr<guards::APIKeyMiddleware> APIKeyMW;
  std::shared_ptr<guards::RateLimiter> RateLimiter;
  std::unique_ptr<guards::BodySizeLimiter> BodyLimit;
};

// Builds every component from the configuration; background tasks start on `exec`.
std::unique_ptr<ServiceContext> NewServiceContext(config::Config cfg,
                                                  boost::asio::any_io_executor exec);

// Wraps a handler in the guards: body size first, then rate limit, then API key.
server::Handler chain(server::Handler handler, ServiceContext& ctx);

}  // namespace zg::handlers
