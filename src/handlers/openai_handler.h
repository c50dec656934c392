// The OpenAI endpoints, "/v1/chat/completions" and "/v1/models". Stateless; one instance serves
// every request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "handlers/service_context.h"
#include "server/http.h"

namespace zg::handlers {

class OpenAIHandler {
 public:
  explicit OpenAIHandler(ServiceContext& svcCtx) : svcCtx(svcCtx) {}

  // Answers every request itself: errors through writeError, whole answers as JSON, streams as
  // "data:" chunks flushed one by one and ended by "data: [DONE]".
  boost::asio::awaitable<void> ChatCompletions(server::Request& r, server::Response& w) const;

  // The models the resolver knows, as a model list: Anthropic's shape when the request carries an
  // anthropic-version header, OpenAI's otherwise.
  boost::asio::awaitable<void> Models(server::Request& r, server::Response& w) const;

 private:
  ServiceContext& svcCtx;
};

}  // namespace zg::handlers
