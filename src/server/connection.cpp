#include "server/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <span>

#include "observe/access_log.h"
#include "observe/metrics.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace zg::server {
namespace {

constexpr auto kDeferred = asio::as_tuple(asio::deferred);
// After an answer to a request whose body was left unread, how long its remaining bytes are read
// and dropped before the close, so that the close does not reset the connection before the client
// has read the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr size_t kInitialBodyReserveCap = 1 << 20;
constexpr size_t kMinRead = 4096;

std::string formatPeer(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "unknown:0";
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string out;
  if (addr.is_v6()) {
    out = "[" + addr.to_string() + "]";
  } else {
    out = addr.to_string();
  }
  out += ":" + std::to_string(ep.port());
  return out;
}

bool isChunkedExactly(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return boost::beast::iequals(v, "chunked");
}

}  // namespace

// ---- Connection ----

namespace {

// Counts a request in progress for as long as it lives.
struct BusyMark {
  explicit BusyMark(std::atomic<size_t>& n) : n(n) { n.fetch_add(1, std::memory_order_relaxed); }
  ~BusyMark() { n.fetch_sub(1, std::memory_order_relaxed); }
  std::atomic<size_t>& n;
};

// A connection ended while the cap held the listener back: wake it on its own executor.
void wakeAcceptor(const std::shared_ptr<ServerState>& state) {
  auto listener = state->listener.lock();
  if (!listener || !listener->capWaiting.exchange(false)) return;
  asio::post(listener->acceptor.get_executor(), [listener] { listener->capWait.cancel(); });
}

}  // namespace

ServerState::Timeouts ServerState::CurrentTimeouts() const {
  using D = ServerOptions::Duration;
  constexpr auto r = std::memory_order_relaxed;
  return {D(readTimeout.load(r)), D(headerTimeout.load(r)), D(idleTimeout.load(r)),
          D(writeTimeout.load(r))};
}

void ServerState::SetTimeouts(const ServerOptions& options) {
  constexpr auto r = std::memory_order_relaxed;
  readTimeout.store(options.readTimeout.count(), r);
  headerTimeout.store(options.headerTimeout.count(), r);
  idleTimeout.store(options.idleTimeout.count(), r);
  writeTimeout.store(options.writeTimeout.count(), r);
}

