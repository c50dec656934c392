#include "handlers/service_context.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>

#include "auth/auth.h"
#include "common/log.h"
#include "guards/redis_window.h"
#include "keys/embedded_key_store.h"
#include "keys/redis_key_store.h"
#include "keys/redis_limiter.h"
#include "pool/redis_pool.h"
#include "pool/redis_secrets.h"
#include "pool/sqlite_store.h"
#include "upstream/proxy_url.h"

namespace zg::handlers {

namespace asio = boost::asio;

upstream::ClientConfig ClientConfigFor(const config::Config& cfg) {
  const auto millis = [](double seconds) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SecondsSetting(seconds));
  };
  upstream::ClientConfig c;
  c.Endpoint = cfg.Zelto.Endpoint;
  c.Region = cfg.Zelto.Region;
  c.ProfileID = cfg.Zelto.ProfileID;
  c.CAFile = cfg.Zelto.CAFile;
  c.MaxResponseBytes = cfg.Zelto.MaxResponseBytes;
  c.MaxStreamQueueBytes = cfg.Zelto.MaxStreamQueueBytes;
  // Zero or a setting out of range keeps the client's default of 300 s.
  c.Timeout = millis(cfg.Zelto.TimeoutSeconds);
  c.StreamIdle = millis(cfg.Zelto.StreamIdleSeconds);
  c.MaxIdlePerHost = IdleConnectionsPerHost(cfg);
  c.IdleConnTimeout = millis(cfg.Zelto.IdleConnSeconds);
  return c;
}

std::chrono::hours UsageRetention(const config::Config& cfg) {
  return std::chrono::hours(24 * cfg.Keys.UsageRetentionDays);
}

pool::PoolConfig PoolLimits(const config::Config& cfg) {
  return pool::PoolConfig{
      .MaxInflightPerAccount = cfg.Pool.MaxInflightPerAccount,
      .MaxGlobalInflight = cfg.Pool.MaxGlobalInflight,
      .BusyRetryAfterSeconds = cfg.Pool.BusyRetryAfterSeconds,
      .MaxSessions = cfg.Pool.MaxSessions,
  };
}

std::unique_ptr<ServiceContext> NewServiceContext(config::Config cfg,
                                                  boost::asio::any_io_executor exec) {
  return NewServiceContext(std::move(cfg), std::vector<boost::asio::any_io_executor>{exec});
}

std::unique_ptr<ServiceContext> NewServiceContext(
    config::Config cfg, std::vector<boost::asio::any_io_executor> shardExecutors) {
  const boost::asio::any_io_executor exec = shardExecutors.at(0);
  auto ctx = std::make_unique<ServiceContext>();
  const upstream::ClientConfig clientCfg = ClientConfigFor(cfg);
  for (const auto& shard : shardExecutors) {
    ctx->ZeltoClients.push_back(upstream::NewZeltoClient(clientCfg, shard));
  }
  // A token exchange runs on the HTTP client of the shard that needs the token. The proxy
  // variables are read once, here: the token endpoint is the only host they decide for.
  ctx->TokenProxy = upstream::ProxyFromEnvironment(cfg.Zelto.TokenEndpoint);
  ServiceContext* shared = ctx.get();
  ctx->TokenSettings = auth::TokenExchangeSettings{
      .httpClient = [shared] { return &shared->Zelto().Http(); },
      .tokenEndpoint = cfg.Zelto.TokenEndpoint,
      .environmentProxy = ctx->TokenProxy,
      .timeout = auth::kTokenExchangeTimeout,
      .now = {},
  };
  ctx->RateLimiter = guards::NewRateLimiter(std::chrono::seconds(60), exec);
  ctx->Live.Publish(std::make_shared<const LiveSettings>(std::move(cfg)));
  ctx->Executors = std::move(shardExecutors);
  return ctx;
}

