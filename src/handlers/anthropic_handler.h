// The Anthropic Messages endpoint, "/v1/messages". Stateless; one instance serves every request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "handlers/service_context.h"
#include "server/http.h"

namespace zg::handlers {

class AnthropicHandler {
 public:
  explicit AnthropicHandler(ServiceContext& svcCtx) : svcCtx(svcCtx) {}

  // Answers every request itself: errors as Anthropic error bodies, whole answers as JSON,
  // streams as server-sent events flushed one by one.
  boost::asio::awaitable<void> Messages(server::Request& r, server::Response& w) const;

  // "/v1/messages/count_tokens": {"input_tokens":N} for a Messages request body, estimated
  // without a lease or an upstream exchange. Wrong input answers as Messages does.
  boost::asio::awaitable<void> CountTokens(server::Request& r, server::Response& w) const;

 private:
  ServiceContext& svcCtx;
};

}  // namespace zg::handlers
