#include "handlers/reload.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "common/log.h"
#include "guards/ratelimit.h"
#include "observe/access_log.h"
#include "observe/metrics.h"

namespace zg::handlers {

namespace {

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

std::string listenAddress(const config::Config& cfg) {
  return cfg.Server.Host + ":" + std::to_string(cfg.Server.Port);
}

}  // namespace

std::vector<std::string> SettingsWarnings(const config::Config& cfg, std::string_view address,
                                          bool managedKeys) {
  std::vector<std::string> lines;
  const guards::TrustedProxies proxies(cfg.RateLimit.TrustedProxies);
  for (const std::string& entry : proxies.Ignored()) {
    lines.push_back(guards::IgnoredProxyWarning(entry));
  }
  if (!observe::ParseAccessLogFormat(cfg.Server.AccessLog)) {
    lines.push_back("Warning: server.accessLog \"" + cfg.Server.AccessLog +
                    "\" is not text, json or off; using text");
  }
  if (auto open = OpenAdminWarning(cfg, address, managedKeys)) lines.push_back(std::move(*open));
  // Files meant for TLS beside a plain URL: the password and the tokens would cross in the clear.
  const config::PoolConfig& pool = cfg.Pool;
  if (pool.Store.starts_with("redis://") &&
      !(pool.StoreCAFile + pool.StoreCertFile + pool.StoreKeyFile).empty()) {
    lines.push_back(
        "Warning: pool.storeCaFile, storeCertFile and storeKeyFile apply to rediss:// URLs; "
        "pool.store is a redis:// URL, without TLS");
  }
  return lines;
}

void ApplyToComponents(ServiceContext& ctx, server::Server& srv, const config::Config& cfg) {
  srv.SetTimeouts(ServerOptionsFor(cfg.Server));
  const upstream::ClientConfig client = ClientConfigFor(cfg);
  // Each client is used on its shard's thread alone, so it is told there.
  for (size_t i = 0; i < ctx.ZeltoClients.size() && i < ctx.Executors.size(); ++i) {
    boost::asio::post(ctx.Executors[i], [zelto = ctx.ZeltoClients[i].get(), client] {
      zelto->SetTimeouts(client.Timeout, client.StreamIdle);
    });
  }
  if (ctx.Pool) ctx.Pool->SetLimits(PoolLimits(cfg));
  if (ctx.Keys) ctx.Keys->SetUsageRetention(UsageRetention(cfg));
  observe::SetMaxKeyLabels(static_cast<size_t>(cfg.Metrics.MaxKeyLabels));
  observe::SetAccessLogFormat(observe::ParseAccessLogFormat(cfg.Server.AccessLog)
                                  .value_or(observe::AccessLogFormat::kText));
}

void ReloadConfig(ServiceContext& ctx, server::Server& srv, const config::EnvLookup& env) {
  Result<config::Config> loaded = config::loadConfigAgain(env);
  if (!loaded) {
    LogLine("Config error: " + loaded.error().text + "; the running configuration is kept");
    return;
  }
  const std::shared_ptr<const LiveSettings> running = ctx.Live.Get();
  config::ReloadPlan plan = config::PlanReload(running->Config, *loaded);
  if (!plan.restart.empty()) {
    LogLine("Warning: config reload: " + joined(plan.restart) +
            (plan.restart.size() == 1 ? " changed; it keeps" : " changed; they keep") +
            " the running value until a restart");
  }
  if (plan.applied.empty()) {
    LogLine("Config reloaded: no setting changed");
    return;
  }
  auto next = std::make_shared<const LiveSettings>(std::move(plan.next));
  ApplyToComponents(ctx, srv, next->Config);
  ctx.Live.Publish(next);
  for (const std::string& line :
       SettingsWarnings(next->Config, listenAddress(next->Config), ctx.Keys && ctx.Keys->Any())) {
    LogLine(line);
  }
  LogLine("Config reloaded: " + std::to_string(plan.applied.size()) +
          (plan.applied.size() == 1 ? " setting changed: " : " settings changed: ") +
          joined(plan.applied));
}

}  // namespace zg::handlers
