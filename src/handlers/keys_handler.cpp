/*
 * Answers requests that create, list, read, change and revoke keys, and those that report hourly
 * usage for one key or summed into groups. Each handler first takes the store from storeOr503. The
 * helpers that check input write the error answer themselves and return null or an empty optional,
 * so a handler then only has to stop; writing again would answer twice. Input is checked before
 * the store is asked to act on it, and the store's own failures go through writeStoreError.
 * Current counts come from the key limiter, hourly rows from the store.
 */
#include "handlers/keys_handler.h"

#include <algorithm>
#include <map>

#include <boost/beast/http/field.hpp>
#include <boost/json/array.hpp>

#include "handlers/helpers.h"
#include "keys/key_json.h"

namespace zg::handlers {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view kItemPrefix = "/keys/";

// "/keys/abc" gives "abc"; a path without the prefix comes back whole. The result is a copy, so it
// does not depend on the path's storage during a wait.
std::string idOf(std::string_view path) {
  if (path.starts_with(kItemPrefix)) path.remove_prefix(kItemPrefix.size());
  return std::string(path);
}

// An unknown key (404), a name in use (409), a change the store could not commit (500), or a
// shared store that cannot be reached now (503): the failure's kind says which.
void writeStoreError(server::Response& w, const Error& error) {
  const int status = MeaningOf(error.kind).adminStatus;
  // Only this status promises that a retry may help, so it alone gets Retry-After and is marked in
  // the record as the store being unavailable.
  if (status == 503) {
    w.SetHeader(http::field::retry_after, "1");
    w.Record().unavailable = observe::Unavailable::kStore;
  }
  writeError(w, status, error.text);
}

// The key store, or a 503 when none was made (the pool's store was never opened).
keys::KeyStore* storeOr503(ServiceContext& ctx, server::Response& w) {
  // The answer is already written when this returns null, so the caller must return without
  // writing.
  if (!ctx.Keys) writeError(w, 503, "no key store");
  return ctx.Keys.get();
}

// An empty optional means that failBodyRead has already answered, with 503 or 400.
asio::awaitable<std::optional<std::string>> readBody(server::Request& r, server::Response& w) {
  auto body = co_await r.ReadBody();
  if (!body) {
    failBodyRead(r, w, writeError);
    co_return std::nullopt;
  }
  co_return std::move(*body);
}

// The record with its usage from the limiter's counts; `usage` null while they cannot be read.
asio::awaitable<boost::json::object> withUsage(ServiceContext& ctx, const keys::KeyRecord& k) {
  boost::json::object o = keys::RecordJSON(k);
  // Starts as a good result with default counts, so a server without a limiter shows those; null
  // appears only when a limiter is there and its read fails.
  Result<keys::KeyUsageNow> u = keys::KeyUsageNow{};
  if (ctx.KeyLimits) u = co_await ctx.KeyLimits->Usage(k.ID);
  if (u) {
    o["usage"] = keys::UsageJSON(*u);
  } else {
    o["usage"] = nullptr;
  }
  co_return o;
}

// The value of `name` in a query string ("" when absent); parameters are plain words and numbers.
std::string_view queryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // The "=" must follow the name directly, so "hours2=5" does not match "hours". The length test
    // comes first and keeps the index in range. The first match wins, nothing is percent-decoded,
    // and the result points into the query.
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return {};
}

