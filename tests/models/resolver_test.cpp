#include "models/resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zg::models {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct NormalizeCase {
  const char* input;
  const char* want;
};

TEST(NormalizeModelName, RewritesToTheCanonicalForm) {
  const NormalizeCase cases[] = {
      // Pattern 1: family first, major and minor joined by a dot, suffix dropped.
      {"claude-sonnet-4-5-20250929", "claude-sonnet-4.5"},
      {"claude-opus-4-1", "claude-opus-4.1"},
      {"Claude-Haiku-4-5-latest", "claude-haiku-4.5"},
      {"claude-opus-4-1-5", "claude-opus-4.1"},  // any digits as suffix
      {"claude-sonnet-10-12", "claude-sonnet-10.12"},
      // A three-digit minor is no minor, and "-123" is no date: no pattern takes it.
      {"claude-sonnet-4-123", "claude-sonnet-4-123"},
      // Pattern 2: an eight-digit suffix after a lone major is a date, not a minor.
      {"claude-sonnet-4-20250514", "claude-sonnet-4"},
      {"claude-opus-4", "claude-opus-4"},
      // Pattern 3: version first with dashes keeps the version first.
      {"claude-3-5-sonnet-20241022", "claude-3.5-sonnet"},
      {"claude-3-7-sonnet-latest", "claude-3.7-sonnet"},
      // Applied once: this result would match pattern 4 if it were fed through again.
      {"claude-3-7-sonnet", "claude-3.7-sonnet"},
      {"claude-3-5-sonnet-2024102", "claude-3-5-sonnet-2024102"},  // seven digits: no date
      // Pattern 4: dotted version moves behind the family, the effort is dropped.
      {"claude-3.7-sonnet", "claude-sonnet-3.7"},
      {"claude-3.7-sonnet-high", "claude-sonnet-3.7"},
      {"CLAUDE-3.7-SONNET-MEDIUM", "claude-sonnet-3.7"},
      {"claude-3.7-sonnet-max", "claude-3.7-sonnet-max"},
      // No pattern: lower-cased only.
      {"claude-sonnet-4.5", "claude-sonnet-4.5"},
      {"claude-3-opus", "claude-3-opus"},
      {"GPT-4o", "gpt-4o"},
      {"", ""},
      // Anchored at the very end: a trailing line break is not trimmed away.
      {"claude-opus-4\n", "claude-opus-4\n"},
      {"xclaude-opus-4", "xclaude-opus-4"},
      // Letters beyond ASCII are lower-cased too; malformed bytes are kept.
      {"Ünicode-MODEL", "ünicode-model"},
      {"A\xff"
       "B",
       "a\xff"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalizeModelName(c.input), c.want) << "input: " << c.input;
  }
}

struct ResolveCase {
  const char* input;
  const char* internalID;
  const char* normalized;
};

TEST(Resolver, BuiltInResolverPassesEverythingThrough) {
  const ResolveCase cases[] = {
      {"gpt-4o", "claude-sonnet-4", "claude-sonnet-4"},
      {"GPT-4O", "claude-sonnet-4", "claude-sonnet-4"},                 // aliases match in any case
      {"gpt-4o-2024-08-06", "gpt-4o-2024-08-06", "gpt-4o-2024-08-06"},  // only exact spellings
      {"gpt-3.5-turbo", "claude-haiku-4", "claude-haiku-4"},
      {"Claude-3-Opus", "claude-opus-4", "claude-opus-4"},
      {"claude-3-5-sonnet-20241022", "claude-3.5-sonnet", "claude-3.5-sonnet"},
      {"claude-3.5-sonnet", "claude-sonnet-3.5", "claude-sonnet-3.5"},  // not brought together
      {"My-Custom-Model", "my-custom-model", "my-custom-model"},
      {"", "", ""},
  };
  // An empty models configuration gives the built-in resolver.
  std::unique_ptr<Resolver> resolvers[] = {NewResolver(), NewResolver(config::ModelsConfig{})};
  for (const auto& resolver : resolvers) {
    for (const auto& c : cases) {
      Resolution r = resolver->Resolve(c.input);
      EXPECT_EQ(r.InternalID, c.internalID) << c.input;
      EXPECT_EQ(r.Normalized, c.normalized) << c.input;
      EXPECT_EQ(r.OriginalRequest, c.input);
      EXPECT_EQ(r.Source, "passthrough") << c.input;
      EXPECT_FALSE(r.IsVerified) << c.input;
    }
    EXPECT_THAT(resolver->ListModels(), IsEmpty());
  }
}

