#include "handlers/pool_handler.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/json/value.hpp>

#include "auth/auth.h"
#include "handlers/helpers.h"
#include "upstream/proxy_url.h"
#include "wire/json.h"

namespace zg::handlers {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kItemPrefix = "/pool/accounts/";

// One row per member of the add-account body.
struct MemberField {
  std::string_view name;
  std::string AddAccountRequest::*member;
};
constexpr MemberField kAddAccountFields[] = {
    {"refresh_token", &AddAccountRequest::RefreshToken},
    {"source", &AddAccountRequest::Source},
    {"account_id", &AddAccountRequest::AccountID},
    {"proxy_url", &AddAccountRequest::ProxyURL},
    {"auth_type", &AddAccountRequest::AuthType},
};

// The id of an item path for an operation with `suffix`: the prefix and the suffix cut off.
std::string idWithSuffix(std::string_view path, std::string_view suffix) {
  if (path.starts_with(kItemPrefix)) path.remove_prefix(kItemPrefix.size());
  if (path.ends_with(suffix)) path.remove_suffix(suffix.size());
  return std::string(path);
}

// Ids go into paths, logs and metric labels: 1 to 64 of [A-Za-z0-9._-], and not "." or "..",
// which a path cannot name.
bool validAccountID(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// An unknown account (404), a change the store could not commit (500), or a shared store that
// cannot be reached now (503): the failure's kind says which.
void writeChangeError(server::Response& w, const Error& error) {
  const int status = MeaningOf(error.kind).adminStatus;
  if (status == 503) {
    w.SetHeader(http::field::retry_after, "1");
    w.Record().unavailable = observe::Unavailable::kStore;
  }
  writeError(w, status, error.text);
}

void writeStatus(server::Response& w, std::string_view status) {
  boost::json::object body;
  body["status"] = status;
  writeJSON(w, 200, body);
}

}  // namespace

Result<AddAccountRequest> ParseAddAccountRequest(std::string_view body) {
  auto parsed = wire::ParseJSON(body);
  if (!parsed) return parsed.error();
  AddAccountRequest out;
  if (parsed->is_null()) return out;
  // Named by its kind only: a body that is a bare string is most likely a refresh token.
  if (!parsed->is_object())
    return Error(std::string("expected an object, got ") + wire::KindName(*parsed));
  // An exact name beats a case-insensitive one; of equal matches the later wins.
  bool exact[std::size(kAddAccountFields)] = {};
  for (const auto& [key, value] : parsed->as_object()) {
    for (size_t i = 0; i < std::size(kAddAccountFields); ++i) {
      const auto& f = kAddAccountFields[i];
      bool isExact = key == f.name;
      if (!isExact && (exact[i] || !boost::beast::iequals(key, f.name))) continue;
      if (value.is_null()) continue;
      if (!value.is_string()) {
        return Error("field \"" + std::string(f.name) + "\": expected a string, got " +
                     wire::KindName(value));
      }
      out.*f.member = std::string(value.as_string());
      exact[i] = exact[i] || isExact;
    }
  }
  return out;
}

std::string extractPathParam(std::string_view path, std::string_view prefix) {
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  return std::string(path.substr(0, path.find('/')));
}

asio::awaitable<void> PoolHandler::Status(server::Request&, server::Response& w) const {
  Result<boost::json::object> status = co_await svcCtx.Pool->Status();
  if (!status) {
    writeChangeError(w, status.error());
    co_return;
  }
  writeJSON(w, 200, *status);
}

asio::awaitable<void> PoolHandler::AddAccount(server::Request& r, server::Response& w) const {
  auto body = co_await r.ReadBody();
  if (!body) {
    failBodyRead(r, w, writeError);
    co_return;
  }
  auto req = ParseAddAccountRequest(*body);
  if (!req) {
    writeError(w, 400, "Invalid JSON: " + req.error().text);
    co_return;
  }
  if (req->RefreshToken.empty()) {
    writeError(w, 400, "refresh_token is required");
    co_return;
  }
  // An absent (or empty) id is chosen by the pool.
  if (!req->AccountID.empty() && !validAccountID(req->AccountID)) {
    writeError(w, 400, "account_id must be 1 to 64 characters of A-Z, a-z, 0-9, '.', '_' and '-'");
    co_return;
  }
  // Refused here rather than failing every request of the account later. The message never
  // quotes the URL: it may carry a password.
  if (!req->ProxyURL.empty()) {
    if (auto proxy = upstream::ParseProxyURL(req->ProxyURL); !proxy) {
      writeError(w, 400, "Invalid proxy_url: " + proxy.error().text);
      co_return;
    }
  }
  auth::AuthConfig authCfg;
  authCfg.AuthType = req->AuthType.empty() ? "refresh_token" : req->AuthType;
  authCfg.RefreshToken = std::move(req->RefreshToken);
  Result<std::string> added =
      co_await svcCtx.Pool->Add(std::move(authCfg), std::move(req->Source),
                                std::move(req->AccountID), std::move(req->ProxyURL));
  if (!added) {
    writeChangeError(w, added.error());
    co_return;
  }
  boost::json::object answer;
  answer["id"] = *added;
  answer["status"] = "added";
  writeJSON(w, 201, answer);
}

asio::awaitable<void> PoolHandler::RemoveAccount(server::Request& r, server::Response& w) const {
  // The whole rest of the path: ids added before they were restricted may hold a slash.
  std::string id = idWithSuffix(r.Path(), "");
  if (id.empty()) {
    writeError(w, 400, "account_id is required");
    co_return;
  }
  Result<void> done = co_await svcCtx.Pool->Remove(std::move(id));
  if (!done) {
    writeChangeError(w, done.error());
    co_return;
  }
  writeStatus(w, "removed");
}

asio::awaitable<void> PoolHandler::LockAccount(server::Request& r, server::Response& w) const {
  std::string id = idWithSuffix(r.Path(), "/lock");
  if (id.empty()) {
    writeError(w, 400, "account_id is required");
    co_return;
  }
  std::string operatorLock;  // no reason: an operator's lock
  Result<void> done = co_await svcCtx.Pool->Lock(std::move(id), std::move(operatorLock));
  if (!done) {
    writeChangeError(w, done.error());
    co_return;
  }
  writeStatus(w, "locked");
}

asio::awaitable<void> PoolHandler::UnlockAccount(server::Request& r, server::Response& w) const {
  std::string id = idWithSuffix(r.Path(), "/unlock");
  if (id.empty()) {
    writeError(w, 400, "account_id is required");
    co_return;
  }
  Result<void> done = co_await svcCtx.Pool->Unlock(std::move(id));
  if (!done) {
    writeChangeError(w, done.error());
    co_return;
  }
  writeStatus(w, "unlocked");
}

asio::awaitable<void> PoolHandler::AccountHistory(server::Request& r, server::Response& w) const {
  std::string id = idWithSuffix(r.Path(), "/history");
  if (id.empty()) {
    writeError(w, 400, "account_id is required");
    co_return;
  }
  Result<boost::json::object> history = co_await svcCtx.Pool->History(std::move(id));
  if (!history) {
    writeChangeError(w, history.error());
    co_return;
  }
  writeJSON(w, 200, *history);
}

asio::awaitable<void> PoolHandler::Health(server::Request&, server::Response& w) const {
  w.SetHeader(http::field::content_type, "application/json");
  if (svcCtx.Draining.load()) {
    // A load balancer that still reaches us during the drain takes us out.
    w.Record().unavailable = observe::Unavailable::kDraining;
    w.WriteHeader(503);
    w.Write(R"({"status":"draining"})");
    co_return;
  }
  // Liveness: a shared store that is away does not make the process unhealthy, so the count is
  // the last one known then.
  Result<pool::PoolCounts> counts = co_await svcCtx.Pool->Counts();
  if (counts) svcCtx.LastAccountCount.store(counts->accounts);
  w.WriteHeader(200);
  w.Write(R"({"status":"ok","accounts":)" + std::to_string(svcCtx.LastAccountCount.load()) + "}");
}

asio::awaitable<void> PoolHandler::Ready(server::Request&, server::Response& w) const {
  w.SetHeader(http::field::content_type, "application/json");
  Result<pool::PoolCounts> counts = co_await svcCtx.Pool->Counts();
  std::int64_t usable = counts ? counts->usable : 0;
  if (svcCtx.Draining.load()) {
    w.Record().unavailable = observe::Unavailable::kDraining;
    w.WriteHeader(503);
    w.Write(R"({"status":"not ready","reason":"draining"})");
  } else if (!counts) {
    w.Record().unavailable = observe::Unavailable::kStore;
    w.SetHeader(http::field::retry_after, "1");
    w.WriteHeader(503);
    w.Write(R"({"status":"not ready","reason":"account store unavailable"})");
  } else if (usable == 0) {
    w.Record().unavailable = observe::Unavailable::kNoAccount;
    w.WriteHeader(503);
    w.Write(R"({"status":"not ready","reason":"no usable account"})");
  } else {
    w.WriteHeader(200);
    w.Write(R"({"status":"ready","usable_accounts":)" + std::to_string(usable) + "}");
  }
}

}  // namespace zg::handlers