// The first hour (Unix s) of the last `hours=N` hours the request asks for (24 unless given),
// this hour included; on a number that is not 1 up to the retention, answers 400.
std::optional<std::int64_t> firstHourAsked(const keys::KeyStore& store, server::Request& r,
                                           server::Response& w) {
  const std::int64_t most = store.UsageRetention().count();
  std::string_view text = queryValue(r.RawQuery(), "hours");
  std::int64_t hours = 24;
  // An empty value, as in "hours=", counts as not given and leaves 24.
  if (!text.empty()) {
    hours = 0;
    for (char c : text) {
      // Testing the size before each further digit keeps the product from overflowing on a long
      // number. With a limit of 720, "9999" stops at its fourth digit because 999 is already over;
      // "999" leaves the loop as 999 and is refused by the check below. Setting 0 makes that same
      // check refuse bad characters.
      if (c < '0' || c > '9' || hours > most) {
        hours = 0;
        break;
      }
      hours = hours * 10 + (c - '0');
    }
  }
  if (hours < 1 || hours > most) {
    writeError(w, 400, "hours: expected a whole number from 1 to " + std::to_string(most));
    return std::nullopt;
  }
  // The current hour is one of those asked for, hence the minus one: hours=1 starts at this hour,
  // hours=24 starts 23 hours before it.
  return keys::HourOf(std::chrono::system_clock::now()) - (hours - 1) * 3600;
}

// The figure Totals ranks its groups by: input and output tokens only.
std::int64_t tokensOf(const keys::UsageCounts& c) {
  return c.InputTokens + c.OutputTokens;
}

}  // namespace

asio::awaitable<void> KeysHandler::Create(server::Request& r, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  // The body is read only once a store is known to exist, and parsed before the store is touched,
  // so a malformed request creates nothing.
  auto body = co_await readBody(r, w);
  if (!body) co_return;
  auto asked = keys::ParseNewKey(*body);
  if (!asked) {
    writeError(w, 400, asked.error().text);
    co_return;
  }
  Result<keys::CreatedKey> made = co_await store->Create(std::move(*asked));
  if (!made) {
    writeStoreError(w, made.error());
    co_return;
  }
  boost::json::object answer = keys::RecordJSON(made->Record);
  answer["usage"] = keys::UsageJSON({});  // nothing yet
  // The secret is joined to the record by hand, and no other handler here puts it in an answer.
  answer["key"] = made->Secret;
  writeJSON(w, 201, answer);
}

asio::awaitable<void> KeysHandler::List(server::Request&, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  Result<std::vector<keys::KeyRecord>> all = co_await store->List();
  if (!all) {
    writeStoreError(w, all.error());
    co_return;
  }
  boost::json::array list;
  for (const auto& k : *all) {
    // The counts are read one key after another, so the time taken grows with the number of keys.
    // A failed read makes that key's usage null and does not fail the list.
    boost::json::object o = co_await withUsage(svcCtx, k);
    list.emplace_back(std::move(o));
  }
  boost::json::object answer;
  answer["keys"] = std::move(list);
  writeJSON(w, 200, answer);
}

asio::awaitable<void> KeysHandler::Get(server::Request& r, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  Result<keys::KeyRecord> found = co_await store->Get(idOf(r.Path()));
  if (!found) {
    writeStoreError(w, found.error());
    co_return;
  }
  boost::json::object o = co_await withUsage(svcCtx, *found);
  writeJSON(w, 200, o);
}

asio::awaitable<void> KeysHandler::Update(server::Request& r, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  auto body = co_await readBody(r, w);
  if (!body) co_return;
  auto patch = keys::ParseKeyPatch(*body);
  if (!patch) {
    writeError(w, 400, patch.error().text);
    co_return;
  }
  // The store returns the record as changed, so the answer has the same form as Get's and needs no
  // second lookup.
  Result<keys::KeyRecord> changed = co_await store->Update(idOf(r.Path()), std::move(*patch));
  if (!changed) {
    writeStoreError(w, changed.error());
    co_return;
  }
  boost::json::object o = co_await withUsage(svcCtx, *changed);
  writeJSON(w, 200, o);
}

asio::awaitable<void> KeysHandler::Revoke(server::Request& r, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  // Kept in a variable because the answer names the id again after the wait.
  std::string id = idOf(r.Path());
  Result<void> done = co_await store->Revoke(id);
  if (!done) {
    writeStoreError(w, done.error());
    co_return;
  }
  boost::json::object answer;
  answer["id"] = id;
  answer["status"] = "revoked";
  writeJSON(w, 200, answer);
}

