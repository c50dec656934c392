// The route table: every route the gateway serves, in one place, with the method it takes, the
// guards in front of it and its handler. The router dispatches from it; nothing else registers a
// route.
//
// Design:
// - A path is exact ("/v1/messages") or an item path under a subtree ("/pool/accounts/{id}/lock");
//   the entries of one subtree share one router pattern, so the metrics' route labels stay the
//   patterns the router knows.
// - The method is checked first: a request whose method no entry of its path takes gets the
//   plain-text 404, before any guard runs. An entry with an empty method takes every method.
// - The guards run in a fixed order (body size, rate limit, key); which of them run is the entry's
//   Guard. The README's table of routes lists the same rows.
#pragma once

#include <string_view>
#include <vector>

#include "handlers/service_context.h"
#include "server/http.h"
#include "server/router.h"

namespace zg::handlers {

enum class Guard {
  kNone,      // nothing: health checks
  kLimits,    // body size and rate limit, no key: the dashboard's page
  kClient,    // body size, rate limit, API key: the client API
  kAdmin,     // body size, rate limit, admin key (else API key): administration
  kAdminKey,  // the admin key (else API key) alone: scrapers come often from one address
};

struct RouteEntry {
  std::string_view path;
  std::string_view method;  // empty: any
  Guard guard;
  server::Handler handler;
};

// The gateway's routes, their handlers bound to `ctx`. `router` is the one they will be registered
// on (the metrics name its patterns); both must outlive the serving.
std::vector<RouteEntry> RouteTable(ServiceContext& ctx, const server::Router& router);

// The guard names as the README's table writes them.
std::string_view GuardName(Guard g);

// Registers every route of the table on `router`; `ctx` must outlive it.
void RegisterRoutes(server::Router& router, ServiceContext& ctx);

}  // namespace zg::handlers
