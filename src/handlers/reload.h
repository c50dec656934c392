// Reading the configuration again while running (SIGHUP): the file, and the environment as at
// start, are read; what may change while running (the keys of the field table marked live in
// config.cpp) changes for the requests that begin afterwards, while requests and streams in
// progress finish under the settings they began with and no connection is closed. A restart-only
// key that changed keeps its running value and is named in a warning.
//
// Call from one task at a time (main's signal task); the components it updates are safe from any
// thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "handlers/service_context.h"
#include "server/server.h"

namespace zg::handlers {

// The warnings a configuration earns at start and again when a reload applies it: trusted proxies
// that are neither an address nor a range, an access-log format that is not one, chat or
// administration open to anyone (OpenAdminWarning), TLS files beside a plain redis:// store. One
// line each, in that order.
std::vector<std::string> SettingsWarnings(const config::Config& cfg, std::string_view listenAddress,
                                          bool managedKeys);

// Hands the live settings of `cfg` to the components that keep their own copy: the server's
// client time-outs, the upstream clients' time-outs (posted to each shard), the pool's limits, the
// keys' usage retention, the metrics' key labels and the access-log format.
void ApplyToComponents(ServiceContext& ctx, server::Server& srv, const config::Config& cfg);

// Reads the configuration again and applies it. Logs:
// - a file that cannot be read whole: "Config error: <file>: <fault>; the running configuration
//   is kept", and nothing changes;
// - else, when restart-only keys changed, one warning naming them; the settings' warnings when
//   anything changed; and "Config reloaded: N settings changed: <keys>" (or "no setting changed").
void ReloadConfig(ServiceContext& ctx, server::Server& srv,
                  const config::EnvLookup& env = config::ProcessEnv());

}  // namespace zg::handlers
