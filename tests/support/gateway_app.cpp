#include "support/gateway_app.h"

#include <stdexcept>

#include "auth/auth.h"
#include "handlers/routes.h"

namespace zg::testing {

GatewayApp::GatewayApp(std::function<void(config::Config&)> tweak, int threads)
    : shards_(static_cast<unsigned>(threads)) {
  auto fake = fake::FakeZelto::Start();
  if (!fake) throw std::runtime_error(fake.error().text);
  fake_ = std::move(*fake);
  config::Config cfg = config::DefaultConfig();
  cfg.Server.Host = "127.0.0.1";
  cfg.Server.Port = 0;
  cfg.Zelto.Endpoint = fake_->UpstreamURL();
  cfg.Zelto.TokenEndpoint = fake_->TokenURL();
  cfg.RateLimit.RequestsPerMinute = 0;
  cfg.Pool.Dir.clear();  // in memory, unless a test asks for a database
  if (tweak) tweak(cfg);
  ctx_ = handlers::NewServiceContext(cfg, shards_.Executors());
  if (auto opened = handlers::OpenAccountStore(*ctx_); !opened) {
    throw std::runtime_error(opened.error().text);
  }
  handlers::RegisterRoutes(router_, *ctx_);
  server_ =
      std::make_unique<server::Server>(shards_, router_, handlers::ServerOptionsFor(cfg.Server));
  if (auto r = server_->Listen("127.0.0.1:0"); !r) throw std::runtime_error(r.error().text);
  port_ = server_->Port();
  server_->Start(nullptr);
  shards_.Start();
}

GatewayApp::~GatewayApp() {
  shards_.Stop();
  fake_->Stop();
}

std::string GatewayApp::AddAccount(const std::string& refreshToken) {
  auth::AuthConfig cfg;
  cfg.AuthType = "refresh_token";
  cfg.RefreshToken = refreshToken;
  return ctx_->Embedded->AddAccount(std::move(cfg), "", "", "");
}

RawResponse GatewayApp::Call(std::string_view method, std::string_view target,
                             std::string_view body,
                             std::vector<std::pair<std::string, std::string>> headers) {
  RawClient c(port_);
  return c.RoundTrip(RequestText(method, target, body, std::move(headers)));
}

std::string APIErrorBody(std::string_view message) {
  return R"({"error":{"message":")" + std::string(message) +
         R"(","type":"api_error"}})"
         "\n";
}

}  // namespace zg::testing
