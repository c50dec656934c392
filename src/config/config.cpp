#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <type_traits>
#include <utility>

#include "common/hex.h"
#include "common/log.h"

namespace zg::config {
namespace {

// Collects what the reader found: the faults (a value that cannot be stored, a key named twice)
// and the keys it does not know. `at` names the key being read, for the messages.
struct Problems {
  std::vector<std::string> faults;
  std::vector<UnknownKey> unknown;
  std::string at;
  void Add(const YAML::Node& node, std::string_view what) {
    std::string s = "line " + std::to_string(node.Mark().line + 1) + ": ";
    if (!at.empty()) s.append(at).append(": ");
    s.append(what);
    faults.push_back(std::move(s));
  }
  void Unknown(const YAML::Node& key, std::string path) {
    unknown.push_back(UnknownKey{key.Mark().line + 1, std::move(path)});
  }
};

// Names the kind of a node but never its value: a misplaced value may be an API key.
std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Null:
      return "nothing";
    default:
      return "a scalar";
  }
}

// Returns false in each case, so that a decoder can record the fault and fail in a single return
// statement.
bool mismatch(const YAML::Node& n, std::string_view expected, Problems& p) {
  p.Add(n, "expected " + std::string(expected) + ", got " + describe(n));
  return false;
}

// A key as it may stand in a log line: control characters escaped, at most 64 bytes.
std::string printableKey(std::string_view key) {
  // The limit counts bytes of the key, not of the result: an escaped byte takes more than one
  // character, so the text returned can be longer than 64. Bytes from 0x80 up pass through
  // unchanged.
  std::string out;
  for (char c : key.substr(0, 64)) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  if (key.size() > 64) out += "...";
  return out;
}

// A mapping must name each key once, as a scalar (yaml-cpp keeps both of a repeated key).
bool uniqueKeys(const YAML::Node& map, Problems& p) {
  std::set<std::string> seen;
  for (const auto& kv : map) {
    // Checked before Scalar() is used as the name, so callers that got true may read
    // kv.first.Scalar() without testing the type again.
    if (!kv.first.IsScalar()) {
      p.Add(kv.first, "a key must be a scalar, got " + describe(kv.first));
      return false;
    }
    const std::string& key = kv.first.Scalar();
    // Compares the scalar text, so a quoted and an unquoted spelling of one name count as the same
    // key. The fault points at the second of the two.
    if (!seen.insert(key).second) {
      p.Add(kv.first, "key \"" + printableKey(key) + "\" named twice");
      return false;
    }
  }
  return true;
}

// Takes the scalar's text as written, so an unquoted 123 is stored as "123". Like the other
// overloads, it leaves `out` untouched when it fails.
bool decodeInto(const YAML::Node& n, std::string& out, Problems& p) {
  if (!n.IsScalar()) return mismatch(n, "a text", p);
  out = n.Scalar();
  return true;
}

bool decodeInto(const YAML::Node& n, int64_t& out, Problems& p) {
  if (!n.IsScalar()) return mismatch(n, "a whole number", p);
  const std::string& s = n.Scalar();
  std::string_view digits = s;
  // from_chars does not accept a leading plus sign, so it is dropped first and "+5" reads as 5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    p.Add(n, "number out of range");
    return false;
  }
  // The whole scalar must be used up: for "10MB" from_chars stops after "10", `end` falls short of
  // the end, and the value is refused instead of being read as 10. An empty quoted scalar is
  // refused here too.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    p.Add(n, "expected a whole number");
    return false;
  }
  out = v;
  return true;
}