bool ServerState::ReserveBody(int64_t n) {
  if (opts.maxBufferedBodyBytes <= 0 || n <= 0) return true;
  int64_t before = bodyBytes.fetch_add(n, std::memory_order_relaxed);
  if (before + n <= opts.maxBufferedBodyBytes) return true;
  bodyBytes.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

// The watch timer's handler; holds the connection until the timer lets go of it.
struct WatchHandler {
  std::shared_ptr<Connection> conn;
  void operator()(const boost::system::error_code& ec) { conn->onWatch(ec); }
};

Connection::Connection(tcp::socket socket, std::shared_ptr<ServerState> state)
    : socket_(std::move(socket)),
      state_(std::move(state)),
      opts_(state_->opts),
      timeouts_(state_->CurrentTimeouts()),
      peer_(formatPeer(socket_)),
      watch_(socket_.get_executor()) {
  state_->open.fetch_add(1, std::memory_order_acq_rel);
  observe::Local().openConnections.Add(1);
}

Connection::~Connection() {
  releaseBody();
  {
    std::lock_guard lock(state_->mu);
    if (registered_) state_->connections.erase(where_);
  }
  state_->open.fetch_sub(1, std::memory_order_acq_rel);
  observe::Local().openConnections.Add(-1);
  // Once stopped, nothing waits, and the acceptor's io_context may be going away.
  if (!state_->stopped.load()) wakeAcceptor(state_);
}

void Connection::Abort() {
  boost::system::error_code ignored;
  gone_ = true;
  // The request is over for its client now, and the process may end before its handler does
  // (a stream reads its upstream to the end): its line is written at the cut, and only then.
  if (record_ != nullptr && record_->error.empty()) record_->error = "cut: the server is stopping";
  finishRecord();
  socket_.cancel(ignored);
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
}

void Connection::enter(Phase phase) {
  phase_ = phase;
  progress_ = Clock::now();
  if (phase == Phase::Head) headDeadline_ = progress_ + timeouts_.header;
  if (phase == Phase::Linger) headDeadline_ = progress_ + kLingerTime;
  arm(due());
}

Connection::Clock::time_point Connection::due() const {
  auto after = [this](ServerOptions::Duration d) {
    return d > ServerOptions::Duration::zero() ? progress_ + d : Clock::time_point::max();
  };
  switch (phase_) {
    case Phase::Idle:
      return after(timeouts_.idle);
    case Phase::Head:
      return std::min(after(timeouts_.read), timeouts_.header > ServerOptions::Duration::zero()
                                                 ? headDeadline_
                                                 : Clock::time_point::max());
    case Phase::Body:
      return after(timeouts_.read);
    case Phase::Write:
      return after(timeouts_.write);
    case Phase::Linger:
      return headDeadline_;
    case Phase::None:
      break;
  }
  return Clock::time_point::max();
}

void Connection::arm(Clock::time_point at) {
  if (closed_ || at == Clock::time_point::max()) return;
  // A wake-up due earlier re-checks and sleeps on; only an earlier moment needs a new wait.
  if (watchArmed_ && watchAt_ <= at) return;
  watchAt_ = at;
  watchArmed_ = true;
  watch_.expires_at(at);
  watch_.async_wait(WatchHandler{shared_from_this()});
}

void Connection::onWatch(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // re-armed or closed; another wait owns it
  watchArmed_ = false;
  if (closed_) return;
  auto at = due();
  if (at == Clock::time_point::max()) return;
  if (Clock::now() < at) {
    arm(at);
    return;
  }
  // The phase made no progress in time: fail whatever waits on the socket.
  timedOut_ = true;
  boost::system::error_code ignored;
  socket_.cancel(ignored);
  if (phase_ == Phase::Write) {
    gone_ = true;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
  }
}

bool Connection::reserveBody(int64_t total) {
  int64_t more = total - bodyReserved_;
  if (more <= 0) return true;
  if (!state_->ReserveBody(more)) {
    bodyRefused_ = true;
    closeAfter_ = true;
    return false;
  }
  bodyReserved_ = total;
  return true;
}

void Connection::releaseBody() {
  if (bodyReserved_ > 0) state_->ReleaseBody(bodyReserved_);
  bodyReserved_ = 0;
}

namespace {

void appendDecimal(std::string& out, size_t n) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, static_cast<size_t>(r.ptr - digits));
}

}  // namespace

std::string Connection::headerBlock(int status, HeaderFields& h, bool chunked,
                                    std::optional<size_t> contentLength, std::string_view requestID,
                                    size_t room) {
  std::string out;
  out.reserve(256 + room);
  headerBlockInto(out, status, h, chunked, contentLength, requestID);
  return out;
}

void Connection::headerBlockInto(std::string& out, int status, HeaderFields& h, bool chunked,
                                 std::optional<size_t> contentLength, std::string_view requestID) {
  out.append("HTTP/1.1 ");
  appendDecimal(out, static_cast<size_t>(status));
  out.push_back(' ');
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  if (!requestID.empty()) out.append("X-Request-ID: ").append(requestID).append("\r\n");
  if (!h[http::field::connection].empty() &&
      boost::beast::iequals(h[http::field::connection], "close"))
    closeAfter_ = true;
  // A stopping server ends each connection after its answer, and tells the client so.
  bool closing = closeAfter_ || !keepAlive_ || state_->stopped.load(std::memory_order_relaxed);
  for (const auto& f : h) {
    if (f.name() == http::field::connection || f.name() == http::field::content_length ||
        f.name() == http::field::transfer_encoding)
      continue;
    out.append(f.name_string().data(), f.name_string().size());
    out.append(": ");
    out.append(f.value().data(), f.value().size());
    out.append("\r\n");
  }
  if (closing) {
    out.append("Connection: close\r\n");
  } else if (version_ == 10 || !h[http::field::connection].empty()) {
    out.append("Connection: keep-alive\r\n");
  }
  if (chunked) out.append("Transfer-Encoding: chunked\r\n");
  if (contentLength) {
    out.append("Content-Length: ");
    appendDecimal(out, *contentLength);
    out.append("\r\n");
  }
  out.append("\r\n");
}

