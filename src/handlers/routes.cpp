/*
 * Connects the gateway's paths to their handlers. Each client API path gets a lambda that calls
 * one method of a shared handler record, wrapped by chain in the body-size, rate-limit and API-key
 * guards; the pool, dashboard and metrics routes are made by their own functions from the same
 * context. The context must outlive the router, and OpenAccountStore has to run first.
 */
#include "handlers/routes.h"

#include "handlers/anthropic_handler.h"
#include "handlers/metrics_handler.h"
#include "handlers/openai_handler.h"
#include "handlers/pool_handler.h"
#include "handlers/pool_ui.h"
#include "handlers/responses_handler.h"

namespace zg::handlers {

namespace asio = boost::asio;

void RegisterRoutes(server::Router& router, ServiceContext& ctx) {
  // The handler records live as long as the routes that call them.
  auto openai = std::make_shared<OpenAIHandler>(ctx);
  auto anthropic = std::make_shared<AnthropicHandler>(ctx);
  auto pool = std::make_shared<PoolHandler>(ctx);
  auto responses = std::make_shared<ResponsesHandler>(ctx);

  // Both OpenAI routes capture the same record by shared pointer, so it lives until the last of
  // them is destroyed.
  router.Handle("/v1/models", chain([openai](server::Request& r,
                                             server::Response& w) { return openai->Models(r, w); },
                                    ctx));
  router.Handle("/v1/chat/completions",
                chain([openai](server::Request& r,
                               server::Response& w) { return openai->ChatCompletions(r, w); },
                      ctx));
  router.Handle("/v1/messages",
                chain([anthropic](server::Request& r,
                                  server::Response& w) { return anthropic->Messages(r, w); },
                      ctx));
  router.Handle("/v1/messages/count_tokens",
                chain([anthropic](server::Request& r,
                                  server::Response& w) { return anthropic->CountTokens(r, w); },
                      ctx));
  router.Handle("/v1/responses",
                chain([responses](server::Request& r,
                                  server::Response& w) { return responses->Create(r, w); },
                      ctx));
  // The lambda is not a coroutine itself: it returns the member's awaitable. InputTokens goes on
  // using its `this` after the lambda has returned, so the route's captured pointer must outlast
  // the requests in progress.
  router.Handle("/v1/responses/input_tokens",
                chain([responses](server::Request& r,
                                  server::Response& w) { return responses->InputTokens(r, w); },
                      ctx));
  RegisterPoolRoutes(router, ctx, pool);
  router.Handle("/pool/ui", PoolUIHandler(ctx));
  RegisterMetricsRoute(router, ctx);
}

}  // namespace zg::handlers
