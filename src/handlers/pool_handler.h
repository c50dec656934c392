// Pool administration and health endpoints. Stateless; the pool guards its own state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "handlers/service_context.h"
#include "server/router.h"

namespace zg::handlers {

// The add-account request body.
struct AddAccountRequest {
  std::string RefreshToken;
  std::string Source;
  std::string AccountID;
  std::string ProxyURL;
  std::string AuthType;
};

// Reads an add-account body: one object of string members, names matched without regard to case,
// null as absent; the body `null` reads as an empty object.
Result<AddAccountRequest> ParseAddAccountRequest(std::string_view body);

// The first path segment after `prefix` (the whole rest when it holds no "/").
std::string extractPathParam(std::string_view path, std::string_view prefix);

class PoolHandler {
 public:
  explicit PoolHandler(ServiceContext& svcCtx) : svcCtx(svcCtx) {}

  boost::asio::awaitable<void> Status(server::Request& r, server::Response& w) const;
  boost::asio::awaitable<void> AddAccount(server::Request& r, server::Response& w) const;
  boost::asio::awaitable<void> RemoveAccount(server::Request& r, server::Response& w) const;
  boost::asio::awaitable<void> LockAccount(server::Request& r, server::Response& w) const;
  boost::asio::awaitable<void> UnlockAccount(server::Request& r, server::Response& w) const;
  boost::asio::awaitable<void> AccountHistory(server::Request& r, server::Response& w) const;
  // Liveness, with the account count: 503 while draining.
  boost::asio::awaitable<void> Health(server::Request& r, server::Response& w) const;
  // Readiness: 200 with the usable accounts, else 503 with the reason.
  boost::asio::awaitable<void> Ready(server::Request& r, server::Response& w) const;

 private:
  ServiceContext& svcCtx;
};

}  // namespace zg::handlers
