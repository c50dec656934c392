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

namespace {

// The pool's limits, for whichever pool is chosen.
pool::PoolConfig poolLimits(const config::Config& cfg) {
  return pool::PoolConfig{
      .MaxInflightPerAccount = cfg.Pool.MaxInflightPerAccount,
      .MaxGlobalInflight = cfg.Pool.MaxGlobalInflight,
      .BusyRetryAfterSeconds = cfg.Pool.BusyRetryAfterSeconds,
      .MaxSessions = cfg.Pool.MaxSessions,
  };
}

}  // namespace

std::unique_ptr<ServiceContext> NewServiceContext(config::Config cfg,
                                                  boost::asio::any_io_executor exec) {
  return NewServiceContext(std::move(cfg), std::vector<boost::asio::any_io_executor>{exec});
}

std::unique_ptr<ServiceContext> NewServiceContext(
    config::Config cfg, std::vector<boost::asio::any_io_executor> shardExecutors) {
  const boost::asio::any_io_executor exec = shardExecutors.at(0);
  auto ctx = std::make_unique<ServiceContext>();
  upstream::ClientConfig clientCfg;
  clientCfg.Endpoint = cfg.Zelto.Endpoint;
  clientCfg.Region = cfg.Zelto.Region;
  clientCfg.ProfileID = cfg.Zelto.ProfileID;
  clientCfg.CAFile = cfg.Zelto.CAFile;
  clientCfg.MaxResponseBytes = cfg.Zelto.MaxResponseBytes;
  clientCfg.MaxStreamQueueBytes = cfg.Zelto.MaxStreamQueueBytes;
  // Zero or a setting out of range keeps the client's default of 300 s.
  clientCfg.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      SecondsSetting(cfg.Zelto.TimeoutSeconds));
  clientCfg.StreamIdle = std::chrono::duration_cast<std::chrono::milliseconds>(
      SecondsSetting(cfg.Zelto.StreamIdleSeconds));
  clientCfg.MaxIdlePerHost = IdleConnectionsPerHost(cfg);
  clientCfg.IdleConnTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      SecondsSetting(cfg.Zelto.IdleConnSeconds));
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
  ctx->Resolver = models::NewResolver(cfg.Models);
  ctx->APIKeyMW = std::make_unique<guards::APIKeyMiddleware>(cfg.Auth.APIKeys);
  for (const auto& key : cfg.Auth.APIKeys) {
    if (!key.empty()) ctx->APIKeyLabels.emplace(key, keys::ConfiguredKeyLabel(key));
  }
  if (auto admin = std::make_unique<guards::APIKeyMiddleware>(cfg.Server.AdminKeys);
      !admin->Empty()) {
    ctx->AdminKeyMW = std::move(admin);
  }
  ctx->RateLimiter =
      guards::NewRateLimiter(cfg.RateLimit.RequestsPerMinute, std::chrono::seconds(60),
                             cfg.RateLimit.TrustedProxies, exec, cfg.RateLimit.MaxClients);
  ctx->BodyLimit = std::make_unique<guards::BodySizeLimiter>(cfg.Server.MaxBodySize);
  ctx->Config = std::move(cfg);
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
  auto checked = pool::ResealSecretsAtStart(*endpoint, ctx.Secrets, kSecretsCheckWait);
  if (!checked) return checked.error();
  ctx.Redis = redis::Client::New(std::move(*endpoint), ctx.Executors);
  if (*checked) {
    logResealed(**checked);
  } else {
    LogLine("Secrets: Redis does not answer yet; its stored secrets are checked once it does");
    pool::ResealSecretsWhenReachable(ctx.Redis, ctx.Secrets, ctx.Executors.at(0),
                                     SecretsCheckedLate{});
  }
  const std::int64_t leaseSeconds = ctx.Config.Pool.LeaseExpirySeconds;
  pool::RedisPoolOptions options{
      .limits = poolLimits(ctx.Config),
      .leaseExpiry =
          leaseSeconds > 0 ? std::chrono::seconds(leaseSeconds) : pool::kDefaultLeaseExpiry,
      .clock = nullptr,
      .secrets = ctx.Secrets,
  };
  ctx.Pool = pool::RedisPool::New(ctx.Redis, ctx.TokenSettings, options, ctx.Executors.at(0));
  ctx.Keys = keys::RedisKeyStore::New(ctx.Redis, ctx.Executors.at(0), pool::SystemClock());
  // Reservations expire with the leases: a replica that dies frees both together.
  ctx.KeyLimits =
      keys::RedisKeyLimiter::New(ctx.Redis, ctx.Executors.at(0), nullptr, options.leaseExpiry);
  ctx.RateLimiter->SetShared(std::make_shared<guards::RedisWindow>(ctx.Redis));
  return {};
}

