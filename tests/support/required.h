// Test support: a test that cannot run here for lack of a program (redis-server, promtool) is
// skipped on a developer's machine, but fails where CI=true: there a skip would pass a run that
// tested less than it claims.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace zg::testing {

// Whether every test must run: the environment variable CI is "true" (as CI services set it).
inline bool EveryTestRequired() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace zg::testing

// Skips the test (or ends its SetUp) for lack of `what`; under CI=true fails it instead.
#define ZG_SKIP_WITHOUT(what)                                                                      \
  do {                                                                                             \
    if (::zg::testing::EveryTestRequired()) FAIL() << (what) << " (CI=true: every test must run)"; \
    GTEST_SKIP() << (what);                                                                        \
  } while (0)
