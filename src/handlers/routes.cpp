#include "handlers/routes.h"

#include <boost/beast/http/field.hpp>

namespace zg::handlers {

void RegisterRoutes(server::Router& router, ServiceContext& ctx) {
  (void)ctx;
  router.Handle("/health",
                [](server::Request&, server::Response& w) -> boost::asio::awaitable<void> {
                  w.SetHeader(boost::beast::http::field::content_type, "application/json");
                  w.Write(R"({"status":"ok","accounts":0})");
                  co_return;
                });
}

}  // namespace zg::handlers
