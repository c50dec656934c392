// Test support: waiting on a condition that no event announces (another process's state, a file it
// writes, a counter behind an HTTP answer), with a deadline generous enough for a loaded machine.
#pragma once

#include <chrono>
#include <thread>

namespace zg::testing {

// Asks `done` every `every` until it holds or `deadline` has passed; whether it held. The last
// look is taken after the deadline, so a condition that became true at the end still counts.
template <class Done>
bool WaitFor(Done&& done, std::chrono::steady_clock::duration deadline = std::chrono::seconds(30),
             std::chrono::steady_clock::duration every = std::chrono::milliseconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace zg::testing
