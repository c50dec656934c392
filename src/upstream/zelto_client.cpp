#include "upstream/zelto_client.h"

#include <charconv>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/parked.h"
#include "upstream/line_scanner.h"
#include "wire/codec.h"

namespace zg::upstream {

namespace asio = boost::asio;

namespace detail {

// One event in the queue, with the bytes it counts against the queue's byte cap: those of the JSON
// on its "data: " line.
struct QueuedEvent {
  wire::ZeltoStreamEvent event;
  std::size_t bytes = 0;
};

// A first-in first-out list that keeps its storage. A std::deque of QueuedEvent allocated a node
// for every event (one event fills a node) and freed it when the event was taken, and a first node
// for every stream.
template <class T>
class Fifo {
 public:
  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  template <class... A>
  void emplace_back(A&&... a) {
    // A queue that never empties moves its items to the front instead of growing.
    if (head_ > 0 && items_.size() == items_.capacity()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    items_.emplace_back(std::forward<A>(a)...);
  }
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;  // items_ before it were taken
};

struct EventQueue;

// A consumer's NextWithin waiting for an event, the close or its deadline: its handler, resumed on
// `executor` (tracked work of its io_context, as a Parked's).
struct ConsumerWait {
  EventQueue* queue;  // kept alive by the consumer's stream, which the handler's coroutine holds
  asio::any_io_executor executor;
  asio::any_completion_handler<void(ZeltoEventStream::Polled)> handler;
  bool limited = false;  // `deadline` ends the wait
  std::chrono::steady_clock::time_point deadline;
};

// The queue between one stream's reader task and its consumer, shared by both; it lives until both
// let go. Its lock keeps it safe even where the reader and the consumer run on different threads.
struct EventQueue : std::enable_shared_from_this<EventQueue> {
  EventQueue(asio::any_io_executor s, std::size_t byteCap)
      : maxBytes(byteCap), executor(std::move(s)) {}

  const std::size_t maxBytes;  // the byte cap; one larger event passes into an empty queue

  // Guards events, bytes, err, closed, consumerGone, consumerWaiting, readerWaiting, timerPending
  // and timerExpiry.
  std::mutex mu;
  Fifo<QueuedEvent> events;
  std::size_t bytes = 0;     // the sum of the bytes of `events`
  std::optional<Error> err;  // set by the reader before it closes the queue
  bool closed = false;       // the reader ended; nothing more will be added
  bool consumerGone = false;
  std::optional<ConsumerWait> consumerWaiting;  // a Next waiting for an event or the close
  std::optional<Parked> readerWaiting;          // the reader waiting for room
  // Wakes the consumer's limited waits, armed and cancelled only by the consumer. It is left
  // running from one wait to the next: a stream's waits end at about the same time (the next
  // keep-alive), so most of them find it armed early enough and set nothing. A wake-up before a
  // wait's own deadline arms it again for that one. The stream's release cancels it.
  std::optional<asio::steady_timer> consumerTimer;
  bool timerPending = false;  // consumerTimer waits for timerExpiry
  std::chrono::steady_clock::time_point timerExpiry;

