// The one set of long-lived components of the process. Built once at start; its fields are never
// replaced, and each component guards its own state. The settings that a reload may change, and
// what is built from them (the key guards, the model resolver, the rate limits), are in `Live`.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/string_hash.h"
#include "config/config.h"
#include "guards/ratelimit.h"
#include "handlers/live_settings.h"
#include "keys/key_store.h"
#include "keys/limiter.h"
#include "keys/usage_recorder.h"
#include "pool/embedded_pool.h"
#include "pool/pool.h"
#include "pool/secret_box.h"
#include "pool/slot_queue.h"
#include "redis/client.h"
#include "server/http.h"
#include "server/server.h"
#include "server/shards.h"
#include "upstream/zelto_client.h"

namespace zg::handlers {

struct ServiceContext {
  // The settings in force for new requests (handlers/live_settings.h); a reload replaces them.
  LiveSource Live;
  // The pool every request and the administration use, made by OpenAccountStore alone: the Redis
  // one, or the embedded one.
  std::shared_ptr<pool::AccountPool> Pool;
  // The embedded pool when it is the one in use, for loading its store at start (and for tests
  // that drive it directly); null with Redis.
  std::shared_ptr<pool::EmbeddedPool> Embedded;
  // Where the embedded pool's accounts are kept between runs (pool.dir); null when that is empty.
  std::shared_ptr<pool::AccountStore> Store;
  // Where a chat request waits for a slot when the pool is at capacity, while pool.queueSeconds
  // is above 0.
  std::shared_ptr<pool::SlotQueue> Queue;
  // The managed client keys, made by OpenAccountStore beside the pool and kept where it keeps its
  // accounts.
  std::shared_ptr<keys::KeyStore> Keys;
  // The admission of managed keys' chat requests by their limits, counted where the keys are kept
  // (in this process, or in Redis for every replica).
  std::shared_ptr<keys::KeyLimiter> KeyLimits;
  // The chat requests' hourly usage, gathered here and added to the key store in batches.
  std::shared_ptr<keys::UsageRecorder> Usage;
  // One upstream client per worker shard, used only on its shard's thread (see Zelto()).
  std::vector<std::unique_ptr<upstream::ZeltoClient>> ZeltoClients;
  // The clients' windows; the limits it enforces come with each request's LiveSettings.
  std::shared_ptr<guards::RateLimiter> RateLimiter;
  // Set once a termination signal asked the process to finish what is in progress and exit.
  std::atomic<bool> Draining{false};
  // The account count /health last saw (it reports this one while a shared store is away).
  std::atomic<std::int64_t> LastAccountCount{0};
  // How the stores keep the accounts' secrets, made by OpenAccountStore from ZG_SECRET_KEY (or
  // secrets.keyFile) and ZG_SECRET_KEY_PREVIOUS; without a key they are kept in the clear.
  std::shared_ptr<const pool::SecretBox> Secrets;
  // The shared store's client when pool.store names a Redis server; null otherwise.
  std::shared_ptr<redis::Client> Redis;
  // The shards' executors, one per worker thread.
  std::vector<boost::asio::any_io_executor> Executors;
  // The proxy the environment names for token exchanges of accounts without one (empty: direct),
  // or why it cannot be used; read once at start.
  Result<std::string> TokenProxy = std::string();
  // What the accounts' token exchanges share, whichever pool holds them.
  auth::TokenExchangeSettings TokenSettings;

  // The upstream client of the shard whose thread calls.
  upstream::ZeltoClient& Zelto() const {
    return *ZeltoClients[server::Shards::Current() % ZeltoClients.size()];
  }

