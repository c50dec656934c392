#include "handlers/live_settings.h"

#include <utility>

#include "keys/key_store.h"

namespace zg::handlers {

namespace {

std::optional<guards::APIKeyMiddleware> adminGuard(const config::ServerConfig& cfg) {
  guards::APIKeyMiddleware admin(cfg.AdminKeys);
  if (admin.Empty()) return std::nullopt;
  return admin;
}

StringMap<std::string> apiKeyLabels(const std::vector<std::string>& keys) {
  StringMap<std::string> labels;
  for (const auto& key : keys) {
    if (!key.empty()) labels.emplace(key, keys::ConfiguredKeyLabel(key));
  }
  return labels;
}

}  // namespace

LiveSettings::LiveSettings(config::Config cfg)
    : Config(std::move(cfg)),
      APIKeyMW(Config.Auth.APIKeys),
      AdminKeyMW(adminGuard(Config.Server)),
      Resolver(models::NewResolver(Config.Models)),
      RateLimit(Config.RateLimit.RequestsPerMinute, Config.RateLimit.TrustedProxies,
                Config.RateLimit.MaxClients),
      BodyLimit(Config.Server.MaxBodySize),
      APIKeyLabels(apiKeyLabels(Config.Auth.APIKeys)) {}

std::shared_ptr<const LiveSettings> LiveSource::Get() const {
  std::lock_guard lock(mu_);
  return current_;
}

void LiveSource::Publish(std::shared_ptr<const LiveSettings> next) {
  {
    std::lock_guard lock(mu_);
    current_.swap(next);
  }
  // `next` now holds the old settings; they go with the last request that took them, or here.
}

}  // namespace zg::handlers