  // The reader's executor; `body` is touched only there. It points into the reader's frame while
  // the reader runs, so that a consumer leaving early can cancel a pending read.
  asio::any_io_executor executor;
  H1Stream* body = nullptr;
};

}  // namespace detail

namespace {

using detail::ConsumerWait;
using detail::EventQueue;
using detail::QueuedEvent;

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";
// After "[DONE]" the body normally ends within a few bytes (the blank line and the last chunk).
// Reading them lets the connection serve the next exchange instead of a new connection (and, over
// TLS, a new handshake) per stream; a body that goes on longer or longer than this is closed.
constexpr std::size_t kTailBytes = 4096;
constexpr std::chrono::seconds kTailWait{1};

void wake(std::optional<Parked>& waiter) {
  ResumeParked(waiter);
}

void resumeConsumer(ConsumerWait wait);
void armDeadline(EventQueue& q, std::chrono::steady_clock::time_point deadline);

// Resumes the consumer parked in `slot`, if any, on its executor, where it looks at the queue
// again; the slot is left empty.
void wake(std::optional<ConsumerWait>& slot) {
  if (!slot) return;
  ConsumerWait wait(std::move(*slot));
  slot.reset();
  asio::any_io_executor executor = wait.executor;
  asio::post(executor, [wait = std::move(wait)]() mutable { resumeConsumer(std::move(wait)); });
}

// Waits until `ready` holds for the queue; `slot` is where the waiter is parked meanwhile. The
// test and the parking happen under one lock, so no wake-up is lost.
template <class Ready>
auto waitFor(EventQueue& q, std::optional<Parked> EventQueue::*slot, Ready ready) {
  return SuspendInto([&q, slot, ready](Parked parked) {
    std::unique_lock lock(q.mu);
    if (!ready(q)) {
      (q.*slot).emplace(std::move(parked));
      return;
    }
    lock.unlock();
    std::move(parked).Resume();
  });
}

// Whether an event of `bytes` bytes may join the queue: within both caps, or alone, since an event
// larger than the byte cap could otherwise never pass.
bool hasRoom(const EventQueue& q, std::size_t bytes) {
  if (q.events.empty()) return true;
  return q.events.size() < kEventQueueSize && q.bytes + bytes <= q.maxBytes;
}

struct RoomFor {
  std::size_t bytes;
  bool operator()(const EventQueue& queue) const {
    return queue.consumerGone || hasRoom(queue, bytes);
  }
};

enum class Pushed { kYes, kFull, kConsumerGone };

Pushed tryPush(EventQueue& q, wire::ZeltoStreamEvent& event, std::size_t bytes) {
  std::optional<ConsumerWait> consumer;
  {
    std::lock_guard lock(q.mu);
    if (q.consumerGone) return Pushed::kConsumerGone;
    if (!hasRoom(q, bytes)) return Pushed::kFull;
    q.events.emplace_back(std::move(event), bytes);
    q.bytes += bytes;
    consumer.swap(q.consumerWaiting);
  }
  wake(consumer);
  return Pushed::kYes;
}

bool consumerGone(EventQueue& q) {
  std::lock_guard lock(q.mu);
  return q.consumerGone;
}

// The queue is empty (so also under its byte cap) and the consumer waits for the next event.
struct ReadDemanded {
  bool operator()(const EventQueue& queue) const {
    return queue.consumerGone || (queue.events.empty() && queue.consumerWaiting.has_value());
  }
};

bool readDemanded(EventQueue& q) {
  std::lock_guard lock(q.mu);
  return ReadDemanded{}(q);
}

void closeQueue(EventQueue& q, std::optional<Error> failure) {
  std::optional<ConsumerWait> consumer;
  {
    std::lock_guard lock(q.mu);
    q.err = std::move(failure);
    q.closed = true;
    consumer.swap(q.consumerWaiting);
  }
  wake(consumer);
}

// Frames the body into lines and queues the event of each "data: " line. Returns the read error,
// or nullopt for a normal end ("[DONE]", which sets `done`, the end of the body, or the consumer
// gone).
asio::awaitable<std::optional<Error>> readLines(EventQueue& q, H1Stream& body,
                                                std::chrono::milliseconds idle, std::size_t maxLine,
                                                bool& done) {
  LineScanner scanner(maxLine);
  bool flowing = false;  // an event arrived: from now on only silence cuts the stream
  for (;;) {
    std::string_view line;
    switch (scanner.Next(&line)) {
      case LineScanner::Status::kEnd:
        co_return std::nullopt;
      case LineScanner::Status::kTooLong:
        co_return Error("line too long");
      case LineScanner::Status::kNeedMore: {
        // Backpressure: the upstream is read only once the consumer has taken every event and
        // waits for more, not while it writes to its client (the socket's window holds the rest).
        while (!readDemanded(q)) {
          auto parking = waitFor(q, &EventQueue::readerWaiting, ReadDemanded{});
          co_await std::move(parking);
        }
        if (consumerGone(q)) co_return std::nullopt;
        Result<std::string> piece = co_await body.Read();
        if (!piece) co_return piece.error().OrKind(ErrorKind::kTransport);
        if (piece->empty()) {
          scanner.Finish();
        } else {
          scanner.Feed(std::move(*piece));
        }
        continue;
      }
      case LineScanner::Status::kLine:
        break;
    }
    if (!line.starts_with(kDataPrefix)) continue;  // blank, "event:", comments, "data:" alone
    line.remove_prefix(kDataPrefix.size());
    if (line == kDoneMarker) {
      done = true;
      co_return std::nullopt;
    }
    Result<wire::ZeltoStreamEvent> event = wire::Decode<wire::ZeltoStreamEvent>(line);
    if (!event) continue;  // not JSON, or a member of the wrong kind
    const std::size_t bytes = line.size();
    for (;;) {
      // Past either cap the reader waits here, scanning and reading nothing, until the consumer
      // takes events.
      Pushed pushed = tryPush(q, *event, bytes);
      if (pushed == Pushed::kYes) {
        if (!flowing) body.SetReadTimeout(idle);
        flowing = true;
        break;
      }
      if (pushed == Pushed::kConsumerGone) co_return std::nullopt;
      auto parking = waitFor(q, &EventQueue::readerWaiting, RoomFor{bytes});
      co_await std::move(parking);
    }
  }
}

// The reader task: owns the body, closes it on every way out before it closes the queue.
asio::awaitable<void> readStream(std::shared_ptr<EventQueue> q, H1Stream body,
                                 std::chrono::milliseconds idle, std::size_t maxLine) {
  // A parked reader is still work of its io_context: while it waits for room, no handler of its
  // own is queued there.
  asio::any_io_executor work = asio::prefer(q->executor, asio::execution::outstanding_work.tracked);
  q->body = &body;
  std::optional<Error> failure;
  bool done = false;
  try {
    failure = co_await readLines(*q, body, idle, maxLine, done);
  } catch (const std::exception& e) {
    failure = Error(std::string("stream reader: ") + e.what());
  }
  q->body = nullptr;
  if (failure || !done) {
    // Stops the transfer if the body was not read to its end (errors, the consumer gone).
    body.Cancel();
    closeQueue(*q, std::move(failure));
    co_return;
  }
  closeQueue(*q, std::nullopt);  // the consumer has its end now; the tail is the connection's
  body.SetReadTimeout(kTailWait);
  try {
    // Ends the body (the connection then goes back to the pool), or closes the connection.
    co_await body.ReadAtMost(kTailBytes);
  } catch (const std::exception&) {
  }
  body.Cancel();
}

// Delta-seconds ("120", also "1.5"); anything else (an HTTP date included) counts as absent.
double parseRetryAfter(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || value.size() > 16) return -1;
  double seconds = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (ec != std::errc() || end != value.data() + value.size() || !(seconds >= 0)) return -1;
  return seconds;
}

Error apiError(const H1Stream& answer, std::string_view body) {
  std::string text = "zelto API error ";
  text.append(std::to_string(answer.status())).append(": ").append(body);
  Error e(std::move(text), UpstreamStatusKind(answer.status()));
  e.status = answer.status();
  e.retryAfterSeconds = parseRetryAfter(answer.Header("Retry-After"));
  return e;
}

Error answerTooLarge(std::size_t cap) {
  return Error("answer larger than " + std::to_string(cap) + " bytes").Wrap("read response");
}

std::size_t capOrDefault(std::int64_t configured, std::size_t builtIn) {
  return configured > 0 ? static_cast<std::size_t>(configured) : builtIn;
}

H1ClientOptions transportOptions(const ClientConfig& cfg) {
  H1ClientOptions options;
  options.caFile = cfg.CAFile;
  options.timeout = cfg.Timeout.count() > 0
                        ? cfg.Timeout
                        : std::chrono::duration_cast<std::chrono::milliseconds>(DefaultTimeout);
  options.maxIdlePerHost = capOrDefault(cfg.MaxIdlePerHost, kMaxIdlePerHost);
  options.maxIdleConnections = options.maxIdlePerHost + kMaxIdleConnections;
  options.idleTimeout = cfg.IdleConnTimeout.count() > 0
                            ? cfg.IdleConnTimeout
                            : std::chrono::milliseconds(kIdleConnectionTimeout);
  return options;
}

}  // namespace

// ---- ZeltoEventStream ----

ZeltoEventStream::ZeltoEventStream(std::shared_ptr<detail::EventQueue> queue)
    : queue_(std::move(queue)) {}

ZeltoEventStream& ZeltoEventStream::operator=(ZeltoEventStream&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

ZeltoEventStream::~ZeltoEventStream() {
  release();
}

void ZeltoEventStream::release() {
  if (!queue_) return;
  std::shared_ptr<EventQueue> q = std::move(queue_);
  std::optional<Parked> reader;
  detail::Fifo<QueuedEvent> dropped;  // destroyed outside the lock
  bool running = false;
  bool timing = false;
  {
    std::lock_guard lock(q->mu);
    q->consumerGone = true;
    running = !q->closed;
    std::swap(dropped, q->events);
    q->bytes = 0;
    reader.swap(q->readerWaiting);
    timing = q->timerPending;
    q->timerPending = false;
  }
  wake(reader);
  // The timer's wait holds the queue: cancelled, it lets go now rather than at its expiry.
  if (timing) q->consumerTimer->cancel();
  if (running) {
    // A reader waiting for the next piece would otherwise wait for the upstream (or the time-out).
    asio::post(q->executor, [q] {
      if (q->body != nullptr) q->body->Cancel();
    });
  }
}

namespace {

using Polled = ZeltoEventStream::Polled;

// Takes the next event under the lock, or finds the end; nullopt when there is neither yet.
std::optional<Polled> takeOrEnd(EventQueue& q) {
  std::optional<Parked> reader;
  // An event is moved once into the answer, then handed out.
  std::optional<Polled> polled;
  {
    std::lock_guard lock(q.mu);
    if (!q.events.empty()) {
      polled.emplace();
      polled->event.emplace(std::move(q.events.front().event));
      q.bytes -= q.events.front().bytes;
      q.events.pop_front();
      reader.swap(q.readerWaiting);
    } else if (q.closed) {
      polled.emplace();
    }
  }
  wake(reader);
  return polled;
}

void finishWait(ConsumerWait& wait, Polled polled) {
  auto handler = std::move(wait.handler);
  std::move(handler)(std::move(polled));
}

// Completes the wait when an event, the end or its deadline is there; else parks it again, and
// wakes the reader: the reader reads the upstream only on demand. The test and the parking happen
// under one lock, so no wake-up is lost.
void resumeConsumer(ConsumerWait wait) {
  EventQueue& q = *wait.queue;
  if (std::optional<Polled> polled = takeOrEnd(q)) {
    finishWait(wait, std::move(*polled));
    return;
  }
  const bool passed = wait.limited && std::chrono::steady_clock::now() >= wait.deadline;
  if (wait.limited && !passed) armDeadline(q, wait.deadline);
  std::optional<Parked> reader;
  {
    std::unique_lock lock(q.mu);
    const bool ready = !q.events.empty() || q.closed;
    if (!ready && !passed) {
      q.consumerWaiting.emplace(std::move(wait));
      reader.swap(q.readerWaiting);
      lock.unlock();
      wake(reader);
      return;
    }
    if (!ready) {
      lock.unlock();
      finishWait(wait, Polled{std::nullopt, true});
      return;
    }
  }
  resumeConsumer(std::move(wait));  // an event or the close arrived meanwhile
}

// Makes sure the consumer's timer wakes it by `deadline`; arms it only when it is not waiting, or
// waits for later. Its handler only takes the lock and posts a wake-up; the woken wait looks at
// the clock itself.
void armDeadline(EventQueue& q, std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(q.mu);
    if (q.timerPending && q.timerExpiry <= deadline) return;
    q.timerPending = true;
    q.timerExpiry = deadline;
  }
  if (!q.consumerTimer) q.consumerTimer.emplace(q.executor);
  q.consumerTimer->expires_at(deadline);
  q.consumerTimer->async_wait([q = q.shared_from_this()](boost::system::error_code ec) {
    if (ec) return;  // armed again, or the stream released
    std::optional<ConsumerWait> consumer;
    {
      std::lock_guard lock(q->mu);
      q->timerPending = false;
      consumer.swap(q->consumerWaiting);
    }
    wake(consumer);
  });
}

}  // namespace

asio::awaitable<std::optional<wire::ZeltoStreamEvent>> ZeltoEventStream::Next() {
  auto next = NextWithin(std::chrono::steady_clock::duration::zero());
  auto polled = co_await std::move(next);
  co_return std::move(polled.event);
}

ZeltoEventStream::NextOperation ZeltoEventStream::NextWithin(
    std::chrono::steady_clock::duration idle) {
  return NextOperation(asio::deferred_init_tag{}, NextInitiation{this, idle});
}

std::optional<ZeltoEventStream::Polled> ZeltoEventStream::takeReady() {
  if (!queue_) return Polled{};
  return takeOrEnd(*queue_);
}

void ZeltoEventStream::wait(std::chrono::steady_clock::duration idle,
                            asio::any_io_executor executor,
                            asio::any_completion_handler<void(Polled)> handler) {
  const bool limited = idle > std::chrono::steady_clock::duration::zero();
  ConsumerWait wait{
      queue_.get(), std::move(executor), std::move(handler), limited,
      limited ? std::chrono::steady_clock::now() + idle : std::chrono::steady_clock::time_point{}};
  resumeConsumer(std::move(wait));
}

std::optional<Error> ZeltoEventStream::Err() const {
  if (!queue_) return std::nullopt;
  std::lock_guard lock(queue_->mu);
  return queue_->err;
}

std::size_t ZeltoEventStream::Queued() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mu);
  return queue_->events.size();
}