  // The settings the request answered on `w` is served under: those its guards took when it began
  // (Guarded), else the ones in force now, which it keeps from then on.
  const LiveSettings& LiveFor(server::Response& w) const;
};

// Builds every component from the configuration. Each upstream client runs on its shard's
// executor, and so do the token exchanges of the requests on that shard; the shared components'
// background tasks run on the first one.
std::unique_ptr<ServiceContext> NewServiceContext(
    config::Config cfg, std::vector<boost::asio::any_io_executor> shardExecutors);

// One shard: everything on `exec`.
std::unique_ptr<ServiceContext> NewServiceContext(config::Config cfg,
                                                  boost::asio::any_io_executor exec);

// Makes the pool the configuration names, once, before the routes are made: the one place a pool
// is made. With pool.store a redis:// or rediss:// URL, the pool and the rate limiter are that
// server's (connecting in the background: requests get 503 until it answers) and nothing is
// loaded; TLS files (pool.storeCaFile and the like) that cannot be loaded are an error here.
// Otherwise the embedded pool, and with pool.dir set it loads the accounts of the database there
// and commits to it from then on. The key store is made with it, on the same store. Either store's
// secrets are opened with the configured keys first, and those not sealed under the current key
// are sealed again; one that does not open is an error (with a Redis that does not answer yet, the
// check waits for it and ends the process with status 2 then). Blocks: call it before serving.
// The number of accounts loaded, or why the store cannot be used.
Result<size_t> OpenAccountStore(ServiceContext& ctx);

// A setting in seconds as a duration; not a positive number (or beyond a day) gives zero, "off".
std::chrono::steady_clock::duration SecondsSetting(double seconds);

// Idle upstream connections each worker keeps per host: zelto.maxIdleConnsPerHost, at least
// pool.maxGlobalInflight (1024 when that is unlimited and the setting is 0).
std::int64_t IdleConnectionsPerHost(const config::Config& cfg);

// The HTTP server's settings from the configuration's server section.
server::ServerOptions ServerOptionsFor(const config::ServerConfig& cfg);

// The upstream clients' settings from the configuration's zelto section.
upstream::ClientConfig ClientConfigFor(const config::Config& cfg);

// How long the managed keys' hourly usage is kept: keys.usageRetentionDays.
std::chrono::hours UsageRetention(const config::Config& cfg);

// The pool's limits from the configuration's pool section.
pool::PoolConfig PoolLimits(const config::Config& cfg);

// Which guards a route passes, always in this order: body size and rate limit, then a key.
struct GuardSteps {
  bool limits = true;  // body size and rate limit
  enum class Key : unsigned char {
    kNone,
    kClient,  // an API key, a configured one or a managed one
    kAdmin,   // an admin key, else (none configured) a configured API key; never a managed one
  } key = Key::kClient;
};

// Wraps a handler in the guards `steps` names. Each request takes the LiveSettings in force when
// it arrives, passes the guards they hold and keeps them for its handler (LiveFor).
server::Handler Guarded(GuardSteps steps, server::Handler handler, ServiceContext& ctx);

// Guarded with every guard: body size first, then rate limit, then API key.
server::Handler chain(server::Handler handler, ServiceContext& ctx);

// As `chain`, for the administration routes (/pool/*, /keys): the key check is the admin keys',
// so with admin keys configured only they open the route, and client API keys no longer do.
// Managed keys never open them.
server::Handler adminChain(server::Handler handler, ServiceContext& ctx);

// Whether a listen host accepts only loopback connections: "localhost" or an address in
// 127.0.0.0/8 or ::1 (brackets allowed). An empty host, 0.0.0.0, [::] or any other name is not.
bool IsLoopbackHost(std::string_view host);

// The start-up warning line when accounts are stored (pool.dir or Redis) and no key seals their
// secrets; otherwise nothing.
std::optional<std::string> ClearSecretsWarning(const ServiceContext& ctx);

// The start-up warning line for chat and administration routes that anyone can reach: given when
// there are no admin keys and no API keys and the listen host is not loopback; otherwise nothing.
// With managed keys (`managedKeys`) chat asks for one, and the warning names administration alone.
std::optional<std::string> OpenAdminWarning(const config::Config& cfg,
                                            std::string_view listenAddress,
                                            bool managedKeys = false);

}  // namespace zg::handlers
