// Test support: a loopback port for a server a test starts.
#pragma once

#include <cstdint>

namespace zg::testing {

// A loopback TCP port that was free a moment ago (bound, read and released).
uint16_t FreePort();

}  // namespace zg::testing