bool decodeInto(const YAML::Node& n, double& out, Problems& p) {
  if (!n.IsScalar()) return mismatch(n, "a number", p);
  const std::string& s = n.Scalar();
  if (s == ".inf" || s == "+.inf" || s == ".Inf") {
    out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (s == "-.inf" || s == "-.Inf") {
    out = -std::numeric_limits<double>::infinity();
    return true;
  }
  char* end = nullptr;
  // strtod sets errno on failure but does not reset it on success; without this line an ERANGE
  // left by an earlier call would reject a good number.
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // strtod also takes hex floats and "nan"/"inf" words, which are strings in YAML.
  bool plain = s.find_first_of("xXnNiI") == std::string::npos;
  // "1.5s" fails because strtod stops before the "s", and "1e999" because it sets ERANGE. The
  // infinity spellings of YAML have already been handled above, so refusing the letters n and i
  // here does not affect them.
  if (s.empty() || !plain || end != s.c_str() + s.size() || errno == ERANGE) {
    p.Add(n, "expected a number");
    return false;
  }
  out = v;
  return true;
}

// Builds the list aside and swaps it in when each item decoded, so a faulty list never leaves the
// field half filled. The file's list replaces the former one and is not appended to it. An empty
// item becomes an empty text and keeps its position.
bool decodeInto(const YAML::Node& n, std::vector<std::string>& out, Problems& p) {
  if (!n.IsSequence()) return mismatch(n, "a list of texts", p);
  std::vector<std::string> items;
  bool ok = true;
  for (const auto& item : n) {
    std::string s;
    if (item.IsNull()) {
      items.emplace_back();
    } else if (decodeInto(item, s, p)) {
      items.push_back(std::move(s));
    } else {
      ok = false;
    }
  }
  if (ok) out = std::move(items);
  return ok;
}

bool decodeInto(const YAML::Node& n, std::vector<HiddenModelConfig>& out, Problems& p) {
  if (!n.IsSequence()) return mismatch(n, "a list of models", p);
  std::vector<HiddenModelConfig> items;
  bool ok = true;
  for (const auto& item : n) {
    HiddenModelConfig h;
    if (item.IsMap()) {
      // An item with a repeated key is skipped whole, but the loop goes on so that faults in later
      // items are recorded as well.
      if (!uniqueKeys(item, p)) {
        ok = false;
        continue;
      }
      for (const auto& kv : item) {
        const std::string& key = kv.first.Scalar();
        if (key != "id" && key != "description") {
          // `at` is still the path of the list, set by decodeSection, so a stray "name" key is
          // reported as "models.hidden.name", without the item's position.
          p.Unknown(kv.first, p.at + "." + printableKey(key));
          continue;
        }
        if (kv.second.IsNull()) continue;
        // The decoder stands before `&& ok` on purpose: the other way round, an earlier fault
        // would short-circuit the call and later faults would go unrecorded.
        if (key == "id") ok = decodeInto(kv.second, h.ID, p) && ok;
        if (key == "description") ok = decodeInto(kv.second, h.Description, p) && ok;
      }
    } else if (!item.IsNull()) {
      ok = mismatch(item, "a model (id, description)", p);
      continue;
    }
    // Also reached for an empty item, which adds a model with blank fields, and for an item with a
    // faulty field; in the latter case `ok` is false and the whole list is dropped below.
    items.push_back(std::move(h));
  }
  if (ok) out = std::move(items);
  return ok;
}

bool decodeInto(const YAML::Node& n, std::map<std::string, std::string>& out, Problems& p) {
  if (!n.IsMap()) return mismatch(n, "a mapping of texts", p);
  if (!uniqueKeys(n, p)) return false;
  std::map<std::string, std::string> items;
  bool ok = true;
  for (const auto& kv : n) {
    std::string v;
    if (kv.second.IsNull()) {
      // The bare operator[] creates the entry with an empty text, so an alias without a value is
      // kept as a key.
      items[kv.first.Scalar()];
    } else if (decodeInto(kv.second, v, p)) {
      items[kv.first.Scalar()] = std::move(v);
    } else {
      ok = false;
    }
  }
  if (ok) out = std::move(items);
  return ok;
}

// Numbers have no clear() and strings are excluded by type, so for both of them this does nothing.
template <class T>
void clearValue(T& v) {
  // Only lists and mappings; an empty scalar keeps its default.
  if constexpr (!std::is_same_v<T, std::string> && requires { v.clear(); }) v.clear();
}

// The values a numeric key accepts, both ends included. A value outside stops the start: it would
// otherwise fail later (a port), be clamped, or quietly mean something else (a negative limit, a
// time beyond a day, which the server reads as "off").
struct Range {
  double min;
  double max;
  bool Holds(double v) const { return v >= min && v <= max; }  // never true for NaN
  std::string Fault() const {
    auto whole = [](double v) { return std::to_string(static_cast<long long>(v)); };
    if (max == std::numeric_limits<double>::infinity()) {
      return "out of range: expected " + whole(min) + " or more";
    }
    return "out of range " + whole(min) + ".." + whole(max);
  }
};

constexpr double kNoMax = std::numeric_limits<double>::infinity();
constexpr Range kCount{0, kNoMax};   // sizes, counts and limits, where 0 has its documented meaning
constexpr Range kSeconds{0, 86400};  // times: at most a day
constexpr Range kPort{0, 65535};
constexpr Range kThreads{0, 1024};  // the most worker shards the server runs
// The pool's in-flight limits: 0 takes the default, any negative value means no limit.
constexpr Range kInflightLimit{-kNoMax, kNoMax};
constexpr Range kRetentionDays{1, 3650};
constexpr Range kQueueSeconds{0, 600};       // a client waits for an answer, not for ever
constexpr Range kAnything{-kNoMax, kNoMax};  // not a number: unused

// One row per YAML key: section, key, the function that stores a node into its field, for a
// number the range it must fall in, and whether a reload applies it (kLive) or only a restart does
// (kRestart). `same` and `take` compare and copy the field between two records, for a reload.
struct Field {
  std::string_view section;
  std::string_view key;
  void (*store)(const YAML::Node&, Config&, Problems&, const Range&);
  Range range;
  Reload reload;
  bool (*same)(const Config&, const Config&);
  void (*take)(Config&, const Config&);
};

template <auto Section, auto Member>
using FieldType = std::remove_cvref_t<decltype((std::declval<Config&>().*Section).*Member)>;

template <auto Section, auto Member>
void storeField(const YAML::Node& n, Config& c, Problems& p, const Range& range) {
  auto& field = (c.*Section).*Member;
  if (n.IsNull()) {
    // An empty value keeps the default, except that a list or mapping becomes empty.
    clearValue(field);
    return;
  }
  using T = FieldType<Section, Member>;
  if constexpr (std::is_arithmetic_v<T>) {
    T v{};
    if (!decodeInto(n, v, p)) return;
    if (!range.Holds(static_cast<double>(v))) {
      p.Add(n, range.Fault());
      return;
    }
    field = v;
  } else {
    decodeInto(n, field, p);
  }
}

template <auto Section, auto Member>
bool sameField(const Config& a, const Config& b) {
  return (a.*Section).*Member == (b.*Section).*Member;
}

template <auto Section, auto Member>
void takeField(Config& into, const Config& from) {
  (into.*Section).*Member = (from.*Section).*Member;
}

constexpr Reload kLive = Reload::kLive;
constexpr Reload kRestart = Reload::kRestart;

// A row for a text, list or mapping key. A row that does not say how it reloads is restart-only:
// the safe reading of a setting whose users were never made to take a new value while running.
template <auto Section, auto Member>
constexpr Field text(std::string_view section, std::string_view key, Reload reload = kRestart) {
  static_assert(!std::is_arithmetic_v<FieldType<Section, Member>>, "a number needs its range");
  return {section,
          key,
          storeField<Section, Member>,
          kAnything,
          reload,
          sameField<Section, Member>,
          takeField<Section, Member>};
}

// A row for a numeric key, which must say what it accepts.
template <auto Section, auto Member>
constexpr Field number(std::string_view section, std::string_view key, Range range,
                       Reload reload = kRestart) {
  static_assert(std::is_arithmetic_v<FieldType<Section, Member>>, "not a number");
  return {section,
          key,
          storeField<Section, Member>,
          range,
          reload,
          sameField<Section, Member>,
          takeField<Section, Member>};
}

using C = Config;
using S = ServerConfig;
using Z = ZeltoConfig;
using P = PoolConfig;
using R = RateLimitConfig;

constexpr Field kFields[] = {
    text<&C::Server, &S::Host>("server", "host", kRestart),
    number<&C::Server, &S::Port>("server", "port", kPort, kRestart),
    number<&C::Server, &S::MaxBodySize>("server", "maxBodySize", kCount, kLive),
    number<&C::Server, &S::StreamKeepAliveSeconds>("server", "streamKeepAliveSeconds", kSeconds,
                                                   kLive),
    number<&C::Server, &S::Threads>("server", "threads", kThreads, kRestart),
    number<&C::Server, &S::ReadTimeoutSeconds>("server", "readTimeoutSeconds", kSeconds, kLive),
    number<&C::Server, &S::HeaderTimeoutSeconds>("server", "headerTimeoutSeconds", kSeconds, kLive),
    number<&C::Server, &S::IdleTimeoutSeconds>("server", "idleTimeoutSeconds", kSeconds, kLive),
    number<&C::Server, &S::WriteTimeoutSeconds>("server", "writeTimeoutSeconds", kSeconds, kLive),
    number<&C::Server, &S::MaxConnections>("server", "maxConnections", kCount, kRestart),
    number<&C::Server, &S::MaxBufferedBodyBytes>("server", "maxBufferedBodyBytes", kCount,
                                                 kRestart),
    text<&C::Server, &S::AdminKeys>("server", "adminKeys", kLive),
    text<&C::Server, &S::AccessLog>("server", "accessLog", kLive),
    number<&C::Server, &S::ShutdownGraceSeconds>("server", "shutdownGraceSeconds", kSeconds, kLive),
    text<&C::Auth, &AuthConfig::APIKeys>("auth", "apiKeys", kLive),
    text<&C::Zelto, &Z::Region>("zelto", "region", kRestart),
    text<&C::Zelto, &Z::ProfileID>("zelto", "profileId", kRestart),
    text<&C::Zelto, &Z::Endpoint>("zelto", "endpoint", kRestart),
    text<&C::Zelto, &Z::TokenEndpoint>("zelto", "tokenEndpoint", kRestart),
    text<&C::Zelto, &Z::CAFile>("zelto", "caFile", kRestart),
    number<&C::Zelto, &Z::MaxResponseBytes>("zelto", "maxResponseBytes", kCount, kRestart),
    number<&C::Zelto, &Z::MaxStreamQueueBytes>("zelto", "maxStreamQueueBytes", kCount, kRestart),
    number<&C::Zelto, &Z::TimeoutSeconds>("zelto", "timeoutSeconds", kSeconds, kLive),
    number<&C::Zelto, &Z::StreamIdleSeconds>("zelto", "streamIdleSeconds", kSeconds, kLive),
    number<&C::Zelto, &Z::MaxIdleConnsPerHost>("zelto", "maxIdleConnsPerHost", kCount, kRestart),
    number<&C::Zelto, &Z::IdleConnSeconds>("zelto", "idleConnSeconds", kSeconds, kRestart),
    text<&C::Pool, &P::Dir>("pool", "dir", kRestart),
    text<&C::Pool, &P::Store>("pool", "store", kRestart),
    text<&C::Pool, &P::StoreCAFile>("pool", "storeCaFile", kRestart),
    text<&C::Pool, &P::StoreCertFile>("pool", "storeCertFile", kRestart),
    text<&C::Pool, &P::StoreKeyFile>("pool", "storeKeyFile", kRestart),
    number<&C::Pool, &P::LeaseExpirySeconds>("pool", "leaseExpirySeconds", kSeconds, kRestart),
    number<&C::Pool, &P::MaxInflightPerAccount>("pool", "maxInflightPerAccount", kInflightLimit,
                                                kLive),
    number<&C::Pool, &P::MaxGlobalInflight>("pool", "maxGlobalInflight", kInflightLimit, kLive),
    number<&C::Pool, &P::MaxAttempts>("pool", "maxAttempts", kCount, kLive),
    number<&C::Pool, &P::MaxSessions>("pool", "maxSessions", kCount, kLive),
    number<&C::Pool, &P::BusyRetryAfterSeconds>("pool", "busyRetryAfterSeconds", kSeconds, kLive),
    number<&C::Pool, &P::QueueSeconds>("pool", "queueSeconds", kQueueSeconds, kLive),
    number<&C::RateLimit, &R::RequestsPerMinute>("rateLimit", "requestsPerMinute", kCount, kLive),
    text<&C::RateLimit, &R::TrustedProxies>("rateLimit", "trustedProxies", kLive),
    number<&C::RateLimit, &R::MaxClients>("rateLimit", "maxClients", kCount, kLive),
    text<&C::Models, &ModelsConfig::Hidden>("models", "hidden", kLive),
    text<&C::Models, &ModelsConfig::Aliases>("models", "aliases", kLive),
    number<&C::Keys, &KeysConfig::UsageRetentionDays>("keys", "usageRetentionDays", kRetentionDays,
                                                      kLive),
    number<&C::Metrics, &MetricsConfig::MaxKeyLabels>("metrics", "maxKeyLabels", kCount, kLive),
    text<&C::Secrets, &SecretsConfig::KeyFile>("secrets", "keyFile", kRestart),
};

std::string keyPath(const Field& f) {
  return std::string(f.section) + "." + std::string(f.key);
}

}  // namespace