std::size_t ZeltoEventStream::QueuedBytes() const {
  if (!queue_) return 0;
  std::lock_guard lock(queue_->mu);
  return queue_->bytes;
}

// ---- ZeltoClient ----

ZeltoClient::ZeltoClient(ClientConfig cfg, asio::any_io_executor executor)
    : endpoint_(std::move(cfg.Endpoint)),
      httpClient_(executor, transportOptions(cfg)),
      region_(std::move(cfg.Region)),
      profileID_(std::move(cfg.ProfileID)),
      maxResponseBytes_(capOrDefault(cfg.MaxResponseBytes, kDefaultMaxResponseBytes)),
      maxStreamQueueBytes_(capOrDefault(cfg.MaxStreamQueueBytes, kDefaultMaxStreamQueueBytes)),
      maxLineBytes_(capOrDefault(cfg.MaxLineBytes, LineScanner::kMaxLine)),
      executor_(std::move(executor)) {
  SetTimeouts(cfg.Timeout, cfg.StreamIdle);
}

void ZeltoClient::SetTimeouts(std::chrono::milliseconds timeout,
                              std::chrono::milliseconds streamIdle) {
  const auto orDefault = [](std::chrono::milliseconds t) {
    return t.count() > 0 ? t
                         : std::chrono::duration_cast<std::chrono::milliseconds>(DefaultTimeout);
  };
  timeout_ = orDefault(timeout);
  streamIdle_ = orDefault(streamIdle);
}

