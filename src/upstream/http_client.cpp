/*
 * Runs HTTP exchanges on libcurl's multi interface for coroutine callers, with Asio doing the
 * waiting. Do and Stream build a Transfer on the caller's thread and post it to a Lane, picked in
 * turn; from then on it is touched on that lane's strand. curl says through onSocket and onTimer
 * what to wait for, the waits lead to action, and action lets curl move data and collects ended
 * transfers. Results are posted back to the caller's executor. A streamed body goes through a
 * limited buffer: when it is full curl is paused, and the next Read resumes it.
 */
#include "upstream/http_client.h"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upstream/proxy_url.h"

namespace zg::upstream {
namespace asio = boost::asio;

namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal with one end iterator would read past a
  // shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for a negative char, hence the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are stripped only at the back, where curl's header callback leaves them: "
  // text/html\r\n" gives "text/html", and a bare "\r\n" gives an empty view, which onHeader takes
  // as the end of the headers.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// call_once lets lanes be constructed on several threads while curl's process-wide set-up runs
// once. Lane's constructor calls it before it creates its multi handle.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

const Error& abortedError() {
  static const Error error("transfer aborted");
  return error;
}

// A suspended caller: its completion handler and the executor it resumes on.
template <class Signature>
struct Waiter {
  asio::any_io_executor executor;
  asio::any_completion_handler<Signature> handler;
};

template <class Signature, class Handler>
Waiter<Signature> makeWaiter(Handler&& handler) {
  // The executor is read before the handler is moved from in the return statement; the other order
  // would ask an emptied handler.
  asio::any_io_executor executor = asio::get_associated_executor(handler);
  return {std::move(executor),
          asio::any_completion_handler<Signature>(std::forward<Handler>(handler))};
}

// Hands a result to a waiting caller on the caller's own executor, never inline: the caller must
// not resume inside a curl callback.
template <class Signature, class Value>
void complete(std::optional<Waiter<Signature>>& slot, Value value) {
  // An empty slot is not an error: a transfer may end, or its headers arrive, while nobody waits.
  // The slot is emptied before the post, so a waiter is resumed at most once.
  if (!slot) return;
  Waiter<Signature> waiter = std::move(*slot);
  slot.reset();
  asio::post(waiter.executor,
             [handler = std::move(waiter.handler), value = std::move(value)]() mutable {
               std::move(handler)(std::move(value));
             });
}

}  // namespace