namespace {

// The pieces of one write: head, then body (as one chunk when asked), then tail.
class Pieces {
 public:
  Pieces(std::string_view head, std::string_view body, bool chunk, std::string_view tail) {
    if (!head.empty()) add(head.data(), head.size());
    if (!body.empty()) {
      if (chunk) {
        auto r = std::to_chars(sizeLine_, sizeLine_ + 20, body.size(), 16);
        size_t len = static_cast<size_t>(r.ptr - sizeLine_);
        sizeLine_[len++] = '\r';
        sizeLine_[len++] = '\n';
        add(sizeLine_, len);
      }
      add(body.data(), body.size());
      if (chunk) add("\r\n", 2);
    }
    if (!tail.empty()) add(tail.data(), tail.size());
  }
  Pieces(const Pieces&) = delete;
  Pieces& operator=(const Pieces&) = delete;

  bool Empty() const { return first_ == n_; }
  size_t Bytes() const {
    size_t total = 0;
    for (size_t i = first_; i < n_; ++i) total += iov_[i].iov_len;
    return total;
  }
  // Drops the first n bytes, as sent.
  void Consume(size_t n) {
    while (n > 0 && first_ < n_) {
      size_t take = std::min(n, iov_[first_].iov_len);
      iov_[first_].iov_base = static_cast<char*>(iov_[first_].iov_base) + take;
      iov_[first_].iov_len -= take;
      n -= take;
      if (iov_[first_].iov_len == 0) ++first_;
    }
  }
  // One non-blocking send of what is left; the count sent, or -1 with errno.
  ssize_t SendNow(int fd) {
    msghdr msg{};
    msg.msg_iov = iov_.data() + first_;
    msg.msg_iovlen = n_ - first_;
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void AppendTo(std::string& out) const {
    for (size_t i = first_; i < n_; ++i)
      out.append(static_cast<const char*>(iov_[i].iov_base), iov_[i].iov_len);
  }

 private:
  void add(const char* p, size_t n) { iov_[n_++] = iovec{const_cast<char*>(p), n}; }

  char sizeLine_[24];
  std::array<iovec, 5> iov_{};
  size_t n_ = 0;
  size_t first_ = 0;
};

}  // namespace

std::optional<bool> Connection::writeNow(std::string_view head, std::string_view body, bool chunk,
                                         std::string_view tail, size_t& written) {
  written = 0;
  if (gone_) return false;
  Pieces pieces(head, body, chunk, tail);
  if (pieces.Empty()) return true;
  if (record_ != nullptr && !interim_) {
    if (record_->firstByte == observe::RequestRecord::Clock::time_point{}) {
      record_->firstByte = Clock::now();
    }
    record_->bytesOut += pieces.Bytes();
  }
  writeWas_ = phase_;
  enter(Phase::Write);
  // The socket nearly always takes an answer or an event whole; only what it cannot take now
  // waits, piece by piece, so that every piece the client takes counts as progress.
  while (!pieces.Empty()) {
    ssize_t n = pieces.SendNow(socket_.native_handle());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      gone_ = true;
      phase_ = writeWas_;
      return false;
    }
    progress_ = Clock::now();
    written += static_cast<size_t>(n);
    pieces.Consume(static_cast<size_t>(n));
  }
  phase_ = writeWas_;
  return true;
}

