#include "upstream/tls_stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>

#include <algorithm>
#include <new>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>

#include "common/text.h"

namespace zg::upstream {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Gathered output is sent once it reaches this, so a large request body is not encrypted whole
// before its first byte leaves.
constexpr std::size_t kFlushAt = 64 * 1024;
// A buffer emptied after growing past this is released: an open stream waiting for its next
// event keeps only a small one.
constexpr std::size_t kKeepCapacity = 4 * 1024;
// The most a single read asks the socket for: a whole TLS record and its header.
constexpr std::size_t kMaxRead = 17 * 1024;

}  // namespace

BIO_METHOD* TlsStream::bioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zg tls stream");
    BIO_meth_set_read_ex(made, &TlsStream::bioRead);
    BIO_meth_set_write_ex(made, &TlsStream::bioWrite);
    BIO_meth_set_ctrl(made, &TlsStream::bioControl);
    BIO_meth_set_create(made, [](BIO* bio) {
      BIO_set_init(bio, 1);
      return 1;
    });
    return made;
  }();
  return method;
}

TlsStream::TlsStream(asio::any_io_executor executor, SSL_CTX* context)
    : lower_(executor), flushed_(std::move(executor)) {
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) return;  // Handshake reports it
  BIO* bio = BIO_new(bioMethod());
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one reference, owned by the session
  SSL_set_connect_state(ssl_);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::~TlsStream() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

int TlsStream::bioRead(BIO* bio, char* data, std::size_t size, std::size_t* done) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->in_.size() == 0) {
    self->wanted_ = size;
    BIO_set_retry_read(bio);
    *done = 0;
    return 0;
  }
  std::size_t n = asio::buffer_copy(asio::buffer(data, size), self->in_.data());
  self->in_.consume(n);
  *done = n;
  return 1;
}

int TlsStream::bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* done) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  try {
    self->out_.append(data, size);
  } catch (const std::bad_alloc&) {
    return 0;  // no exception may cross OpenSSL's C frames; the operation fails instead
  }
  *done = size;
  return 1;
}

long TlsStream::bioControl(BIO* bio, int command, long, void*) {
  auto* self = static_cast<TlsStream*>(BIO_get_data(bio));
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;  // sent by us when the operation needs it
    case BIO_CTRL_PENDING:
      return static_cast<long>(self->in_.size());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(self->out_.size());
    default:
      return 0;
  }
}

asio::awaitable<error_code> TlsStream::flushOutput(bool reader) {
  if (flushing_) {
    if (reader) co_return error_code();  // the flush under way sends these bytes too
    while (flushing_) {
      flushAwaited_ = true;
      flushed_.expires_at(asio::steady_timer::time_point::max());
      co_await flushed_.async_wait(kAwait);
    }
  }
  error_code ec;
  flushing_ = true;
  while (!out_.empty()) {
    sending_.swap(out_);  // out_ gathers what OpenSSL writes while this is sent
    auto [sent, written] = co_await asio::async_write(lower_, asio::buffer(sending_), kAwait);
    sending_.clear();
    if (sent) {
      ec = sent;
      break;
    }
  }
  flushing_ = false;
  if (flushAwaited_) {
    flushAwaited_ = false;
    flushed_.cancel();
  }
  // Between flushes one buffer stays, and a small one only: a stream waiting for its next event
  // keeps little.
  if (out_.empty() && sending_.capacity() <= kKeepCapacity) out_.swap(sending_);
  std::string().swap(sending_);
  if (out_.empty() && out_.capacity() > kKeepCapacity) std::string().swap(out_);
  co_return ec;
}

