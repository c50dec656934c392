#include "handlers/routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/gateway_app.h"

namespace zg::handlers {
namespace {

using testing::GatewayApp;

// The rows "| `path` | method | guards |" of the README's route table, in order.
std::vector<std::string> readmeRows() {
  std::ifstream in("README.md");  // tests run from the source tree
  EXPECT_TRUE(in.good());
  std::vector<std::string> rows;
  std::string line;
  bool inRoutes = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) inRoutes = line == "## Routes";
    if (!inRoutes || !line.starts_with("| `")) continue;
    // The first three cells.
    std::size_t end = 0;
    for (int cell = 0; cell < 3 && end != std::string::npos; ++cell) end = line.find('|', end + 1);
    rows.push_back(line.substr(0, end + 1));
  }
  return rows;
}

TEST(RouteTableTest, TheREADMEListsTheSameRoutesAndGuards) {
  GatewayApp app;
  server::Router router;
  std::vector<std::string> table;
  for (const auto& e : RouteTable(app.Ctx(), router)) {
    std::string method = e.method.empty() ? " " : " " + std::string(e.method) + " ";
    table.push_back("| `" + std::string(e.path) + "` |" + method + "| " +
                    std::string(GuardName(e.guard)) + " |");
  }
  EXPECT_EQ(readmeRows(), table);
}

// The method is checked before the guards: a wrong method is a 404 even without a key, and an
// item path that ends as an operation does is never the item itself.
TEST(RouteTableTest, MethodAndPathChooseBeforeTheGuards) {
  GatewayApp app([](config::Config& c) { c.Auth.APIKeys = {"k"}; });
  app.AddAccount("rt");
  const std::vector<std::pair<std::string, std::string>> key = {{"x-api-key", "k"}};
  struct Case {
    const char* method;
    const char* path;
    bool withKey;
    int status;
  } cases[] = {
      {"GET", "/pool/accounts", false, 404},
      {"GET", "/pool/accounts", true, 404},
      {"POST", "/pool/accounts", false, 401},
      {"PUT", "/pool/accounts/x/lock", false, 404},
      {"DELETE", "/pool/accounts/x/history", true, 404},
      {"GET", "/pool/accounts/nobody/history", true, 404},  // the pool's own "not found"
      {"GET", "/pool/status", false, 401},
      {"GET", "/health", false, 200},
  };
  for (const auto& c : cases) {
    auto res = app.Call(c.method, c.path, {}, c.withKey ? key : decltype(key){});
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << ": " << res.body;
  }
  EXPECT_EQ(app.Call("GET", "/pool/accounts", {}, key).body, "404 page not found\n");
}

}  // namespace
}  // namespace zg::handlers