std::string Connection::unsentAfter(std::string_view head, std::string_view body, bool chunk,
                                    std::string_view tail, size_t written) {
  Pieces pieces(head, body, chunk, tail);
  pieces.Consume(written);
  std::string rest;
  rest.reserve(pieces.Bytes());
  pieces.AppendTo(rest);
  return rest;
}

asio::awaitable<bool> Connection::writeRest(std::string rest) {
  std::string_view left(rest);
  while (!left.empty()) {
    auto op = socket_.async_write_some(asio::buffer(left), kDeferred);
    auto [ec, n] = co_await std::move(op);
    if (ec) {
      gone_ = true;
      phase_ = writeWas_;
      co_return false;
    }
    progress_ = Clock::now();
    left.remove_prefix(n);
  }
  phase_ = writeWas_;
  co_return true;
}

asio::awaitable<bool> Connection::writeRaw(std::string head, std::string_view body, bool chunk,
                                           std::string_view tail) {
  size_t written = 0;
  if (auto sent = writeNow(head, body, chunk, tail, written)) co_return *sent;
  std::string rest = unsentAfter(head, body, chunk, tail, written);
  co_return co_await writeRest(std::move(rest));
}

bool Connection::finishNow(Response& w) {
  if (record_ != nullptr) record_->status = w.Status();
  // The request's body stalled; whatever the handler made of the broken read, say what it was.
  if (timedOut_ && !w.streaming_) return false;
  size_t written = 0;
  if (!w.streaming_) {
    int status = w.status_ == 0 ? 200 : w.status_;
    std::string_view body = headRequest_ ? std::string_view{} : std::string_view(w.pending_);
    // The head is written from a buffer the thread keeps: whatever the socket does not take is
    // copied out below, so it is spent when this returns.
    thread_local std::string kept;
    std::string& head = kept;
    head.clear();
    if (head.capacity() > 16 * 1024) std::string().swap(head);
    headerBlockInto(head, status, w.headers_, false, w.pending_.size(), w.record_.requestID);
    // Head and body in one system call, the body from where the handler wrote it.
    if (writeNow(head, body, false, {}, written)) return true;
    if (written >= head.size()) {
      // What is left of the body waits in its own storage, not in a copy.
      w.pending_.erase(0, written - head.size());
    } else {
      w.pending_ = unsentAfter(head, body, false, {}, written);
    }
    w.unsent_ = true;
    return false;
  }
  bool chunked = version_ == 11 && !headRequest_;
  std::string body = std::move(w.pending_);
  w.pending_.clear();
  if (headRequest_) body.clear();
  // The last events and the end of the chunks go out together.
  std::string_view tail = chunked ? std::string_view("0\r\n\r\n") : std::string_view{};
  if (writeNow({}, body, chunked, tail, written)) return true;
  w.pending_ = unsentAfter({}, body, chunked, tail, written);
  w.unsent_ = true;
  return false;
}

asio::awaitable<void> Connection::finishResponse(Response& w) {
  if (w.unsent_) {
    w.unsent_ = false;
    co_await writeRest(std::move(w.pending_));
    co_return;
  }
  co_await sendSimple(408, "408 Request Timeout");
}

asio::awaitable<void> Connection::sendSimple(int status, std::string_view text) {
  closeAfter_ = true;
  timedOut_ = false;  // a short answer of its own, under the write time-out
  HeaderFields h;
  h.set(http::field::content_type, "text/plain; charset=utf-8");
  if (record_ != nullptr) {
    record_->status = status;
    h.set("X-Request-ID", record_->requestID);
  }
  std::string head = headerBlock(status, h, false, text.size());
  head.append(text);
  co_await writeRaw(std::move(head), {}, false);
}