// The first match wins when a name occurs more than once. A missing header and one with an empty
// value both give an empty view. The view points into `headers` and must not outlive it.
std::string_view FindHeader(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

std::string_view HttpResponse::Header(std::string_view name) const {
  return FindHeader(headers, name);
}

// Checks what curl would otherwise reject late or send as given. prepare runs it first, so a bad
// request fails before a handle exists.
Result<void> CheckRequest(const HttpRequest& request) {
  CURLU* url = curl_url();
  if (url == nullptr) return Error("out of memory");
  // With flags 0 curl guesses no scheme, so "example.com/x" fails here instead of being taken for
  // http.
  CURLUcode rc = curl_url_set(url, CURLUPART_URL, request.url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    char* part = nullptr;
    // The scheme is copied because curl allocated `part`, which is freed right after. The URL
    // handle is also released before the first return that depends on the outcome.
    if (curl_url_get(url, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(url);
  if (rc != CURLUE_OK) return Error(curl_url_strerror(rc)).Wrap("parse url");
  if (scheme != "http" && scheme != "https") {
    return Error("unsupported scheme \"" + scheme + "\"").Wrap("parse url");
  }
  if (!request.proxyURL.empty()) {
    if (auto proxy = ParseProxyURL(request.proxyURL); !proxy)
      return proxy.error().Wrap("proxy url");
  }
  auto bad = [](std::string_view s) {
    // The explicit length 3 keeps the NUL in the search set; built from the plain literal, the
    // view would stop before it. CR or LF would end the line early, so a value "a\r\nX: 1" would
    // go out as two headers, and a NUL would cut the string where c_str() hands it to curl.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos;
  };
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || bad(name) || name.find(':') != std::string::npos || bad(value)) {
      return Error("invalid header");
    }
  }
  if (request.method.empty() || bad(request.method) ||
      request.method.find(' ') != std::string::npos) {
    return Error("invalid method");
  }
  return {};
}

namespace detail {

using ResponseWaiter = Waiter<void(Result<HttpResponse>)>;
using PieceWaiter = Waiter<void(Result<std::string>)>;

struct StreamStart {
  int status = 0;
  HttpHeaders headers;
};
using StartWaiter = Waiter<void(Result<StreamStart>)>;

// One exchange. Created on the caller's thread; once handed to a lane, touched only on its strand.
struct Transfer {
  // curl keeps raw pointers to this object (callback data, the error buffer), so a Transfer must
  // stay at one address while the handle is in use; it is therefore held by shared_ptr and not
  // moved.
  std::unique_ptr<CURL, EasyCleanup> easy;
  // curl does not copy the list, so it has to live as long as the transfer runs.
  std::unique_ptr<curl_slist, SlistCleanup> headerList;
  HttpRequest request;  // curl reads url and body from here while the transfer runs
  char errorBuffer[CURL_ERROR_SIZE] = {};
  bool streaming = false;

  int status = 0;
  HttpHeaders headers;
  bool headersDone = false;
  std::string body;         // whole answer, or the piece not yet taken by the stream's reader
  std::size_t maxBody = 0;  // whole answers only; 0: no cap
  // Set by onWrite when the cap is hit, so that action can report the size instead of curl's
  // general write error.
  bool tooLarge = false;
  // onWrite refused a block and curl holds it; read clears this and resumes curl.
  bool paused = false;
  // True between start and remove. abort uses it to decide whether curl still has to let go of the
  // handle.
  bool inMulti = false;
  bool finished = false;
  std::optional<Error> failure;  // set when finished with an error

  std::optional<ResponseWaiter> whole;
  std::optional<StartWaiter> start;
  std::optional<PieceWaiter> piece;

  // Reached from onHeader, onWrite and finish; the first call announces the stream and later ones
  // do nothing. From then on onHeader also ignores further header lines.
  void headersArrived() {
    if (headersDone) return;
    headersDone = true;
    complete(start, Result<StreamStart>(StreamStart{status, headers}));
  }

  void finish(std::optional<Error> error) {
    // The first outcome stands: a cancel that arrives after the normal end changes nothing, and
    // neither does a second cancel.
    if (finished) return;
    finished = true;
    failure = std::move(error);
    if (status == 0 && easy) {
      long code = 0;
      curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &code);
      status = static_cast<int>(code);
    }
    if (!streaming) {
      if (failure) {
        complete(whole, Result<HttpResponse>(*failure));
      } else {
        complete(whole,
                 Result<HttpResponse>(HttpResponse{status, std::move(headers), std::move(body)}));
      }
      return;
    }
    if (failure) {
      complete(start, Result<StreamStart>(*failure));
    } else {
      headersArrived();
    }
    // A reader may be waiting with an empty buffer; without this it would never learn of the end.
    if (piece) deliverPiece();
  }

  // Called with a waiting reader; the stream's invariant is that body is empty while one waits,
  // unless the transfer just finished.
  void deliverPiece() {
    // Buffered bytes go out before the outcome. If 500 bytes are buffered when the connection
    // fails, the next Read returns those 500 and the one after it returns the error. Once the
    // buffer is empty, further Reads repeat the same outcome.
    if (!body.empty()) {
      std::string out;
      out.swap(body);
      complete(piece, Result<std::string>(std::move(out)));
    } else if (finished) {
      if (failure) {
        complete(piece, Result<std::string>(*failure));
      } else {
        // An empty piece is the sign of a normal end, which is why ReadAll stops on it.
        complete(piece, Result<std::string>(std::string()));
      }
    }
  }

  static size_t onWrite(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (!self->streaming) {
      // Checked before appending, so the body never exceeds the cap: with maxBody 10 and 8 bytes
      // held, 2 more are accepted and 3 are refused (11 > 10).
      if (self->maxBody > 0 && self->body.size() + bytes > self->maxBody) {
        self->tooLarge = true;
        return 0;  // curl ends the transfer with a write error
      }
      self->body.append(data, bytes);
      return bytes;
    }
    self->headersArrived();
    if (bytes == 0) return 0;
    // The test looks at what is already held, not at the new block, so the buffer may pass the
    // limit by up to one block. On a pause curl keeps the refused block and offers it again after
    // the resume; nothing may be appended here, or those bytes would appear twice.
    if (self->body.size() >= kStreamBufferLimit) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    self->body.append(data, bytes);
    // A waiting reader gets the block at once, which empties the buffer again.
    if (self->piece) self->deliverPiece();
    return bytes;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Transfer*>(user);
    size_t bytes = size * count;
    if (self->headersDone) return bytes;  // trailers
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
      self->headers.clear();  // a new response: 1xx answers come before the final one
      return bytes;
    }
    // The blank line ends one header block. After an interim answer such as 103 the code is below
    // 200, nothing is announced, and the next "HTTP/" line drops the headers gathered so far; a
    // following 200 is then announced with its own headers only.
    if (trim(line).empty()) {
      long code = 0;
      curl_easy_getinfo(self->easy.get(), CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status = static_cast<int>(code);
        if (self->streaming) self->headersArrived();
      }
      return bytes;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
    }
    return bytes;
  }

  // Runs before the transfer reaches a lane, so it needs no strand, and on an error nothing has
  // been started. The request is moved into the member first because the options below take
  // pointers into it.
  Result<void> prepare(const HttpClientOptions& options, HttpRequest req, bool stream) {
    if (auto checked = CheckRequest(req); !checked) return checked.error();
    request = std::move(req);
    streaming = stream;
    maxBody = options.maxBodyBytes;
    easy.reset(curl_easy_init());
    if (!easy) return Error("curl_easy_init failed");
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    // Keeps curl from using signals for time-outs, which does not work in a process with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PRIVATE, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps the proxy's answer to CONNECT out of the callbacks, so onHeader sees the target's
    // headers only.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!options.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.caFile.c_str());
    // Zero leaves curl's default, which is no overall time-out.
    if (options.timeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
    }
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idleTimeout.count()));
    switch (options.proxyMode) {
      case ProxyMode::kNone:
        curl_easy_setopt(e, CURLOPT_PROXY, "");  // also keeps curl from reading the environment
        break;
      case ProxyMode::kExplicit:
        curl_easy_setopt(e, CURLOPT_PROXY, options.proxyURL.c_str());
        break;
      // With no proxy option set, curl looks up the proxy variables of the environment itself.
      case ProxyMode::kEnvironment:
        break;
    }
    if (!request.proxyURL.empty()) {
      // The request's own proxy wins over the client's mode, as a CONNECT tunnel whatever the
      // target, like the upstream client. An empty no-proxy list keeps the environment's no_proxy
      // from sending it around the proxy, and the port is given because curl would take 1080 for
      // a URL without one.
      Result<ProxyEndpoint> proxy = ParseProxyURL(request.proxyURL);
      if (!proxy) return proxy.error().Wrap("proxy url");
      curl_easy_setopt(e, CURLOPT_PROXY, request.proxyURL.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
      curl_easy_setopt(e, CURLOPT_PROXYPORT, std::stol(proxy->port));
      curl_easy_setopt(e, CURLOPT_NOPROXY, "");
      curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }

    if (request.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method == "POST" || !request.body.empty()) {
        // curl does not copy the body; it reads from request.body while sending, so that string
        // must not change until the transfer ended. The explicit size lets the body contain NUL
        // bytes. curl adds a form Content-Type unless the request's headers name one.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
      }
      // Changes only the method word. A PUT with a body is set up as a POST and sent as "PUT"; a
      // DELETE without a body is set up as curl's default GET and sent as "DELETE".
      if (request.method != "POST")
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
      // On failure curl_slist_append returns null and leaves the old list intact, so `list` is
      // replaced only on success and the lines added so far can still be freed.
      curl_slist* next = curl_slist_append(list, line.c_str());
      if (next == nullptr) return false;
      list = next;
      return true;
    };
    bool ok = add("Expect:");  // large bodies go out at once, without a 100-continue round trip
    for (const auto& [name, value] : request.headers) {
      // curl reads "X-A:" as an order to drop that header; "X-A;" makes it send the header with an
      // empty value.
      ok = ok && add(value.empty() ? name + ";" : name + ": " + value);
    }
    // Ownership is taken before the result is checked, so a partly built list is freed too.
    headerList.reset(list);
    if (!ok) return Error("out of memory");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    return {};
  }
};

