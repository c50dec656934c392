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

namespace {

std::uint64_t nextVersion() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

LiveSource::LiveSource(std::shared_ptr<const LiveSettings> first)
    : current_(std::move(first)), version_(nextVersion()) {}

std::shared_ptr<const LiveSettings> LiveSource::Get() const {
  // This thread's reference to the publication it saw last, with a count of its own: its copies
  // and releases stay on this core. The count's block keeps the publication itself alive.
  struct Seen {
    std::uint64_t version = 0;
    std::shared_ptr<const LiveSettings> settings;
  };
  thread_local Seen seen;
  if (seen.version == version_.load(std::memory_order_acquire)) return seen.settings;
  std::shared_ptr<const LiveSettings> current;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(mu_);
    current = current_;
    version = version_.load(std::memory_order_relaxed);
  }
  const LiveSettings* settings = current.get();
  seen.settings = current ? std::shared_ptr<const LiveSettings>(
                                settings, [held = std::move(current)](const LiveSettings*) {})
                          : nullptr;
  seen.version = version;
  return seen.settings;
}

void LiveSource::Publish(std::shared_ptr<const LiveSettings> next) {
  {
    std::lock_guard lock(mu_);
    current_.swap(next);
    version_.store(nextVersion(), std::memory_order_release);
  }
  // `next` now holds the old settings; they go with the last request that took them, or here.
}

}  // namespace zg::handlers