TEST(Resolver, EveryAliasTargetIsAlreadyCanonical) {
  ASSERT_EQ(defaultAliases().size(), 8u);
  for (const auto& [name, target] : defaultAliases()) {
    EXPECT_EQ(NormalizeModelName(target), target) << name;
  }
}

TEST(Resolver, TablesAreConsultedAfterNormalisation) {
  Resolver resolver({{"claude-sonnet-4.5", "zelto.sonnet-45-v1"},
                     {"claude-sonnet-4", "zelto.sonnet-4-v1"},
                     {"claude-opus-4.1", "zelto.sonnet-45-v1"}},
                    {{"claude-sonnet-4.5", {"hidden.shadowed", ""}},
                     {"claude-haiku-4", {"zelto.haiku", "h"}},
                     {"claude-opus-4", {"zelto.sonnet-4-v1", ""}}},
                    defaultAliases());

  Resolution cached = resolver.Resolve("claude-sonnet-4-5-20250929");
  EXPECT_EQ(cached.InternalID, "zelto.sonnet-45-v1");
  EXPECT_EQ(cached.Source, "cache");  // the cache wins over a hidden entry of the same name
  EXPECT_TRUE(cached.IsVerified);
  EXPECT_EQ(cached.Normalized, "claude-sonnet-4.5");

  Resolution aliased = resolver.Resolve("gpt-4o");  // alias target found in the cache
  EXPECT_EQ(aliased.InternalID, "zelto.sonnet-4-v1");
  EXPECT_EQ(aliased.Source, "cache");

  Resolution hidden = resolver.Resolve("GPT-4o-mini");
  EXPECT_EQ(hidden.InternalID, "zelto.haiku");
  EXPECT_EQ(hidden.Source, "hidden");
  EXPECT_TRUE(hidden.IsVerified);

  // Distinct ids, those of the cache first, each group sorted; duplicates across tables dropped.
  EXPECT_THAT(resolver.ListModels(), ElementsAre("zelto.sonnet-4-v1", "zelto.sonnet-45-v1",
                                                 "hidden.shadowed", "zelto.haiku"));
  EXPECT_THAT(resolver.ListModelInfo(),
              ElementsAre(ModelInfo{"zelto.sonnet-4-v1", ""}, ModelInfo{"zelto.sonnet-45-v1", ""},
                          ModelInfo{"hidden.shadowed", ""}, ModelInfo{"zelto.haiku", "h"}));
}

struct ConfiguredCase {
  const char* input;
  const char* internalID;
  const char* source;
};

