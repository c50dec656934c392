#include "keys/key_index.h"

#include <algorithm>
#include <mutex>

namespace zg::keys {

KeyIndex::KeyIndex(std::shared_ptr<pool::Clock> clock) : clock_(std::move(clock)) {}

std::shared_ptr<KeyIndex::Entry> KeyIndex::entryFor(IndexedKey key,
                                                    const std::shared_ptr<Entry>& previous) const {
  auto e = std::make_shared<Entry>();
  std::int64_t used = key.Record.LastUsedAt ? ToMillis(*key.Record.LastUsedAt) : 0;
  std::int64_t flushed = used;
  if (previous) {
    used = std::max(used, previous->usedMillis.load(std::memory_order_relaxed));
    flushed = std::max(flushed, previous->flushedMillis.load(std::memory_order_relaxed));
  }
  e->usedMillis.store(used, std::memory_order_relaxed);
  e->flushedMillis.store(flushed, std::memory_order_relaxed);
  e->digest = std::move(key.Digest);
  e->record = std::make_shared<const KeyRecord>(std::move(key.Record));
  return e;
}

void KeyIndex::rebuildLocked() {
  byID_.clear();
  byDigest_.clear();
  for (const auto& e : ordered_) {
    byID_.emplace(e->record->ID, e);
    byDigest_.emplace(e->digest, e);
  }
  count_.store(ordered_.size(), std::memory_order_relaxed);
}

void KeyIndex::Reset(std::vector<IndexedKey> keys) {
  std::unique_lock lock(mu_);
  std::vector<std::shared_ptr<Entry>> next;
  next.reserve(keys.size());
  for (auto& k : keys) {
    auto it = byID_.find(k.Record.ID);
    std::shared_ptr<Entry> previous;
    if (it != byID_.end() && it->second->digest == k.Digest) previous = it->second;
    next.push_back(entryFor(std::move(k), previous));
  }
  ordered_ = std::move(next);
  rebuildLocked();
}

void KeyIndex::Put(IndexedKey key) {
  std::unique_lock lock(mu_);
  auto it = byID_.find(key.Record.ID);
  if (it == byID_.end()) {
    auto e = entryFor(std::move(key), nullptr);
    byID_.emplace(e->record->ID, e);
    byDigest_.emplace(e->digest, e);
    ordered_.push_back(std::move(e));
    count_.store(ordered_.size(), std::memory_order_relaxed);
    return;
  }
  auto e = entryFor(std::move(key), it->second);
  std::replace(ordered_.begin(), ordered_.end(), it->second, e);
  rebuildLocked();
}

bool KeyIndex::Replace(KeyRecord record) {
  std::unique_lock lock(mu_);
  auto it = byID_.find(record.ID);
  if (it == byID_.end()) return false;
  // The entry stays, so uses recorded on it meanwhile are kept.
  it->second->record = std::make_shared<const KeyRecord>(std::move(record));
  return true;
}

void KeyIndex::Remove(std::string_view id) {
  std::unique_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return;
  std::shared_ptr<Entry> e = it->second;
  byID_.erase(it);
  byDigest_.erase(e->digest);
  ordered_.erase(std::find(ordered_.begin(), ordered_.end(), e));
  count_.store(ordered_.size(), std::memory_order_relaxed);
}

std::shared_ptr<const KeyRecord> KeyIndex::Find(std::string_view secret) {
  if (Empty() || !LooksLikeSecret(secret)) return nullptr;
  const std::string digest = SecretDigest(secret);
  const pool::Time now = clock_->Now();
  std::shared_lock lock(mu_);
  auto it = byDigest_.find(digest);
  if (it == byDigest_.end()) return nullptr;
  Entry& e = *it->second;
  std::shared_ptr<const KeyRecord> record = e.record;
  if (record->Disabled || (record->ExpiresAt && *record->ExpiresAt <= now.wall)) return nullptr;
  const std::int64_t ms = ToMillis(now.wall);
  if (e.usedMillis.load(std::memory_order_relaxed) < ms) {
    e.usedMillis.store(ms, std::memory_order_relaxed);
  }
  return record;
}

KeyRecord KeyIndex::withUse(const Entry& e) const {
  KeyRecord r = *e.record;
  if (std::int64_t used = e.usedMillis.load(std::memory_order_relaxed); used > 0) {
    r.LastUsedAt = FromMillis(used);
  }
  return r;
}

std::optional<KeyRecord> KeyIndex::Get(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return withUse(*it->second);
}

std::vector<KeyRecord> KeyIndex::List() const {
  std::shared_lock lock(mu_);
  std::vector<KeyRecord> out;
  out.reserve(ordered_.size());
  for (const auto& e : ordered_) out.push_back(withUse(*e));
  return out;
}

bool KeyIndex::NameTaken(std::string_view name, std::string_view exceptID) const {
  std::shared_lock lock(mu_);
  return std::any_of(ordered_.begin(), ordered_.end(), [&](const auto& e) {
    return e->record->Name == name && e->record->ID != exceptID;
  });
}

std::vector<KeyUse> KeyIndex::TakeUses() {
  std::shared_lock lock(mu_);
  std::vector<KeyUse> out;
  for (const auto& e : ordered_) {
    const std::int64_t used = e->usedMillis.load(std::memory_order_relaxed);
    if (used > e->flushedMillis.load(std::memory_order_relaxed)) {
      e->flushedMillis.store(used, std::memory_order_relaxed);
      out.push_back({e->record->ID, used});
    }
  }
  return out;
}

void KeyIndex::Requeue(const std::vector<KeyUse>& uses) {
  std::shared_lock lock(mu_);
  for (const auto& u : uses) {
    auto it = byID_.find(u.ID);
    if (it == byID_.end()) continue;
    // Taken again by the next flush, unless a later one was handed out meanwhile.
    std::int64_t expected = u.AtMillis;
    it->second->flushedMillis.compare_exchange_strong(expected, 0, std::memory_order_relaxed);
  }
}

}  // namespace zg::keys
