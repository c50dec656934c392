// The route table of the gateway.
#pragma once

#include "handlers/service_context.h"
#include "server/router.h"

namespace zg::handlers {

// Registers every route on `router`; `ctx` must outlive it.
void RegisterRoutes(server::Router& router, ServiceContext& ctx);

}  // namespace zg::handlers