asio::awaitable<error_code> TlsStream::readInput() {
  if (in_.size() == 0 && in_.capacity() > kKeepCapacity) in_.shrink_to_fit();
  std::size_t size = std::clamp<std::size_t>(wanted_, beast::read_size(in_, kMaxRead), kMaxRead);
  reading_ = true;
  auto [ec, got] = co_await lower_.async_read_some(in_.prepare(size), kAwait);
  reading_ = false;
  in_.commit(got);
  if (ec == asio::error::eof) {
    // Only a close_notify ends the stream cleanly; without one the end may have been forged.
    if ((SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
      ec = asio::ssl::error::stream_truncated;
  }
  co_return ec;
}

template <class Operation>
asio::awaitable<std::tuple<error_code, std::size_t>> TlsStream::perform(Operation operation,
                                                                        bool reader) {
  for (;;) {
    ERR_clear_error();
    std::size_t done = 0;
    int result = operation(done);
    int sslError = SSL_get_error(ssl_, result);
    unsigned long reason = ERR_get_error();
    if (sslError == SSL_ERROR_NONE) {
      if (out_.size() >= kFlushAt) {
        if (error_code ec = co_await flushOutput(reader)) co_return std::tuple(ec, done);
      }
      co_return std::tuple(error_code(), done);
    }
    // Whatever OpenSSL wrote (handshake messages, an alert) goes out before it waits for the peer
    // or gives up.
    error_code sent = co_await flushOutput(reader);
    switch (sslError) {
      case SSL_ERROR_WANT_WRITE:  // our BIO takes every write; the flush above was what it needed
        if (sent) co_return std::tuple(sent, std::size_t(0));
        continue;
      case SSL_ERROR_WANT_READ:
        if (sent) co_return std::tuple(sent, std::size_t(0));
        if (reading_)  // a write that needs the peer while a read waits for it (see the header)
          co_return std::tuple(error_code(asio::error::operation_not_supported), std::size_t(0));
        if (error_code ec = co_await readInput()) co_return std::tuple(ec, std::size_t(0));
        continue;
      case SSL_ERROR_ZERO_RETURN:
        co_return std::tuple(error_code(asio::error::eof), std::size_t(0));
      case SSL_ERROR_SSL:
        co_return std::tuple(
            reason != 0 ? error_code(static_cast<int>(reason), asio::error::get_ssl_category())
                        : error_code(asio::ssl::error::unspecified_system_error),
            std::size_t(0));
      default:  // SSL_ERROR_SYSCALL and the like: our BIO fails no call, so the peer's end
        co_return std::tuple(error_code(asio::ssl::error::stream_truncated), std::size_t(0));
    }
  }
}

void TlsStream::ExpectHost(const std::string& host) {
  if (ssl_ == nullptr) return;
  error_code notAddress;
  asio::ip::make_address(host, notAddress);
  if (!notAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
}

std::string TlsStream::VerifyFailure() const {
  if (ssl_ == nullptr) return {};
  const long verify = SSL_get_verify_result(ssl_);
  if (verify == X509_V_OK) return {};
  return "certificate verify failed: " + LowerFirst(X509_verify_cert_error_string(verify));
}

asio::awaitable<error_code> TlsStream::Handshake() {
  if (ssl_ == nullptr) co_return error_code(asio::error::no_memory);
  // The client's last flight stays gathered: it leaves with the first request.
  auto [ec, ignored] =
      co_await perform([this](std::size_t&) { return SSL_do_handshake(ssl_); }, false);
  co_return ec;
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsStream::ReadSome(
    asio::mutable_buffer into) {
  if (into.size() == 0) co_return std::tuple(error_code(), std::size_t(0));
  co_return co_await perform(
      [this, into](std::size_t& done) {
        return SSL_read_ex(ssl_, into.data(), into.size(), &done);
      },
      true);
}

asio::awaitable<std::tuple<error_code, std::size_t>> TlsStream::Write(
    std::span<const asio::const_buffer> buffers) {
  std::size_t total = 0;
  for (const asio::const_buffer& buffer : buffers) {
    const auto* data = static_cast<const char*>(buffer.data());
    std::size_t left = buffer.size();
    while (left > 0) {
      std::size_t slice = std::min(left, kFlushAt);
      auto [ec, done] = co_await perform(
          [this, data, slice](std::size_t& written) {
            return SSL_write_ex(ssl_, data, slice, &written);
          },
          false);
      total += done;
      if (ec) co_return std::tuple(ec, total);
      data += done;
      left -= done;
    }
  }
  if (error_code ec = co_await flushOutput(false)) co_return std::tuple(ec, total);
  co_return std::tuple(error_code(), total);
}

}  // namespace zg::upstream