ReloadPlan PlanReload(const Config& running, const Config& loaded) {
  ReloadPlan plan{running, {}, {}};
  for (const Field& f : kFields) {
    if (f.same(running, loaded)) continue;
    if (f.reload == Reload::kLive) {
      f.take(plan.next, loaded);
      plan.applied.push_back(keyPath(f));
    } else {
      plan.restart.push_back(keyPath(f));
    }
  }
  return plan;
}

namespace {

constexpr std::string_view kSections[] = {"server", "auth", "zelto",   "pool",   "rateLimit",
                                          "models", "keys", "metrics", "secrets"};

void decodeSection(std::string_view section, const YAML::Node& node, Config& cfg, Problems& p) {
  if (node.IsNull()) return;  // an empty section keeps its defaults
  p.at = section;
  if (!node.IsMap()) {
    mismatch(node, "a mapping", p);
    return;
  }
  if (!uniqueKeys(node, p)) return;
  for (const auto& kv : node) {
    const std::string& key = kv.first.Scalar();
    p.at = std::string(section) + "." + printableKey(key);
    bool known = false;
    for (const Field& f : kFields) {
      if (f.section == section && f.key == key) {
        f.store(kv.second, cfg, p, f.range);
        known = true;
      }
    }
    if (!known) p.Unknown(kv.first, p.at);
  }
  p.at.clear();
}

// The whole file, or why it cannot be read.
Result<std::string> readFile(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Error(std::string("cannot read the file: ") + std::strerror(errno));
  std::string text;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // A directory opens, then fails its first read with EISDIR.
  const int err = std::ferror(f) ? errno : 0;
  // The error code was taken before this call because fclose may change errno.
  std::fclose(f);
  if (err != 0) return Error(std::string("cannot read the file: ") + std::strerror(err));
  return text;
}

// "a,b,,c" -> {"a", "b", "", "c"}: nothing trimmed; the key guards skip empty entries.
std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last piece `comma` is npos and the length is huge, which substr cuts to the end of
    // the text. The piece is added before the exit test, so n commas give n + 1 entries and an
    // empty text gives one empty entry.
    out.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

Config DefaultConfig() {
  return Config{};
}

// Writes straight into `cfg` while it walks, so after an error the fields that decoded are already
// changed; a caller must discard `cfg` then, as loadConfig does.
Result<std::vector<UnknownKey>> DecodeYAML(std::string_view text, Config& cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));  // only the first document is read
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Error(e.msg);
    return Error("line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  Problems p;
  try {
    // Empty text, or text with nothing but comments, loads as a null node and leaves `cfg` as it
    // was.
    if (root.IsNull()) return std::vector<UnknownKey>{};
    if (!root.IsMap()) {
      mismatch(root, "a mapping of sections", p);
    } else if (uniqueKeys(root, p)) {
      for (const auto& kv : root) {
        const std::string& key = kv.first.Scalar();
        bool known = false;
        for (std::string_view section : kSections) {
          if (section == key) {
            decodeSection(section, kv.second, cfg, p);
            known = true;
          }
        }
        if (!known) p.Unknown(kv.first, printableKey(key));
      }
    }
  } catch (const YAML::Exception& e) {
    // yaml-cpp can also throw while nodes are read, after parsing. The exception joins the list,
    // so a fault found earlier still takes precedence.
    p.faults.emplace_back(e.what());
  }
  if (!p.faults.empty()) return Error(p.faults.front());
  return std::move(p.unknown);
}

