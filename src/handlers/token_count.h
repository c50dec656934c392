// The token count endpoints of the dialects ("/v1/messages/count_tokens",
// "/v1/responses/input_tokens"): the estimate of the upstream request a chat request would make,
// without a lease or an upstream exchange.
//
// A dialect D gives, besides what ServeChat takes (Request, Fail, ToZelto):
//   static std::string_view CheckCount(const Request&);  a 400 message, or empty when acceptable
//   static constexpr std::string_view kCountHead;      the answer's object up to the count's key
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "convert/token_estimate.h"
#include "handlers/helpers.h"
#include "handlers/service_context.h"
#include "server/http.h"

namespace zg::handlers {

template <class D>
boost::asio::awaitable<void> ServeTokenCount(ServiceContext& ctx, server::Request& r,
                                             server::Response& w) {
  auto req = co_await readRequest<typename D::Request>(r, w, D::Fail);
  if (!req) co_return;
  if (std::string_view problem = D::CheckCount(*req); !problem.empty()) {
    D::Fail(w, 400, problem);
    co_return;
  }
  // Counted over what the upstream request would carry.
  auto zreq = D::ToZelto(*req, ctx.LiveFor(w).Resolver->Resolve(req->Model).InternalID);
  if (!zreq) {
    D::Fail(w, 400, "Conversion error: " + zreq.error().text);
    co_return;
  }
  writeTokenCount(w, D::kCountHead, convert::EstimateInputTokens(*zreq));
}

}  // namespace zg::handlers