asio::awaitable<void> Connection::clientGone() {
  if (gone_ || closed_) co_return;
  for (;;) {
    auto wait = socket_.async_wait(asio::ip::tcp::socket::wait_read, kDeferred);
    auto [ec] = co_await std::move(wait);
    if (ec) co_return;  // cancelled (the caller no longer asks), or the socket broke
    char c = 0;
    const ssize_t n = ::recv(socket_.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) co_return;  // the client closed its side
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      co_return;
    }
    // Bytes of a next request: the client is there, and readable stays so; nothing more to tell.
    asio::steady_timer never(socket_.get_executor(), asio::steady_timer::time_point::max());
    auto forever = never.async_wait(kDeferred);
    co_await std::move(forever);
    co_return;
  }
}

void Connection::finishRecord() {
  if (record_ == nullptr) return;
  observe::CountRequest(*record_);
  // The flush runs on this shard's thread, whose buffer holds the line, after the handlers that
  // are ready now: the lines of the requests that finish meanwhile go out with it.
  if (observe::LogRequest(*record_)) asio::post(socket_.get_executor(), observe::FlushAccessLog);
  record_ = nullptr;
}

auto Connection::readSome() {
  // At least kMinRead, so that a typical request arrives in one read, not in 512-byte steps.
  return socket_.async_read_some(
      buffer_.prepare(std::max(kMinRead, boost::beast::read_size(buffer_, 65536))), kDeferred);
}

boost::system::error_code Connection::readDone(boost::system::error_code ec, size_t n) {
  if (ec) return timedOut_ ? boost::system::error_code(asio::error::timed_out) : ec;
  buffer_.commit(n);
  progress_ = Clock::now();
  return {};
}

void Connection::sizeHeadArena() {
  // The parser takes the fields once the whole head is there: a block for the head's bytes and
  // each line's field record then holds all of them.
  const auto* got = static_cast<const char*>(buffer_.data().data());
  const auto* end = static_cast<const char*>(::memmem(got, buffer_.size(), "\r\n\r\n", 4));
  if (end == nullptr) return;
  std::string_view head(got, static_cast<size_t>(end - got) + 4);
  constexpr size_t kPerField = sizeof(HeaderFields::value_type) + 48;
  constexpr size_t kMostBytes = 16 * 1024;  // past it, fields come from the heap
  // And the answer's usual few (a stream's four).
  constexpr size_t kAnswerFields = 4 * (kPerField + 24);
  size_t lines = static_cast<size_t>(std::count(head.begin(), head.end(), '\n'));
  headArena_.Expect(std::min(kMostBytes, head.size() + lines * kPerField + kAnswerFields));
}

asio::awaitable<boost::system::error_code> Connection::readHead(bool first) {
  // The head clock starts with its first byte; before it a kept-alive connection is idle.
  bool started = first || buffer_.size() > 0;
  headUsed_ = 0;
  enter(started ? Phase::Head : Phase::Idle);
  boost::system::error_code ec;
  while (true) {
    if (buffer_.size() > 0) {
      if (!started) {
        started = true;
        enter(Phase::Head);
      }
      if (!headArena_.Expecting()) sizeHeadArena();
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      headUsed_ += used;
      if (!ec && parser_->is_header_done()) break;
      if (ec && ec != http::error::need_more) break;
      ec = {};
    }
    auto read = readSome();
    auto [rec, n] = co_await std::move(read);
    ec = readDone(rec, n);
    if (ec == asio::error::eof) {
      ec = parser_->got_some() || buffer_.size() > 0 ? http::error::partial_message
                                                     : http::error::end_of_stream;
    }
    if (ec) break;
  }
  phase_ = Phase::None;
  co_return ec;
}

