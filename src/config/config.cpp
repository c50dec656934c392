#include "config/config.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>

#include "common/log.h"

namespace zg::config {
namespace {

// Collects the reader's complaints; every value that does not fit leaves its default in place.
struct Problems {
  std::vector<std::string> items;
  void Add(const YAML::Node& at, std::string_view what) {
    std::string s = "line " + std::to_string(at.Mark().line + 1) + ": ";
    s.append(what);
    items.push_back(std::move(s));
  }
};

// Names the kind of a node but never its value: a misplaced value may be an API key.
std::string describe(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence:
      return "!!seq";
    case YAML::NodeType::Map:
      return "!!map";
    default:
      return "a scalar";
  }
}

bool mismatch(const YAML::Node& n, std::string_view into, Problems& p) {
  p.Add(n, "cannot unmarshal " + describe(n) + " into " + std::string(into));
  return false;
}

// A mapping that names a key twice is not applied at all.
bool uniqueKeys(const YAML::Node& map, Problems& p) {
  std::set<std::string> seen;
  for (const auto& kv : map) {
    const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
    if (!seen.insert(key).second) {
      p.Add(kv.first, "mapping key \"" + key + "\" already defined");
      return false;
    }
  }
  return true;
}

bool decodeInto(const YAML::Node& n, std::string& out, Problems& p) {
  if (!n.IsScalar()) return mismatch(n, "string", p);
  out = n.Scalar();
  return true;
}

bool decodeInto(const YAML::Node& n, int64_t& out, Problems& p) {
  if (!n.IsScalar()) return mismatch(n, "int64", p);
  const std::string& s = n.Scalar();
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
    return mismatch(n, "int64", p);
  out = v;
  return true;
}

bool decodeInto(const YAML::Node& n, double& out, Problems& p) {
  if (!n.IsScalar()) return mismatch(n, "float64", p);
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
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // strtod also takes hex floats and "nan"/"inf" words, which are strings in YAML.
  bool plain = s.find_first_of("xXnNiI") == std::string::npos;
  if (s.empty() || !plain || end != s.c_str() + s.size() || errno == ERANGE)
    return mismatch(n, "float64", p);
  out = v;
  return true;
}

bool decodeInto(const YAML::Node& n, std::vector<std::string>& out, Problems& p) {
  if (!n.IsSequence()) return mismatch(n, "[]string", p);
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
  if (!n.IsSequence()) return mismatch(n, "[]config.HiddenModelConfig", p);
  std::vector<HiddenModelConfig> items;
  bool ok = true;
  for (const auto& item : n) {
    HiddenModelConfig h;
    if (item.IsMap()) {
      if (!uniqueKeys(item, p)) {
        ok = false;
        continue;
      }
      for (const auto& kv : item) {
        const std::string key = kv.first.IsScalar() ? kv.first.Scalar() : "";
        if (kv.second.IsNull()) continue;
        if (key == "id") ok = decodeInto(kv.second, h.ID, p) && ok;
        if (key == "description") ok = decodeInto(kv.second, h.Description, p) && ok;
      }
    } else if (!item.IsNull()) {
      ok = mismatch(item, "config.HiddenModelConfig", p);
      continue;
    }
    items.push_back(std::move(h));
  }
  if (ok) out = std::move(items);
  return ok;
}

bool decodeInto(const YAML::Node& n, std::map<std::string, std::string>& out, Problems& p) {
  if (!n.IsMap()) return mismatch(n, "map[string]string", p);
  if (!uniqueKeys(n, p)) return false;
  std::map<std::string, std::string> items;
  bool ok = true;
  for (const auto& kv : n) {
    std::string v;
    if (kv.second.IsNull()) {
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

template <class T>
void clearValue(T& v) {
  // Only lists and mappings; an empty scalar keeps its default.
  if constexpr (!std::is_same_v<T, std::string> && requires { v.clear(); }) v.clear();
}

// One row per YAML key: section, key, and the function that stores a node into its field.
struct Field {
  std::string_view section;
  std::string_view key;
  void (*store)(const YAML::Node&, Config&, Problems&);
};

template <auto Section, auto Member>
void storeField(const YAML::Node& n, Config& c, Problems& p) {
  auto& field = (c.*Section).*Member;
  if (n.IsNull()) {
    // An empty value keeps the default, except that a list or mapping becomes empty.
    clearValue(field);
    return;
  }
  decodeInto(n, field, p);
}

constexpr Field kFields[] = {
    {"server", "host", storeField<&Config::Server, &ServerConfig::Host>},
    {"server", "port", storeField<&Config::Server, &ServerConfig::Port>},
    {"server", "maxBodySize", storeField<&Config::Server, &ServerConfig::MaxBodySize>},
    {"server", "streamKeepAliveSeconds",
     storeField<&Config::Server, &ServerConfig::StreamKeepAliveSeconds>},
    {"server", "threads", storeField<&Config::Server, &ServerConfig::Threads>},
    {"server", "readTimeoutSeconds",
     storeField<&Config::Server, &ServerConfig::ReadTimeoutSeconds>},
    {"server", "headerTimeoutSeconds",
     storeField<&Config::Server, &ServerConfig::HeaderTimeoutSeconds>},
    {"server", "idleTimeoutSeconds",
     storeField<&Config::Server, &ServerConfig::IdleTimeoutSeconds>},
    {"server", "writeTimeoutSeconds",
     storeField<&Config::Server, &ServerConfig::WriteTimeoutSeconds>},
    {"server", "maxConnections", storeField<&Config::Server, &ServerConfig::MaxConnections>},
    {"server", "maxBufferedBodyBytes",
     storeField<&Config::Server, &ServerConfig::MaxBufferedBodyBytes>},
    {"server", "adminKeys", storeField<&Config::Server, &ServerConfig::AdminKeys>},
    {"server", "accessLog", storeField<&Config::Server, &ServerConfig::AccessLog>},
    {"server", "shutdownGraceSeconds",
     storeField<&Config::Server, &ServerConfig::ShutdownGraceSeconds>},
    {"auth", "apiKeys", storeField<&Config::Auth, &AuthConfig::APIKeys>},
    {"zelto", "region", storeField<&Config::Zelto, &ZeltoConfig::Region>},
    {"zelto", "profileId", storeField<&Config::Zelto, &ZeltoConfig::ProfileID>},
    {"zelto", "endpoint", storeField<&Config::Zelto, &ZeltoConfig::Endpoint>},
    {"zelto", "tokenEndpoint", storeField<&Config::Zelto, &ZeltoConfig::TokenEndpoint>},
    {"zelto", "caFile", storeField<&Config::Zelto, &ZeltoConfig::CAFile>},
    {"zelto", "maxResponseBytes", storeField<&Config::Zelto, &ZeltoConfig::MaxResponseBytes>},
    {"zelto", "maxStreamQueueBytes", storeField<&Config::Zelto, &ZeltoConfig::MaxStreamQueueBytes>},
    {"pool", "dir", storeField<&Config::Pool, &PoolConfig::Dir>},
    {"pool", "store", storeField<&Config::Pool, &PoolConfig::Store>},
    {"pool", "leaseExpirySeconds", storeField<&Config::Pool, &PoolConfig::LeaseExpirySeconds>},
    {"pool", "maxInflightPerAccount",
     storeField<&Config::Pool, &PoolConfig::MaxInflightPerAccount>},
    {"pool", "maxGlobalInflight", storeField<&Config::Pool, &PoolConfig::MaxGlobalInflight>},
    {"pool", "maxAttempts", storeField<&Config::Pool, &PoolConfig::MaxAttempts>},
    {"pool", "busyRetryAfterSeconds",
     storeField<&Config::Pool, &PoolConfig::BusyRetryAfterSeconds>},
    {"rateLimit", "requestsPerMinute",
     storeField<&Config::RateLimit, &RateLimitConfig::RequestsPerMinute>},
    {"rateLimit", "trustedProxies",
     storeField<&Config::RateLimit, &RateLimitConfig::TrustedProxies>},
    {"rateLimit", "maxClients", storeField<&Config::RateLimit, &RateLimitConfig::MaxClients>},
    {"models", "hidden", storeField<&Config::Models, &ModelsConfig::Hidden>},
    {"models", "aliases", storeField<&Config::Models, &ModelsConfig::Aliases>},
};

constexpr std::string_view kSections[] = {"server", "auth", "zelto", "pool", "rateLimit", "models"};

void decodeSection(std::string_view section, const YAML::Node& node, Config& cfg, Problems& p) {
  if (node.IsNull()) return;  // an empty section keeps its defaults
  if (!node.IsMap()) {
    mismatch(node, "config section " + std::string(section), p);
    return;
  }
  if (!uniqueKeys(node, p)) return;
  for (const auto& kv : node) {
    if (!kv.first.IsScalar()) continue;
    for (const Field& f : kFields) {
      if (f.section == section && f.key == kv.first.Scalar()) f.store(kv.second, cfg, p);
    }
  }
}

// "a,b,,c" -> {"a", "b", "", "c"}: nothing trimmed; the key guards skip empty entries.
std::vector<std::string> splitCommas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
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

std::optional<std::string> DecodeYAML(std::string_view text, Config& cfg) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));  // only the first document is read
  } catch (const YAML::Exception& e) {
    return std::string(e.what());
  }
  Problems p;
  try {
    if (root.IsNull()) return std::nullopt;
    if (!root.IsMap()) {
      mismatch(root, "config.Config", p);
    } else if (uniqueKeys(root, p)) {
      for (const auto& kv : root) {
        if (!kv.first.IsScalar()) continue;
        for (std::string_view section : kSections) {
          if (section == kv.first.Scalar()) decodeSection(section, kv.second, cfg, p);
        }
      }
    }
  } catch (const YAML::Exception& e) {
    p.items.emplace_back(e.what());
  }
  if (p.items.empty()) return std::nullopt;
  std::string joined = "unmarshal errors: ";
  for (size_t i = 0; i < p.items.size(); ++i) {
    if (i) joined += "; ";
    joined += p.items[i];
  }
  return joined;
}

std::optional<int64_t> ParseLeadingInt(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    if (v < (std::numeric_limits<int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<int64_t>::min()) return std::nullopt;
    v = -v;
  }
  return v;
}

EnvLookup ProcessEnv() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
  };
}

Config loadConfig(const EnvLookup& env) {
  Config cfg = DefaultConfig();
  std::string path = env("CONFIG_PATH").value_or("etc/gateway.yaml");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in && (text << in.rdbuf())) {
    if (auto err = DecodeYAML(text.str(), cfg)) {
      LogLine("Warning: failed to parse config: " + *err + ", using defaults");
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

}  // namespace zg::config
