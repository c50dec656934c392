// The client of the Zelto assistant service: one POST per chat request, answered whole
// (SendMessage) or as a stream of "data: " lines that a reader task turns into events
// (StreamMessage).
//
// Transport: the HTTP/1.1 client of h1_client.h, one per worker shard, on the shard's executor.
// - Overall time-out per exchange: ClientConfig::Timeout, DefaultTimeout (300 s) when zero. It
//   covers connecting (at most 10 s of it), sending, waiting and reading the whole body, so a
//   stream still running at the time-out is cut and its reader reports the error after the events
//   read so far.
// - The proxy environment variables are never read. An exchange goes through the proxy its caller
//   passes (the leased account's proxy_url: a CONNECT tunnel, see h1_client.h), else directly;
//   ClientConfig::ProxyURL is not used. TLS peers and host names are always verified, against
//   ClientConfig::CAFile when set.
// - Kept-alive connections: 100 idle in all, 20 per host and proxy, an idle one closed after 90 s
//   (ClientConfig::IdleConnTimeout) even when its host is never asked again; a connection serves
//   only exchanges through the same proxy (or none); a request on a kept connection that the
//   upstream had closed is sent again once on a fresh one.
//
// Caps, so that a slow or hostile upstream costs bounded memory:
// - A whole answer (status 200) larger than ClientConfig::MaxResponseBytes fails like a broken
//   read, "read response: answer larger than <N> bytes", as soon as that is known (at once when
//   its Content-Length says so, else one byte past the cap); nothing beyond the cap is kept and
//   the connection is closed rather than pooled.
// - The body of an error answer (any status but 200, whole or streamed: it becomes the text of
//   "zelto API error <status>: <body>") is read up to kMaxErrorBodyBytes; a longer one is cut to
//   its first kMaxErrorBodyBytes bytes, the rest is not read and the connection is closed.
// - A stream's queue holds at most kEventQueueSize events and at most
//   ClientConfig::MaxStreamQueueBytes bytes of them (an event counts the bytes of the JSON on its
//   "data: " line), except that one event larger than that cap passes when the queue is empty,
//   else the stream could never move on. A line longer than ClientConfig::MaxLineBytes
//   (LineScanner::kMaxLine) fails the stream ("line too long") whatever the cap.
// Both settings take zero or a negative value as the built-in default (kDefaultMaxResponseBytes,
// kDefaultMaxStreamQueueBytes), never as "no cap", so a configuration slip cannot switch a guard
// off.
//
// Streams. StreamMessage returns once the status and headers arrived; a reader task (one per
// stream, on the client's executor) reads the body line by line and hands each decoded
// event to a ZeltoEventStream queue. It reads the upstream only on demand: once the consumer has
// taken every event and waits for the next, never while the consumer writes what it took, so a
// slow client holds the upstream back through TCP rather than through memory here. What one piece
// of the body yields is queued as the caps above allow; past them the reader stops (it neither
// scans nor reads) until the consumer takes events. So a stream holds, besides at most one piece
// of the body and the line it is gathering, at most the byte cap or one larger event. The reader
// ends at "data: [DONE]" (after closing the queue it reads what is left of the body, at most
// 4 KiB within a second, so that the connection can serve the next exchange; else it is closed),
// at the end of the body, on a read error (an over-long line, a broken connection, the
// time-out), or when the consumer's ZeltoEventStream is destroyed. The exchange is not tied to the
// client connection that asked for it: the consumer reads the queue to its end.
//
// Thread safety: a ZeltoClient and its streams belong to one worker shard: every call on the
// thread that runs the client's executor (a single-threaded io_context). A ZeltoEventStream
// belongs to one consumer task at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include "common/result.h"
#include "upstream/h1_client.h"
#include "wire/records.h"

