// GET /metrics: the process's metrics in the Prometheus text format, with the pool's gauges read
// from its status report at scrape time.
#pragma once

#include <boost/json/object.hpp>

#include "handlers/service_context.h"
#include "observe/metrics.h"
#include "server/router.h"

namespace zg::handlers {

// The pool's per-account gauges from a GetStatus report. An account disabled without a reason
// was locked by an operator; with one, the gateway disabled it; one with a cooldown is cooling.
void AddPoolGauges(const boost::json::object& status, observe::ScrapeInputs& in);

// The /metrics handler (the route table puts the key guard in front of it). `router` must outlive
// its serving, as the route labels are its patterns.
server::Handler MetricsHandler(ServiceContext& ctx, const server::Router& router);

}  // namespace zg::handlers
