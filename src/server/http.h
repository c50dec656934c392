// The HTTP server's surface for handlers: the request they read and the response they write.
//
// Each connection runs on one coroutine (an implicit strand); a Request and its Response belong
// to that coroutine and are used by one handler at a time, so neither needs a lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"
#include "observe/request_record.h"
#include "server/head_fields.h"

namespace zg::keys {
struct KeyRecord;
}  // namespace zg::keys

namespace zg::server {

class Connection;

class Request {
 public:
  // `rawPath` and `rawQuery` view the target in `headers`; `decodedPath` is the path when
  // percent-decoding changed it.
  Request(Connection& conn, std::string method, std::optional<std::string> decodedPath,
          std::string_view rawPath, std::string_view rawQuery, HeaderFields headers,
          std::string_view peer, unsigned version);
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  std::string_view Method() const { return method_; }
  // The URL path after percent-decoding.
  std::string_view Path() const { return path_; }
  // The query string as sent, without "?".
  std::string_view RawQuery() const { return rawQuery_; }
  // First value of the header, names matched regardless of case; empty when absent.
  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  const HeaderFields& Headers() const { return headers_; }
  // "ip:port", an IPv6 address in brackets.
  std::string_view PeerAddress() const { return peer_; }
  // 10 or 11.
  unsigned Version() const { return version_; }
  // The declared Content-Length, if the request declares one.
  std::optional<uint64_t> ContentLength() const;

  // Caps what ReadBody may deliver; reading past it fails and closes the connection after the
  // answer. A negative limit means none.
  void LimitBody(int64_t maxBytes) { bodyLimit_ = maxBytes; }

  // Reads the whole body (answering "Expect: 100-continue" first when asked). Fails with
  // "read body: ..." when the peer breaks off, stalls or the body passes the limit. The body's
  // bytes count against the server's body budget until DoneWithBody or the end of the request;
  // when they would not fit, nothing is read and BodyRefused tells so (answer 503).
  boost::asio::awaitable<Result<std::string>> ReadBody();
  // The same without a coroutine when the body came with the head (nearly always): its result
  // then; else the awaitable that reads it.
  using BodyRead = std::variant<Result<std::string>, boost::asio::awaitable<Result<std::string>>>;
  BodyRead StartReadBody();
  bool BodyRefused() const;
  // The body and what was parsed from it are no longer held: its budget goes back.
  void DoneWithBody();
  // Completes once the client has closed its side or its connection broke, while the answer has
  // not begun (a request waiting for something before it answers); never when the client sends
  // more instead (a pipelined request). Cancel it by the awaiting operation's cancellation.
  boost::asio::awaitable<void> ClientGone();

  // The record of the managed client key the API-key guard let the request in with, else null.
  const std::shared_ptr<const keys::KeyRecord>& ManagedKey() const { return managedKey_; }
  void SetManagedKey(std::shared_ptr<const keys::KeyRecord> key) { managedKey_ = std::move(key); }

 private:
  Connection& conn_;
  std::string method_;
  std::string decodedPath_;
  HeaderFields headers_;  // holds the target that path_ (unless decoded) and rawQuery_ view
  std::string_view path_;
  std::string_view rawQuery_;
  std::string_view peer_;
  unsigned version_;
  int64_t bodyLimit_ = -1;
  std::shared_ptr<const keys::KeyRecord> managedKey_;
};

class Response {
 public:
  explicit Response(Connection& conn);

  // Headers sent with the status; changes after the first flush have no effect.
  HeaderFields& Headers() { return headers_; }
  void SetHeader(boost::beast::http::field name, std::string_view value) {
    headers_.set(name, value);
  }
  void SetHeader(std::string_view name, std::string_view value) { headers_.set(name, value); }

  // The status of the answer (200 unless set); only the first call counts, as once sent it cannot
  // change.
  void WriteHeader(int status);
  int Status() const { return status_ == 0 ? 200 : status_; }
  bool HeaderWritten() const { return status_ != 0; }

  // Appends to the body. Without a flush the whole body goes out at the end with a Content-Length.
  void Write(std::string_view data) { pending_.append(data); }

  // Sends the status line and headers (chunked) if not yet sent, then what was written so far.
  // Returns false once the client is gone; writes to a gone client are dropped silently.
  boost::asio::awaitable<bool> Flush() { return Flush(std::string_view()); }
  // The same, with `data` sent after what was written, without copying it when nothing was (a
  // stream's events). `data` must stay as it is until the flush returns.
  boost::asio::awaitable<bool> Flush(std::string_view data);
  // The same without waiting, for a socket that takes it whole (nearly always): true when the
  // flush is over (sent, or the client gone); false when the socket is full: then
  // `co_await Flush(data)`, with the same data and nothing written between, sends the rest.
  bool TryFlush(std::string_view data = {});

  // Used by the server after the handler returns.
  boost::asio::awaitable<void> Finish();

  // What the access log and the metrics record of this request; handlers add what they know
  // (account, models, tokens, error text).
  observe::RequestRecord& Record() { return record_; }

  // What the layers above keep with the request until its answer is done: the settings it is
  // served under (handlers/live_settings.h). Here, because every step of a handler holds the
  // Response it answers on; the server only keeps it.
  void SetContext(std::shared_ptr<const void> context) { context_ = std::move(context); }
  const std::shared_ptr<const void>& Context() const { return context_; }

 private:
  friend class Connection;
  // TryFlush's step: Flush's result, or nothing when the rest (in pending_) waits for the socket.
  std::optional<bool> flushNow(std::string_view data);

  Connection& conn_;
  HeaderFields headers_;
  std::string pending_;
  int status_ = 0;
  bool streaming_ = false;
  bool unsent_ = false;  // pending_ holds the rest of a write the socket could not take at once
  observe::RequestRecord record_;
  std::shared_ptr<const void> context_;
};

// Handlers run on the connection's coroutine and own nothing beyond their call.
using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;

// Writes the plain-text error answer: status, text/plain with nosniff, the message and a newline.
void WritePlainError(Response& w, int status, std::string_view message);

// The awaitable of an answer already written, for handlers that are not coroutines themselves.
boost::asio::awaitable<void> Answered();

}  // namespace zg::server