namespace {

// How long the start waits for Redis to check the stored secrets before it goes on without.
constexpr std::chrono::seconds kSecretsCheckWait{2};

void logResealed(std::size_t resealed) {
  if (resealed > 0) {
    LogLine("🔐 Secrets: " + std::to_string(resealed) +
            " stored values sealed again under the current key");
  }
}

// The check of a Redis that answered only after the start: what it finds would have stopped the
// start, so it ends the process the same way.
struct SecretsCheckedLate {
  void operator()(Result<std::size_t> resealed) const {
    if (!resealed) {
      LogLine("Config error: " + resealed.error().text);
      std::_Exit(2);
    }
    logResealed(*resealed);
  }
};

// The pool and the rate limiter on the Redis server `url` names, one connection per shard.
Result<void> shareThroughRedis(ServiceContext& ctx, const std::string& url) {
  auto endpoint = redis::ParseURL(url);
  if (!endpoint) return endpoint.error().Wrap("pool.store");
  const std::shared_ptr<const LiveSettings> live = ctx.Live.Get();
  const config::Config& cfg = live->Config;
  redis::Options redisOptions;
  redisOptions.tls = {.caFile = cfg.Pool.StoreCAFile,
                      .certFile = cfg.Pool.StoreCertFile,
                      .keyFile = cfg.Pool.StoreKeyFile};
  // Every connection would fail on files that cannot be loaded: a setting to mend.
  if (endpoint->tls) {
    if (auto files = redis::CheckTlsFiles(redisOptions.tls); !files)
      return files.error().Wrap("pool.store");
  }
  auto checked =
      pool::ResealSecretsAtStart(*endpoint, redisOptions, ctx.Secrets, kSecretsCheckWait);
  if (!checked) return checked.error();
  // The key limits' renewals get a connection of their own (on the first shard, where they run).
  std::shared_ptr<redis::Client> renewals =
      redis::Client::New(*endpoint, {ctx.Executors.at(0)}, redisOptions);
  ctx.Redis = redis::Client::New(std::move(*endpoint), ctx.Executors, std::move(redisOptions));
  if (*checked) {
    logResealed(**checked);
  } else {
    LogLine("Secrets: Redis does not answer yet; its stored secrets are checked once it does");
    pool::ResealSecretsWhenReachable(ctx.Redis, ctx.Secrets, ctx.Executors.at(0),
                                     SecretsCheckedLate{});
  }
  const std::int64_t leaseSeconds = cfg.Pool.LeaseExpirySeconds;
  pool::RedisPoolOptions options{
      .limits = PoolLimits(cfg),
      .leaseExpiry =
          leaseSeconds > 0 ? std::chrono::seconds(leaseSeconds) : pool::kDefaultLeaseExpiry,
      .clock = nullptr,
      .secrets = ctx.Secrets,
  };
  ctx.Pool = pool::RedisPool::New(ctx.Redis, ctx.TokenSettings, options, ctx.Executors.at(0));
  ctx.Keys = keys::RedisKeyStore::New(ctx.Redis, ctx.Executors.at(0), pool::SystemClock());
  // Reservations expire with the leases: a replica that dies frees both together.
  ctx.KeyLimits = keys::RedisKeyLimiter::New(ctx.Redis, ctx.Executors.at(0), nullptr,
                                             options.leaseExpiry, std::move(renewals));
  ctx.RateLimiter->SetShared(std::make_shared<guards::RedisWindow>(ctx.Redis));
  return {};
}

// The usage of chat requests, counted into the key store once it is made, and the queue of
// requests waiting for a slot of the pool.
void aroundThePool(ServiceContext& ctx) {
  const std::shared_ptr<const LiveSettings> live = ctx.Live.Get();
  const config::Config& cfg = live->Config;
  // Always there, so that pool.queueSeconds can be turned on by a reload; unused while it is 0.
  ctx.Queue = std::make_shared<pool::SlotQueue>(ctx.Pool);
  ctx.Keys->SetUsageRetention(UsageRetention(cfg));
  ctx.Usage = keys::UsageRecorder::New(ctx.Keys, pool::SystemClock(), ctx.Executors.at(0));
}

}  // namespace

