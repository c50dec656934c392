// The TLS stream used full duplex, as the Redis client uses it: a reader always waiting for the
// peer while a writer sends, against a server that echoes and asks for a key update before each
// echo, so that OpenSSL writes from inside reads while writes are under way.
#include "upstream/tls_stream.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/scripted_server.h"

namespace zg::upstream {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Echoes one connection until it ends, asking for a key update with every echo: the client must
// answer each with a key update of its own.
asio::awaitable<void> echoWithKeyUpdates(tcp::acceptor& acceptor, ssl::context& context) {
  auto [acceptError, socket] = co_await acceptor.async_accept(kTuple);
  if (acceptError) co_return;
  ssl::stream<tcp::socket> tls(std::move(socket), context);
  auto [handshakeError] = co_await tls.async_handshake(ssl::stream_base::server, kTuple);
  if (handshakeError) co_return;
  std::string buffer(32 * 1024, '\0');
  for (;;) {
    auto [readError, got] = co_await tls.async_read_some(asio::buffer(buffer), kTuple);
    if (readError) co_return;
    SSL_key_update(tls.native_handle(), SSL_KEY_UPDATE_REQUESTED);
    auto [writeError, sent] = co_await asio::async_write(tls, asio::buffer(buffer, got), kTuple);
    if (writeError) co_return;
  }
}

TEST(TlsStreamTest, ReadsAndWritesAtOnceThroughKeyUpdates) {
  const testing::TestCertificates certs;
  asio::io_context serverLoop;
  ssl::context serverContext(ssl::context::tls_server);
  serverContext.use_certificate_chain_file(certs.localhost.certFile);
  serverContext.use_private_key_file(certs.localhost.keyFile, ssl::context::pem);
  SSL_CTX_set_min_proto_version(serverContext.native_handle(), TLS1_3_VERSION);
  tcp::acceptor acceptor(serverLoop, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  asio::co_spawn(serverLoop, echoWithKeyUpdates(acceptor, serverContext), asio::detached);
  std::thread server([&] { serverLoop.run(); });

  SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_options(clientContext, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(clientContext, SSL_VERIFY_PEER, nullptr);
  ASSERT_EQ(SSL_CTX_load_verify_locations(clientContext, certs.caFile.c_str(), nullptr), 1);

  // Pieces of many sizes, some over the stream's 64 KiB flush size, a few MiB in all.
  std::string sent;
  for (std::size_t i = 0; sent.size() < 3 * 1024 * 1024; ++i) {
    sent.append(1 + (i * 7919) % (80 * 1024), static_cast<char>('a' + i % 26));
  }
  std::string echoed;
  error_code readError, writeError;
  asio::io_context clientLoop;
  TlsStream stream(clientLoop.get_executor(), clientContext);
  asio::co_spawn(
      clientLoop,
      [&]() -> asio::awaitable<void> {
        // (Outside co_await: g++ 12 rejects a braced list there.)
        const std::vector<tcp::endpoint> server{{asio::ip::make_address("127.0.0.1"), port}};
        auto [connectError, at] =
            co_await asio::async_connect(stream.next_layer().socket(), server, kTuple);
        if (connectError) {
          writeError = connectError;
          co_return;
        }
        stream.ExpectHost("127.0.0.1");
        if ((writeError = co_await stream.Handshake())) co_return;
        // The writer, while the reader below waits for the echo.
        asio::co_spawn(
            clientLoop,
            [&]() -> asio::awaitable<void> {
              for (std::size_t at = 0, i = 0; at < sent.size(); ++i) {
                const std::size_t size = std::min(sent.size() - at, 1 + (i * 104729) % (96 * 1024));
                const asio::const_buffer piece(sent.data() + at, size);
                auto [ec, written] = co_await stream.Write(std::span(&piece, 1));
                if (ec) {
                  writeError = ec;
                  co_return;
                }
                at += written;
              }
            },
            asio::detached);
        std::string buffer(16 * 1024, '\0');
        while (echoed.size() < sent.size()) {
          auto [ec, got] = co_await stream.ReadSome(asio::buffer(buffer));
          if (ec) {
            readError = ec;
            break;
          }
          echoed.append(buffer, 0, got);
        }
        stream.next_layer().socket().close();
      },
      asio::detached);
  clientLoop.run();
  serverLoop.stop();
  server.join();
  SSL_CTX_free(clientContext);

  EXPECT_FALSE(writeError) << writeError.message();
  EXPECT_FALSE(readError) << readError.message();
  ASSERT_EQ(echoed.size(), sent.size());
  EXPECT_TRUE(echoed == sent) << "the echo came back changed";
}

}  // namespace
}  // namespace zg::upstream
