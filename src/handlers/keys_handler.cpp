#include "handlers/keys_handler.h"

#include <boost/beast/http/field.hpp>
#include <boost/json/array.hpp>

#include "handlers/helpers.h"
#include "keys/key_json.h"

namespace zg::handlers {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kItemPrefix = "/keys/";

std::string idOf(std::string_view path) {
  if (path.starts_with(kItemPrefix)) path.remove_prefix(kItemPrefix.size());
  return std::string(path);
}

// An unknown key (404), a name in use (409), a change the store could not commit (500), or a
// shared store that cannot be reached now (503): the failure's kind says which.
void writeStoreError(server::Response& w, const Error& error) {
  const int status = MeaningOf(error.kind).adminStatus;
  if (status == 503) {
    w.SetHeader(http::field::retry_after, "1");
    w.Record().unavailable = observe::Unavailable::kStore;
  }
  writeError(w, status, error.text);
}

// The key store, or a 503 when none was made (the pool's store was never opened).
keys::KeyStore* storeOr503(ServiceContext& ctx, server::Response& w) {
  if (!ctx.Keys) writeError(w, 503, "no key store");
  return ctx.Keys.get();
}

asio::awaitable<std::optional<std::string>> readBody(server::Request& r, server::Response& w) {
  auto body = co_await r.ReadBody();
  if (!body) {
    failBodyRead(r, w, writeError);
    co_return std::nullopt;
  }
  co_return std::move(*body);
}

// The record with its usage from the limiter's counts; `usage` null while they cannot be read.
asio::awaitable<boost::json::object> withUsage(ServiceContext& ctx, const keys::KeyRecord& k) {
  boost::json::object o = keys::RecordJSON(k);
  Result<keys::KeyUsageNow> u = keys::KeyUsageNow{};
  if (ctx.KeyLimits) u = co_await ctx.KeyLimits->Usage(k.ID);
  if (u) {
    o["usage"] = keys::UsageJSON(*u);
  } else {
    o["usage"] = nullptr;
  }
  co_return o;
}

}  // namespace

asio::awaitable<void> KeysHandler::Create(server::Request& r, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  auto body = co_await readBody(r, w);
  if (!body) co_return;
  auto asked = keys::ParseNewKey(*body);
  if (!asked) {
    writeError(w, 400, asked.error().text);
    co_return;
  }
  Result<keys::CreatedKey> made = co_await store->Create(std::move(*asked));
  if (!made) {
    writeStoreError(w, made.error());
    co_return;
  }
  boost::json::object answer = keys::RecordJSON(made->Record);
  answer["usage"] = keys::UsageJSON({});  // nothing yet
  answer["key"] = made->Secret;
  writeJSON(w, 201, answer);
}

asio::awaitable<void> KeysHandler::List(server::Request&, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  Result<std::vector<keys::KeyRecord>> all = co_await store->List();
  if (!all) {
    writeStoreError(w, all.error());
    co_return;
  }
  boost::json::array list;
  for (const auto& k : *all) {
    boost::json::object o = co_await withUsage(svcCtx, k);
    list.emplace_back(std::move(o));
  }
  boost::json::object answer;
  answer["keys"] = std::move(list);
  writeJSON(w, 200, answer);
}

asio::awaitable<void> KeysHandler::Get(server::Request& r, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  Result<keys::KeyRecord> found = co_await store->Get(idOf(r.Path()));
  if (!found) {
    writeStoreError(w, found.error());
    co_return;
  }
  boost::json::object o = co_await withUsage(svcCtx, *found);
  writeJSON(w, 200, o);
}

asio::awaitable<void> KeysHandler::Update(server::Request& r, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  auto body = co_await readBody(r, w);
  if (!body) co_return;
  auto patch = keys::ParseKeyPatch(*body);
  if (!patch) {
    writeError(w, 400, patch.error().text);
    co_return;
  }
  Result<keys::KeyRecord> changed = co_await store->Update(idOf(r.Path()), std::move(*patch));
  if (!changed) {
    writeStoreError(w, changed.error());
    co_return;
  }
  boost::json::object o = co_await withUsage(svcCtx, *changed);
  writeJSON(w, 200, o);
}

asio::awaitable<void> KeysHandler::Revoke(server::Request& r, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  std::string id = idOf(r.Path());
  Result<void> done = co_await store->Revoke(id);
  if (!done) {
    writeStoreError(w, done.error());
    co_return;
  }
  boost::json::object answer;
  answer["id"] = id;
  answer["status"] = "revoked";
  writeJSON(w, 200, answer);
}

}  // namespace zg::handlers
