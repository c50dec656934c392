// The keys as the request path sees them: every record in memory, found by the SHA-256 of its
// secret, with the last use of each recorded in place. Both key stores keep one; it is the
// stores' cache, never their source of truth.
//
// Thread safety: every member may be called from any thread. One reader/writer lock guards the
// maps; Find holds it shared and records a use with one atomic store.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/string_hash.h"
#include "keys/key_store.h"
#include "pool/clock.h"

namespace zg::keys {

// A record and the SHA-256 (32 bytes) of its secret.
struct IndexedKey {
  KeyRecord Record;
  std::string Digest;
};

// A key's last use, to be written back.
struct KeyUse {
  std::string ID;
  std::int64_t AtMillis = 0;
};

class KeyIndex {
 public:
  explicit KeyIndex(std::shared_ptr<pool::Clock> clock);

  // Replaces every record. A use recorded here that is later than the record's survives.
  void Reset(std::vector<IndexedKey> keys);
  // Adds a record, or replaces the one with its id (keeping its recorded use).
  void Put(IndexedKey key);
  // Replaces the record of a known id; its digest stays. False when the id is unknown.
  bool Replace(KeyRecord record);
  void Remove(std::string_view id);

  // The request path's check: the record of a usable key with this secret, its use recorded.
  std::shared_ptr<const KeyRecord> Find(std::string_view secret);

  // Records with the last use recorded here.
  std::optional<KeyRecord> Get(std::string_view id) const;
  std::vector<KeyRecord> List() const;
  // Whether another record than `exceptID` holds `name`.
  bool NameTaken(std::string_view name, std::string_view exceptID) const;
  bool Empty() const { return count_.load(std::memory_order_relaxed) == 0; }

  // The uses recorded since the last call; a failed write gives them back with Requeue.
  std::vector<KeyUse> TakeUses();
  void Requeue(const std::vector<KeyUse>& uses);

 private:
  struct Entry {
    std::shared_ptr<const KeyRecord> record;
    std::string digest;
    std::atomic<std::int64_t> usedMillis{0};     // the last use known here; 0: none
    std::atomic<std::int64_t> flushedMillis{0};  // the last one handed to TakeUses
  };
  std::shared_ptr<Entry> entryFor(IndexedKey key, const std::shared_ptr<Entry>& previous) const;
  KeyRecord withUse(const Entry& e) const;
  void rebuildLocked();

  std::shared_ptr<pool::Clock> clock_;
  mutable std::shared_mutex mu_;                 // guards the three below
  std::vector<std::shared_ptr<Entry>> ordered_;  // in the order the keys were made
  StringMap<std::shared_ptr<Entry>> byID_;
  StringMap<std::shared_ptr<Entry>> byDigest_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace zg::keys
