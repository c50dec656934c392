#include "server/shards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/router.h"
#include "server/server.h"
#include "support/loopback.h"

namespace zg::server {
namespace {

boost::asio::awaitable<void> whichShard(Request&, Response& w) {
  w.WriteHeader(200);
  w.Write(std::to_string(Shards::Current()));
  co_return;
}

TEST(ShardsTest, ConnectionsAreServedOnTheirShardsInTurn) {
  Router router;
  router.Handle("/shard", whichShard);
  Shards shards(3);
  Server server(shards, router);
  ASSERT_TRUE(server.Listen("127.0.0.1:0").ok());
  server.Start(nullptr);
  shards.Start();
  // Open connections at once, as long-lived streams are: each goes to the next shard, and every
  // request on it is served there.
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (int i = 0; i < 6; ++i)
    clients.push_back(std::make_unique<testing::RawClient>(server.Port()));
  std::vector<std::string> served;
  for (int round = 0; round < 2; ++round) {
    for (auto& c : clients) {
      served.push_back(c->RoundTrip("GET /shard HTTP/1.1\r\nHost: x\r\n\r\n").body);
    }
  }
  // Accepted in the order they connected, so shards 0, 1, 2, 0, 1, 2; the second round the same.
  EXPECT_EQ(served,
            (std::vector<std::string>{"0", "1", "2", "0", "1", "2", "0", "1", "2", "0", "1", "2"}));
  shards.Stop();
}

TEST(ShardsTest, CountComesFromTheSettingThenTheEnvironment) {
  EXPECT_EQ(ShardCount(3), 3u);
  EXPECT_GE(ShardCount(0), 1u);
  EXPECT_EQ(ShardCount(100000), 1024u);
}

}  // namespace
}  // namespace zg::server