// One curl watch on one socket. Shared with the pending waits so they can outlive a removal.
struct SocketWatch {
  SocketWatch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd)
      : descriptor(strand, fd), fd(fd) {}
  asio::posix::stream_descriptor descriptor;  // never closes the socket: curl owns it
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN / OUT bits
  // At most one wait per direction is outstanding; these flags tell arm which ones already run.
  bool readWaiting = false;
  bool writeWaiting = false;
  // Tells a handler that is already queued to leave the socket alone: curl may have closed it, and
  // its number may belong to another connection by now.
  bool removed = false;
};

// One curl multi handle with its own connection cache, timer and sockets. curl allows no
// concurrent calls on a multi handle, and the strand provides that. Pending timer and socket waits
// hold only weak references, so they do not keep a lane alive.
class Lane : public std::enable_shared_from_this<Lane> {
 public:
  Lane(asio::any_io_executor executor, const HttpClientOptions& options)
      : strand_(asio::make_strand(executor)), timer_(strand_), options_(options) {
    globalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Lane::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Lane::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options.maxIdleConnections);
  }

  // Runs on whatever thread drops the last reference; no strand handler can hold one then.
  ~Lane() {
    // The order matters. Unfinished transfers leave curl first and their waiters get "transfer
    // aborted"; then the descriptors release the sockets, which curl still owns; then the
    // callbacks are cleared, so that the clean-up, which closes the cached connections, cannot
    // call into a half-destroyed lane.
    for (auto& [easy, transfer] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      transfer->inMulti = false;
      transfer->finish(abortedError());
    }
    transfers_.clear();
    for (auto& [fd, watch] : sockets_) forget(*watch);
    sockets_.clear();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, nullptr);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, nullptr);
    curl_multi_cleanup(multi_);
  }

  const HttpClientOptions& options() const { return options_; }

  // The following run on the strand only.

  template <class Work>
  void post(Work&& work) {
    asio::post(strand_, std::forward<Work>(work));
  }

  void start(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->finished) return;  // cancelled before it started
    CURL* easy = transfer->easy.get();
    // Adding a handle does no I/O. curl asks for a time-out through onTimer, which queues the call
    // to action that begins the work. As that call comes later on this strand, the map entry below
    // exists before the transfer can finish.
    CURLMcode rc = curl_multi_add_handle(multi_, easy);
    if (rc != CURLM_OK) {
      transfer->finish(Error(curl_multi_strerror(rc)));
      return;
    }
    transfer->inMulti = true;
    transfers_.emplace(easy, transfer);
  }

  // A transfer outside curl has either not started, and is marked finished so that start skips it,
  // or has already ended, and finish then does nothing.
  void abort(const std::shared_ptr<Transfer>& transfer) {
    if (!transfer->inMulti) {
      transfer->finish(abortedError());
      return;
    }
    // Once curl has let go of the handle, its callbacks can no longer touch the transfer.
    remove(transfer.get());
    transfer->finish(abortedError());
  }

  // Takes one reader at a time: a second waiter would replace the first in the slot. Buffered data
  // is delivered before curl resumes, so a held-back block lands in an emptied buffer and, when
  // this reader was already served, waits there for the next Read.
  void read(const std::shared_ptr<Transfer>& transfer, PieceWaiter waiter) {
    transfer->piece.emplace(std::move(waiter));
    transfer->deliverPiece();
    if (transfer->paused && transfer->inMulti) {
      transfer->paused = false;
      // May call the write callback right away with what curl held back.
      curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
    }
  }

 private:
  void remove(Transfer* transfer) {
    CURL* easy = transfer->easy.get();
    curl_multi_remove_handle(multi_, easy);
    transfer->inMulti = false;
    transfers_.erase(easy);  // may drop the last reference; the caller holds its own
  }

  // The single place where curl makes progress, after a socket event or a time-out. It must not be
  // called from inside a curl callback, which is why onTimer and arm post it.
  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The result is copied out first because removing the handle invalidates `msg`.
      CURLcode code = msg->data.result;
      auto found = transfers_.find(msg->easy_handle);
      if (found == transfers_.end()) continue;
      // This copy keeps the transfer alive when remove erases the map's reference.
      std::shared_ptr<Transfer> transfer = found->second;
      remove(transfer.get());
      if (code == CURLE_OK) {
        transfer->finish(std::nullopt);
      } else {
        // The most specific text wins: the size cap, then the detail curl wrote into the error
        // buffer, then the general text for the code.
        std::string text = transfer->tooLarge ? "answer larger than " +
                                                    std::to_string(transfer->maxBody) + " bytes"
                           : transfer->errorBuffer[0] != '\0' ? transfer->errorBuffer
                                                              : curl_easy_strerror(code);
        // curl may quote the proxy URL it was given in its message.
        if (!transfer->request.proxyURL.empty()) {
          text = ScrubProxyPassword(std::move(text), transfer->request.proxyURL);
        }
        transfer->finish(Error(std::move(text)));
      }
    }
  }

  // curl calls this from within its own functions, on the strand, whenever its interest in a
  // socket changes. `socketData` is null until curl_multi_assign has attached a watch; sockets_
  // owns the watch and curl holds only the raw pointer.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* user, void* socketData) {
    auto* self = static_cast<Lane*>(user);
    auto* watch = static_cast<SocketWatch*>(socketData);
    if (what == CURL_POLL_REMOVE) {
      auto found = self->sockets_.find(fd);
      if (found != self->sockets_.end()) {
        self->forget(*found->second);
        self->sockets_.erase(found);
      }
      return 0;
    }
    if (watch == nullptr) {
      // An entry left under the same number belongs to an earlier socket; it is dropped so that
      // the new one gets a fresh descriptor and fresh flags.
      auto found = self->sockets_.find(fd);
      if (found != self->sockets_.end()) {
        self->forget(*found->second);
        self->sockets_.erase(found);
      }
      auto fresh = std::make_shared<SocketWatch>(self->strand_, fd);
      self->sockets_.emplace(fd, fresh);
      curl_multi_assign(self->multi_, fd, fresh.get());
      watch = fresh.get();
    }
    watch->wanted = what;
    self->arm(self->sockets_.at(fd));
    return 0;
  }

  // curl moves its one deadline several times per transfer. Re-programming the timer each time
  // costs a timerfd_settime, so the timer is only moved earlier; when it fires before the deadline
  // curl wants, it is set again to that deadline (curl does not call back for an unchanged one).
  static int onTimer(CURLM*, long timeoutMs, void* user) {
    auto* self = static_cast<Lane*>(user);
    // curl wants no deadline. The Asio timer is left running, and its handler finds wanted_ empty
    // and does nothing.
    if (timeoutMs < 0) {
      self->wanted_.reset();
      return 0;
    }
    if (timeoutMs == 0) {
      self->wanted_.reset();
      // Posted because curl is still on the call stack here.
      asio::post(self->strand_, [weak = self->weak_from_this()] {
        if (auto lane = weak.lock()) lane->action(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    self->wanted_ = deadline;
    // Example: the timer is set for 100 ms and curl then asks for 300 ms, so it stays; at 100 ms
    // the handler sees the later deadline and sets the timer again. If curl asks for 50 ms
    // instead, the timer is moved at once.
    if (!self->timerArmed_ || self->timer_.expiry() > deadline) self->armTimer(deadline);
    return 0;
  }

  void armTimer(std::chrono::steady_clock::time_point deadline) {
    timerArmed_ = true;
    // Setting a new expiry cancels the wait in progress. Its handler runs with an error and
    // returns before it clears timerArmed_, which by then describes the newer wait.
    timer_.expires_at(deadline);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto lane = weak.lock();
      if (!lane || ec) return;  // moved earlier (a newer wait runs) or the lane is gone
      lane->timerArmed_ = false;
      if (!lane->wanted_) return;
      if (*lane->wanted_ > std::chrono::steady_clock::now()) {
        lane->armTimer(*lane->wanted_);
        return;
      }
      lane->wanted_.reset();
      lane->action(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  void forget(SocketWatch& watch) {
    watch.removed = true;
    // Waits in progress end with operation_aborted. The socket stays open, since closing it here
    // would take it from curl.
    watch.descriptor.release();  // stops watching without closing curl's socket
  }

  // Starts a wait for each wanted direction. Asio's epoll reactor is edge triggered and curl may
  // leave data unread, so a direction that is already ready is acted on without waiting.
  void arm(const std::shared_ptr<SocketWatch>& watch) {
    short ready = 0;
    // A direction whose wait is still running is neither waited for nor probed again.
    if ((watch->wanted & CURL_POLL_IN) && !watch->readWaiting) {
      watch->readWaiting = true;
      wait(watch, asio::posix::stream_descriptor::wait_read);
      ready |= POLLIN;
    }
    if ((watch->wanted & CURL_POLL_OUT) && !watch->writeWaiting) {
      watch->writeWaiting = true;
      wait(watch, asio::posix::stream_descriptor::wait_write);
      ready |= POLLOUT;
    }
    if (ready == 0) return;
    pollfd probe{watch->fd, ready, 0};
    // The zero time-out makes this a query that never blocks the strand.
    if (::poll(&probe, 1, 0) <= 0) return;
    int events = 0;
    // A hang-up counts as readable, so that curl reads and finds the end of the stream.
    if (probe.revents & (POLLIN | POLLHUP)) events |= CURL_CSELECT_IN;
    if (probe.revents & POLLOUT) events |= CURL_CSELECT_OUT;
    if (probe.revents & POLLERR) events |= CURL_CSELECT_ERR;
    if (events == 0) return;
    // arm may run inside onSocket, where curl must not be entered again. The watch can be removed
    // before this handler runs, hence the second check.
    asio::post(strand_, [weak = weak_from_this(), watch, events] {
      auto lane = weak.lock();
      if (lane && !watch->removed) lane->action(watch->fd, events);
    });
  }

  void wait(const std::shared_ptr<SocketWatch>& watch,
            asio::posix::stream_descriptor::wait_type type) {
    watch->descriptor.async_wait(
        type, [weak = weak_from_this(), watch, type](boost::system::error_code ec) {
          // The lane's destructor may be touching the watch on another thread unless we hold the
          // lane.
          auto lane = weak.lock();
          if (!lane) return;
          bool reading = type == asio::posix::stream_descriptor::wait_read;
          (reading ? watch->readWaiting : watch->writeWaiting) = false;
          if (ec == asio::error::operation_aborted || watch->removed) return;
          int bit = reading ? CURL_POLL_IN : CURL_POLL_OUT;
          // curl may have dropped its interest in this direction while the wait was running.
          if (watch->wanted & bit) {
            int events = ec ? CURL_CSELECT_ERR : (reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            lane->action(watch->fd, events);
          }
          // action may have removed the watch. Otherwise the wait just used up is started again,
          // if curl still wants that direction.
          if (!watch->removed) lane->arm(watch);
        });
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> wanted_;  // curl's deadline, if any
  bool timerArmed_ = false;
  // A copy, because a stream can keep the lane alive after its client is gone.
  HttpClientOptions options_;
  CURLM* multi_ = nullptr;
  // Keeps a transfer alive while curl holds pointers to it.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
};

}  // namespace detail

// ---- HttpStream ----

HttpStream::HttpStream(std::shared_ptr<detail::Lane> lane,
                       std::shared_ptr<detail::Transfer> transfer, int status, HttpHeaders headers)
    : lane_(std::move(lane)),
      transfer_(std::move(transfer)),
      status_(status),
      headers_(std::move(headers)) {}

// The source is left with null pointers, so its destructor cancels nothing.
HttpStream::HttpStream(HttpStream&&) noexcept = default;

// The transfer held so far is cancelled first; merely dropping the pointer would leave it running,
// since the lane holds a reference of its own.
HttpStream& HttpStream::operator=(HttpStream&& other) noexcept {
  if (this != &other) {
    Cancel();
    lane_ = std::move(other.lane_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
  }
  return *this;
}

HttpStream::~HttpStream() {
  Cancel();
}

std::string_view HttpStream::Header(std::string_view name) const {
  return FindHeader(headers_, name);
}

void HttpStream::Cancel() {
  if (!lane_ || !transfer_) return;
  // Moving transfer_ out makes a second Cancel, and any later Read, stop at the null check. The
  // posted work holds the lane and the transfer, so the abort still runs after this stream is
  // destroyed. A Read that is waiting is resumed with "transfer aborted".
  lane_->post([lane = lane_, transfer = std::move(transfer_)] { lane->abort(transfer); });
}

// Moves to the lane's strand, leaves a waiter there and resumes on the caller's executor. Lane and
// transfer are passed as copies, so they last until the read has been handled even if the stream
// goes away.
asio::awaitable<Result<std::string>> HttpStream::Read() {
  if (!lane_ || !transfer_) co_return abortedError();
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(Result<std::string>)>(
      [](auto handler, std::shared_ptr<detail::Lane> lane,
         std::shared_ptr<detail::Transfer> transfer) {
        lane->post([lane, transfer,
                    waiter = makeWaiter<void(Result<std::string>)>(std::move(handler))]() mutable {
          lane->read(transfer, std::move(waiter));
        });
      },
      asio::use_awaitable, lane_, transfer_);
}

asio::awaitable<Result<std::string>> HttpStream::ReadAll() {
  std::string all;
  for (;;) {
    Result<std::string> piece = co_await Read();
    // A failure discards the pieces gathered so far.
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return all;
    all.append(*piece);
  }
}

// ---- HttpClient ----

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : options_(std::move(options)) {
  // At least one lane, since nextLane divides by their number. Lanes share no connections: one
  // opened on a lane is reused only by transfers on that lane.
  int count = std::max(1, options_.lanes);
  for (int i = 0; i < count; ++i)
    lanes_.push_back(std::make_shared<detail::Lane>(executor, options_));
}

// Drops only the client's references; a stream or a running Do still holds its lane.
HttpClient::~HttpClient() = default;

std::shared_ptr<detail::Lane> HttpClient::nextLane() {
  // Round robin: with 3 lanes, counter value 4 picks lane 1. Relaxed order is enough because the
  // counter guards no other data.
  return lanes_[nextLane_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
}

asio::awaitable<Result<HttpResponse>> HttpClient::Do(HttpRequest request) {
  auto lane = nextLane();
  auto transfer = std::make_shared<detail::Transfer>();
  if (auto ready = transfer->prepare(options_, std::move(request), false); !ready) {
    co_return ready.error();
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                          void(Result<HttpResponse>)>(
      [](auto handler, std::shared_ptr<detail::Lane> lane,
         std::shared_ptr<detail::Transfer> transfer) {
        // The waiter is stored before the post, because after it the transfer belongs to the
        // strand and may finish at any moment.
        transfer->whole.emplace(makeWaiter<void(Result<HttpResponse>)>(std::move(handler)));
        lane->post([lane, transfer] { lane->start(transfer); });
      },
      asio::use_awaitable, lane, transfer);
}

asio::awaitable<Result<HttpStream>> HttpClient::Stream(HttpRequest request) {
  auto lane = nextLane();
  auto transfer = std::make_shared<detail::Transfer>();
  if (auto ready = transfer->prepare(options_, std::move(request), true); !ready) {
    co_return ready.error();
  }
  // Owns the transfer from here on, so it is cancelled if this frame is destroyed mid-way.
  HttpStream stream(lane, transfer, 0, {});
  // Waits only for the final status and headers; the body gathers in the transfer until Read asks
  // for it.
  Result<detail::StreamStart> started = co_await asio::async_initiate<
      const asio::use_awaitable_t<>&, void(Result<detail::StreamStart>)>(
      [](auto handler, std::shared_ptr<detail::Lane> lane,
         std::shared_ptr<detail::Transfer> transfer) {
        transfer->start.emplace(makeWaiter<void(Result<detail::StreamStart>)>(std::move(handler)));
        lane->post([lane, transfer] { lane->start(transfer); });
      },
      asio::use_awaitable, lane, transfer);
  // Returning here destroys `stream`, whose cancel finds the transfer already finished and has no
  // effect.
  if (!started) co_return started.error();
  stream.status_ = started->status;
  stream.headers_ = std::move(started->headers);
  co_return std::move(stream);
}

}  // namespace zg::upstream