// The usage of chat requests, counted into the key store once it is made, and the queue of
// requests waiting for a slot of the pool.
void aroundThePool(ServiceContext& ctx) {
  if (ctx.Config.Pool.QueueSeconds > 0) {
    ctx.Queue =
        std::make_shared<pool::SlotQueue>(ctx.Pool, SecondsSetting(ctx.Config.Pool.QueueSeconds),
                                          ctx.Config.Pool.BusyRetryAfterSeconds);
  }
  ctx.Keys->SetUsageRetention(std::chrono::hours(24 * ctx.Config.Keys.UsageRetentionDays));
  ctx.Usage = keys::UsageRecorder::New(ctx.Keys, pool::SystemClock(), ctx.Executors.at(0));
}

}  // namespace

Result<size_t> OpenAccountStore(ServiceContext& ctx) {
  if (ctx.Pool) return Error("pool.store: the pool is made once");
  auto secrets = pool::LoadSecretBox(ctx.Config.Secrets.KeyFile, config::ProcessEnv());
  if (!secrets) return secrets.error();
  ctx.Secrets = std::move(*secrets);
  const std::string& kind = ctx.Config.Pool.Store;
  if (kind.starts_with("redis://")) {
    if (auto shared = shareThroughRedis(ctx, kind); !shared) return shared.error();
    aroundThePool(ctx);
    return size_t{0};
  }
  if (kind != "sqlite" && !kind.empty()) {
    return Error("pool.store: expected \"sqlite\" or a redis:// URL");
  }
  ctx.Embedded =
      pool::NewEmbeddedPool(poolLimits(ctx.Config), ctx.TokenSettings, ctx.Executors.at(0));
  ctx.Pool = ctx.Embedded;
  std::shared_ptr<pool::SqliteStore> db;
  if (!ctx.Config.Pool.Dir.empty()) {
    auto opened = pool::SqliteStore::Open(ctx.Config.Pool.Dir, ctx.Secrets);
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

server::Handler chain(server::Handler handler, ServiceContext& ctx) {
  return ctx.BodyLimit->Handle(
      ctx.RateLimiter->Handle(ctx.APIKeyMW->Handle(std::move(handler), ctx.Keys)));
}

std::chrono::steady_clock::duration SecondsSetting(double seconds) {
  if (!(seconds > 0) || seconds > 86400) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

std::int64_t IdleConnectionsPerHost(const config::Config& cfg) {
  const std::int64_t inflight = cfg.Pool.MaxGlobalInflight > 0 ? cfg.Pool.MaxGlobalInflight : 0;
  if (cfg.Zelto.MaxIdleConnsPerHost > 0) return std::max(cfg.Zelto.MaxIdleConnsPerHost, inflight);
  return inflight > 0 ? inflight : 1024;
}

server::ServerOptions ServerOptionsFor(const config::ServerConfig& cfg) {
  server::ServerOptions o;
  o.readTimeout = SecondsSetting(cfg.ReadTimeoutSeconds);
  o.headerTimeout = SecondsSetting(cfg.HeaderTimeoutSeconds);
  o.idleTimeout = SecondsSetting(cfg.IdleTimeoutSeconds);
  o.writeTimeout = SecondsSetting(cfg.WriteTimeoutSeconds);
  o.maxConnections = cfg.MaxConnections > 0 ? static_cast<size_t>(cfg.MaxConnections) : 0;
  o.maxBufferedBodyBytes = cfg.MaxBufferedBodyBytes;
  return o;
}

server::Handler adminChain(server::Handler handler, ServiceContext& ctx) {
  const guards::APIKeyMiddleware& keys = ctx.AdminKeyMW ? *ctx.AdminKeyMW : *ctx.APIKeyMW;
  return ctx.BodyLimit->Handle(ctx.RateLimiter->Handle(keys.Handle(std::move(handler))));
}

bool IsLoopbackHost(std::string_view host) {
  if (boost::beast::iequals(host, "localhost")) return true;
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
