// What the access log and the request metrics know of one request. The server fills the
// connection's side (id, peer, method, path, route, status, times, bytes); handlers fill what
// only they know (account, models, tokens, error text) through Response::Record().
// Belongs to the request's connection coroutine: no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zg::observe {

// Why a request was answered 503.
enum class Unavailable : unsigned char {
  kOther,
  kPoolCapacity,  // the pool or the account had no free slot
  kNoAccount,     // no account could take the request
  kBodyBudget,    // the server's budget for request bodies was full
  kDraining,      // the process is shutting down
  kStore,         // the shared account store could not be reached
  kCount,
};

struct RequestRecord {
  using Clock = std::chrono::steady_clock;

  std::string requestID;
  std::chrono::system_clock::time_point wallStart{};
  Clock::time_point start{};
  Clock::time_point firstByte{};  // when the status line went out; unset when nothing did
  std::string_view peer;
  std::string_view method;
  std::string_view path;  // decoded, without the query
  int route = 0;          // the router's index of the matched pattern plus one; 0: none
  int status = 0;
  uint64_t bytesIn = 0;   // request body bytes read
  uint64_t bytesOut = 0;  // answer bytes written, head included

  std::string key;  // the chat request's key: a managed key's name, or a configured key's label
  std::string account;
  std::string modelAsked;
  std::string modelSent;
  bool streamed = false;
  int64_t inputTokens = 0;
  int64_t outputTokens = 0;
  std::string error;  // never a secret: handlers put texts they also answer with
  Unavailable unavailable = Unavailable::kOther;
};

// An incoming X-Request-ID is kept when it is 1..64 characters of [A-Za-z0-9._-].
bool AcceptableRequestID(std::string_view id);

}  // namespace zg::observe
