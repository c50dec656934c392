// The client of the Zelto assistant service: one POST per chat request, answered whole
// (SendMessage) or as a stream of "data: " lines that a reader task turns into events
// (StreamMessage).
//
// Transport (on the shared libcurl layer, one multi handle):
// - Overall time-out per exchange: ClientConfig::Timeout, DefaultTimeout (300 s) when zero. It
//   covers connecting, sending, waiting and reading the whole body, so a stream still running at
//   the time-out is cut and its reader reports the error after the events read so far.
// - No proxy, whatever the environment says (ClientConfig::ProxyURL is not used). TLS peers and
//   host names are always verified.
// - Connection reuse. Idle limits map onto libcurl as follows:
//   * 100 idle connections in all -> CURLMOPT_MAXCONNECTS 100: once a transfer ends and the cache
//     holds more connections than that, curl closes the oldest idle one. Connections in use are
//     never closed for it, and no transfer ever waits for a connection.
//   * idle connections closed after 90 s -> CURLOPT_MAXAGE_CONN 90: a connection idle for longer is
//     never reused; curl closes it when it next looks at its cache (at the next transfer), not on a
//     timer of its own.
//   * 20 idle connections per host -> no libcurl counterpart. CURLMOPT_MAX_HOST_CONNECTIONS limits
//     every connection to a host, busy ones included, so setting it would make requests queue
//     behind one another; it stays unset. The client posts to one host only, so up to 100 (not 20)
//     idle connections to it may stay open after a burst.
//
// Streams. StreamMessage returns once the status and headers arrived; a reader task (one per
// stream, on a strand of the client's executor) reads the body line by line and hands each decoded
// event to a ZeltoEventStream queue of at most kEventQueueSize events, waiting while it is full, so
// that the transfer pauses. The reader ends at "data: [DONE]" (the rest of the body is not read),
// at the end of the body, on a read error (an over-long line, a broken connection, the time-out),
// or when the consumer's ZeltoEventStream is destroyed. The exchange is not tied to the client
// connection that asked for it: the consumer reads the queue to its end.
//
// Thread safety: ZeltoClient may be shared by any number of tasks on any threads; it does not
// change after construction. A ZeltoEventStream belongs to one consumer task at a time, its reader
// runs on its own strand.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "upstream/http_client.h"
#include "wire/records.h"

namespace zg::upstream {

inline constexpr std::chrono::seconds DefaultTimeout{300};

// Connection cache of the client's HTTP transport (see the mapping above).
inline constexpr long kMaxIdleConnections = 100;
inline constexpr std::chrono::seconds kIdleConnectionTimeout{90};

// Events a stream's reader may run ahead of its consumer.
inline constexpr std::size_t kEventQueueSize = 100;

struct ClientConfig {
  std::string Endpoint;                  // URL every request is posted to
  std::chrono::milliseconds Timeout{0};  // overall time-out per exchange; 0 means DefaultTimeout
  std::string Region;
  std::string ProfileID;  // sent as X-Zelto-Profile-Id when non-empty
  std::string ProxyURL;   // never filled and not used: the client never uses a proxy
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
  boost::asio::awaitable<Polled> NextWithin(std::chrono::steady_clock::duration idle);

  // The reader's error (line too long, broken connection, time-out); nullopt for a normal end.
  // Meaningful once Next returned nullopt: it comes after the last event.
  std::optional<Error> Err() const;

  // Events waiting in the queue right now (never more than kEventQueueSize).
  std::size_t Queued() const;

 private:
  friend class ZeltoClient;
  explicit ZeltoEventStream(std::shared_ptr<detail::EventQueue> queue);
  void release();

  std::shared_ptr<detail::EventQueue> queue_;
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
  // Errors: "create request: ", "send request: ", "read response: ", "unmarshal response: ",
  // "zelto API error <status>: <body>" for any status but 200.
  boost::asio::awaitable<Result<wire::ZeltoResponse>> SendMessage(std::string accessToken,
                                                                  wire::ZeltoRequest& req);

  // One exchange with a streamed answer; returns once the status and headers arrived. Sets
  // req.Stream to true (the caller sees it) and encodes `req` before returning.
  // Errors: "create request: ", "send stream request: ", "zelto API error <status>: <body>" for any
  // status but 200; on error no reader runs.
  boost::asio::awaitable<Result<ZeltoEventStream>> StreamMessage(std::string accessToken,
                                                                 wire::ZeltoRequest& req);

 private:
  HttpRequest newRequest(const wire::ZeltoRequest& req, std::string_view accessToken) const;
  void setHeaders(HttpRequest& request, std::string_view accessToken) const;
  boost::asio::awaitable<Result<wire::ZeltoResponse>> sendMessage(HttpRequest request);
  boost::asio::awaitable<Result<ZeltoEventStream>> streamMessage(HttpRequest request);

  std::string endpoint_;
  HttpClient httpClient_;
  std::string region_;  // kept with the configuration; the exchange does not use it
  std::string profileID_;
  boost::asio::any_io_executor executor_;
};

std::unique_ptr<ZeltoClient> NewZeltoClient(ClientConfig cfg,
                                            boost::asio::any_io_executor executor);

}  // namespace zg::upstream