std::optional<int64_t> ParseLeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // At least one digit must follow the blanks and sign, so "", "+" and "abc" give nothing, while
  // "8080/tcp" gives 8080.
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    // Tests for overflow before the multiplication, as signed overflow is undefined. At v =
    // -922337203685477580 the digit 8 still passes and lands exactly on the minimum; for 9 the
    // bound is -922337203685477579, so it is refused.
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // 9223372036854775808 without a minus sign accumulates to the minimum, whose positive
    // counterpart does not fit in int64_t.
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

EnvLookup ProcessEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    // Because an empty variable counts as unset, starting with API_KEYS= leaves the keys from the
    // file in force instead of replacing them.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

std::string ConfigPath(const EnvLookup& env) {
  return env("CONFIG_PATH").value_or(std::string(kDefaultConfigPath));
}

namespace {

Result<Config> load(const EnvLookup& env, bool fileRequired) {
  Config cfg = DefaultConfig();
  const std::optional<std::string> named = env("CONFIG_PATH");
  const std::string path = ConfigPath(env);
  // Only the default file may be missing: a file the operator named, or one that is there but
  // cannot be read, would otherwise start the gateway open on its defaults.
  std::error_code ec;
  if (fileRequired || named ||
      std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) {
    Result<std::string> text = readFile(path);
    if (!text) return text.error().Wrap(path);
    auto decoded = DecodeYAML(*text, cfg);
    if (!decoded) return decoded.error().Wrap(path);
    for (const UnknownKey& u : *decoded) {
      LogLine("Warning: " + path + " line " + std::to_string(u.line) + ": unknown key " + u.path +
              " ignored");
    }
  }
  if (auto port = env("PORT")) {
    if (auto v = ParseLeadingInt(*port)) cfg.Server.Port = *v;
  }
  if (auto keys = env("API_KEYS")) cfg.Auth.APIKeys = splitCommas(*keys);
  if (auto keys = env("ADMIN_KEYS")) cfg.Server.AdminKeys = splitCommas(*keys);
  if (auto region = env("ZELTO_REGION")) cfg.Zelto.Region = *region;
  if (auto profile = env("ZELTO_PROFILE_ID")) cfg.Zelto.ProfileID = *profile;
  if (auto url = env("REDIS_URL"); url && !url->empty()) cfg.Pool.Store = *url;
  return cfg;
}

}  // namespace

Result<Config> loadConfig(const EnvLookup& env) {
  return load(env, false);
}

Result<Config> loadConfigAgain(const EnvLookup& env) {
  return load(env, true);
}

}  // namespace zg::config
