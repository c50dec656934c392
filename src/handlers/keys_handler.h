// Administration of the managed client keys (/keys). Stateless; the key store guards its own
// state.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "handlers/service_context.h"
#include "server/http.h"

namespace zg::handlers {

class KeysHandler {
 public:
  explicit KeysHandler(ServiceContext& svcCtx) : svcCtx(svcCtx) {}

  // 201 with the record and, this once, its secret as "key".
  boost::asio::awaitable<void> Create(server::Request& r, server::Response& w) const;
  // {"keys": [...]}
  boost::asio::awaitable<void> List(server::Request& r, server::Response& w) const;
  boost::asio::awaitable<void> Get(server::Request& r, server::Response& w) const;
  boost::asio::awaitable<void> Update(server::Request& r, server::Response& w) const;
  // Revokes the key: {"status":"revoked"}.
  boost::asio::awaitable<void> Revoke(server::Request& r, server::Response& w) const;
  // GET /keys/{id}/usage?hours=N: the key's hourly rows of the last N hours (24), newest first.
  boost::asio::awaitable<void> Usage(server::Request& r, server::Response& w) const;
  // GET /usage?by=key|account|model&hours=N: totals per group, the most tokens first.
  boost::asio::awaitable<void> Totals(server::Request& r, server::Response& w) const;

 private:
  ServiceContext& svcCtx;
};

}  // namespace zg::handlers
