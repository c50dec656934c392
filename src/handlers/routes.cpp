#include "handlers/routes.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "handlers/anthropic_handler.h"
#include "handlers/keys_handler.h"
#include "handlers/metrics_handler.h"
#include "handlers/openai_handler.h"
#include "handlers/pool_handler.h"
#include "handlers/pool_ui.h"
#include "handlers/responses_handler.h"

namespace zg::handlers {

namespace asio = boost::asio;

namespace {

// A handler calling `m` on a handler record that lives as long as the routes.
template <class H>
server::Handler bound(std::shared_ptr<H> h,
                      asio::awaitable<void> (H::*m)(server::Request&, server::Response&) const) {
  return [h = std::move(h), m](server::Request& r, server::Response& w) { return ((*h).*m)(r, w); };
}

server::Handler guarded(Guard g, server::Handler h, ServiceContext& ctx) {
  using Key = GuardSteps::Key;
  GuardSteps steps;
  switch (g) {
    case Guard::kNone:
      steps = {.limits = false, .key = Key::kNone};
      break;
    case Guard::kLimits:
      steps = {.limits = true, .key = Key::kNone};
      break;
    case Guard::kClient:
      steps = {.limits = true, .key = Key::kClient};
      break;
    case Guard::kAdmin:
      steps = {.limits = true, .key = Key::kAdmin};
      break;
    case Guard::kAdminKey:
      steps = {.limits = false, .key = Key::kAdmin};
      break;
  }
  return Guarded(steps, std::move(h), ctx);
}

asio::awaitable<void> notFound(server::Response& w) {
  server::WritePlainError(w, 404, "404 page not found");
  co_return;
}

// The router pattern of a table path: an item path's subtree, else the path itself.
std::string_view patternOf(std::string_view path) {
  auto brace = path.find('{');
  return brace == std::string_view::npos ? path : path.substr(0, brace);
}

// What an item path asks of the rest of a request path: "" (the item itself) or a suffix such as
// "/lock".
std::string_view suffixOf(std::string_view path) {
  auto close = path.find('}');
  return close == std::string_view::npos ? std::string_view() : path.substr(close + 1);
}

// The entries that share one router pattern, guarded, and the rule that picks one for a request.
struct Dispatch {
  std::size_t patternSize = 0;
  struct Choice {
    std::string_view method;
    std::string_view suffix;
    bool item = false;
    server::Handler handler;
  };
  std::vector<Choice> choices;

  const server::Handler* Pick(std::string_view method, std::string_view path) const {
    for (const auto& c : choices) {
      if (!c.method.empty() && c.method != method) continue;
      if (!c.item) return &c.handler;
      if (!c.suffix.empty()
              ? path.ends_with(c.suffix)
              : !endsInSiblingSuffix(path.substr(std::min(patternSize, path.size())))) {
        return &c.handler;
      }
    }
    return nullptr;
  }

