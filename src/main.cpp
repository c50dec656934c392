// Zelto Gateway: serves Anthropic Messages and OpenAI Chat Completions clients from a pool of
// Zelto accounts.
#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "config/config.h"
#include "handlers/reload.h"
#include "handlers/routes.h"
#include "handlers/service_context.h"
#include "observe/access_log.h"
#include "server/server.h"
#include "server/shards.h"
#include "upstream/h1_client.h"
#include "upstream/proxy_url.h"

namespace {

namespace asio = boost::asio;
using namespace zg;

const char* signalName(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// A second termination signal during the drain: the operator wants out now.
struct ExitNow {
  void operator()(const boost::system::error_code& ec, int sig) const {
    if (ec) return;
    LogLine(std::string("Received ") + signalName(sig) + " again: exiting now");
    std::_Exit(1);
  }
};

// Has every shard hand over the access lines it buffers, after whatever its loop already holds (the
// cuts CloseConnections posted among it), and waits until the log's thread has written it all.
// Runs on the first shard.
asio::awaitable<void> flushAccessLogs(const std::vector<asio::any_io_executor>& shards) {
  struct Pending {
    explicit Pending(asio::any_io_executor exec, size_t n) : done(std::move(exec)), left(n) {}
    asio::steady_timer done;
    std::atomic<size_t> left;
  };
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(home, shards.size());
  // A bound only for a shard that never gets to it.
  pending->done.expires_after(std::chrono::seconds(5));
  for (const auto& shard : shards) {
    asio::post(shard, [pending, home] {
      observe::FlushAccessLog();
      // The last one wakes the waiter on its own thread, where the timer lives; posted, so the
      // wait below has begun by then even when the last flush is this thread's.
      if (pending->left.fetch_sub(1) == 1) asio::post(home, [pending] { pending->done.cancel(); });
    });
  }
  co_await pending->done.async_wait(asio::as_tuple(asio::use_awaitable));
  // The log's own thread writes what the shards handed over; _Exit would drop what it has not.
  // Bounded like the flushes: a standard error that takes nothing must not hold the exit.
  (void)observe::DrainAccessLog(std::chrono::seconds(5));
}

// Waits for SIGTERM or SIGINT, then drains: the listener closes, /health and /ready answer 503,
// requests and streams in progress may finish within the grace, and what is left is cut.
asio::awaitable<void> drainOnSignal(asio::signal_set& signals, server::Server& srv,
                                    handlers::ServiceContext& ctx) {
  auto [ec, sig] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  const double configured = ctx.Live.Get()->Config.Server.ShutdownGraceSeconds;
  const double grace = configured > 0 ? std::min(configured, 86400.0) : 0.0;
  LogLine(std::string("Received ") + signalName(sig) + ": draining for up to " +
          std::to_string(static_cast<long long>(grace)) +
          " s; requests in progress: " + std::to_string(srv.BusyConnections()));
  ctx.Draining.store(true);
  // Requests waiting for a slot get their 503 now rather than hold the drain.
  if (ctx.Queue) ctx.Queue->Close();
  srv.Stop();
  signals.async_wait(ExitNow{});
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(grace));
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (srv.BusyConnections() > 0 && std::chrono::steady_clock::now() < deadline) {
    tick.expires_after(std::chrono::milliseconds(50));
    co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  const size_t cut = srv.BusyConnections();
  srv.CloseConnections();
  LogLine(cut == 0 ? std::string("Drained: exiting")
                   : "Shutdown grace over: cutting the requests still in progress (" +
                         std::to_string(cut) + ") and exiting");
  // The cut requests' access lines, and those of requests that ended moments ago, wait in their
  // shards' buffers; _Exit would drop them.
  co_await flushAccessLogs(ctx.Executors);
  // The keys' last uses and the requests' usage go first: they are written to the database the
  // pool closes.
  if (ctx.Usage) co_await ctx.Usage->Close();
  if (ctx.Keys) co_await ctx.Keys->Close();
  // Every change already asked of the store is durable (an SQLite store's WAL folded into the
  // file) and the leases of the cut requests are given back. May block this shard's thread, which
  // has nothing left to do.
  co_await ctx.Pool->Close();
  std::_Exit(0);
}

// Reads the configuration again on each SIGHUP, one reload at a time, for the life of the process.
// A signal that comes while a reload runs is taken once it is done.
asio::awaitable<void> reloadOnSignal(asio::signal_set& hangups, server::Server& srv,
                                     handlers::ServiceContext& ctx) {
  for (;;) {
    auto [ec, sig] = co_await hangups.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    (void)sig;
    handlers::ReloadConfig(ctx, srv);
  }
}

}  // namespace

int main() {
  // Until the reload task takes it: SIGHUP's default action would end the process, and a service
  // manager may send it as soon as the process runs.
  std::signal(SIGHUP, SIG_IGN);
  // A configuration that cannot be read whole stops the start: running on defaults would listen on
  // every interface with no keys.
  Result<config::Config> loaded = config::loadConfig();
  if (!loaded) {
    LogLine("Config error: " + loaded.error().text);
    return 2;
  }
  config::Config cfg = std::move(*loaded);
  // Every upstream exchange would fail on a CA file that cannot be loaded, and count against the
  // accounts as their failure.
  if (auto ca = upstream::CheckCAFile(cfg.Zelto.CAFile); !ca) {
    LogLine("Config error: " + config::ConfigPath() + ": zelto.caFile: " + ca.error().text);
    return 2;
  }
  server::RaiseOpenFileLimit();
  // One event loop per worker thread; a connection stays on the shard that accepted it.
  server::Shards shards(server::ShardCount(cfg.Server.Threads));
  // From here on a SIGHUP waits for the reload task, which reads the file again once serving.
  asio::signal_set hangups(shards.At(0), SIGHUP);

  const std::string address = cfg.Server.Host + ":" + std::to_string(cfg.Server.Port);
  const server::ServerOptions serverOptions = handlers::ServerOptionsFor(cfg.Server);
  auto ctx = handlers::NewServiceContext(std::move(cfg), shards.Executors());
  auto fail = [](const std::string& err) {
    LogLine("Server failed: " + err);
    std::_Exit(1);
  };
  // Accounts are in the pool before the listener opens. A store that cannot be used is a setting
  // to mend, not a failure to retry.
  auto accounts = handlers::OpenAccountStore(*ctx);
  if (!accounts) {
    LogLine("Config error: " + accounts.error().text);
    std::_Exit(2);
  }
  server::Router router;
  handlers::RegisterRoutes(router, *ctx);

  LogLine("🚀 Zelto Gateway starting on " + address);
  LogLine("📋 Endpoints: /v1/chat/completions, /v1/messages, /v1/models");
  LogLine("🔧 Pool management: /pool/status, /pool/accounts, /keys");
  const std::shared_ptr<const handlers::LiveSettings> started = ctx->Live.Get();
  const config::Config& running = started->Config;
  if (ctx->Redis) {
    LogLine("💾 Accounts: shared in " + redis::RedactURL(running.Pool.Store));
  }
  if (ctx->Store) {
    LogLine("💾 Accounts: " + std::to_string(*accounts) + " loaded from " + running.Pool.Dir);
  }
  if (auto warning = handlers::ClearSecretsWarning(*ctx)) LogLine(*warning);
  if (!ctx->TokenProxy) {
    LogLine("Warning: token exchanges of accounts without a proxy_url fail: " +
            ctx->TokenProxy.error().text);
  } else if (!ctx->TokenProxy->empty()) {
    LogLine("Token exchanges of accounts without a proxy_url go through " +
            upstream::RedactProxyURL(*ctx->TokenProxy) + " (proxy environment variables)");
  }
  for (const std::string& line :
       handlers::SettingsWarnings(running, address, ctx->Keys && ctx->Keys->Any())) {
    LogLine(line);
  }

  server::Server srv(shards, router, serverOptions);
  // The settings kept by components of their own (the access-log format among them).
  handlers::ApplyToComponents(*ctx, srv, running);
  if (auto listened = srv.Listen(address); !listened) fail(listened.error().text);
  // Asked for any free port (PORT=0): say which one it got, so whoever started it can connect.
  if (running.Server.Port == 0) {
    LogLine("Listening on " + running.Server.Host + ":" + std::to_string(srv.Port()));
  }
  asio::signal_set signals(shards.At(0), SIGINT, SIGTERM);
  asio::co_spawn(shards.At(0), drainOnSignal(signals, srv, *ctx), asio::detached);
  asio::co_spawn(shards.At(0), reloadOnSignal(hangups, srv, *ctx), asio::detached);
  srv.Start(fail);
  shards.Run();
  return 1;
}
