// The gateway's settings: built-in defaults, then one YAML file, then a few environment variables.
// Read at start and again on SIGHUP (handlers/reload.h); a Config record itself is plain data,
// never changed once built and handed on, so readers need no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace zg::config {

struct ServerConfig {
  std::string Host = "0.0.0.0";
  int64_t Port = 8080;
  int64_t MaxBodySize = 10 * 1024 * 1024;
  // Seconds of silence after which a streamed answer gets a keep-alive, so that proxies and
  // clients with idle timeouts keep the connection while the upstream thinks; 0 sends none.
  double StreamKeepAliveSeconds = 15.0;
  // Worker shards (threads, each with its own event loop); 0 means ZG_THREADS, else one per core.
  int64_t Threads = 0;
  // Client time-outs, in seconds; 0 switches one off. A request head or body with no byte for
  // ReadTimeoutSeconds, or a head not whole within HeaderTimeoutSeconds, closes the connection; so
  // does a kept-alive connection idle between requests for IdleTimeoutSeconds. A write to the
  // client without progress for WriteTimeoutSeconds drops the client. A client that keeps reading
  // is never cut, however long its answer.
  double ReadTimeoutSeconds = 30.0;
  double HeaderTimeoutSeconds = 60.0;
  double IdleTimeoutSeconds = 120.0;
  double WriteTimeoutSeconds = 60.0;
  // Open client connections at most; past it the listener waits until one ends. 0: no cap.
  int64_t MaxConnections = 10000;
  // Bytes of request bodies being read and parsed at once, over all connections; a request that
  // would pass it is answered 503 with Retry-After. 0 or less: no budget.
  int64_t MaxBufferedBodyBytes = 256 * 1024 * 1024;
  // On SIGTERM or SIGINT, how long requests and streams in progress may take to finish before
  // what is left is cut and the process exits.
  double ShutdownGraceSeconds = 30.0;
  // Keys that open the administration routes (/pool/*); when set, client API keys no longer do.
  std::vector<std::string> AdminKeys;
  // The access log on standard error, one line per finished request: "text", "json" (one object
  // per line) or "off". Any other value logs a warning at start and means "text".
  std::string AccessLog = "text";
};

struct AuthConfig {
  std::vector<std::string> APIKeys;
};

inline constexpr std::string_view kDefaultEndpoint = "https://api.east-1.zelto.ai/";
inline constexpr std::string_view kDefaultTokenEndpoint = "https://identity.zelto.ai/oauth2/token";

struct ZeltoConfig {
  std::string Region = "east-1";
  std::string ProfileID;
  std::string Endpoint{kDefaultEndpoint};
  // Where refresh tokens are exchanged; a setting so operators and tests can point it elsewhere.
  std::string TokenEndpoint{kDefaultTokenEndpoint};
  // PEM file of the certificate authorities the upstream client trusts instead of the system's:
  // for tests and benchmarks against a service with a certificate of their own.
  std::string CAFile;
  // A whole upstream answer larger than this fails like a broken read; 0 or less: the default.
  int64_t MaxResponseBytes = 64 * 1024 * 1024;
  // Bytes of stream events read from the upstream and not yet relayed, per stream (one larger event
  // still passes alone); 0 or less: the default.
  int64_t MaxStreamQueueBytes = 4 * 1024 * 1024;
  // A whole answer, and a stream until its first event, may take this long.
  double TimeoutSeconds = 300.0;
  // After its first event a stream is cut only when the upstream stays silent this long.
  double StreamIdleSeconds = 300.0;
  // Idle upstream connections kept per host and worker; 0: as many as pool.maxGlobalInflight
  // (1024 when that is unlimited). Never fewer than pool.maxGlobalInflight, so that a steady load
  // reuses its connections instead of opening (and, over TLS, handshaking) new ones.
  int64_t MaxIdleConnsPerHost = 0;
  // An upstream connection (to the upstream, the identity service or an account's proxy) idle this
  // long is closed, and the TLS session of a host unused this long is forgotten.
  double IdleConnSeconds = 90.0;
};

struct PoolConfig {
  std::string Dir = "accounts";
  // "sqlite": the accounts in Dir, this process alone. A redis:// URL (rediss:// for TLS): the
  // accounts, sessions, leases and rate-limit windows in that Redis server, shared by every
  // gateway pointed at it.
  std::string Store = "sqlite";
  // With rediss://: PEM files of the CAs the server's certificate must chain to (empty: the
  // system's), and of a client certificate and its key for servers that ask for one (empty: none;
  // the key empty: in the certificate's file).
  std::string StoreCAFile;
  std::string StoreCertFile;
  std::string StoreKeyFile;
  // With Redis: a lease its gateway stopped renewing (it died) is given back after this long.
  int64_t LeaseExpirySeconds = 15;
  int64_t MaxInflightPerAccount = 5;
  int64_t MaxGlobalInflight = 50;
  double BusyRetryAfterSeconds = 2.0;
  // A request that finds the pool, or its session's account, at capacity waits up to this long
  // for a slot (fairly between keys) before it is refused; 0: refused at once.
  double QueueSeconds = 0;
  // Session bindings kept at most; past it the least recently used is dropped. 0 or less: the
  // default.
  int64_t MaxSessions = 100000;
  // Accounts one chat request may try before its last failure is answered; 1: no retry.
  int64_t MaxAttempts = 3;
};