bool Connection::bodyFromBuffer(std::span<char> dest, size_t& got, boost::system::error_code& ec) {
  while (got < dest.size() && !parser_->is_done()) {
    if (buffer_.size() == 0) return false;
    auto& body = parser_->get().body();
    body.data = dest.data() + got;
    body.size = dest.size() - got;
    size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    if (record_ != nullptr) record_->bytesIn += (dest.size() - body.size) - got;
    got = dest.size() - body.size;
    if (ec == http::error::need_buffer) {
      ec = {};
      return true;  // dest is full
    }
    if (ec && ec != http::error::need_more) return true;
    bool progressed = used > 0 && !ec;
    ec = {};
    if (!progressed) return false;
  }
  return true;
}

boost::system::error_code Connection::bodyReadDone(boost::system::error_code rec, size_t n) {
  boost::system::error_code ec = readDone(rec, n);
  if (ec == asio::error::eof) {
    parser_->put_eof(ec);
    if (!ec) ec = http::error::partial_message;
  }
  return ec;
}

asio::awaitable<std::pair<boost::system::error_code, size_t>> Connection::readBodyInto(
    std::span<char> dest) {
  enter(Phase::Body);
  size_t got = 0;
  boost::system::error_code ec;
  while (!bodyFromBuffer(dest, got, ec)) {
    auto read = readSome();
    auto [rec, n] = co_await std::move(read);
    ec = bodyReadDone(rec, n);
    if (ec) break;
  }
  phase_ = Phase::None;
  co_return std::pair{ec, got};
}

namespace {

Error bodyReadError(const boost::system::error_code& ec) {
  return Error("read body: " +
               (ec == asio::error::timed_out ? std::string("i/o timeout") : ec.message()));
}

}  // namespace

std::optional<Error> Connection::bodyChecks(int64_t limit, uint64_t& want) {
  auto declared = parser_->content_length();
  if (declared && limit >= 0 && *declared > static_cast<uint64_t>(limit)) {
    closeAfter_ = true;
    return Error("read body: http: request body too large");
  }
  // A declared length is taken whole from the budget, before the client is asked to send; a
  // chunked body takes its share as it grows.
  want = declared ? *declared : 16 * 1024;
  if (limit >= 0) want = std::min<uint64_t>(want, static_cast<uint64_t>(limit) + 1);
  if (!reserveBody(static_cast<int64_t>(want))) return Error("read body: server busy");
  return std::nullopt;
}

std::optional<Result<std::string>> Connection::bodyFromBuffered(int64_t limit, std::string& out) {
  while (!parser_->is_done()) {
    // Grow only when full: a declared length was reserved whole and ends exactly there.
    if (out.capacity() == out.size()) {
      // Still within the limit (else the fill below would have failed), so this grows.
      size_t grown = out.capacity() * 2;
      if (limit >= 0) grown = std::min<uint64_t>(grown, static_cast<uint64_t>(limit) + 1);
      if (!reserveBody(static_cast<int64_t>(grown))) return Error("read body: server busy");
      out.reserve(grown);
    }
    size_t old = out.size();
    size_t room = out.capacity() - old;
    // Never hold more than one byte past the limit.
    if (limit >= 0) room = std::min<uint64_t>(room, static_cast<uint64_t>(limit) - old + 1);
    out.resize(old + room);
    size_t got = 0;
    boost::system::error_code ec;
    bool filled = bodyFromBuffer(std::span<char>(out.data() + old, room), got, ec);
    out.resize(old + got);
    if (ec) {
      closeAfter_ = true;
      return bodyReadError(ec);
    }
    if (limit >= 0 && out.size() > static_cast<uint64_t>(limit)) {
      closeAfter_ = true;
      return Error("read body: http: request body too large");
    }
    if (!filled) return std::nullopt;  // more must be read
  }
  return std::move(out);
}

Connection::BodyRead Connection::startBody(int64_t limit) {
  if (parser_->is_done()) return std::string{};
  // The interim answer may have to wait for the socket: all of it on the coroutine.
  if (expectContinue_ && !continueSent_) return readBody(limit);
  uint64_t want = 0;
  if (auto refused = bodyChecks(limit, want)) return std::move(*refused);
  parser_->eager(true);
  std::string out;
  out.reserve(want);
  enter(Phase::Body);
  // A body that came with its head is read here, without a coroutine.
  if (auto done = bodyFromBuffered(limit, out)) {
    phase_ = Phase::None;
    return std::move(*done);
  }
  return readBodyRest(limit, std::move(out));
}