std::unique_ptr<ZeltoClient> NewZeltoClient(ClientConfig cfg, asio::any_io_executor executor) {
  return std::make_unique<ZeltoClient>(std::move(cfg), std::move(executor));
}

void ZeltoClient::setHeaders(HttpRequest& request, std::string_view accessToken) const {
  // Room for a stream's Accept as well.
  request.headers.reserve(request.headers.size() + 5);
  request.headers.emplace_back("Content-Type", "application/json");
  std::string bearer = "Bearer ";
  bearer.append(accessToken);
  request.headers.emplace_back("Authorization", std::move(bearer));
  request.headers.emplace_back("X-Zelto-Target", "ZeltoAssistantService.SendMessage");
  if (!profileID_.empty()) request.headers.emplace_back("X-Zelto-Profile-Id", profileID_);
}

namespace {

// About the size of the encoded request: its text runs and some room for the framing, so that a
// large request is written into one buffer instead of being copied at every doubling.
size_t encodedSizeHint(const wire::ZeltoRequest& req) {
  size_t n = 4096 + req.System.size();
  for (const auto& m : req.Messages) {
    n += 64;
    if (!m.Content) continue;
    for (const auto& c : *m.Content) {
      n += 128 + c.Text.size() + c.ImageB64.size() + c.Signature.size();
    }
  }
  return n;
}

}  // namespace

