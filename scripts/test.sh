#!/bin/sh
# Installs what is missing, builds and runs every test, each once:
#   1. AddressSanitizer and UndefinedBehaviorSanitizer: every gtest case (each suite a ctest test of
#      its own, run in parallel), those that start the gateway binary with this build of it, the
#      fuzz target over its seeds, and the end-to-end tests with the official client libraries
#      against this build's gateway and fake-zelto (label e2e);
#   2. ThreadSanitizer: the concurrency tests (the concurrency_tests executable).
# Both trees compile at -O0 with line tables only (-g1): optimising the coroutine-heavy sources
# took three quarters of the build, and the sanitizers' reports need only the lines.
# Benchmarks and the load generator are not built here (ZG_BENCH=ON builds them).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh --test
jobs="$(nproc)"

stage() {
  echo "== $1 ($(date +%T))"
}

stage "asan: build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DZG_SANITIZE=ON \
  -DZG_TSAN=OFF -DZG_TESTS=ON -DZG_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
stage "asan: test"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j"$jobs"

stage "tsan: build"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DZG_TSAN=ON \
  -DZG_SANITIZE=OFF -DZG_TESTS=ON -DZG_BENCH=OFF >/dev/null
cmake --build build/tsan --target concurrency_tests -j"$jobs"
stage "tsan: test"
ctest --test-dir build/tsan --output-on-failure --no-tests=error -j"$jobs" -L tsan

stage "done"
echo "all tests passed"