Result<size_t> OpenAccountStore(ServiceContext& ctx) {
  if (ctx.Pool) return Error("pool.store: the pool is made once");
  const std::shared_ptr<const LiveSettings> live = ctx.Live.Get();
  const config::Config& cfg = live->Config;
  auto secrets = pool::LoadSecretBox(cfg.Secrets.KeyFile, config::ProcessEnv());
  if (!secrets) return secrets.error();
  ctx.Secrets = std::move(*secrets);
  const std::string& kind = cfg.Pool.Store;
  if (kind.starts_with("redis://") || kind.starts_with("rediss://")) {
    if (auto shared = shareThroughRedis(ctx, kind); !shared) return shared.error();
    aroundThePool(ctx);
    return size_t{0};
  }
  if (kind != "sqlite" && !kind.empty()) {
    return Error("pool.store: expected \"sqlite\" or a redis:// or rediss:// URL");
  }
  ctx.Embedded = pool::NewEmbeddedPool(PoolLimits(cfg), ctx.TokenSettings, ctx.Executors.at(0));
  ctx.Pool = ctx.Embedded;
  std::shared_ptr<pool::SqliteStore> db;
  if (!cfg.Pool.Dir.empty()) {
    auto opened = pool::SqliteStore::Open(cfg.Pool.Dir, ctx.Secrets);
    if (!opened) return opened.error();
    db = std::move(*opened);
    logResealed(db->Resealed());
  }
  auto keys = keys::EmbeddedKeyStore::Open(db, ctx.Executors.at(0), pool::SystemClock());
  if (!keys) return keys.error();
  ctx.Keys = std::move(*keys);
  ctx.KeyLimits = std::make_shared<keys::EmbeddedKeyLimiter>(pool::SystemClock());
  aroundThePool(ctx);
  if (!db) return size_t{0};
  std::shared_ptr<pool::AccountStore> store = db;
  auto loaded = pool::LoadAllBlocking(*store);
  if (!loaded) return loaded.error();
  const size_t count = loaded->size();
  ctx.Embedded->SetStore(store);
  ctx.Embedded->LoadAccounts(std::move(*loaded));
  ctx.Store = std::move(store);
  return count;
}

namespace {

struct GuardedRoute {
  GuardSteps steps;
  server::Handler handler;
  ServiceContext& ctx;
};

// Where the guards of a request had to wait: the rate limit or the key.
enum class GuardStage : unsigned char { kRate, kKey };

// The guards from `from` on, awaited, then the handler.
asio::awaitable<void> serveGuardedFrom(std::shared_ptr<const GuardedRoute> route,
                                       server::Request& r, server::Response& w, GuardStage from) {
  ServiceContext& ctx = route->ctx;
  const LiveSettings& live = ctx.LiveFor(w);
  if (from == GuardStage::kRate) {
    // Not inside the condition: gcc 12 mishandles a co_await within `&&`.
    const bool admitted = co_await ctx.RateLimiter->Admit(r, w, live.RateLimit);
    if (!admitted) co_return;
  }
  switch (route->steps.key) {
    case GuardSteps::Key::kNone:
      break;
    case GuardSteps::Key::kClient:
      if (!co_await live.APIKeyMW.Admit(r, w, ctx.Keys.get())) co_return;
      break;
    case GuardSteps::Key::kAdmin:
      if (!co_await live.AdminKeys().Admit(r, w)) co_return;
      break;
  }
  co_await route->handler(r, w);
}

// Not a coroutine while no guard has to wait (the usual case): a request let in costs its
// handler's frames only.
asio::awaitable<void> serveGuarded(const std::shared_ptr<const GuardedRoute>& route,
                                   server::Request& r, server::Response& w) {
  ServiceContext& ctx = route->ctx;
  // Held by the answer (and so by this request) until it is done, whatever a reload publishes
  // meanwhile: the guards below and the handler read these settings only.
  w.SetContext(ctx.Live.Get());
  const LiveSettings& live = ctx.LiveFor(w);
  if (route->steps.limits) {
    if (!live.BodyLimit.Admit(r, w)) return server::Answered();
    std::optional<bool> rate = ctx.RateLimiter->AdmitNow(r, w, live.RateLimit);
    if (!rate) return serveGuardedFrom(route, r, w, GuardStage::kRate);
    if (!*rate) return server::Answered();
  }
  std::optional<bool> key = true;
  switch (route->steps.key) {
    case GuardSteps::Key::kNone:
      break;
    case GuardSteps::Key::kClient:
      key = live.APIKeyMW.AdmitNow(r, w, ctx.Keys.get());
      break;
    case GuardSteps::Key::kAdmin:
      key = live.AdminKeys().AdmitNow(r, w);
      break;
  }
  if (!key) return serveGuardedFrom(route, r, w, GuardStage::kKey);
  if (!*key) return server::Answered();
  // The route outlives the request: the router holds it.
  return route->handler(r, w);
}

}  // namespace

