#include "pool/redis_secrets.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pool/redis_scripting.h"
#include "pool/redis_scripts.h"

namespace zg::pool {
namespace asio = boost::asio;
using redis::Reply;
using redis::Script;
using namespace redisdetail;  // NOLINT: the pool's own helpers

namespace {

// The fields of an account's hash (zg:a:<id>) that hold secrets.
struct SecretHashField {
  const char* name;
  SecretField field;
};
constexpr SecretHashField kSecretHashFields[] = {
    {"rt", SecretField::kRefreshToken},
    {"at", SecretField::kAccessToken},
    {"proxy", SecretField::kProxyURL},
};
// Reads of one account while other gateways keep writing it between a read and its script.
constexpr int kRereads = 8;

const Script kResealScript = PoolScript(lua::kReseal);

// The values of one account sealed again.
asio::awaitable<Result<std::size_t>> resealAccount(redis::Client& client, const SecretBox& secrets,
                                                   const std::string& id) {
  for (int attempt = 0; attempt < kRereads; ++attempt) {
    std::vector<std::string> read{"HMGET", "zg:a:" + id};
    for (const SecretHashField& f : kSecretHashFields) read.emplace_back(f.name);
    Result<Reply> reply = co_await client.Command(std::move(read));
    if (!reply) co_return StoreError(reply.error());
    if (!IsArrayOf(reply, std::size(kSecretHashFields)))
      co_return Malformed("an account's secrets");
    std::vector<std::string> args{NowArg(nullptr), id};
    std::size_t stale = 0;
    for (std::size_t i = 0; i < std::size(kSecretHashFields); ++i) {
      const SecretHashField& f = kSecretHashFields[i];
      const std::string& stored = reply->elements[i].str;  // empty when the field is not there
      Result<OpenedSecret> opened = secrets.Open(stored, f.field, id);
      if (!opened) co_return SecretError(id, f.field, opened.error());
      if (!opened->stale) continue;
      Result<std::string> sealed = SealSecret(secrets, opened->value, f.field, id);
      if (!sealed) co_return sealed.error();
      args.emplace_back(f.name);
      args.push_back(stored);
      args.push_back(std::move(*sealed));
      ++stale;
    }
    if (stale == 0) co_return std::size_t{0};
    Result<Reply> written = co_await client.Eval(kResealScript, {}, std::move(args));
    if (!written) co_return StoreError(written.error());
    if (ToInt(*written) == 1) co_return stale;
    // Written by another gateway (or removed) between the read and the script: read it again.
  }
  co_return std::size_t{0};
}

asio::awaitable<void> pauseFor(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> resealOnOwnConnection(std::shared_ptr<redis::Client> client,
                                            std::shared_ptr<const SecretBox> secrets,
                                            std::chrono::milliseconds wait,
                                            std::optional<Result<std::size_t>>* out) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!client->Connected() && std::chrono::steady_clock::now() < deadline) {
    co_await pauseFor(std::chrono::milliseconds(20));
  }
  if (client->Connected()) out->emplace(co_await ResealSecrets(client, std::move(secrets)));
  client->Stop();
}

asio::awaitable<void> resealWhenReachable(std::shared_ptr<redis::Client> client,
                                          std::shared_ptr<const SecretBox> secrets,
                                          std::function<void(Result<std::size_t>)> done) {
  for (;;) {
    if (client->Connected()) {
      Result<std::size_t> resealed = co_await ResealSecrets(client, secrets);
      if (resealed || resealed.error().kind != ErrorKind::kStoreUnavailable) {
        done(std::move(resealed));
        co_return;
      }
    }
    co_await pauseFor(std::chrono::milliseconds(200));
  }
}

}  // namespace

asio::awaitable<Result<std::size_t>> ResealSecrets(std::shared_ptr<redis::Client> client,
                                                   std::shared_ptr<const SecretBox> secrets) {
  std::vector<std::string> range{"ZRANGE", "zg:ids", "0", "-1"};
  Result<Reply> ids = co_await client->Command(std::move(range));
  if (!ids) co_return StoreError(ids.error());
  if (ids->type != Reply::Type::kArray) co_return Malformed("the account ids");
  std::size_t resealed = 0;
  for (const Reply& id : ids->elements) {
    Result<std::size_t> done = co_await resealAccount(*client, *secrets, id.str);
    if (!done) co_return done.error();
    resealed += *done;
  }
  co_return resealed;
}

Result<std::optional<std::size_t>> ResealSecretsAtStart(const redis::Endpoint& endpoint,
                                                        const redis::Options& options,
                                                        std::shared_ptr<const SecretBox> secrets,
                                                        std::chrono::milliseconds wait) {
  asio::io_context io;
  std::optional<Result<std::size_t>> out;
  {
    std::shared_ptr<redis::Client> client =
        redis::Client::New(endpoint, {io.get_executor()}, options);
    asio::co_spawn(io, resealOnOwnConnection(client, std::move(secrets), wait, &out),
                   asio::detached);
    io.run();
  }
  if (!out) return std::optional<std::size_t>();
  if (!*out) {
    if (out->error().kind == ErrorKind::kStoreUnavailable) return std::optional<std::size_t>();
    return out->error();
  }
  return std::optional<std::size_t>(**out);
}

void ResealSecretsWhenReachable(std::shared_ptr<redis::Client> client,
                                std::shared_ptr<const SecretBox> secrets,
                                asio::any_io_executor executor,
                                std::function<void(Result<std::size_t>)> done) {
  asio::co_spawn(std::move(executor),
                 resealWhenReachable(std::move(client), std::move(secrets), std::move(done)),
                 asio::detached);
}

}  // namespace zg::pool
