// A Redis client on the shards' event loops: one connection per executor, commands pipelined on
// it, made again by itself after a failure; plain TCP (redis://) or TLS (rediss://).
//
// The bytes go over our own transport on the executor's loop: the TCP socket, or the upstream
// client's TLS stream (upstream/tls_stream.h) over it. A writer sends what the commands of a turn
// of the loop appended, a reader hands the replies to the commands in the order they went out;
// both are the same code for plain and TLS, which differ only in the two calls that move bytes.
// hiredis is kept as the reply parser alone (its redisReader needs no socket): Debian 12's hiredis
// 0.14 has no TLS, and its asynchronous interface reads and writes the socket itself, so TLS could
// not be put under it.
//
// Thread safety: a Client may be called from any of the executors it was made for; each call uses
// the connection of the executor the calling coroutine runs on, which only that executor's thread
// touches. Stop from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.h"

namespace zg::redis {

// Where a Redis server is, from a redis[s]://[user:password@]host:port/db URL.
struct Endpoint {
  std::string host;  // a name or an address; names are resolved without blocking
  std::uint16_t port = 6379;
  std::string user;      // empty: AUTH with the password alone (when one is given)
  std::string password;  // empty: no AUTH
  int db = 0;
  // rediss://: TLS, the server's certificate verified and made out to `host` (name or address).
  bool tls = false;
};

// Parses redis:// or rediss:// [user:password@]host[:port][/db]; userinfo is percent-decoded.
// Errors name the fault without quoting the URL (it may hold a password).
Result<Endpoint> ParseURL(std::string_view url);
// The URL with any password replaced by "***", for logs.
std::string RedactURL(std::string_view url);

// One reply, copied out of hiredis's. A Redis error reply is not a Reply: it is the command's
// error, "redis: " and the server's text.
struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray };
  Type type = Type::kNil;
  std::string str;  // kString, kStatus
  long long integer = 0;
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
};

// A Lua script, sent by its SHA-1 and loaded on the server the first time it is missing there.
struct Script {
  explicit Script(std::string body);
  std::string body;
  std::string sha1;  // lower-case hex
};

// The files of a TLS connection, PEM each.
struct TlsFiles {
  std::string caFile;    // the CAs the server's certificate must chain to; empty: the system's
  std::string certFile;  // a client certificate (and its chain), for servers that ask; empty: none
  std::string keyFile;   // its private key, unencrypted; empty: in certFile
};

// Loads `files` as a TLS connection does. The start refuses files that cannot be loaded rather
// than retry a connection that cannot work. Errors name the file: "load ca file <path>: <cause>",
// "load certificate file ...", "load key file ...".
Result<void> CheckTlsFiles(const TlsFiles& files);

struct Options {
  // A command without its reply after this long fails and its connection is dropped and made
  // again (a stalled server must not hold requests).
  std::chrono::milliseconds commandTimeout{2000};
  std::chrono::milliseconds connectTimeout{2000};
  // Wait before making a dropped connection again: doubles from the first to the last.
  std::chrono::milliseconds reconnectMin{100};
  std::chrono::milliseconds reconnectMax{2000};
  // For rediss:// endpoints; unused otherwise.
  TlsFiles tls;
};

class Client {
 public:
  // Connections to `endpoint`, one for each executor, connecting at once in the background. With
  // TLS files that cannot be loaded every connection fails with CheckTlsFiles's error.
  static std::shared_ptr<Client> New(Endpoint endpoint,
                                     std::vector<boost::asio::any_io_executor> executors,
                                     Options options = {});
  virtual ~Client() = default;

  // Sends one command on the calling executor's connection and waits for its reply. Commands
  // sent in one turn of the loop go out together. While the connection is down it fails at once
  // with "redis: not connected" (or the last connection error); a reply never comes twice.
  virtual boost::asio::awaitable<Result<Reply>> Command(std::vector<std::string> args) = 0;
  // EVALSHA, and EVAL with the body when the server does not have the script.
  virtual boost::asio::awaitable<Result<Reply>> Eval(const Script& script,
                                                     std::vector<std::string> keys,
                                                     std::vector<std::string> args) = 0;
  // Sends the script at once without waiting for its reply: on the calling thread's connection
  // when it runs one of the executors, so it goes out before anything the caller sends next;
  // else posted to the first executor's. An error reply is logged with `what`, without the
  // arguments; while the connection is down the script is dropped. `script` must outlive the
  // call's reply (scripts are meant to be long-lived constants).
  virtual void EvalDetached(const Script& script, std::vector<std::string> keys,
                            std::vector<std::string> args, std::string_view what) = 0;
  // Whether the calling executor's connection is up (any connection, from another thread).
  virtual bool Connected() const = 0;
  // Drops every connection; waiting commands fail with "redis: client stopped". Idempotent.
  virtual void Stop() = 0;
};

}  // namespace zg::redis