server::Handler Guarded(GuardSteps steps, server::Handler handler, ServiceContext& ctx) {
  auto route = std::make_shared<const GuardedRoute>(GuardedRoute{steps, std::move(handler), ctx});
  return [route = std::move(route)](server::Request& r, server::Response& w) {
    return serveGuarded(route, r, w);
  };
}

const LiveSettings& ServiceContext::LiveFor(server::Response& w) const {
  if (!w.Context()) w.SetContext(Live.Get());
  return *static_cast<const LiveSettings*>(w.Context().get());
}

server::Handler chain(server::Handler handler, ServiceContext& ctx) {
  return Guarded(GuardSteps{}, std::move(handler), ctx);
}

std::chrono::steady_clock::duration SecondsSetting(double seconds) {
  // Written as a negation so that NaN, which compares false with everything, also gives zero.
  // Exactly 86400 is accepted; 86401 turns the setting off and is not cut down to a day.
  if (!(seconds > 0) || seconds > 86400) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

std::int64_t IdleConnectionsPerHost(const config::Config& cfg) {
  const std::int64_t inflight = cfg.Pool.MaxGlobalInflight > 0 ? cfg.Pool.MaxGlobalInflight : 0;
  // With 500 requests allowed in flight, a setting of 100 gives 500, and so does a setting of 0.
  // With no limit in flight, 100 stays 100 and 0 gives 1024.
  if (cfg.Zelto.MaxIdleConnsPerHost > 0) return std::max(cfg.Zelto.MaxIdleConnsPerHost, inflight);
  return inflight > 0 ? inflight : 1024;
}

server::ServerOptions ServerOptionsFor(const config::ServerConfig& cfg) {
  server::ServerOptions o;
  o.readTimeout = SecondsSetting(cfg.ReadTimeoutSeconds);
  o.headerTimeout = SecondsSetting(cfg.HeaderTimeoutSeconds);
  o.idleTimeout = SecondsSetting(cfg.IdleTimeoutSeconds);
  o.writeTimeout = SecondsSetting(cfg.WriteTimeoutSeconds);
  // A negative value has to become 0 before the cast, which would otherwise wrap it to a huge
  // count.
  o.maxConnections = cfg.MaxConnections > 0 ? static_cast<size_t>(cfg.MaxConnections) : 0;
  o.maxBufferedBodyBytes = cfg.MaxBufferedBodyBytes;
  return o;
}

server::Handler adminChain(server::Handler handler, ServiceContext& ctx) {
  return Guarded(GuardSteps{.limits = true, .key = GuardSteps::Key::kAdmin}, std::move(handler),
                 ctx);
}

bool IsLoopbackHost(std::string_view host) {
  if (boost::beast::iequals(host, "localhost")) return true;
  // The size test keeps front() and back() off an empty string. "[::1]" becomes "::1", and "[]"
  // becomes empty and is refused next.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return false;  // all interfaces
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;  // a name other than localhost: not known to be loopback
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  }
  return addr.is_loopback();  // 127.0.0.0/8 or ::1
}

std::optional<std::string> ClearSecretsWarning(const ServiceContext& ctx) {
  if ((!ctx.Store && !ctx.Redis) || (ctx.Secrets && ctx.Secrets->Sealing())) return std::nullopt;
  return std::string(
             "Warning: secrets are stored in the clear (the accounts' tokens and proxy "
             "URLs); set ") +
         pool::kSecretKeyVariable + " or secrets.keyFile to seal them";
}

std::optional<std::string> OpenAdminWarning(const config::Config& cfg,
                                            std::string_view listenAddress, bool managedKeys) {
  if (!guards::APIKeyMiddleware(cfg.Server.AdminKeys).Empty() ||
      !guards::APIKeyMiddleware(cfg.Auth.APIKeys).Empty() || IsLoopbackHost(cfg.Server.Host)) {
    return std::nullopt;
  }
  if (managedKeys) {
    return "Warning: administration (/pool/*, /keys) is open to anyone who can reach " +
           std::string(listenAddress) +
           " (chat asks for a managed key); set server.adminKeys or ADMIN_KEYS";
  }
  return "Warning: chat (/v1/*) and administration (/pool/*, /keys) are open to anyone who can "
         "reach " +
         std::string(listenAddress) +
         "; set auth.apiKeys or API_KEYS (or make a managed key: POST /keys), and "
         "server.adminKeys or ADMIN_KEYS";
}

}  // namespace zg::handlers
