// Test support: the whole gateway in-process (service context, routes, server on 127.0.0.1 port
// 0) in front of the fake Zelto service, which serves both the upstream and the token endpoint.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "fake_zelto/fake_zelto.h"
#include "handlers/service_context.h"
#include "server/router.h"
#include "server/server.h"
#include "server/shards.h"
#include "support/loopback.h"

namespace zg::testing {

class GatewayApp {
 public:
  // `tweak` may change the configuration before the components are built. The gateway runs on
  // `threads` worker shards, as it does in production.
  explicit GatewayApp(std::function<void(config::Config&)> tweak = {}, int threads = 2);
  ~GatewayApp();

  uint16_t Port() const { return port_; }
  fake::FakeZelto& Fake() { return *fake_; }
  handlers::ServiceContext& Ctx() { return *ctx_; }
  server::Server& Server() { return *server_; }

  // Adds an account with this refresh token; returns its id.
  std::string AddAccount(const std::string& refreshToken);

  // One request on a fresh connection.
  RawResponse Call(std::string_view method, std::string_view target, std::string_view body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {});

 private:
  std::unique_ptr<fake::FakeZelto> fake_;
  server::Shards shards_;
  std::unique_ptr<handlers::ServiceContext> ctx_;
  server::Router router_;
  std::unique_ptr<server::Server> server_;
  uint16_t port_ = 0;
};

// The body of the administration routes' error answer with this message (written as it is: the
// messages tests expect need no escaping), its newline included.
std::string APIErrorBody(std::string_view message);

}  // namespace zg::testing
