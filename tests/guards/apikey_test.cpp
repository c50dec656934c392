/*
 * Pins down which Authorization and x-api-key values APIKeyMiddleware lets in, and when it reports
 * a key as missing rather than wrong. The first tests use configured keys alone; the later one
 * adds managed keys through a fake that counts its lookups. Tables hold one header pair per row,
 * and the row's name is printed when an expectation fails.
 */
#include "guards/apikey.h"

#include <gtest/gtest.h>

#include "keys/key_store.h"

namespace zg::guards {
namespace {

// With both entries skipped no key is configured, so even a wrong bearer value passes. Were the
// empty entries kept as keys, the second call would be refused.
TEST(APIKeyTest, NoKeysLetsEverythingIn) {
  APIKeyMiddleware mw({"", ""});  // empty entries are skipped
  bool missing = true;
  EXPECT_TRUE(mw.Allows("", "", missing));
  EXPECT_TRUE(mw.Allows("Bearer wrong", "", missing));
}

// Both spellings of the scheme can come off one value: "Bearer bearer k1" ends as "k1". A second
// blank is not trimmed, so "Bearer  k1" leaves " k1", which equals no key, and "BEARER k1" keeps
// its scheme and fails too.
TEST(APIKeyTest, HeaderForms) {
  APIKeyMiddleware mw({"k1", "k2"});
  struct Case {
    const char* name;
    const char* authorization;
    const char* xAPIKey;
    bool allowed;
    // True only in the row where both headers are empty. A bare "Bearer " counts as a key that was
    // given and is wrong.
    bool missing;
  } cases[] = {
      {"bearer scheme", "Bearer k1", "", true, false},
      {"bare key", "k2", "", true, false},
      {"lower-case scheme", "bearer k1", "", true, false},
      {"both prefixes", "Bearer bearer k1", "", true, false},
      {"capital scheme", "BEARER k1", "", false, false},
      {"two blanks", "Bearer  k1", "", false, false},
      {"scheme only is invalid, not missing", "Bearer ", "", false, false},
      {"basic scheme compared whole", "Basic k1", "", false, false},
      {"wrong authorization ignores x-api-key", "Bearer nope", "k1", false, false},
      {"empty authorization falls back to x-api-key", "", "k1", true, false},
      {"wrong x-api-key", "", "nope", false, false},
      {"nothing given", "", "", false, true},
      {"case matters", "K1", "", false, false},
  };
  for (const auto& c : cases) {
    // Starts false for each row, so a true seen afterwards was set by Allows.
    bool missing = false;
    EXPECT_EQ(mw.Allows(c.authorization, c.xAPIKey, missing), c.allowed) << c.name;
    EXPECT_EQ(missing, c.missing) << c.name;
  }
}

// Managed keys beside configured ones: the same headers, the same refusals; once any managed key
// exists a key is asked for even when none is configured.
class FakeManaged : public ManagedKeys {
 public:
  // Stands for whether any managed key exists; when false, Find knows no key either.
  bool Active() const override { return active; }
  std::shared_ptr<const keys::KeyRecord> Find(std::string_view presented) override {
    // Counted before the test, so failed lookups show up as well.
    ++asked;
    if (!active || presented != "zk-managed") return nullptr;
    return std::make_shared<const keys::KeyRecord>(keys::KeyRecord{.ID = "key-1"});
  }
  bool active = true;
  int asked = 0;
};

TEST(APIKeyTest, ManagedKeysBesideConfiguredOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> configured;
    // Copied to the fake's active flag. With no configured key it alone decides between asking for
    // a key and letting everyone in.
    bool managedExist;
    const char* authorization;
    const char* xAPIKey;
    bool allowed;
    bool missing;
  } cases[] = {
      {"managed key as bearer", {"k1"}, true, "Bearer zk-managed", "", true, false},
      {"managed key as x-api-key", {"k1"}, true, "", "zk-managed", true, false},
      {"configured key still opens", {"k1"}, true, "Bearer k1", "", true, false},
      {"unknown key", {"k1"}, true, "Bearer zk-other", "", false, false},
      {"wrong authorization ignores x-api-key",
       {"k1"},
       true,
       "Bearer x",
       "zk-managed",
       false,
       false},
      {"no configured key: a managed one is asked for", {}, true, "", "", false, true},
      {"no configured key: an unknown one is refused",
       {},
       true,
       "Bearer zk-other",
       "",
       false,
       false},
      {"no configured key: the managed one opens", {}, true, "Bearer zk-managed", "", true, false},
      {"no managed key left: open again", {}, false, "", "", true, false},
      {"no managed key left: configured keys alone",
       {"k1"},
       false,
       "Bearer zk-managed",
       "",
       false,
       false},
  };
  for (const auto& c : cases) {
    // Middleware and fake are built anew for each row, so no row depends on the one before.
    APIKeyMiddleware mw(c.configured);
    FakeManaged managed;
    managed.active = c.managedExist;
    bool missing = false;
    // No place for the record is passed here: that last argument may be left out.
    EXPECT_EQ(mw.Allows(c.authorization, c.xAPIKey, missing, &managed), c.allowed) << c.name;
    EXPECT_EQ(missing, c.missing) << c.name;
  }
  // A configured key is answered without asking the managed ones; a managed one comes with its
  // record, for the handler to use without looking it up again.
  APIKeyMiddleware mw({"k1"});
  FakeManaged managed;
  bool missing = false;
  std::shared_ptr<const keys::KeyRecord> found;
  // The configured key settles the matter first: the fake is not asked and found stays null.
  EXPECT_TRUE(mw.Allows("Bearer k1", "", missing, &managed, &found));
  EXPECT_EQ(managed.asked, 0);
  EXPECT_EQ(found, nullptr);
  EXPECT_TRUE(mw.Allows("Bearer zk-managed", "", missing, &managed, &found));
  // Stops the test on null, since the next line dereferences the pointer.
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ID, "key-1");
  // One lookup over both calls: the configured key cost none and the managed one exactly one.
  EXPECT_EQ(managed.asked, 1);
}

}  // namespace
}  // namespace zg::guards
