// The client side of a TLS connection over a Beast TCP stream, holding only what is in transit.
//
// Why not Asio's ssl::stream: it keeps two fixed 17 KiB buffers and a BIO pair of as much again for
// the whole life of a connection, about 68 KiB, which was most of what an open stream cost. Here
// OpenSSL reads and writes through a BIO of our own: ciphertext that arrived waits in a buffer
// sized to what a read brought (released once it is empty and grew large), and what OpenSSL writes
// is gathered and sent in one write when the operation needs the peer or ends. OpenSSL's own record
// buffers are released while empty (SSL_MODE_RELEASE_BUFFERS).
//
// Every socket operation goes through the TCP stream, so its time-outs (expires_at, expires_after)
// bound the handshake, reads and writes as they bound plain connections, and fail them with
// beast::error::timeout.
//
// Errors are Asio's for the same events: asio::error::eof after the peer's close_notify,
// asio::ssl::error::stream_truncated when the connection ends without one, OpenSSL's reason in the
// SSL category otherwise.
//
// Single-threaded. One ReadSome and one Write may be under way at once, a reader waiting for the
// peer while a writer sends, as a pipelined client needs (the HTTP/1.1 client uses one at a time);
// the handshake runs alone. What OpenSSL wrote goes out through one flush at a time, in order: a
// read whose call wrote something (an alert, a key update) while a write's flush is sending leaves
// it to that flush, which sends everything gathered before it ends; a write that finds a read's
// flush sending waits for it. A reader never waits for the writer, so a peer that answers only
// once read cannot stall both. A write that would need the peer's bytes while a read waits for them
// fails with operation_not_supported: after the handshake only a renegotiation asks that, which a
// full-duplex user switches off (SSL_OP_NO_RENEGOTIATION). Not movable (OpenSSL holds a pointer to
// it).
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <span>
#include <string>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

namespace zg::upstream {

class TlsStream {
 public:
  // A client session on `context` (its verification settings apply); nothing is sent yet.
  TlsStream(boost::asio::any_io_executor executor, SSL_CTX* context);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  boost::beast::tcp_stream& next_layer() { return lower_; }
  SSL* native_handle() { return ssl_; }

  // Verifies the peer as `host`, a name or an IP literal (without brackets): the certificate must
  // name it, and a name goes in SNI. Before Handshake.
  void ExpectHost(const std::string& host);

  // The client handshake. Its last flight stays gathered and goes out with the first write.
  boost::asio::awaitable<boost::system::error_code> Handshake();

  // Some decrypted bytes, at least one unless an error is returned.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> ReadSome(
      boost::asio::mutable_buffer into);

  // Encrypts and sends all of `buffers`, in one system call when they fit in 64 KiB.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> Write(
      std::span<const boost::asio::const_buffer> buffers);

  // "certificate verify failed: <OpenSSL's reason>" when the handshake refused the peer's
  // certificate; empty otherwise.
  std::string VerifyFailure() const;

  // True when bytes from the peer wait here (ciphertext not yet decrypted, or decrypted bytes
  // not yet read).
  bool HasBuffered() const { return in_.size() > 0 || (ssl_ != nullptr && SSL_pending(ssl_) > 0); }

 private:
  // Runs an OpenSSL call until it completes, reading and sending for it as it asks.
  // `reader`: the operation is a ReadSome, which never waits for a write's flush.
  template <class Operation>
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> perform(
      Operation operation, bool reader);
  boost::asio::awaitable<boost::system::error_code> flushOutput(bool reader);
  boost::asio::awaitable<boost::system::error_code> readInput();

  static int bioRead(BIO* bio, char* data, std::size_t size, std::size_t* done);
  static int bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* done);
  static long bioControl(BIO* bio, int command, long number, void* pointer);
  static BIO_METHOD* bioMethod();

  boost::beast::tcp_stream lower_;
  SSL* ssl_ = nullptr;
  boost::beast::flat_buffer in_;  // ciphertext from the peer, not yet taken by OpenSSL
  std::string out_;               // ciphertext OpenSSL wrote, not yet sent
  std::string sending_;           // what the flush under way is sending; out_ gathers meanwhile
  std::size_t wanted_ = 0;        // what OpenSSL last asked for and did not find in in_
  bool flushing_ = false;         // a flush is sending
  bool reading_ = false;          // a read waits for the peer's bytes
  bool flushAwaited_ = false;     // a write waits on flushed_ for the flush under way
  boost::asio::steady_timer flushed_;  // cancelled when a flush ends
};

}  // namespace zg::upstream
