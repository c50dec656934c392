#include "handlers/metrics_handler.h"

#include <boost/beast/http/field.hpp>
#include <boost/json/array.hpp>

#include "observe/exposition.h"
#include "pool/pool.h"

namespace zg::handlers {

namespace {

// The state the pool decided (its report's "state"), as one of the pool's own names.
std::string_view accountState(const boost::json::object& account) {
  using pool::AccountState;
  auto state = account.if_contains("state");
  if (state != nullptr && state->is_string()) {
    for (AccountState s :
         {AccountState::kLocked, AccountState::kDisabled, AccountState::kCooling}) {
      if (state->as_string() == pool::StateName(s)) return pool::StateName(s);
    }
  }
  return pool::StateName(AccountState::kUsable);
}

// boost::json keeps signed and unsigned integers as different kinds, and asking for the wrong one
// throws, so both are tested. A double such as 3.0 reads as 0.
int64_t intMember(const boost::json::object& o, std::string_view name) {
  auto v = o.if_contains(name);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  return 0;
}

}  // namespace

void AddPoolGauges(const boost::json::object& status, observe::ScrapeInputs& in) {
  in.globalInflight = intMember(status, "global_inflight");
  auto accounts = status.if_contains("accounts");
  if (accounts == nullptr || !accounts->is_array()) return;
  for (const auto& item : accounts->as_array()) {
    if (!item.is_object()) continue;
    const auto& account = item.as_object();
    auto id = account.if_contains("id");
    in.accounts.push_back({
        .id = id != nullptr && id->is_string() ? std::string(id->as_string()) : std::string(),
        .inflight = intMember(account, "in_flight"),
        .state = accountState(account),
    });
  }
}

server::Handler MetricsHandler(ServiceContext& ctx, const server::Router& router) {
  const server::Router* routes = &router;
  auto pool = ctx.Pool;
  server::Handler scrape = [routes, pool](server::Request&,
                                          server::Response& w) -> boost::asio::awaitable<void> {
    observe::ScrapeInputs in;
    in.routes = routes->Patterns();
    // Without the shared store the pool's gauges are left out; the rest still scrapes.
    Result<boost::json::object> status = co_await pool->Status();
    if (status) AddPoolGauges(*status, in);
    w.SetHeader(boost::beast::http::field::content_type, observe::kExpositionContentType);
    w.WriteHeader(200);
    w.Write(observe::Scrape(in));
    co_return;
  };
  return scrape;
}

}  // namespace zg::handlers
