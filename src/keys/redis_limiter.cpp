#include "keys/redis_limiter.h"

#include <algorithm>
#include <random>

#include "common/hex.h"
#include "common/log.h"
#include "keys/limits_scripts.h"

namespace zg::keys {

namespace asio = boost::asio;
using redis::Reply;
using redis::Script;

namespace {

const Script kAdmitScript{std::string(lua::kClock).append(lua::kLimits).append(lua::kAdmit)};
const Script kSettleScript{std::string(lua::kClock).append(lua::kLimits).append(lua::kSettle)};
const Script kUsageScript{std::string(lua::kClock).append(lua::kLimits).append(lua::kUsage)};
const Script kRenewScript{std::string(lua::kClock).append(lua::kRenew)};
const Script kGiveBackScript{std::string(lua::kClock).append(lua::kLimits).append(lua::kGiveBack)};

std::string randomHex(std::size_t bytes) {
  std::random_device device;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) AppendHex(out, static_cast<unsigned char>(device()));
  return out;
}

std::string limitArg(const std::optional<std::int64_t>& limit) {
  return limit ? std::to_string(*limit) : std::string();
}

std::int64_t intOf(const Reply& r) {
  if (r.type == Reply::Type::kInteger) return r.integer;
  return std::atoll(r.str.c_str());
}

Refused unavailable(const KeyRecord& key, const Error& cause) {
  return Refused{LimitRefusal::kUnavailable, 1,
                 "key " + key.Name + ": limits unavailable: " + cause.text};
}

asio::awaitable<bool> renewOnce(std::weak_ptr<RedisKeyLimiter> weak) {
  auto limiter = weak.lock();
  if (!limiter) co_return false;
  co_await limiter->RenewReservations();
  co_return true;
}

}  // namespace

struct RedisKeyLimiter::Shared final : detail::Settler {
  std::shared_ptr<redis::Client> client;
  std::shared_ptr<redis::Client> renewals;  // the renewals' and give-backs' connection
  std::shared_ptr<pool::Clock> clock;
  std::chrono::milliseconds expiry{};
  std::string expiryArg;
  std::string prefix;  // of this replica's reservation ids
  std::mutex mu;       // guards nextSeq, held and unanswered
  std::uint64_t nextSeq = 1;
  std::map<std::uint64_t, std::string> held;  // open reservations: seq → key id
  // Admissions that got no reply (a command timed out, the connection dropped): the script may
  // have run and reserved. The next renewal gives them back; one older than the expiry has expired
  // by then anyway.
  struct Unanswered {
    std::string keyID;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::uint64_t, Unanswered> unanswered;

  std::string nowArg() const {
    if (!clock) return {};
    return std::to_string(ToMillis(clock->Now().wall));
  }
  std::string resID(std::uint64_t seq) const { return prefix + std::to_string(seq); }

