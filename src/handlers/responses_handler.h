// The OpenAI Responses endpoints, "/v1/responses" and "/v1/responses/input_tokens". Stateless; one
// instance serves every request. Nothing is stored: a request must carry its whole conversation.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "handlers/service_context.h"
#include "server/http.h"

namespace zg::handlers {

class ResponsesHandler {
 public:
  explicit ResponsesHandler(ServiceContext& svcCtx) : svcCtx(svcCtx) {}

  // Answers every request itself: a Response object, or its event stream ended by
  // response.completed, response.incomplete or response.failed; errors in this dialect's shape.
  boost::asio::awaitable<void> Create(server::Request& r, server::Response& w) const;

  // The token estimate of the request's upstream form: {"object":"response.input_tokens",...}.
  boost::asio::awaitable<void> InputTokens(server::Request& r, server::Response& w) const;

 private:
  ServiceContext& svcCtx;
};

// Status with {"error":{"message":…,"type":…,"param":null,"code":null}} and a newline; the type
// follows the status as the official API's does.
void writeResponsesError(server::Response& w, int status, std::string_view message);

}  // namespace zg::handlers