struct RateLimitConfig {
  int64_t RequestsPerMinute = 60;
  std::vector<std::string> TrustedProxies;
  // Client keys the limiter remembers at most; past it the least recently seen is dropped.
  int64_t MaxClients = 100000;
};

struct HiddenModelConfig {
  std::string ID;
  std::string Description;
  bool operator==(const HiddenModelConfig&) const = default;
};

struct ModelsConfig {
  std::vector<HiddenModelConfig> Hidden;
  std::map<std::string, std::string> Aliases;
};

// Managed client keys (made over the administration API; see README).
struct KeysConfig {
  // Days of hourly usage (per key, account and model) kept in the store.
  int64_t UsageRetentionDays = 90;
};

struct MetricsConfig {
  // Key names /metrics counts under their own label; requests of other keys count as "other".
  int64_t MaxKeyLabels = 500;
};

struct SecretsConfig {
  // A file holding the key (the base64 of 32 bytes) that seals the stored refresh tokens, access
  // tokens and proxy URLs; ZG_SECRET_KEY takes precedence. Empty, with ZG_SECRET_KEY unset: they
  // are stored in the clear.
  std::string KeyFile;
};

struct Config {
  ServerConfig Server;
  AuthConfig Auth;
  ZeltoConfig Zelto;
  PoolConfig Pool;
  RateLimitConfig RateLimit;
  ModelsConfig Models;
  KeysConfig Keys;
  MetricsConfig Metrics;
  SecretsConfig Secrets;
};

Config DefaultConfig();

// How a changed setting takes effect when the file is read again while running (SIGHUP): for the
// requests that begin after the reload, or only at the next start. Each key's is a column of the
// field table in config.cpp.
enum class Reload : unsigned char { kLive, kRestart };

// A configuration read again, set against the one in force.
struct ReloadPlan {
  Config next;                       // the one in force with the new value of each live key
  std::vector<std::string> applied;  // the live keys whose value changed ("auth.apiKeys")
  std::vector<std::string> restart;  // the keys that changed but keep their value until a restart
};

// Compares `running` and `loaded` key by key, in the field table's order. A restart-only key keeps
// its running value in `next`, so that `next` always says what the process runs with.
ReloadPlan PlanReload(const Config& running, const Config& loaded);

// A key the record does not know, with the line (from 1) where the file names it and its path
// ("server.hots").
struct UnknownKey {
  int line = 0;
  std::string path;
};

// Decodes YAML text over `cfg` and returns the keys it did not know. An error when the text is not
// well-formed YAML, a mapping names a key twice, or a value cannot be stored in its field or is
// outside its key's range (a port beyond 65535, a negative size, count or time, a time beyond a
// day, more than 1024 threads): "line N: <key>: <fault>" for the first such fault (the value
// itself is never quoted: it may be a key). The environment's values are not range-checked.
Result<std::vector<UnknownKey>> DecodeYAML(std::string_view text, Config& cfg);

// Reads a decimal integer the way PORT is read: leading blanks and tabs, an optional sign, digits;
// anything after the digits is ignored. Empty when no digit comes first or the value overflows.
std::optional<int64_t> ParseLeadingInt(std::string_view text);

// Looks up an environment variable; empty or unset gives nothing.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup ProcessEnv();

// The file read when CONFIG_PATH is unset, relative to the working directory.
inline constexpr std::string_view kDefaultConfigPath = "etc/gateway.yaml";

// The file loadConfig reads: CONFIG_PATH, else kDefaultConfigPath.
std::string ConfigPath(const EnvLookup& env = ProcessEnv());

// Defaults, then the file named by CONFIG_PATH (or etc/gateway.yaml), then the environment. An
// error, "<file>: <fault>", when the file cannot be read or decoded: the start must stop rather
// than run on defaults the operator did not choose. Only etc/gateway.yaml may be missing, with
// CONFIG_PATH unset; the defaults then apply. Logs one warning line per unknown key.
Result<Config> loadConfig(const EnvLookup& env = ProcessEnv());

// As loadConfig, for a reload while running: the file must be there even when it is
// etc/gateway.yaml by default, since a file gone would otherwise put the defaults (no keys) in
// force.
Result<Config> loadConfigAgain(const EnvLookup& env = ProcessEnv());

}  // namespace zg::config