  void settle(const std::string& keyID, std::uint64_t seq, std::int64_t input,
              std::int64_t output) override {
    {
      std::lock_guard lock(mu);
      if (held.erase(seq) == 0) return;
    }
    // Not waited for: a settlement lost with the connection leaves the reservation to expire.
    client->EvalDetached(
        kSettleScript, {},
        {nowArg(), keyID, resID(seq), std::to_string(input), std::to_string(output)},
        "key reservation settlement");
  }
};

RedisKeyLimiter::RedisKeyLimiter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

RedisKeyLimiter::~RedisKeyLimiter() {
  Stop();
}

std::shared_ptr<RedisKeyLimiter> RedisKeyLimiter::New(std::shared_ptr<redis::Client> client,
                                                      asio::any_io_executor executor,
                                                      std::shared_ptr<pool::Clock> clock,
                                                      std::chrono::milliseconds expiry,
                                                      std::shared_ptr<redis::Client> renewals) {
  auto shared = std::make_shared<Shared>();
  shared->renewals = renewals ? std::move(renewals) : client;
  shared->client = std::move(client);
  shared->clock = std::move(clock);
  shared->expiry = expiry;
  shared->expiryArg = std::to_string(expiry.count());
  shared->prefix = randomHex(8) + ":";
  std::shared_ptr<RedisKeyLimiter> limiter(new RedisKeyLimiter(std::move(shared)));
  // Three renewals per expiry: one lost to a hiccup still leaves the reservation alive.
  auto period = std::max(expiry / 3, std::chrono::milliseconds(100));
  limiter->renew_ = pool::PeriodicTask::Start(
      std::move(executor), period,
      [weak = std::weak_ptr<RedisKeyLimiter>(limiter)] { return renewOnce(weak); });
  return limiter;
}

void RedisKeyLimiter::Stop() {
  if (renew_) renew_->Stop();
}

asio::awaitable<std::variant<Reservation, Refused>> RedisKeyLimiter::Admit(const KeyRecord& key,
                                                                           std::string_view model,
                                                                           std::int64_t estimate) {
  if (!ModelAllowed(key.Models, model)) {
    co_return Refused{LimitRefusal::kModel, 0,
                      "key " + key.Name + " may not use model " + std::string(model)};
  }
  estimate = std::max<std::int64_t>(estimate, 0);
  std::uint64_t seq = 0;
  {
    std::lock_guard lock(shared_->mu);
    seq = shared_->nextSeq++;
  }
  const KeyLimits& l = key.Limits;
  std::vector<std::string> args{shared_->nowArg(),
                                key.ID,
                                limitArg(l.RequestsPerMinute),
                                limitArg(l.TokensPerMinute),
                                limitArg(l.TokensPerDay),
                                limitArg(l.MaxInflight),
                                std::to_string(estimate),
                                shared_->expiryArg,
                                shared_->resID(seq)};
  // Held before the script runs, so a renewal racing the reply already renews it.
  {
    std::lock_guard lock(shared_->mu);
    shared_->held.emplace(seq, key.ID);
  }
  Result<Reply> got = co_await shared_->client->Eval(kAdmitScript, {}, std::move(args));
  const bool shaped = got && got->type == Reply::Type::kArray && !got->elements.empty() &&
                      (intOf(got->elements[0]) == 0 || got->elements.size() >= 2);
  if (!shaped || intOf(got->elements[0]) != 0) {
    std::lock_guard lock(shared_->mu);
    shared_->held.erase(seq);
    if (!shaped) {
      shared_->unanswered.emplace(seq,
                                  Shared::Unanswered{key.ID, std::chrono::steady_clock::now()});
    }
  }
  if (!got) co_return unavailable(key, got.error());
  if (!shaped) co_return unavailable(key, Error("unexpected reply to the admission"));
  const std::int64_t why = intOf(got->elements[0]);
  if (why == 0) co_return Reservation(shared_, key.ID, seq);
  const double retry = static_cast<double>(intOf(got->elements[1])) / 1000.0;
  switch (why) {
    case 1:
      co_return Refused{LimitRefusal::kInflight, retry,
                        "key " + key.Name + ": too many requests at once"};
    case 2:
      co_return Refused{LimitRefusal::kRequestsPerMinute, retry,
                        "key " + key.Name + ": requests per minute exceeded"};
    case 3:
      co_return Refused{LimitRefusal::kTokensPerMinute, retry,
                        "key " + key.Name + ": tokens per minute exceeded"};
    default:
      co_return Refused{LimitRefusal::kTokensPerDay, retry,
                        "key " + key.Name + ": tokens per day exceeded"};
  }
}

asio::awaitable<Result<KeyUsageNow>> RedisKeyLimiter::Usage(std::string keyID) {
  std::vector<std::string> args{shared_->nowArg(), std::move(keyID)};
  Result<Reply> got = co_await shared_->client->Eval(kUsageScript, {}, std::move(args));
  if (!got) co_return got.error().Wrap("key usage");
  if (got->type != Reply::Type::kArray || got->elements.size() < 9) {
    co_return Error("key usage: unexpected reply");
  }
  const auto& e = got->elements;
  co_return KeyUsageNow{
      .RequestsMinute = intOf(e[0]),
      .TokensMinute = intOf(e[1]),
      .InputMinute = intOf(e[2]),
      .OutputMinute = intOf(e[3]),
      .RequestsDay = intOf(e[4]),
      .TokensDay = intOf(e[5]),
      .InputDay = intOf(e[6]),
      .OutputDay = intOf(e[7]),
      .Inflight = intOf(e[8]),
  };
}

asio::awaitable<void> RedisKeyLimiter::RenewReservations() {
  std::vector<std::string> args{shared_->nowArg(), shared_->expiryArg};
  {
    std::lock_guard lock(shared_->mu);
    args.reserve(2 + 2 * shared_->held.size());
    for (const auto& [seq, keyID] : shared_->held) {
      args.push_back(keyID);
      args.push_back(shared_->resID(seq));
    }
  }
  if (args.size() > 2) {
    Result<Reply> renewed = co_await shared_->renewals->Eval(kRenewScript, {}, std::move(args));
    if (!renewed) LogLine("Key reservation renewal failed: " + renewed.error().text);
  }
  co_await giveBackUnanswered();
}

asio::awaitable<void> RedisKeyLimiter::giveBackUnanswered() {
  // One script per key, with its reservation ids.
  std::map<std::string, std::vector<std::uint64_t>> byKey;
  {
    std::lock_guard lock(shared_->mu);
    const auto expired = std::chrono::steady_clock::now() - shared_->expiry;
    for (auto it = shared_->unanswered.begin(); it != shared_->unanswered.end();) {
      if (it->second.at < expired) {
        it = shared_->unanswered.erase(it);
      } else {
        byKey[it->second.keyID].push_back(it->first);
        ++it;
      }
    }
  }
  for (const auto& [keyID, seqs] : byKey) {
    std::vector<std::string> args{shared_->nowArg(), keyID};
    for (std::uint64_t seq : seqs) args.push_back(shared_->resID(seq));
    Result<Reply> given = co_await shared_->renewals->Eval(kGiveBackScript, {}, std::move(args));
    if (!given) co_return;  // Redis still away: the next round tries again
    std::lock_guard lock(shared_->mu);
    for (std::uint64_t seq : seqs) shared_->unanswered.erase(seq);
  }
}

}  // namespace zg::keys
