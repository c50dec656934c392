// Model name resolution: turns the model name a client asks for into the model id sent upstream,
// through an alias table, a rewrite into one dotted canonical spelling, and two tables of known
// models. The operator's models (config `models.aliases` and `models.hidden`) fill the tables.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace zg::models {

struct HiddenModel {
  std::string ID;
  std::string Description;
};

// One entry of the model list.
struct ModelInfo {
  std::string ID;           // the upstream model id
  std::string Description;  // the operator's description of a hidden model; "" when none
  bool operator==(const ModelInfo&) const = default;
};

struct Resolution {
  std::string InternalID;       // the model id to send upstream
  std::string Source;           // "cache", "hidden" or "passthrough"
  std::string OriginalRequest;  // the requested name as received, case kept
  std::string Normalized;       // NormalizeModelName of the name after aliasing
  bool IsVerified = false;      // true when InternalID came from a table
};

// Lower-cases `name` and rewrites the first of four fixed patterns that matches the whole name
// into its canonical form ("claude-sonnet-4-5-20250929" -> "claude-sonnet-4.5"); a name that no
// pattern matches comes back lower-cased. Applied once: its result is not rewritten again.
std::string NormalizeModelName(std::string_view name);

// Safe to call from any number of threads at once: read-only after construction (AddHiddenModel
// is for setting up, before the resolver is shared).
class Resolver {
 public:
  using ModelTable = std::map<std::string, std::string, std::less<>>;
  using HiddenTable = std::map<std::string, HiddenModel, std::less<>>;

  // Tables keyed by normalised name; the alias table keyed by lower-case requested name.
  Resolver(ModelTable cachedModels, HiddenTable hiddenModels, ModelTable modelAliases);

  // Never fails; a name found in no table passes through in its normalised form.
  Resolution Resolve(std::string_view modelName) const;

  // The distinct ids of the known models: those of cachedModels sorted, then the other ids of
  // hiddenModels sorted, so that the list is the same on every call and every start.
  std::vector<std::string> ListModels() const;

  // ListModels with each id's description: that of the hidden model with exactly this id, if any.
  std::vector<ModelInfo> ListModelInfo() const;

  // Registers a hidden model under the normalised form of its id.
  void AddHiddenModel(std::string id, std::string description);

 private:
  ModelTable cachedModels;
  HiddenTable hiddenModels;
  ModelTable modelAliases;
};

// The built-in alias table: requested name (lower case) to the name it stands for.
const Resolver::ModelTable& defaultAliases();

// A resolver with empty model tables and the built-in aliases.
std::unique_ptr<Resolver> NewResolver();

// A resolver for the operator's models. A configured alias (client name in any case -> model id)
// is consulted before a built-in alias of the same name and resolves to exactly its id: the id is
// put into cachedModels under its normalised form. Hidden models are added as by AddHiddenModel.
// A configured id asked for by itself resolves to itself, even where it is also the name of a
// built-in alias (but not where a configured alias has that name). Entries with an empty name or id
// are skipped. Entries that claim the same key (client names that differ only in case, ids with the
// same normalised form) leave the later one in place: aliases in the byte order of their client
// names, hidden models in list order; and a cached id shadows a hidden id of the same normalised
// form, as in Resolve.
std::unique_ptr<Resolver> NewResolver(const config::ModelsConfig& cfg);

}  // namespace zg::models
