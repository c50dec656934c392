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
using ::testing::UnorderedElementsAre;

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
  auto resolver = NewResolver();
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

  // Distinct ids, those of the cache first; duplicates across tables dropped.
  std::vector<std::string> ids = resolver.ListModels();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_THAT(std::vector(ids.begin(), ids.begin() + 2),
              UnorderedElementsAre("zelto.sonnet-45-v1", "zelto.sonnet-4-v1"));
  EXPECT_THAT(std::vector(ids.begin() + 2, ids.end()),
              UnorderedElementsAre("hidden.shadowed", "zelto.haiku"));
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
