/*
 * Checks which credentials are let in and when a request counts as having given none. The
 * Authorization value decides if it is not empty; otherwise the x-api-key value does.
 */
#include "guards/apikey.h"

#include <gtest/gtest.h>

namespace zg::guards {
namespace {

TEST(APIKeyTest, NoKeysLetsEverythingIn) {
  APIKeyMiddleware mw({"", ""});  // empty entries are skipped
  bool missing = true;
  EXPECT_TRUE(mw.Allows("", "", missing));
  EXPECT_TRUE(mw.Allows("Bearer wrong", "", missing));
}

// The rows fit two prefixes, "Bearer " and then "bearer ", each taken off at most once and matched
// by case. "Bearer bearer k1" thus shrinks to k1, while two blanks after the scheme leave one in
// front of k1, which matches no key.
TEST(APIKeyTest, HeaderForms) {
  APIKeyMiddleware mw({"k1", "k2"});
  struct Case {
    const char* name;
    const char* authorization;
    const char* xAPIKey;
    bool allowed;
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
    bool missing = false;
    EXPECT_EQ(mw.Allows(c.authorization, c.xAPIKey, missing), c.allowed) << c.name;
    EXPECT_EQ(missing, c.missing) << c.name;
  }
}

}  // namespace
}  // namespace zg::guards