TEST(Resolver, ConfiguredModelsResolveToTheirExactIds) {
  config::ModelsConfig cfg;
  cfg.Aliases = {
      {"Sonnet", "Zelto.Sonnet-45-V1"},
      {"gpt-4o", "zelto.gpt-bridge"},         // replaces the built-in alias
      {"fast", "claude-3-5-haiku-20241022"},  // an id that normalisation would rewrite
      {"legacy", "gpt-3.5-turbo"},            // an id that is also a built-in alias name
      {"gpt-4", ""},                          // no id: skipped, the built-in alias stays
      {"", "zelto.nameless"},                 // no name: skipped
  };
  cfg.Hidden = {
      {"Zelto.Preview-X", "Preview model"},
      {"zelto.gpt-bridge", "Bridge"},  // also an alias target: listed once, with this description
      {"", "no id"},
  };
  auto resolver = NewResolver(cfg);
  const ConfiguredCase cases[] = {
      {"sonnet", "Zelto.Sonnet-45-V1", "cache"},
      {"SONNET", "Zelto.Sonnet-45-V1", "cache"},
      {"Zelto.Sonnet-45-V1", "Zelto.Sonnet-45-V1", "cache"},  // the id itself
      {"zelto.sonnet-45-v1", "Zelto.Sonnet-45-V1", "cache"},
      {"gpt-4o", "zelto.gpt-bridge", "cache"},
      {"fast", "claude-3-5-haiku-20241022", "cache"},
      {"claude-3-5-haiku-latest", "claude-3-5-haiku-20241022", "cache"},  // same normalised form
      {"legacy", "gpt-3.5-turbo", "cache"},
      {"gpt-3.5-turbo", "gpt-3.5-turbo", "cache"},  // a listed id resolves to itself
      {"zelto.preview-x", "Zelto.Preview-X", "hidden"},
      {"ZELTO.PREVIEW-X", "Zelto.Preview-X", "hidden"},
      {"zelto.gpt-bridge", "zelto.gpt-bridge", "cache"},
      {"gpt-4", "claude-sonnet-4", "passthrough"},  // built-in aliases still apply
      {"gpt-4o-mini", "claude-haiku-4", "passthrough"},
      {"zelto.nameless", "zelto.nameless", "passthrough"},
      {"Unknown-Model", "unknown-model", "passthrough"},
  };
  for (const auto& c : cases) {
    Resolution r = resolver->Resolve(c.input);
    EXPECT_EQ(r.InternalID, c.internalID) << c.input;
    EXPECT_EQ(r.Source, c.source) << c.input;
    EXPECT_EQ(r.IsVerified, std::string_view(c.source) != "passthrough") << c.input;
    EXPECT_EQ(r.OriginalRequest, c.input);
  }
  // Alias targets first, then hidden ids, each group in byte order, every id once.
  EXPECT_THAT(
      resolver->ListModelInfo(),
      ElementsAre(ModelInfo{"Zelto.Sonnet-45-V1", ""}, ModelInfo{"claude-3-5-haiku-20241022", ""},
                  ModelInfo{"gpt-3.5-turbo", ""}, ModelInfo{"zelto.gpt-bridge", "Bridge"},
                  ModelInfo{"Zelto.Preview-X", "Preview model"}));
  EXPECT_THAT(resolver->ListModels(),
              ElementsAre("Zelto.Sonnet-45-V1", "claude-3-5-haiku-20241022", "gpt-3.5-turbo",
                          "zelto.gpt-bridge", "Zelto.Preview-X"));
}

TEST(Resolver, ConfiguredEntriesThatClaimTheSameKeyLeaveTheLaterOne) {
  config::ModelsConfig cfg;
  cfg.Aliases = {
      // Ids with one normalised form.
      {"a", "Zelto.M"},
      {"b", "zelto.m"},
      // Client names that differ only in case; "pick" sorts after "Pick".
      {"Pick", "x.1"},
      {"pick", "x.2"},
  };
  cfg.Hidden = {{"H.1", "first"}, {"h.1", "second"}};
  auto resolver = NewResolver(cfg);
  // "x.1" lost its alias but is still listed and reachable by its id.
  const ConfiguredCase cases[] = {
      {"a", "zelto.m", "cache"}, {"b", "zelto.m", "cache"}, {"Zelto.M", "zelto.m", "cache"},
      {"PICK", "x.2", "cache"},  {"x.1", "x.1", "cache"},   {"H.1", "h.1", "hidden"},
  };
  for (const auto& c : cases) {
    Resolution r = resolver->Resolve(c.input);
    EXPECT_EQ(r.InternalID, c.internalID) << c.input;
    EXPECT_EQ(r.Source, c.source) << c.input;
  }
  EXPECT_THAT(resolver->ListModelInfo(),
              ElementsAre(ModelInfo{"x.1", ""}, ModelInfo{"x.2", ""}, ModelInfo{"zelto.m", ""},
                          ModelInfo{"h.1", "second"}));
}

TEST(Resolver, AddHiddenModelRegistersUnderTheNormalisedId) {
  auto resolver = NewResolver();
  resolver->AddHiddenModel("Claude-Opus-4-1-20250805", "preview");
  Resolution r = resolver->Resolve("claude-opus-4-1");
  EXPECT_EQ(r.InternalID, "Claude-Opus-4-1-20250805");
  EXPECT_EQ(r.Source, "hidden");
  EXPECT_THAT(resolver->ListModels(), ElementsAre("Claude-Opus-4-1-20250805"));
}

TEST(Resolver, ConcurrentReadersShareOneResolver) {
  auto resolver = NewResolver();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&resolver] {
      for (int i = 0; i < 500; ++i) {
        EXPECT_EQ(resolver->Resolve("claude-3-7-sonnet-latest").InternalID, "claude-3.7-sonnet");
        EXPECT_EQ(resolver->Resolve("gpt-4").InternalID, "claude-sonnet-4");
        EXPECT_THAT(resolver->ListModels(), IsEmpty());
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace zg::models
