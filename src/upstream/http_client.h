// Outbound HTTP(S) exchanges on libcurl's multi interface, driven by Asio.
//
// Ownership. An HttpClient owns one or more lanes. A lane owns one curl multi handle (and with it
// a connection cache), the asio descriptors that watch curl's sockets, the one timer curl asks
// for, and every transfer (easy handle) running on it. Transfers are spread over the lanes
// round-robin; connections are reused within a lane.
//
// Executors. A multi handle is not thread safe, so each lane serialises all of its work on its own
// strand of the io_context executor given at construction: adding and removing easy handles,
// curl's socket and timer callbacks, and the write and header callbacks that curl calls from
// inside curl_multi_socket_action. Callers may await on any thread; their completions are always
// posted to the caller's executor, never run inline inside a curl callback. No thread is started
// per request and no server thread ever blocks on the network. Name resolution is the exception
// to "no thread": curl's threaded resolver runs each lookup on a short-lived helper thread; lookups
// are cached per lane for 60 s and connections are reused, so this happens per new connection.
//
// Cancellation. Every transfer ends at its overall time-out at the latest. A streamed transfer is
// also cancelled by HttpStream::Cancel or by destroying its HttpStream: the removal is posted to
// the lane's strand, which removes the easy handle from the multi handle and frees it. Destroying
// the HttpClient aborts whatever still runs on its lanes; pending awaits then complete with
// "transfer aborted". Easy handles are freed by RAII on every path.
//
// Backpressure. A streamed body is handed over in pieces through a buffer of at most
// kStreamBufferLimit bytes (plus one curl write of at most 16 KiB). When the consumer falls
// behind, the write callback pauses the transfer (CURL_WRITEFUNC_PAUSE) and the next Read resumes
// it.
//
// Thread safety: HttpClient may be shared by any number of tasks on any threads. An HttpStream
// belongs to one task at a time. Clients must be destroyed before their io_context.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"
#include "upstream/http_types.h"

namespace zg::upstream {

// The client's proxy for requests that name none; a request's own HttpRequest::proxyURL always
// wins (a CONNECT tunnel, whatever the environment says, no_proxy included).
enum class ProxyMode {
  kNone,         // never a proxy, whatever the environment says
  kEnvironment,  // http_proxy / HTTPS_PROXY / ALL_PROXY / NO_PROXY, as curl reads them
  kExplicit,     // HttpClientOptions::proxyURL
};

struct HttpClientOptions {
  // Overall time-out of one exchange: connecting, sending, waiting and reading the whole body
  // (including time a streamed transfer spends paused). Zero means none.
  std::chrono::milliseconds timeout{0};
  ProxyMode proxyMode = ProxyMode::kNone;
  std::string proxyURL;
  // Connections kept open in a lane's cache after their transfer ended.
  long maxIdleConnections = 100;
  // An idle connection older than this is not reused (it is closed instead).
  std::chrono::seconds idleTimeout{90};
  // CA bundle file; empty means the system's CA store. Peers and host names are always verified.
  std::string caFile;
  // Independent multi handles; more lanes spread curl's work (TLS included) over more threads.
  int lanes = 1;
  // A whole answer (Do) larger than this fails with "answer larger than N bytes"; 0: no cap.
  std::size_t maxBodyBytes = 16 * 1024 * 1024;
};

// Largest amount of streamed body held for a consumer that has not read it yet.
inline constexpr std::size_t kStreamBufferLimit = 64 * 1024;

namespace detail {
class Lane;
struct Transfer;
}  // namespace detail

// A streamed answer: status and headers have arrived, the body is read piece by piece.
// Move-only; destroying it before the body ended cancels the transfer.
class HttpStream {
 public:
  HttpStream(HttpStream&&) noexcept;
  HttpStream& operator=(HttpStream&&) noexcept;
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;
  ~HttpStream();

  int status() const { return status_; }
  const HttpHeaders& headers() const { return headers_; }
  std::string_view Header(std::string_view name) const;

  // The next piece of the body; an empty piece means the body ended normally. After an error or
  // the end, further calls repeat that outcome.
  boost::asio::awaitable<Result<std::string>> Read();
  // Reads the rest of the body.
  boost::asio::awaitable<Result<std::string>> ReadAll();
  // Aborts the transfer; a later Read fails with "transfer aborted". Idempotent.
  void Cancel();

 private:
  friend class HttpClient;
  HttpStream(std::shared_ptr<detail::Lane> lane, std::shared_ptr<detail::Transfer> transfer,
             int status, HttpHeaders headers);

  std::shared_ptr<detail::Lane> lane_;
  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  HttpHeaders headers_;
};

class HttpClient {
 public:
  // No connection is opened here.
  HttpClient(boost::asio::any_io_executor executor, HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One exchange with the whole answer. Fails on a network error, the time-out or a body that
  // cannot be read; any HTTP status is a success here.
  boost::asio::awaitable<Result<HttpResponse>> Do(HttpRequest request);

  // Sends the request and returns as soon as the final status and headers have arrived.
  // Fails on a network error or the time-out before that point.
  boost::asio::awaitable<Result<HttpStream>> Stream(HttpRequest request);

  const HttpClientOptions& options() const { return options_; }

 private:
  std::shared_ptr<detail::Lane> nextLane();

  HttpClientOptions options_;
  std::vector<std::shared_ptr<detail::Lane>> lanes_;
  std::atomic<std::size_t> nextLane_{0};
};

}  // namespace zg::upstream