  // An item's own path (the part after the pattern) never ends as one of its operations does, so
  // that, say, a DELETE of ".../history" removes nothing.
  bool endsInSiblingSuffix(std::string_view rest) const {
    for (const auto& c : choices) {
      if (c.item && !c.suffix.empty() && rest.ends_with(c.suffix)) return true;
    }
    return false;
  }
};

}  // namespace

std::string_view GuardName(Guard g) {
  switch (g) {
    case Guard::kNone:
      return "none";
    case Guard::kLimits:
      return "limits";
    case Guard::kClient:
      return "limits, API key";
    case Guard::kAdmin:
      return "limits, admin key";
    case Guard::kAdminKey:
      return "admin key";
  }
  return "";
}

std::vector<RouteEntry> RouteTable(ServiceContext& ctx, const server::Router& router) {
  // The handler records live as long as the routes that call them.
  auto openai = std::make_shared<OpenAIHandler>(ctx);
  auto anthropic = std::make_shared<AnthropicHandler>(ctx);
  auto responses = std::make_shared<ResponsesHandler>(ctx);
  auto pool = std::make_shared<PoolHandler>(ctx);
  auto keys = std::make_shared<KeysHandler>(ctx);
  using G = Guard;
  return {
      {"/v1/models", "", G::kClient, bound(openai, &OpenAIHandler::Models)},
      {"/v1/chat/completions", "", G::kClient, bound(openai, &OpenAIHandler::ChatCompletions)},
      {"/v1/messages", "", G::kClient, bound(anthropic, &AnthropicHandler::Messages)},
      {"/v1/messages/count_tokens", "", G::kClient,
       bound(anthropic, &AnthropicHandler::CountTokens)},
      {"/v1/responses", "", G::kClient, bound(responses, &ResponsesHandler::Create)},
      {"/v1/responses/input_tokens", "", G::kClient,
       bound(responses, &ResponsesHandler::InputTokens)},
      {"/pool/status", "", G::kAdmin, bound(pool, &PoolHandler::Status)},
      {"/pool/accounts", "POST", G::kAdmin, bound(pool, &PoolHandler::AddAccount)},
      {"/pool/accounts/{id}/lock", "POST", G::kAdmin, bound(pool, &PoolHandler::LockAccount)},
      {"/pool/accounts/{id}/unlock", "POST", G::kAdmin, bound(pool, &PoolHandler::UnlockAccount)},
      {"/pool/accounts/{id}/history", "GET", G::kAdmin, bound(pool, &PoolHandler::AccountHistory)},
      {"/pool/accounts/{id}", "DELETE", G::kAdmin, bound(pool, &PoolHandler::RemoveAccount)},
      {"/keys", "POST", G::kAdmin, bound(keys, &KeysHandler::Create)},
      {"/keys", "GET", G::kAdmin, bound(keys, &KeysHandler::List)},
      {"/keys/{id}", "GET", G::kAdmin, bound(keys, &KeysHandler::Get)},
      {"/keys/{id}/usage", "GET", G::kAdmin, bound(keys, &KeysHandler::Usage)},
      {"/usage", "GET", G::kAdmin, bound(keys, &KeysHandler::Totals)},
      {"/keys/{id}", "PATCH", G::kAdmin, bound(keys, &KeysHandler::Update)},
      {"/keys/{id}", "DELETE", G::kAdmin, bound(keys, &KeysHandler::Revoke)},
      {"/health", "", G::kNone, bound(pool, &PoolHandler::Health)},
      {"/ready", "", G::kNone, bound(pool, &PoolHandler::Ready)},
      {"/pool/ui", "", G::kLimits, PoolUIPageHandler()},
      {"/metrics", "", G::kAdminKey, MetricsHandler(ctx, router)},
  };
}

void RegisterRoutes(server::Router& router, ServiceContext& ctx) {
  // Entries of one pattern, in table order; patterns in the order they first appear.
  std::vector<std::pair<std::string_view, std::shared_ptr<Dispatch>>> patterns;
  for (auto& e : RouteTable(ctx, router)) {
    std::string_view pattern = patternOf(e.path);
    auto it = std::find_if(patterns.begin(), patterns.end(),
                           [&](const auto& p) { return p.first == pattern; });
    if (it == patterns.end()) {
      patterns.emplace_back(pattern, std::make_shared<Dispatch>());
      patterns.back().second->patternSize = pattern.size();
      it = std::prev(patterns.end());
    }
    it->second->choices.push_back({e.method, suffixOf(e.path), pattern != e.path,
                                   guarded(e.guard, std::move(e.handler), ctx)});
  }
  for (auto& [pattern, dispatch] : patterns) {
    const auto& choices = dispatch->choices;
    if (choices.size() == 1 && choices[0].method.empty() && !choices[0].item) {
      router.Handle(std::string(pattern), choices[0].handler);
      continue;
    }
    router.Handle(std::string(pattern),
                  [d = dispatch](server::Request& r, server::Response& w) -> asio::awaitable<void> {
                    const server::Handler* h = d->Pick(r.Method(), r.Path());
                    if (h == nullptr) return notFound(w);
                    return (*h)(r, w);
                  });
  }
}

}  // namespace zg::handlers
