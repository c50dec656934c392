// Answer helpers shared by the endpoints.
#pragma once

#include <boost/beast/http/field.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "handlers/service_context.h"
#include "pool/pool.h"
#include "server/http.h"
#include "wire/codec.h"

namespace zg::handlers {

// Status with {"error":{"message":<message>,"type":"api_error"}} and a newline, as JSON.
void writeError(server::Response& w, int status, std::string_view message);

// Status with {"error":{...},"type":"error"}, the Anthropic form of an error answer.
void writeAnthropicError(server::Response& w, int status, std::string_view message);

// The same two forms with an error type other than "api_error".
void writeErrorOfType(server::Response& w, int status, std::string_view type,
                      std::string_view message);
void writeAnthropicErrorOfType(server::Response& w, int status, std::string_view type,
                               std::string_view message);

// A Retry-After value: whole seconds, rounded up, at most a day.
std::string RetryAfterValue(double seconds);

// A whole JSON answer: Content-Type application/json, status, the encoded object and a newline.
void writeJSON(server::Response& w, int status, const boost::json::object& body);

// The conversation a request body names (prompt_cache_key, metadata.user_id): the field it came
// from and its value; an empty value names none.
struct SessionHint {
  std::string_view field;
  std::string_view value;
};

// A session key, held in place: it is read across the request's waits (a lease that waits for the
// store), where a buffer of the thread would not stay the request's, and it fits in the room below
// but for a peer address of unusual length.
class SessionKey {
 public:
  SessionKey() = default;
  SessionKey(const SessionKey&) = delete;
  SessionKey& operator=(const SessionKey&) = delete;

  void Append(std::string_view s);
  std::string_view View() const {
    return spilled_ ? std::string_view(heap_) : std::string_view(in_, size_);
  }
  operator std::string_view() const { return View(); }
  std::string String() const { return std::string(View()); }

 private:
  static constexpr std::size_t kRoom = 192;  // a field name, ":" and 128 bytes; "req-" and a peer
  char in_[kRoom];
  std::size_t size_ = 0;
  bool spilled_ = false;
  std::string heap_;
};

// The session a chat request belongs to: X-Session-ID; else the hint, as its field, ":" and its
// value; else "req-" and the peer address. A header or hint value longer than 128 bytes is
// replaced by "sha256:" and the base64 of its digest, so that bindings stay small.
void sessionIDFor(const server::Request& r, SessionHint hint, SessionKey& into);
std::string sessionIDFor(const server::Request& r, SessionHint hint = {});

// The four headers of a streamed answer.
void setStreamHeaders(server::Response& w);

// How long a stream may stay silent before a keep-alive is written; zero: never.
std::chrono::steady_clock::duration KeepAliveInterval(const LiveSettings& live);

// How a dialect writes an error answer: writeError or writeAnthropicError.
using ErrorWriter = void (*)(server::Response& w, int status, std::string_view message);
using TypedErrorWriter = void (*)(server::Response& w, int status, std::string_view type,
                                  std::string_view message);

// Answers a body that could not be read: 503 with Retry-After when the server's body budget was
// full (nothing was read; the client may send it again), else 400 "Failed to read request body".
void failBodyRead(const server::Request& r, server::Response& w, ErrorWriter fail);

// Reads the body and decodes it as R; on failure answers 400 in the dialect's form.
template <class R>
boost::asio::awaitable<std::optional<R>> readRequest(server::Request& r, server::Response& w,
                                                     ErrorWriter fail) {
  // Read without a coroutine of its own when the body came with the head.
  server::Request::BodyRead started = r.StartReadBody();
  if (auto* reading = std::get_if<boost::asio::awaitable<Result<std::string>>>(&started)) {
    Result<std::string> read = co_await std::move(*reading);
    started = std::move(read);
  }
  Result<std::string>& body = std::get<Result<std::string>>(started);
  if (!body) {
    failBodyRead(r, w, fail);
    co_return std::nullopt;
  }
  auto decoded = wire::Decode<R>(*body);
  // The body text goes now; the record holds what is left of it.
  std::string().swap(*body);
  r.DoneWithBody();
  if (!decoded) {
    fail(w, 400, "Invalid JSON: " + decoded.error().text);
    co_return std::nullopt;
  }
  std::optional<R> out(std::move(*decoded));
  co_return out;
}

// Answers a refused lease: 503 with the pool's text and its Retry-After in whole seconds.
void refuseLease(server::Response& w, const pool::PoolCapacityError& refused, ErrorWriter fail);

// A token count answer: 200, `head` (the object up to the count's key), the count, "}" and a
// newline.
void writeTokenCount(server::Response& w, std::string_view head, std::int64_t count);

// One server-sent event named by the record's Type: "event: <type>\ndata: <json>\n\n"; clients
// read the type from both.
template <class E>
void frameNamedEvent(const E& e, std::string& out) {
  out.append("event: ").append(e.Type).append("\ndata: ");
  wire::Write(e, out);
  out.append("\n\n");
}

// The buffer of this thread that whole answers are written into before they are handed to the
// response (which copies them): empty, with the room the last answers needed.
std::string& keptBody();
// Gives the room of a large answer back, so that one long answer is not held by the thread.
void releaseBody(std::string& body);

// Writes a record as the whole JSON answer: status 200 and a trailing newline.
template <class R>
void writeRecord(server::Response& w, const R& record) {
  std::string& body = keptBody();
  wire::Write(record, body);
  body.push_back('\n');
  w.SetHeader(boost::beast::http::field::content_type, "application/json");
  w.WriteHeader(200);
  w.Write(body);
  releaseBody(body);
}

}  // namespace zg::handlers
