// The request path's index under concurrent use: lookups on many threads while the
// administration and a refresh replace what they read. Meant for the ThreadSanitizer build.
#include "keys/key_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zg::keys {
namespace {

IndexedKey keyFor(int i, const std::string& secret) {
  IndexedKey k;
  k.Record.ID = "key-" + std::to_string(i);
  k.Record.Name = "n" + std::to_string(i);
  k.Digest = SecretDigest(secret);
  return k;
}

TEST(KeyIndexTest, LookupsWhileRecordsChange) {
  auto clock = std::make_shared<pool::ManualClock>();
  KeyIndex index(clock);
  std::vector<std::string> secrets;
  for (int i = 0; i < 8; ++i) {
    secrets.push_back(*NewSecret());
    index.Put(keyFor(i, secrets.back()));
  }
  // Key 0 is never changed: every lookup of it must succeed throughout.
  std::atomic<bool> stop{false};
  std::atomic<int> missedStable{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        if (index.Find(secrets[0]) == nullptr) ++missedStable;
        (void)index.Find(secrets[1 + t]);
        (void)index.Empty();
      }
    });
  }
  std::vector<KeyUse> taken;
  for (int round = 0; round < 300; ++round) {
    clock->Advance(std::chrono::milliseconds(1));
    KeyRecord r = keyFor(1, secrets[1]).Record;
    r.Disabled = round % 2 == 0;
    index.Replace(r);
    index.Remove("key-2");
    index.Put(keyFor(2, secrets[2]));
    if (round % 50 == 0) {
      std::vector<IndexedKey> all;
      for (int i = 0; i < 8; ++i) all.push_back(keyFor(i, secrets[i]));
      index.Reset(std::move(all));
    }
    auto uses = index.TakeUses();
    taken.insert(taken.end(), uses.begin(), uses.end());
    (void)index.List();
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(missedStable.load(), 0);
  auto last = index.TakeUses();
  taken.insert(taken.end(), last.begin(), last.end());
  bool stableUsed = false;
  for (const auto& u : taken) stableUsed = stableUsed || u.ID == "key-0";
  EXPECT_TRUE(stableUsed) << "the lookups' uses reach the write-back";
}

}  // namespace
}  // namespace zg::keys
