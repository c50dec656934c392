// The settings new requests are served under, and the objects built from them. A reload
// (handlers/reload.h) builds a new LiveSettings whole and publishes it at once; a request takes the
// one in force when it begins and keeps it to its end, so it sees one configuration throughout,
// and one that began before a reload finishes under the old one.
//
// Immutable once built: safe from any thread. LiveSource publishes them; safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/string_hash.h"
#include "config/config.h"
#include "guards/apikey.h"
#include "guards/bodysize.h"
#include "guards/ratelimit.h"
#include "models/resolver.h"

namespace zg::handlers {

struct LiveSettings {
  explicit LiveSettings(config::Config cfg);

  // Every setting as the process runs with it: a restart-only key keeps its value from the start.
  const config::Config Config;
  const guards::APIKeyMiddleware APIKeyMW;
  // The key guard of the administration routes when admin keys are set (a non-empty one among
  // them); empty otherwise, and APIKeyMW guards them (AdminKeys()).
  const std::optional<guards::APIKeyMiddleware> AdminKeyMW;
  const std::unique_ptr<const models::Resolver> Resolver;
  const guards::RateLimitSettings RateLimit;
  const guards::BodySizeLimiter BodyLimit;
  // The label each configured API key is counted under (keys::ConfiguredKeyLabel), by the key.
  const StringMap<std::string> APIKeyLabels;

  const guards::APIKeyMiddleware& AdminKeys() const { return AdminKeyMW ? *AdminKeyMW : APIKeyMW; }
};

// The LiveSettings in force. A request's copy touches only its own thread's memory: every shard
// takes it once per publication (under the lock) and then hands out references counted per
// thread, so that shards do not bounce one lock and one reference count between their cores on
// every request.
class LiveSource {
 public:
  explicit LiveSource(std::shared_ptr<const LiveSettings> first = nullptr);

  std::shared_ptr<const LiveSettings> Get() const;
  // From now on new requests take `next`; those in progress keep what they took.
  void Publish(std::shared_ptr<const LiveSettings> next);

 private:
  mutable std::mutex mu_;  // guards current_ (only to copy or swap the pointer)
  std::shared_ptr<const LiveSettings> current_;
  // Which publication current_ is: unique across every source of the process, so that a thread's
  // copy can never be mistaken for another source's. Written under mu_.
  std::atomic<std::uint64_t> version_;
};

}  // namespace zg::handlers