namespace zg::upstream {

inline constexpr std::chrono::seconds DefaultTimeout{300};

// Connection cache of the client's HTTP transport (see the mapping above).
// Idle connections kept per host when the caller sets no number, and kept besides those of the
// busiest host (account proxies are hosts of their own).
inline constexpr std::size_t kMaxIdlePerHost = 20;
inline constexpr std::size_t kMaxIdleConnections = 100;
inline constexpr std::chrono::seconds kIdleConnectionTimeout{90};

// Events a stream's reader queues from one piece of the body before it waits for room.
inline constexpr std::size_t kEventQueueSize = 100;

// The caps described at the top of this file.
inline constexpr std::size_t kDefaultMaxResponseBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kDefaultMaxStreamQueueBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

struct ClientConfig {
  std::string Endpoint;  // URL every request is posted to
  // A whole exchange, and a stream until its first event; 0 means DefaultTimeout.
  std::chrono::milliseconds Timeout{0};
  // After a stream's first event, the longest silence of the upstream before the stream is cut;
  // 0 means DefaultTimeout. A stream that keeps flowing is never cut.
  std::chrono::milliseconds StreamIdle{0};
  std::string Region;
  std::string ProfileID;  // sent as X-Zelto-Profile-Id when non-empty
  std::string ProxyURL;   // not used: the proxy is the account's, passed with each exchange
  std::string CAFile;     // trusted certificate authorities instead of the system's; empty: those
  // Largest whole answer; zero or less means kDefaultMaxResponseBytes.
  std::int64_t MaxResponseBytes = 0;
  // Bytes of events a stream queues ahead of its consumer; zero or less means
  // kDefaultMaxStreamQueueBytes.
  std::int64_t MaxStreamQueueBytes = 0;
  // Idle connections kept per host, so that a steady load of this many exchanges in flight never
  // connects again; zero or less means kMaxIdlePerHost.
  std::int64_t MaxIdlePerHost = 0;
  // An idle connection, and the TLS session of a host, unused this long is closed (dropped);
  // zero or less means kIdleConnectionTimeout.
  std::chrono::milliseconds IdleConnTimeout{0};
  // Longest line of a stream, its LF included; zero or less means LineScanner::kMaxLine. Not a
  // setting of the configuration: tests use a small one.
  std::int64_t MaxLineBytes = 0;
};

namespace detail {
struct EventQueue;
}

// The consumer's end of a streamed answer. Move-only. Read it with Next until it returns nullopt,
// then look at Err. Destroying it earlier stops the reader and releases the transfer.
class ZeltoEventStream {
 public:
  ZeltoEventStream(ZeltoEventStream&&) noexcept = default;
  ZeltoEventStream& operator=(ZeltoEventStream&& other) noexcept;
  ZeltoEventStream(const ZeltoEventStream&) = delete;
  ZeltoEventStream& operator=(const ZeltoEventStream&) = delete;
  ~ZeltoEventStream();

  // The next event in the order of the lines, or nullopt once the reader ended and every event it
  // produced was taken. One call at a time.
  boost::asio::awaitable<std::optional<wire::ZeltoStreamEvent>> Next();

  // Like Next, but waits at most `idle` (zero: without limit). An event, or no event and not
  // idle at the end of the stream, or no event and idle when the time passed first.
  struct Polled {
    std::optional<wire::ZeltoStreamEvent> event;
    bool idle = false;
  };
  // To co_await at once. Not a coroutine: an event already queued (or the end) completes the wait
  // without one, and a wait parks its caller without a frame of its own.
  struct NextInitiation;
  using NextOperation = boost::asio::deferred_async_operation<void(Polled), NextInitiation>;
  NextOperation NextWithin(std::chrono::steady_clock::duration idle);

  // The reader's error (line too long, broken connection, time-out); nullopt for a normal end.
  // Meaningful once Next returned nullopt: it comes after the last event.
  std::optional<Error> Err() const;

  // Events waiting in the queue right now (never more than kEventQueueSize).
  std::size_t Queued() const;
  // Their bytes, counted as the queue's cap counts them: never more than the cap, or one event.
  std::size_t QueuedBytes() const;

 private:
  friend class ZeltoClient;
  explicit ZeltoEventStream(std::shared_ptr<detail::EventQueue> queue);
  void release();
  // The next event, or the end, when either is there already; nullopt when NextWithin must wait.
  std::optional<Polled> takeReady();
  // Parks `handler` until an event, the end or `idle` (zero: no limit) has passed.
  void wait(std::chrono::steady_clock::duration idle, boost::asio::any_io_executor executor,
            boost::asio::any_completion_handler<void(Polled)> handler);

  std::shared_ptr<detail::EventQueue> queue_;
};

struct ZeltoEventStream::NextInitiation {
  ZeltoEventStream* stream;
  std::chrono::steady_clock::duration idle;

