#include "models/resolver.h"

#include <re2/re2.h>

#include <array>
#include <cwctype>
#include <locale>
#include <set>
#include <utility>

#include "common/string_hash.h"

namespace zg::models {
namespace {

// A pattern anchored at both ends and the rewrite of its groups into the canonical name.
struct NameRule {
  const char* pattern;
  const char* rewrite;  // \N is group N
};

// Tried in order; the first that matches decides.
constexpr std::array<NameRule, 4> kNameRules{{
    // Family first, major and minor version, optional date, "latest" or any digits.
    {R"(^(claude-(?:haiku|sonnet|opus)-\d+)-(\d{1,2})(?:-(?:\d{8}|latest|\d+))?$)", R"(\1.\2)"},
    // Family first, major version alone, optional date.
    {R"(^(claude-(?:haiku|sonnet|opus)-\d+)(?:-\d{8})?$)", R"(\1)"},
    // Version first with dashes, optional date or "latest"; the version stays first.
    {R"(^claude-(\d+)-(\d+)-(haiku|sonnet|opus)(?:-(?:\d{8}|latest))?$)", R"(claude-\1.\2-\3)"},
    // Dotted version first, optional effort; the family moves first and the effort is dropped.
    {R"(^claude-(\d+\.\d+)-(haiku|sonnet|opus)(?:-(high|low|medium))?$)", R"(claude-\2-\1)"},
}};

// Compiled once for the process; RE2 objects are safe for concurrent matching.
const std::array<std::unique_ptr<const RE2>, kNameRules.size()>& CompiledRules() {
  static const auto rules = [] {
    std::array<std::unique_ptr<const RE2>, kNameRules.size()> out;
    for (std::size_t i = 0; i < kNameRules.size(); ++i) {
      out[i] = std::make_unique<const RE2>(kNameRules[i].pattern);
    }
    return out;
  }();
  return rules;
}

const std::ctype<wchar_t>& WideCtype() {
  static const std::locale locale = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return std::locale::classic();
    }
  }();
  return std::use_facet<std::ctype<wchar_t>>(locale);
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one well-formed UTF-8 sequence at `s[i]`; returns its length, 0 when malformed.
std::size_t DecodeUTF8(std::string_view s, std::size_t i, char32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = b0 >= 0xF0 && b0 < 0xF5 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t v = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  const bool overlong = (len == 3 && v < 0x800) || (len == 4 && v < 0x10000);
  if (overlong || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return len;
}

// Every letter to its lower-case form. Bytes that are not well-formed UTF-8 are kept as they are.
std::string Lower(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t len = DecodeUTF8(name, i, &cp);
    if (len == 0) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    AppendUTF8(out, static_cast<char32_t>(WideCtype().tolower(static_cast<wchar_t>(cp))));
    i += len;
  }
  return out;
}

}  // namespace

std::string NormalizeModelName(std::string_view name) {
  if (name.empty()) return std::string();
  // The rules are tried in turn on every request, and the names clients send are few: each thread
  // keeps the names it has rewritten. Names are the client's, so the list is capped and starts
  // over when full.
  constexpr std::size_t kKeptNames = 256;
  thread_local StringMap<std::string> rewritten;
  if (auto it = rewritten.find(name); it != rewritten.end()) return it->second;
  std::string lower = Lower(name);
  std::string out;
  const auto& rules = CompiledRules();
  std::size_t i = 0;
  while (i < rules.size() && !RE2::Extract(lower, *rules[i], kNameRules[i].rewrite, &out)) ++i;
  if (i == rules.size()) out = std::move(lower);
  if (rewritten.size() >= kKeptNames) rewritten.clear();
  rewritten.emplace(std::string(name), out);
  return out;
}

Resolver::Resolver(ModelTable cachedModels, HiddenTable hiddenModels, ModelTable modelAliases)
    : cachedModels(std::move(cachedModels)),
      hiddenModels(std::move(hiddenModels)),
      modelAliases(std::move(modelAliases)) {}

