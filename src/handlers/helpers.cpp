/*
 * Builds the answers and session keys that endpoint code shares: error bodies in two dialects,
 * whole JSON answers, token counts, refusals with Retry-After, and the headers of a stream. The
 * four error writers differ only in the type and the closing text they hand to writeErrorBody.
 * Refusals go out through the caller's ErrorWriter, so one path serves both dialects. Whole
 * answers set their headers first, then the status, then the body, so a helper that adds a header
 * does it before calling the writer.
 */
#include "handlers/helpers.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <algorithm>
#include <boost/beast/http/field.hpp>
#include <cmath>

#include "wire/json.h"

namespace zg::handlers {

namespace http = boost::beast::http;

namespace {

// {"error":{"message":<message>,"type":<type>}<tail> and a newline.
void writeErrorBody(server::Response& w, int status, std::string_view type,
                    std::string_view message, std::string_view tail) {
  w.Record().error = message;
  std::string body = R"({"error":{"message":)";
  wire::WriteJSONString(message, body);
  // The type goes in without JSON escaping, unlike the message, so it must be a plain word. The
  // tail has to close the outer object, since only the inner one is closed here.
  body.append(R"(,"type":")").append(type).append("\"}").append(tail).push_back('\n');
  w.SetHeader(http::field::content_type, "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

void writeError(server::Response& w, int status, std::string_view message) {
  writeErrorBody(w, status, "api_error", message, "}");
}

void writeAnthropicError(server::Response& w, int status, std::string_view message) {
  writeErrorBody(w, status, "api_error", message, R"(,"type":"error"})");
}

void writeErrorOfType(server::Response& w, int status, std::string_view type,
                      std::string_view message) {
  writeErrorBody(w, status, type, message, "}");
}

void writeAnthropicErrorOfType(server::Response& w, int status, std::string_view type,
                               std::string_view message) {
  writeErrorBody(w, status, type, message, R"(,"type":"error"})");
}

std::string& keptBody() {
  thread_local std::string body = [] {
    std::string b;
    b.reserve(1024);  // a typical answer, written without growing
    return b;
  }();
  // Clearing keeps the capacity. The thread has one such buffer, so a second call empties what the
  // first caller wrote; finish with it before any wait or nested use.
  body.clear();
  return body;
}

void releaseBody(std::string& body) {
  // Answers up to this size keep their room for the next one.
  constexpr std::size_t kKeptBytes = 64 * 1024;
  // clear() would keep the memory, so the swap with an empty string is what frees it. A capacity
  // of exactly 64 KiB is still kept.
  if (body.capacity() > kKeptBytes) std::string().swap(body);
}

void writeTokenCount(server::Response& w, std::string_view head, std::int64_t count) {
  // The head must end right where the number belongs: {"n": with a count of 12 becomes {"n":12}.
  std::string body(head);
  wire::WriteJSONInt(count, body);
  body.append("}\n");
  w.SetHeader(http::field::content_type, "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

std::string RetryAfterValue(double seconds) {
  double after = std::ceil(seconds);
  // The cap is applied before the cast, so a huge or infinite wait cannot overflow the integer.
  // 0.2 gives "1", 90000 gives "86400", and zero, a negative number or NaN gives "0".
  return std::to_string(after > 0 ? static_cast<std::int64_t>(std::min(after, 86400.0)) : 0);
}

void writeJSON(server::Response& w, int status, const boost::json::object& body) {
  std::string text;
  wire::WriteJSON(body, text);
  text.push_back('\n');
  w.SetHeader(http::field::content_type, "application/json");
  w.WriteHeader(status);
  w.Write(text);
}

void refuseLease(server::Response& w, const pool::PoolCapacityError& refused, ErrorWriter fail) {
  // Whole seconds, rounded up, so a client that waits as told finds room.
  w.SetHeader(http::field::retry_after, RetryAfterValue(refused.RetryAfterSeconds));
  switch (refused.Why) {
    case pool::Refusal::kStoreUnavailable:
      w.Record().unavailable = observe::Unavailable::kStore;
      break;
    case pool::Refusal::kNoAccount:
      w.Record().unavailable = observe::Unavailable::kNoAccount;
      break;
    case pool::Refusal::kGlobalCapacity:
    case pool::Refusal::kAccountCapacity:
      w.Record().unavailable = observe::Unavailable::kPoolCapacity;
      break;
  }
  fail(w, 503, refused.Message);
}

void failBodyRead(const server::Request& r, server::Response& w, ErrorWriter fail) {
  if (r.BodyRefused()) {
    w.SetHeader(http::field::retry_after, "1");
    w.Record().unavailable = observe::Unavailable::kBodyBudget;
    fail(w, 503, "Server busy: too many request bodies in flight, retry shortly");
    return;
  }
  fail(w, 400, "Failed to read request body");
}

namespace {

// A session id longer than this is bound under its digest, so a binding stays small whatever a
// client sends.
constexpr std::size_t kMaxSessionValueBytes = 128;

// The value itself, or when longer than kMaxSessionValueBytes, "sha256:" and the base64 of its
// digest.
void appendSessionValue(SessionKey& id, std::string_view value) {
  if (value.size() <= kMaxSessionValueBytes) return id.Append(value);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(value.data()), value.size(), digest);
  // Base64 turns every 3 bytes, or part of them, into 4 characters: a 32-byte digest takes 44,
  // plus one for the NUL that EVP_EncodeBlock writes. The returned n leaves the NUL out.
  unsigned char encoded[4 * ((sizeof digest + 2) / 3) + 1];
  int n = EVP_EncodeBlock(encoded, digest, sizeof digest);
  id.Append("sha256:");
  id.Append(std::string_view(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n)));
}

}  // namespace

void SessionKey::Append(std::string_view s) {
  // With 190 bytes held, 2 more still fit and 3 more move the whole key to heap_. After that in_
  // and size_ are no longer read, and a view taken before an Append must not be used.
  if (!spilled_ && size_ + s.size() <= kRoom) {
    std::copy(s.begin(), s.end(), in_ + size_);
    size_ += s.size();
    return;
  }
  if (!spilled_) {
    heap_.assign(in_, size_);
    spilled_ = true;
  }
  heap_.append(s);
}

void sessionIDFor(const server::Request& r, SessionHint hint, SessionKey& into) {
  std::string_view header = r.Header("X-Session-ID");
  // The key is appended to, so `into` should come in empty. Only the value is ever digested; a
  // hint's field stays readable in front of it.
  if (!header.empty()) return appendSessionValue(into, header);
  if (!hint.value.empty()) {
    into.Append(hint.field);
    into.Append(":");
    return appendSessionValue(into, hint.value);
  }
  into.Append("req-");
  into.Append(r.PeerAddress());
}

std::string sessionIDFor(const server::Request& r, SessionHint hint) {
  SessionKey id;
  sessionIDFor(r, hint, id);
  return id.String();
}

void setStreamHeaders(server::Response& w) {
  w.SetHeader(http::field::content_type, "text/event-stream");
  w.SetHeader(http::field::cache_control, "no-cache");
  w.SetHeader(http::field::connection, "keep-alive");
  // Tells an nginx proxy in front not to hold events back in its buffer.
  w.SetHeader("X-Accel-Buffering", "no");
}

std::chrono::steady_clock::duration KeepAliveInterval(const LiveSettings& live) {
  return SecondsSetting(live.Config.Server.StreamKeepAliveSeconds);
}

}  // namespace zg::handlers