  template <class Handler>
  void operator()(Handler&& handler) const {
    if (std::optional<Polled> ready = stream->takeReady()) {
      std::forward<Handler>(handler)(std::move(*ready));
      return;
    }
    boost::asio::any_io_executor executor =
        boost::asio::prefer(boost::asio::get_associated_executor(handler),
                            boost::asio::execution::outstanding_work.tracked);
    // The type-erased handler lives in the thread's recycled blocks, not in a fresh allocation.
    stream->wait(idle, std::move(executor),
                 boost::asio::any_completion_handler<void(Polled)>(boost::asio::bind_allocator(
                     boost::asio::recycling_allocator<void>(), std::forward<Handler>(handler))));
  }
};

class ZeltoClient {
 public:
  // Builds the transport; opens no connection and checks no value. `executor` runs the transport
  // and the stream readers.
  ZeltoClient(ClientConfig cfg, boost::asio::any_io_executor executor);
  ZeltoClient(const ZeltoClient&) = delete;
  ZeltoClient& operator=(const ZeltoClient&) = delete;

  // One exchange with a whole answer. Sets req.Stream to false (the caller sees it) and encodes
  // `req` before returning, so `req` need not outlive the call.
  // Errors: "create request: ", "send request: ", "read response: " (a broken read, or "answer
  // larger than <N> bytes"), "unmarshal response: ", "zelto API error <status>: <body>" for any
  // status but 200 (the body cut to kMaxErrorBodyBytes). The last is of kind kStatus with the
  // status and the Retry-After seconds; a failure to reach the upstream or a broken read is of
  // kind kTransport, so callers can tell what another account might fix.
  // `proxyURL`: the account's http:// proxy, empty for a direct exchange; a bad one fails with
  // "create request: proxy url: ", one that cannot be reached or refuses with "send request:
  // connect proxy <host:port>: ". `accessToken` (and `proxyURL`) are read before the exchange
  // first waits: they need to live only until this returns.
  boost::asio::awaitable<Result<wire::ZeltoResponse>> SendMessage(std::string_view accessToken,
                                                                  wire::ZeltoRequest& req,
                                                                  std::string_view proxyURL = {});

  // One exchange with a streamed answer; returns once the status and headers arrived. Sets
  // req.Stream to true (the caller sees it) and encodes `req` before returning.
  // Errors: "create request: ", "send stream request: ", "zelto API error <status>: <body>" for any
  // status but 200 (the body cut to kMaxErrorBodyBytes); on error no reader runs. `proxyURL` as
  // for SendMessage.
  boost::asio::awaitable<Result<ZeltoEventStream>> StreamMessage(std::string_view accessToken,
                                                                 wire::ZeltoRequest& req,
                                                                 std::string_view proxyURL = {});

  // The shard's HTTP client, for the other exchanges of the shard (the token exchanges): they
  // share its connections, TLS context and CA file. Same thread rule as the ZeltoClient.
  H1Client& Http() { return httpClient_; }

  // Replaces ClientConfig::Timeout and StreamIdle (zero: DefaultTimeout) for the exchanges that
  // begin from now on; those in progress keep theirs. Same thread rule as the ZeltoClient.
  void SetTimeouts(std::chrono::milliseconds timeout, std::chrono::milliseconds streamIdle);

 private:
  HttpRequest newRequest(const wire::ZeltoRequest& req, std::string_view accessToken,
                         std::string_view proxyURL) const;
  void setHeaders(HttpRequest& request, std::string_view accessToken) const;
  boost::asio::awaitable<Result<wire::ZeltoResponse>> sendMessage(HttpRequest request);
  boost::asio::awaitable<Result<ZeltoEventStream>> streamMessage(HttpRequest request);

  std::string endpoint_;
  H1Client httpClient_;
  std::string region_;  // kept with the configuration; the exchange does not use it
  std::string profileID_;
  std::size_t maxResponseBytes_;
  std::size_t maxStreamQueueBytes_;
  std::size_t maxLineBytes_;
  std::chrono::milliseconds timeout_;  // each exchange's own overall time-out
  std::chrono::milliseconds streamIdle_;
  boost::asio::any_io_executor executor_;
};

std::unique_ptr<ZeltoClient> NewZeltoClient(ClientConfig cfg,
                                            boost::asio::any_io_executor executor);

}  // namespace zg::upstream