Resolution Resolver::Resolve(std::string_view modelName) const {
  Resolution r;
  r.OriginalRequest = std::string(modelName);
  auto alias = modelAliases.find(Lower(modelName));
  r.Normalized =
      NormalizeModelName(alias != modelAliases.end() ? std::string_view(alias->second) : modelName);
  if (auto it = cachedModels.find(r.Normalized); it != cachedModels.end()) {
    r.InternalID = it->second;
    r.Source = "cache";
    r.IsVerified = true;
  } else if (auto h = hiddenModels.find(r.Normalized); h != hiddenModels.end()) {
    r.InternalID = h->second.ID;
    r.Source = "hidden";
    r.IsVerified = true;
  } else {
    r.InternalID = r.Normalized;
    r.Source = "passthrough";
    r.IsVerified = false;
  }
  return r;
}

std::vector<std::string> Resolver::ListModels() const {
  std::vector<std::string> ids;
  for (ModelInfo& m : ListModelInfo()) ids.push_back(std::move(m.ID));
  return ids;
}

std::vector<ModelInfo> Resolver::ListModelInfo() const {
  // The tables are keyed by normalised name; the list is sorted by the ids themselves, which are
  // what clients see.
  std::set<std::string_view> cached;
  for (const auto& [name, id] : cachedModels) cached.insert(id);
  std::map<std::string_view, std::string_view> hidden;  // id to description
  for (const auto& [name, model] : hiddenModels) hidden.emplace(model.ID, model.Description);

  std::vector<ModelInfo> out;
  out.reserve(cached.size() + hidden.size());
  auto describe = [&hidden](std::string_view id) {
    auto h = hidden.find(id);
    return h != hidden.end() ? std::string(h->second) : std::string();
  };
  for (std::string_view id : cached) out.push_back({std::string(id), describe(id)});
  for (const auto& [id, description] : hidden) {
    if (!cached.contains(id)) out.push_back({std::string(id), std::string(description)});
  }
  return out;
}

void Resolver::AddHiddenModel(std::string id, std::string description) {
  std::string key = NormalizeModelName(id);
  hiddenModels[std::move(key)] = HiddenModel{std::move(id), std::move(description)};
}

const Resolver::ModelTable& defaultAliases() {
  static const Resolver::ModelTable aliases{
      {"gpt-4", "claude-sonnet-4"},           {"gpt-4o", "claude-sonnet-4"},
      {"gpt-4o-mini", "claude-haiku-4"},      {"gpt-4-turbo", "claude-sonnet-4"},
      {"gpt-3.5-turbo", "claude-haiku-4"},    {"claude-3-opus", "claude-opus-4"},
      {"claude-3-sonnet", "claude-sonnet-4"}, {"claude-3-haiku", "claude-haiku-4"},
  };
  return aliases;
}

std::unique_ptr<Resolver> NewResolver() {
  return std::make_unique<Resolver>(Resolver::ModelTable{}, Resolver::HiddenTable{},
                                    defaultAliases());
}

std::unique_ptr<Resolver> NewResolver(const config::ModelsConfig& cfg) {
  // Later assignments win: built-in aliases, then each configured id standing for itself, then
  // the configured aliases. Resolve normalises an alias's target, and the cache entry under that
  // normalised form hands the exact id back, so an operator's spelling is never rewritten.
  Resolver::ModelTable cached;
  Resolver::ModelTable aliases = defaultAliases();
  for (const auto& [name, id] : cfg.Aliases) {
    if (name.empty() || id.empty()) continue;
    cached[NormalizeModelName(id)] = id;
    aliases[Lower(id)] = id;
  }
  for (const auto& h : cfg.Hidden) {
    if (!h.ID.empty()) aliases[Lower(h.ID)] = h.ID;
  }
  for (const auto& [name, id] : cfg.Aliases) {
    if (!name.empty() && !id.empty()) aliases[Lower(name)] = id;
  }
  auto resolver =
      std::make_unique<Resolver>(std::move(cached), Resolver::HiddenTable{}, std::move(aliases));
  for (const auto& h : cfg.Hidden) {
    if (!h.ID.empty()) resolver->AddHiddenModel(h.ID, h.Description);
  }
  return resolver;
}

}  // namespace zg::models