HttpRequest ZeltoClient::newRequest(const wire::ZeltoRequest& req, std::string_view accessToken,
                                    std::string_view proxyURL) const {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint_;
  request.proxyURL = proxyURL;
  request.timeout = timeout_;
  // The encoder cannot fail: every record value has a JSON form (non-finite numbers become null).
  request.body.reserve(encodedSizeHint(req));
  wire::Write(req, request.body);
  setHeaders(request, accessToken);
  return request;
}

asio::awaitable<Result<wire::ZeltoResponse>> ZeltoClient::SendMessage(std::string_view accessToken,
                                                                      wire::ZeltoRequest& req,
                                                                      std::string_view proxyURL) {
  req.Stream = false;
  return sendMessage(newRequest(req, accessToken, proxyURL));
}

asio::awaitable<Result<ZeltoEventStream>> ZeltoClient::StreamMessage(std::string_view accessToken,
                                                                     wire::ZeltoRequest& req,
                                                                     std::string_view proxyURL) {
  req.Stream = true;
  HttpRequest request = newRequest(req, accessToken, proxyURL);
  request.headers.emplace_back("Accept", "text/event-stream");
  return streamMessage(std::move(request));
}

asio::awaitable<Result<wire::ZeltoResponse>> ZeltoClient::sendMessage(HttpRequest request) {
  if (auto checked = httpClient_.Check(request); !checked)
    co_return checked.error().Wrap("create request");
  // Streamed so that a failure before the answer and one while reading its body stay apart.
  Result<H1Stream> answer = co_await httpClient_.Stream(std::move(request));
  if (!answer) co_return answer.error().OrKind(ErrorKind::kTransport).Wrap("send request");
  if (answer->status() != 200) {
    // The body only becomes the error's text: its first kMaxErrorBodyBytes are enough.
    H1Stream::Prefix text = co_await answer->ReadAtMost(kMaxErrorBodyBytes);
    if (text.failure) co_return text.failure->OrKind(ErrorKind::kTransport).Wrap("read response");
    co_return apiError(*answer, text.bytes);
  }
  // A declared length over the cap fails before a byte of the body is read.
  if (std::optional<std::uint64_t> declared = answer->ContentLength();
      declared && *declared > maxResponseBytes_) {
    answer->Cancel();
    co_return answerTooLarge(maxResponseBytes_);
  }
  H1Stream::Prefix body = co_await answer->ReadAtMost(maxResponseBytes_);
  if (body.failure) co_return body.failure->OrKind(ErrorKind::kTransport).Wrap("read response");
  if (body.truncated) co_return answerTooLarge(maxResponseBytes_);
  Result<wire::ZeltoResponse> response = wire::Decode<wire::ZeltoResponse>(body.bytes);
  if (!response) co_return response.error().Wrap("unmarshal response");
  co_return std::move(*response);
}

asio::awaitable<Result<ZeltoEventStream>> ZeltoClient::streamMessage(HttpRequest request) {
  if (auto checked = httpClient_.Check(request); !checked)
    co_return checked.error().Wrap("create request");
  Result<H1Stream> answer = co_await httpClient_.Stream(std::move(request));
  if (!answer) co_return answer.error().OrKind(ErrorKind::kTransport).Wrap("send stream request");
  H1Stream body = std::move(*answer);
  if (body.status() != 200) {
    // A read failure is ignored: the error carries what arrived, at most kMaxErrorBodyBytes of it.
    H1Stream::Prefix text = co_await body.ReadAtMost(kMaxErrorBodyBytes);
    co_return apiError(body, text.bytes);
  }
  // The reader runs on the client's own executor: a worker shard is one thread, so the reader and
  // its consumer never run at once and need no strand.
  auto queue = std::make_shared<EventQueue>(executor_, maxStreamQueueBytes_);
  asio::co_spawn(queue->executor, readStream(queue, std::move(body), streamIdle_, maxLineBytes_),
                 asio::detached);
  co_return ZeltoEventStream(std::move(queue));
}

}  // namespace zg::upstream
