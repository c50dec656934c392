/*
 * Keeps keys and their hourly usage in Redis, and answers secret lookups from an in-memory index,
 * so a lookup does not wait on the network. New starts two periodic rounds: one compares the
 * version in Redis with version_ and reloads the index when they differ, the other writes out last
 * uses. Create, Update and Revoke change Redis first and touch the index only once the script has
 * confirmed. They hold reading_ across both steps, as Refresh does, so a reload and a change
 * cannot interleave within one process. Hourly usage goes to Redis and back without passing
 * through the index.
 */
#include "keys/redis_key_store.h"

#include <cstdlib>
#include <map>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/json.hpp>

#include "common/hex.h"
#include "common/log.h"
#include "keys/key_json.h"
#include "keys/redis_scripts.h"
#include "pool/pool.h"

namespace zg::keys {

namespace asio = boost::asio;
namespace json = boost::json;
using redis::Reply;

namespace {

// Changes of several steps run as scripts because Redis runs a script without letting another
// client's command in between.
const redis::Script kCreateScript{std::string(lua::kCreate)};
const redis::Script kUpdateScript{std::string(lua::kUpdate)};
const redis::Script kRevokeScript{std::string(lua::kRevoke)};
const redis::Script kLoadScript{std::string(lua::kLoad)};
const redis::Script kTouchScript{std::string(lua::kTouch)};
const redis::Script kAddHourlyScript{std::string(lua::kAddHourly)};
const redis::Script kReadHourlyScript{std::string(lua::kReadHourly)};

// A usage row's field in its hour's hash: key, account and model, each as its length, ':' and
// itself, so that no name can run into the next.
std::string rowField(const UsageRow& r) {
  // Key "k1", account "a" and model "gpt" give "2:k11:a3:gpt". parseRowField must undo exactly
  // this format.
  std::string f;
  for (const std::string* part : {&r.Key, &r.Account, &r.Model}) {
    f += std::to_string(part->size());
    f += ':';
    f += *part;
  }
  return f;
}

// The row a field names, and which count ('r', 'e', 'i' or 'o') the field holds; false when the
// field is not one of ours.
bool parseRowField(std::string_view f, UsageRow& row, char& count) {
  // A stored field is rowField's text plus '|' and a count letter: "2:k11:a3:gpt|i" yields k1, a,
  // gpt and 'i'. The letter is not checked here; the switch in ReadHourlyUsage ignores others.
  if (f.size() < 2 || f[f.size() - 2] != '|') return false;
  count = f.back();
  f.remove_suffix(2);
  for (std::string* part : {&row.Key, &row.Account, &row.Model}) {
    const std::size_t colon = f.find(':');
    // Without a colon, or with no digits before it, there is no length to read.
    if (colon == std::string_view::npos || colon == 0) return false;
    std::size_t n = 0;
    for (char c : f.substr(0, colon)) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    f.remove_prefix(colon + 1);
    // The length comes from stored data, so it is checked against what remains before the part is
    // cut out.
    if (n > f.size()) return false;
    part->assign(f.substr(0, n));
    f.remove_prefix(n);
  }
  // Text left over after the model means the lengths do not describe the field, so it is refused.
  return f.empty();
}

// A change read again this often at most when other replicas keep changing the same key.
constexpr int kUpdateTries = 5;
// The refresher looks this often whether a reading is due; before the first reading succeeds it
// reads at each look, so a replica whose Redis just came up knows its keys at once.
constexpr std::chrono::milliseconds kLookPeriod{100};

// The client fails a command only when the server cannot be reached or did not answer in time.
Error unavailable(const Error& cause) {
  return cause.As(ErrorKind::kStoreUnavailable).Wrap("store");
}

// Redis did answer, but in a shape the code cannot use, hence kStoreFailed and not the
// kStoreUnavailable of a server that cannot be reached.
Error malformed(std::string_view what) {
  return Error("store: redis: unexpected reply to " + std::string(what), ErrorKind::kStoreFailed);
}

// An unset time is written as an explicit null, which optionalInt reads back as unset.
json::value millisOrNull(const std::optional<TimePoint>& t) {
  return t ? json::value(ToMillis(*t)) : json::value(nullptr);
}

// Null means no limit and stays distinct from a stored 0, which is a limit of zero.
json::value limitOrNull(const std::optional<std::int64_t>& n) {
  return n ? json::value(*n) : json::value(nullptr);
}

// A missing field, a null and a value of another type all come back as nullopt, so the caller
// cannot tell them apart.
std::optional<std::int64_t> optionalInt(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_int64()) return std::nullopt;
  return v->as_int64();
}

// Joins each two hex digits into one byte: "4f" becomes 4 << 4 | 15, which is 79. The digits must
// be lower case, and an odd last digit is dropped.
std::string digestBytes(std::string_view hex) {
  std::string out;
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

// The reverse of digestBytes, for writing a parsed digest back into the stored text.
std::string hexOf(std::string_view bytes) {
  return HexOf(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// One look of the refresher. It holds the store only for the length of the round and returns false
// once the store is gone.
asio::awaitable<bool> refreshRound(std::weak_ptr<RedisKeyStore> weak,
                                   std::shared_ptr<std::chrono::steady_clock::time_point> last,
                                   std::shared_ptr<std::atomic<bool>> down) {
  auto self = weak.lock();
  if (!self) co_return false;
  const auto now = std::chrono::steady_clock::now();
  // Until a first reading succeeds, Loaded() is false and the period is ignored. After that, the
  // time is noted before the attempt, so a failed reading also waits a full kRefreshPeriod.
  if (self->Loaded() && now - *last < kRefreshPeriod) co_return true;
  *last = now;
  Result<void> read = co_await self->Refresh();
  // One line per outage, not one per look.
  if (!read && !down->exchange(true)) {
    LogLine("keys: " + read.error().text + "; the last reading of the keys stays in force");
  } else if (read && down->exchange(false)) {
    LogLine("keys: read from Redis again");
  }
  co_return true;
}

// Like refreshRound, takes a strong reference for one round only, so the periodic task does not
// keep the store alive.
asio::awaitable<bool> flushRound(std::weak_ptr<RedisKeyStore> weak) {
  auto self = weak.lock();
  if (!self) co_return false;
  (void)co_await self->FlushUsage();  // given back to the next round on failure
  co_return true;
}

}  // namespace

// The JSON kept for a key. The id is left out because it is the hash field the text is stored
// under, and the last use because it is kept apart; a use therefore does not alter the text that
// Update compares.
std::string StoredText(const KeyRecord& r, std::string_view digestHex) {
  json::object o;
  o["name"] = r.Name;
  o["digest"] = digestHex;
  o["prefix"] = r.Prefix;
  o["created"] = ToMillis(r.CreatedAt);
  o["expires"] = millisOrNull(r.ExpiresAt);
  o["disabled"] = r.Disabled;
  json::array models;
  for (const auto& m : r.Models) models.emplace_back(m);
  o["models"] = std::move(models);
  o["rpm"] = limitOrNull(r.Limits.RequestsPerMinute);
  o["tpm"] = limitOrNull(r.Limits.TokensPerMinute);
  o["tpd"] = limitOrNull(r.Limits.TokensPerDay);
  o["inflight"] = limitOrNull(r.Limits.MaxInflight);
  return json::serialize(o);
}

// Reads what StoredText wrote. Name, digest, prefix and models must be present with the right
// type, or the key is malformed; the other fields fall back to a default or to unset. LastUsedAt
// is not in the text, so the caller fills it in.
Result<IndexedKey> ParseStored(std::string_view id, std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return malformed("key " + std::string(id));
  const json::object& o = v.as_object();
  const json::value* name = o.if_contains("name");
  const json::value* digest = o.if_contains("digest");
  const json::value* prefix = o.if_contains("prefix");
  const json::value* models = o.if_contains("models");
  if (name == nullptr || !name->is_string() || digest == nullptr || !digest->is_string() ||
      prefix == nullptr || !prefix->is_string() || models == nullptr || !models->is_array()) {
    return malformed("key " + std::string(id));
  }
  IndexedKey k;
  KeyRecord& r = k.Record;
  r.ID = std::string(id);
  r.Name = std::string(name->as_string());
  // Stored as hex, but held in the index as raw bytes.
  k.Digest = digestBytes(digest->as_string());
  r.Prefix = std::string(prefix->as_string());
  r.CreatedAt = FromMillis(optionalInt(o, "created").value_or(0));
  if (auto e = optionalInt(o, "expires")) r.ExpiresAt = FromMillis(*e);
  const json::value* disabled = o.if_contains("disabled");
  r.Disabled = disabled != nullptr && disabled->is_bool() && disabled->as_bool();
  for (const auto& m : models->as_array()) {
    if (m.is_string()) r.Models.emplace_back(m.as_string());
  }
  r.Limits.RequestsPerMinute = optionalInt(o, "rpm");
  r.Limits.TokensPerMinute = optionalInt(o, "tpm");
  r.Limits.TokensPerDay = optionalInt(o, "tpd");
  r.Limits.MaxInflight = optionalInt(o, "inflight");
  return k;
}

// The rounds need a weak_ptr to the store, which exists only once a shared_ptr owns it, so they
// are started here and not in the constructor. Capturing a shared_ptr instead would form a cycle,
// since the store owns both tasks.
std::shared_ptr<RedisKeyStore> RedisKeyStore::New(std::shared_ptr<redis::Client> client,
                                                  asio::any_io_executor executor,
                                                  std::shared_ptr<pool::Clock> clock) {
  if (!clock) clock = pool::SystemClock();
  auto store = std::make_shared<RedisKeyStore>(std::move(client), std::move(clock));
  std::weak_ptr<RedisKeyStore> weak = store;
  // Each round is a new coroutine, so the time of the last attempt and the outage flag live
  // outside it and are shared from round to round.
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  auto down = std::make_shared<std::atomic<bool>>(false);
  store->refresher_ = pool::PeriodicTask::Start(
      executor, kLookPeriod, [weak, last, down] { return refreshRound(weak, last, down); });
  store->flusher_ = pool::PeriodicTask::Start(std::move(executor), kUsageFlushPeriod,
                                              [weak] { return flushRound(weak); });
  return store;
}

RedisKeyStore::RedisKeyStore(std::shared_ptr<redis::Client> client,
                             std::shared_ptr<pool::Clock> clock)
    : client_(std::move(client)), clock_(std::move(clock)), index_(clock_) {}

RedisKeyStore::~RedisKeyStore() {
  Stop();
}

// Answers from memory alone. Before the first successful reading a valid secret gets null, just as
// an unknown one does; callers that must tell the two apart check Loaded().
std::shared_ptr<const KeyRecord> RedisKeyStore::Find(std::string_view secret) {
  if (!Loaded()) return nullptr;
  return index_.Find(secret);
}

// Looks at the index alone, so it is false until a reading or a change made here has put a key in
// it.
bool RedisKeyStore::Any() const {
  return !index_.Empty();
}

// A failed first reading is reported but is not final: the refresher goes on trying.
asio::awaitable<bool> RedisKeyStore::BecomeReady() {
  Result<void> read = co_await Refresh();
  co_return read.ok();
}

// Reads every key and replaces the index. The caller must hold reading_. Nothing is changed until
// the whole reply has been parsed, so on an error the previous keys stay in force.
asio::awaitable<Result<void>> RedisKeyStore::reload() {
  std::vector<std::string> none;
  Result<Reply> reply = co_await client_->Eval(kLoadScript, {}, std::move(none));
  if (!reply) co_return unavailable(reply.error());
  // The reply is the version followed by id, text and last use for each key, so its size is 1 +
  // 3n: 7 elements are two keys, and 1 is a store without keys.
  if (reply->type != Reply::Type::kArray || reply->elements.empty() ||
      (reply->elements.size() - 1) % 3 != 0) {
    co_return malformed("the keys");
  }
  std::vector<IndexedKey> keys;
  const auto& e = reply->elements;
  for (std::size_t i = 1; i + 2 < e.size(); i += 3) {
    if (e[i + 1].str.empty()) continue;  // revoked between the two reads of the script: none
    auto k = ParseStored(e[i].str, e[i + 1].str);
    if (!k) co_return k.error();
    // An empty last use means the key has none recorded.
    if (!e[i + 2].str.empty()) k->Record.LastUsedAt = FromMillis(std::stoll(e[i + 2].str));
    keys.push_back(std::move(*k));
  }
  // Replaced whole, not merged, so keys revoked through another replica disappear here.
  index_.Reset(std::move(keys));
  {
    // The version is taken from the same reply as the keys, not from Refresh's earlier GET, which
    // a change may have overtaken.
    std::lock_guard lock(mu_);
    version_ = e[0].str;
  }
  // Set after the index is filled, so Find does not consult it before the first reading is in
  // place.
  loaded_.store(true);
  co_return Result<void>();
}

// Asks for the version first, so that an unchanged store costs one small command. self keeps the
// store alive across the waits, as in the other coroutines here.
asio::awaitable<Result<void>> RedisKeyStore::Refresh() {
  auto self = shared_from_this();
  auto held = co_await reading_.Lock();
  // Arguments built before the co_await: gcc 12 miscompiles string literals in its operand.
  std::vector<std::string> get{"GET", "zg:k:ver"};
  Result<Reply> ver = co_await client_->Command(std::move(get));
  if (!ver) co_return unavailable(ver.error());
  // With no version key in Redis yet, the version counts as "0".
  const std::string now = ver->IsNil() ? std::string("0") : ver->str;
  // Before the first load the comparison is skipped, as version_ does not yet describe a reading.
  // mu_ is released at the end of this block and so is not held while reload waits.
  if (Loaded()) {
    std::lock_guard lock(mu_);
    if (now == version_) co_return Result<void>();
  }
  co_return co_await reload();
}

// Only the secret's digest goes to Redis; the secret itself is returned to the caller in
// CreatedKey.
asio::awaitable<Result<CreatedKey>> RedisKeyStore::Create(NewKey asked) {
  auto self = shared_from_this();
  auto secret = NewSecret();
  if (!secret) co_return secret.error();
  auto record = NewKeyRecord(std::move(asked), *secret, clock_->Now().wall);
  if (!record) co_return record.error();
  KeyRecord& r = *record;
  const std::string text = StoredText(r, SecretDigestHex(*secret));
  // Held so that a reading begun before the change cannot put back what it replaced.
  auto held = co_await reading_.Lock();
  std::vector<std::string> args{r.ID, r.Name, text};
  Result<Reply> made = co_await client_->Eval(kCreateScript, {}, std::move(args));
  if (!made) co_return unavailable(made.error());
  if (made->type != Reply::Type::kInteger) co_return malformed("a new key");
  // The script answers 0 when the name is taken. It decides this in Redis, because the index may
  // not yet know a key made through another replica.
  if (made->integer == 0) co_return NameInUse(r.Name);
  // Usable here at once, without waiting for a refresh. The record is copied, as r is moved into
  // the result next.
  index_.Put({r, SecretDigest(*secret)});
  co_return CreatedKey{std::move(r), std::move(*secret)};
}

// Unlike Find, List and Get check with Redis first, and report an error rather than answer from an
// older reading.
asio::awaitable<Result<std::vector<KeyRecord>>> RedisKeyStore::List() {
  auto self = shared_from_this();
  if (Result<void> read = co_await Refresh(); !read) co_return read.error();
  co_return index_.List();
}

asio::awaitable<Result<KeyRecord>> RedisKeyStore::Get(std::string id) {
  auto self = shared_from_this();
  if (Result<void> read = co_await Refresh(); !read) co_return read.error();
  auto r = index_.Get(id);
  if (!r) co_return KeyNotFound(id);
  co_return std::move(*r);
}

// Reads the record, applies the patch and writes it back only if the stored text is still the one
// read. reading_ keeps out changes from this process but not from other replicas, hence the
// comparison and the retries. Each try patches a fresh record, so another replica's change to
// other fields survives.
asio::awaitable<Result<KeyRecord>> RedisKeyStore::Update(std::string id, KeyPatch patch) {
  auto self = shared_from_this();
  auto held = co_await reading_.Lock();
  for (int attempt = 0; attempt < kUpdateTries; ++attempt) {
    std::vector<std::string> hget{"HGET", "zg:k:rec", id};
    Result<Reply> cur = co_await client_->Command(std::move(hget));
    if (!cur) co_return unavailable(cur.error());
    if (cur->IsNil()) co_return KeyNotFound(id);
    auto stored = ParseStored(id, cur->str);
    if (!stored) co_return stored.error();
    KeyRecord next = Patched(std::move(stored->Record), patch);
    // The digest is written back as it was, so the key's secret goes on working.
    const std::string text = StoredText(next, hexOf(stored->Digest));
    // The text just read goes along as the expected value; the script answers -2 when the stored
    // one differs.
    std::vector<std::string> args{id, cur->str, next.Name, text};
    Result<Reply> done = co_await client_->Eval(kUpdateScript, {}, std::move(args));
    if (!done) co_return unavailable(done.error());
    if (done->type != Reply::Type::kInteger) co_return malformed("a key change");
    switch (done->integer) {
      case -1:
        co_return KeyNotFound(id);
      case -2:
        // Inside the switch, continue goes on with the for loop, and break would fall through to
        // the success path below.
        continue;  // changed through another replica meanwhile: read it again
      case 0:
        co_return NameInUse(next.Name);
      default:
        break;
    }
    index_.Put({next, stored->Digest});
    // next was parsed from the stored text and has no last use, so the index's copy is preferred.
    // next serves only if the index no longer has the key.
    if (auto withUse = index_.Get(id)) co_return std::move(*withUse);
    co_return next;
  }
  co_return Error("store: key " + id + " kept changing; try again", ErrorKind::kStoreUnavailable);
}

// The key leaves the index only after Redis has confirmed, so a failed revocation leaves it
// working here. Other replicas drop it at their next successful refresh.
asio::awaitable<Result<void>> RedisKeyStore::Revoke(std::string id) {
  auto self = shared_from_this();
  auto held = co_await reading_.Lock();
  std::vector<std::string> args{id};
  Result<Reply> done = co_await client_->Eval(kRevokeScript, {}, std::move(args));
  if (!done) co_return unavailable(done.error());
  if (done->type != Reply::Type::kInteger) co_return malformed("a revocation");
  if (done->integer == 0) co_return KeyNotFound(id);
  index_.Remove(id);
  co_return Result<void>();
}

// TakeUses hands over the pending uses, so they must be put back if the write fails, or they would
// be lost.
asio::awaitable<Result<void>> RedisKeyStore::FlushUsage() {
  auto self = shared_from_this();
  std::vector<KeyUse> uses = index_.TakeUses();
  if (uses.empty()) co_return Result<void>();
  std::vector<std::string> args;
  args.reserve(2 * uses.size());
  for (const auto& u : uses) {
    // The script receives pairs of id and time in milliseconds.
    args.push_back(u.ID);
    args.push_back(std::to_string(u.AtMillis));
  }
  Result<Reply> done = co_await client_->Eval(kTouchScript, {}, std::move(args));
  if (!done) {
    index_.Requeue(uses);
    co_return unavailable(done.error());
  }
  co_return Result<void>();
}

// The arguments are the retention in seconds, then six per row: hour, field, requests, errors,
// input and output tokens. Two rows make 13. The script reads them by position, so the order must
// match it. On failure the rows are not kept here for another try.
asio::awaitable<Result<void>> RedisKeyStore::AddHourlyUsage(std::vector<UsageRow> rows) {
  if (rows.empty()) co_return Result<void>();
  auto self = shared_from_this();
  std::vector<std::string> args;
  args.reserve(1 + 6 * rows.size());
  args.push_back(
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(UsageRetention()).count()));
  for (const auto& r : rows) {
    args.push_back(std::to_string(r.Hour));
    args.push_back(rowField(r));
    for (std::int64_t n :
         {r.Counts.Requests, r.Counts.Errors, r.Counts.InputTokens, r.Counts.OutputTokens}) {
      args.push_back(std::to_string(n));
    }
  }
  Result<Reply> done = co_await client_->Eval(kAddHourlyScript, {}, std::move(args));
  if (!done) co_return unavailable(done.error());
  co_return Result<void>();
}

// Returns rows from fromHour up to the current hour, for one key or, when key is empty, for all.
asio::awaitable<Result<std::vector<UsageRow>>> RedisKeyStore::ReadHourlyUsage(std::int64_t fromHour,
                                                                              std::string key) {
  auto self = shared_from_this();
  const std::int64_t now = HourOf(clock_->Now().wall);
  const std::int64_t kept =
      std::chrono::duration_cast<std::chrono::seconds>(UsageRetention()).count();
  std::vector<std::string> hours;
  // Walks back from the current hour in steps of 3600 seconds and stops at fromHour or at the
  // retention, whichever comes first. With now at 36000 and fromHour at 28800 it asks for 36000,
  // 32400 and 28800.
  for (std::int64_t h = now; h >= fromHour && h >= now - kept; h -= 3600) {
    hours.push_back(std::to_string(h));
  }
  // A fromHour later than the current hour leaves nothing to ask for, so Redis is not called.
  if (hours.empty()) co_return std::vector<UsageRow>();
  Result<Reply> read = co_await client_->Eval(kReadHourlyScript, {}, std::move(hours));
  if (!read) co_return unavailable(read.error());
  if (read->type != Reply::Type::kArray) co_return malformed("usage");
  std::vector<UsageRow> out;
  const auto& e = read->elements;
  // The reply alternates an hour with a nested array, which itself alternates field and value.
  for (std::size_t i = 0; i + 1 < e.size(); i += 2) {
    const std::int64_t hour = std::strtoll(e[i].str.c_str(), nullptr, 10);
    // The hour's rows in field order, so one row's four counts are found together.
    std::map<std::tuple<std::string, std::string, std::string>, UsageCounts> rows;
    const auto& fields = e[i + 1].elements;
    for (std::size_t j = 0; j + 1 < fields.size(); j += 2) {
      UsageRow row;
      char count = 0;
      // A field that does not parse is skipped, so one odd entry does not fail the whole reading.
      if (!parseRowField(fields[j].str, row, count)) continue;
      if (!key.empty() && row.Key != key) continue;
      const std::int64_t n = std::strtoll(fields[j + 1].str.c_str(), nullptr, 10);
      // The names are moved out of row only here, after the key filter has used them. The four
      // fields of a row meet in the same map entry.
      UsageCounts& c = rows[{std::move(row.Key), std::move(row.Account), std::move(row.Model)}];
      switch (count) {
        case 'r':
          c.Requests = n;
          break;
        case 'e':
          c.Errors = n;
          break;
        case 'i':
          c.InputTokens = n;
          break;
        case 'o':
          c.OutputTokens = n;
          break;
        default:
          break;
      }
    }
    for (auto& [names, counts] : rows) {
      // Within an hour the rows come out sorted by key, account and model; the hours keep the
      // order of the reply.
      out.push_back({hour, std::get<0>(names), std::get<1>(names), std::get<2>(names), counts});
    }
  }
  co_return out;
}

// Both tasks are null in a store built without New. Stopping does not write pending uses; a caller
// that wants them kept awaits FlushUsage itself.
void RedisKeyStore::Stop() {
  if (refresher_) refresher_->Stop();
  if (flusher_) flusher_->Stop();
}

}  // namespace zg::keys