asio::awaitable<Result<std::string>> Connection::readBody(int64_t limit) {
  if (parser_->is_done()) co_return std::string{};
  uint64_t want = 0;
  if (auto refused = bodyChecks(limit, want)) co_return std::move(*refused);
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    // An interim answer: neither the answer's first byte nor its bytes.
    interim_ = true;
    bool sent = co_await writeRaw("HTTP/1.1 100 Continue\r\n\r\n", {}, false);
    interim_ = false;
    if (!sent) co_return Error("read body: connection closed");
  }
  parser_->eager(true);
  std::string out;
  out.reserve(want);
  enter(Phase::Body);
  co_return co_await readBodyRest(limit, std::move(out));
}

asio::awaitable<Result<std::string>> Connection::readBodyRest(int64_t limit, std::string out) {
  for (;;) {
    if (auto done = bodyFromBuffered(limit, out)) {
      phase_ = Phase::None;
      co_return std::move(*done);
    }
    auto read = readSome();
    auto [rec, n] = co_await std::move(read);
    if (auto ec = bodyReadDone(rec, n)) {
      phase_ = Phase::None;
      closeAfter_ = true;
      co_return bodyReadError(ec);
    }
  }
}

asio::awaitable<bool> Connection::drainBody() {
  if (parser_->is_done()) co_return true;
  if (expectContinue_ && !continueSent_) co_return false;  // the client may still be waiting
  if (auto declared = parser_->content_length(); declared && *declared > opts_.maxDrainBytes)
    co_return false;
  parser_->eager(true);
  char scratch[8192];
  size_t total = 0;
  while (!parser_->is_done()) {
    auto [ec, n] = co_await readBodyInto(std::span<char>(scratch, sizeof scratch));
    total += n;
    if (ec || total > opts_.maxDrainBytes) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::lingerClose() {
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  enter(Phase::Linger);
  char scratch[16384];
  while (!ec) {
    auto read = socket_.async_read_some(asio::buffer(scratch), kDeferred);
    auto [rec, n] = co_await std::move(read);
    ec = rec;
  }
  phase_ = Phase::None;
}

asio::awaitable<void> Connection::Run() {
  {
    std::lock_guard lock(state_->mu);
    where_ = state_->connections.insert(state_->connections.end(), weak_from_this());
    registered_ = true;
  }
  bool first = true;
  while (true) {
    parser_.emplace(std::piecewise_construct, std::make_tuple(),
                    std::make_tuple(HeadAllocator<char>(&headArena_)));
    timeouts_ = state_->CurrentTimeouts();
    parser_->header_limit(static_cast<std::uint32_t>(opts_.maxHeaderBytes));
    parser_->body_limit(boost::none);
    timedOut_ = false;
    auto ec = co_await readHead(first);
    first = false;
    if (ec) {
      // An answer to a head cut short: the client may still be sending it.
      unread_ = ec != http::error::end_of_stream && ec != http::error::partial_message &&
                (buffer_.size() > 0 || parser_->got_some());
      if (ec == http::error::header_limit) {
        co_await sendSimple(431, "431 Request Header Fields Too Large");
      } else if (ec == asio::error::timed_out) {
        // Only a client that got as far as a request line is told; a silent one is just closed.
        std::string_view got(static_cast<const char*>(buffer_.data().data()), buffer_.size());
        if (headUsed_ > 0 || got.find('\n') != std::string_view::npos) {
          co_await sendSimple(408, "408 Request Timeout");
        }
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await sendSimple(400, "400 Bad Request");
      }
      break;
    }
    auto& msg = parser_->get();
    keepAlive_ = msg.keep_alive();
    closeAfter_ = false;
    continueSent_ = false;
    bodyRefused_ = false;
    version_ = msg.version() == 10 ? 10 : 11;
    headRequest_ = msg.method() == http::verb::head;

    // Framing checks beyond the parser's: its defaults let some request-smuggling shapes through.
    size_t fieldCount = 0;
    size_t teCount = 0;
    bool teChunked = true;
    for (const auto& f : msg) {
      ++fieldCount;
      if (f.name() == http::field::transfer_encoding) {
        ++teCount;
        teChunked = teChunked && isChunkedExactly(f.value());
      }
    }
    if (fieldCount > opts_.maxHeaderCount) {
      co_await sendSimple(431, "431 Request Header Fields Too Large");
      break;
    }
    if (teCount > 0) {
      if (msg.version() == 10 || msg.find(http::field::content_length) != msg.end()) {
        co_await sendSimple(400, "400 Bad Request");
        break;
      }
      if (teCount > 1 || !teChunked) {
        co_await sendSimple(501, "501 Not Implemented");
        break;
      }
    }
    expectContinue_ =
        version_ == 11 && boost::beast::iequals(msg[http::field::expect], "100-continue");

    std::string_view target = msg.target();
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    std::string_view rawPath = target.substr(0, q);
    std::string_view rawQuery =
        q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
    // A path without escapes is its own decoded form: the request views it in its target.
    const bool escaped = rawPath.find('%') != std::string_view::npos;
    std::optional<std::string> path;
    if (escaped) path = PercentDecode(rawPath);
    if ((escaped && !path) || rawPath.empty() || rawPath.front() != '/') {
      co_await sendSimple(400, "400 Bad Request");
      break;
    }

    {
      BusyMark busy(state_->busy);
      Request req(*this, std::string(msg.method_string()), std::move(path), rawPath, rawQuery,
                  std::move(msg.base()), peer_, version_);
      Response res(*this);
      observe::RequestRecord& rec = res.Record();
      rec.start = Clock::now();
      rec.wallStart = std::chrono::system_clock::now();
      rec.peer = peer_;
      rec.method = req.Method();
      rec.path = req.Path();
      std::string_view incomingID = req.Header("X-Request-ID");
      if (observe::AcceptableRequestID(incomingID)) {
        rec.requestID.assign(incomingID);
      } else {
        rec.requestID.assign(NewRequestID().View());
      }
      // X-Request-ID leads the answer's headers; headerBlock writes it from the record.
      record_ = &rec;
      bool failed = false;
      std::string fault;
      try {
        co_await state_->router.Serve(req, res);
      } catch (const std::exception& e) {
        failed = true;
        fault = e.what();
      }
      releaseBody();
      if (failed) {
        // A handler fault ends this connection only.
        observe::LogHandlerFault(rec, fault);
        closeAfter_ = true;
        if (!res.streaming_) {
          co_await sendSimple(500, "500 Internal Server Error");
        } else {
          gone_ = true;
        }
        if (rec.error.empty()) rec.error = "handler fault";
        finishRecord();
        break;
      }
      if (!finishNow(res)) co_await finishResponse(res);
      finishRecord();
    }
    if (gone_ || !keepAlive_ || closeAfter_ || timedOut_ || state_->stopped.load()) break;
    // The body's leftovers, if any: a coroutine (and its 8 KiB of scratch) only when there are.
    // Not a co_await inside a condition that may skip it: gcc 12 destroys its temporaries anyway.
    if (!parser_->is_done()) {
      const bool drained = co_await drainBody();
      if (!drained) break;
    }
  }
  if (!gone_ && (unread_ || (parser_ && parser_->is_header_done() && !parser_->is_done()))) {
    co_await lingerClose();
  }
  closed_ = true;
  phase_ = Phase::None;
  boost::system::error_code ignored;
  watch_.cancel();
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  socket_.close(ignored);
}

}  // namespace zg::server