asio::awaitable<void> KeysHandler::Usage(server::Request& r, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  std::string_view path = r.Path();
  // The path must end in "/usage", which the routing has to ensure, as remove_suffix does not
  // check: "/keys/abc/usage" becomes "/keys/abc", and idOf then leaves "abc".
  path.remove_suffix(std::string_view("/usage").size());
  const std::string id = idOf(path);
  auto from = firstHourAsked(*store, r, w);
  if (!from) co_return;
  // The record itself is not used; the lookup is there so that an id the store does not know is
  // answered with its error before any rows are read.
  if (Result<keys::KeyRecord> found = co_await store->Get(id); !found) {
    writeStoreError(w, found.error());
    co_return;
  }
  Result<std::vector<keys::UsageRow>> rows = co_await store->ReadHourlyUsage(*from, id);
  if (!rows) {
    writeStoreError(w, rows.error());
    co_return;
  }
  boost::json::array list;
  for (const auto& row : *rows) list.emplace_back(keys::HourlyUsageJSON(row));
  boost::json::object answer;
  answer["id"] = id;
  // Counted from the clock at answering time: a start of 10:00 and a current hour of 12:00 give 2
  // + 1 = 3. If the hour turns while the store is read, the number is one higher than was asked
  // for.
  answer["hours"] = (keys::HourOf(std::chrono::system_clock::now()) - *from) / 3600 + 1;
  answer["usage"] = std::move(list);
  writeJSON(w, 200, answer);
}

asio::awaitable<void> KeysHandler::Totals(server::Request& r, server::Response& w) const {
  keys::KeyStore* store = storeOr503(svcCtx, w);
  if (store == nullptr) co_return;
  std::string by(queryValue(r.RawQuery(), "by"));
  if (by.empty()) by = "key";
  // The word is also used below as the name of a field in each group, so only these three may
  // pass.
  if (by != "key" && by != "account" && by != "model") {
    writeError(w, 400, "by: expected key, account or model");
    co_return;
  }
  auto from = firstHourAsked(*store, r, w);
  if (!from) co_return;
  Result<std::vector<keys::UsageRow>> rows = co_await store->ReadHourlyUsage(*from, "");
  if (!rows) {
    writeStoreError(w, rows.error());
    co_return;
  }
  std::map<std::string, keys::UsageCounts> groups;
  for (const auto& row : *rows) {
    // A group seen for the first time starts from default counts, and each further hourly row is
    // added to it.
    groups[by == "key" ? row.Key : by == "account" ? row.Account : row.Model] += row.Counts;
  }
  // A managed key is shown by its name as well; a revoked one, or a configured key's label, by
  // what it was counted under.
  std::map<std::string, std::string, std::less<>> names;
  // Names are needed for this grouping only, so the others skip the extra store read. If that read
  // fails, the whole answer fails.
  if (by == "key") {
    Result<std::vector<keys::KeyRecord>> all = co_await store->List();
    if (!all) {
      writeStoreError(w, all.error());
      co_return;
    }
    for (const auto& k : *all) names.emplace(k.ID, k.Name);
  }
  std::vector<std::pair<std::string, keys::UsageCounts>> sorted(groups.begin(), groups.end());
  // The map hands the groups over in name order and the stable sort keeps that order among equals,
  // so the answer is repeatable: a with 5 tokens, b with 9 and c with 5 come out as b, a, c.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return tokensOf(a.second) > tokensOf(b.second);
  });
  boost::json::array list;
  for (const auto& [group, counts] : sorted) {
    boost::json::object o;
    o[by] = group;
    if (by == "key") {
      auto name = names.find(group);
      o["name"] = name != names.end() ? name->second : group;
    }
    keys::AddCountsJSON(counts, o);
    list.emplace_back(std::move(o));
  }
  boost::json::object answer;
  answer["by"] = by;
  answer["hours"] = (keys::HourOf(std::chrono::system_clock::now()) - *from) / 3600 + 1;
  answer["usage"] = std::move(list);
  writeJSON(w, 200, answer);
}

}  // namespace zg::handlers
