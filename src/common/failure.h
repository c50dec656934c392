// What a failure means. Its kind is decided once, where the error is made (Error::kind); the retry
// rule, the account's health, the metrics and the HTTP answer each read their column of one table
// (MeaningOf) instead of looking at statuses or texts again.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zg {

enum class ErrorKind : std::uint8_t {
  kOther,  // a malformed answer or another fault of no one in particular: trying again won't help
  // The upstream's error answers; Error::status holds its status.
  kClientMistake,    // it blamed the request itself (400, 404, 413, 422)
  kRateLimited,      // it limited the account (429), with Error::retryAfterSeconds
  kUpstreamFailed,   // it failed itself (5xx)
  kAccessRefused,    // it refused the account's access token (401, 403)
  kUpstreamRefused,  // any other error status of 400 or more
  kTransport,        // a peer could not be reached, or the exchange broke before it ended
  // The identity service.
  kTokenRejected,       // it refused the refresh token itself (invalid_grant)
  kCannotAuthenticate,  // the account's kind of credentials cannot obtain a token at all
  kExchangeFailed,      // the exchange failed otherwise: unreachable, an error status, a bad answer
  // The account store.
  kStoreUnavailable,  // a shared store that cannot be reached now or did not answer in time
  kTokenLockBusy,     // another gateway's token exchange of the account (or its lock, left by a
                      // gateway that died) outlasted the wait: another account may do better
  kStoreFailed,       // the store could not make a change durable, or answered what it should not
  kNotFound,          // the account is not (or no longer) there
  // This gateway's own set-up cannot serve the exchange (an unreadable CA file, say): no account's
  // fault, and no other account does better.
  kLocalConfig,
  // An administration change that would break a rule of what is stored (a name already in use).
  kConflict,
  kCount
};

// How a failure counts for the account it happened on.
enum class Health : std::uint8_t {
  kNotTheAccount,  // changes nothing
  kDisable,        // the account is disabled: its credentials cannot obtain a token
  kCool,           // cools down for the Retry-After, else the rate-limit cooldown
  kStrike,         // adds to its failure streak
};

// What the metrics count an upstream exchange as.
enum class UpstreamOutcome : std::uint8_t {
  kOk,
  kTransport,
  kStatus429,
  kStatus4xx,
  kStatus5xx,
  kOther,
  kCount
};

// How a chat request that failed with it is answered, when no other account took it.
enum class Answer : std::uint8_t {
  kAsFailed,        // the failed step's own answer: 500 "Authentication failed: ...", 502 ...
  kUpstreamStatus,  // the upstream's status, as the dialect's invalid-request (or not-found) error
  kRateLimited,     // 429 with Retry-After when every try was limited; else as kAsFailed
  kStoreUnavailable,  // 503 with Retry-After: 1
};

struct Meaning {
  bool anotherAccount;  // another account may do better
  bool freshToken;      // the access token was refused: one exchange for a new one first
  Health health;
  UpstreamOutcome outcome;
  Answer answer;
  int adminStatus;  // the status of an administration request that failed with it
};

namespace detail {
using K = ErrorKind;
using H = Health;
using O = UpstreamOutcome;
using A = Answer;
struct Row {
  ErrorKind kind;
  Meaning meaning;
};
// clang-format off
inline constexpr Row kMeaningRows[] = {
    //                            another fresh  health            outcome         answer                 admin
    {K::kOther,              {false, false, H::kNotTheAccount, O::kOther,     A::kAsFailed,          500}},
    {K::kClientMistake,      {false, false, H::kNotTheAccount, O::kStatus4xx, A::kUpstreamStatus,    500}},
    {K::kRateLimited,        {true,  false, H::kCool,          O::kStatus429, A::kRateLimited,       500}},
    {K::kUpstreamFailed,     {true,  false, H::kStrike,        O::kStatus5xx, A::kAsFailed,          500}},
    {K::kAccessRefused,      {true,  true,  H::kStrike,        O::kStatus4xx, A::kAsFailed,          500}},
    {K::kUpstreamRefused,    {false, false, H::kNotTheAccount, O::kStatus4xx, A::kAsFailed,          500}},
    {K::kTransport,          {true,  false, H::kStrike,        O::kTransport, A::kAsFailed,          500}},
    {K::kTokenRejected,      {true,  false, H::kDisable,       O::kOther,     A::kAsFailed,          500}},
    {K::kCannotAuthenticate, {true,  false, H::kDisable,       O::kOther,     A::kAsFailed,          500}},
    {K::kExchangeFailed,     {true,  false, H::kStrike,        O::kOther,     A::kAsFailed,          500}},
    // The store is the same for every account: trying another one only waits again.
    {K::kStoreUnavailable,   {false, false, H::kNotTheAccount, O::kOther,     A::kStoreUnavailable,  503}},
    {K::kTokenLockBusy,      {true,  false, H::kNotTheAccount, O::kOther,     A::kStoreUnavailable,  503}},
    {K::kStoreFailed,        {false, false, H::kNotTheAccount, O::kOther,     A::kAsFailed,          500}},
    {K::kNotFound,           {true,  false, H::kNotTheAccount, O::kOther,     A::kAsFailed,          404}},
    {K::kLocalConfig,        {false, false, H::kNotTheAccount, O::kOther,     A::kAsFailed,          500}},
    {K::kConflict,           {false, false, H::kNotTheAccount, O::kOther,     A::kAsFailed,          409}},
};
// clang-format on

// Every kind has its row, in the order of the enum.
constexpr bool everyKindOnce() {
  if (std::size(kMeaningRows) != static_cast<std::size_t>(ErrorKind::kCount)) return false;
  for (std::size_t i = 0; i < std::size(kMeaningRows); ++i) {
    if (static_cast<std::size_t>(kMeaningRows[i].kind) != i) return false;
  }
  return true;
}
static_assert(everyKindOnce(), "one row per ErrorKind, in its order");
}  // namespace detail

constexpr const Meaning& MeaningOf(ErrorKind kind) {
  return detail::kMeaningRows[static_cast<std::size_t>(kind)].meaning;
}

// The kind of an upstream error answer with this status.
constexpr ErrorKind UpstreamStatusKind(int status) {
  switch (status) {
    case 400:
    case 404:
    case 413:
    case 422:
      return ErrorKind::kClientMistake;
    case 401:
    case 403:
      return ErrorKind::kAccessRefused;
    case 429:
      return ErrorKind::kRateLimited;
    default:
      break;
  }
  if (status >= 500) return ErrorKind::kUpstreamFailed;
  if (status >= 400) return ErrorKind::kUpstreamRefused;
  return ErrorKind::kOther;  // not an error status: an answer we cannot use
}

}  // namespace zg
