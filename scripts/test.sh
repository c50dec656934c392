#!/bin/sh
# Installs what is missing, builds and runs every test, each once:
#   1. AddressSanitizer and UndefinedBehaviorSanitizer: every gtest case (each suite a ctest test of
#      its own, run in parallel), those that start the gateway binary with this build of it, and
#      the fuzz target over its seeds;
#   2. ThreadSanitizer: the concurrency tests (the concurrency_tests executable);
#   3. Release: only the gateway and fake-zelto, for the end-to-end tests with the official client
#      libraries (label e2e).
# Benchmarks and the load generator are not built here (ZG_BENCH=ON builds them).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh --test
jobs="$(nproc)"

stage() {
  echo "== $1 ($(date +%T))"
}

stage "asan: build"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZG_SANITIZE=ON \
  -DZG_TSAN=OFF -DZG_TESTS=ON -DZG_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
stage "asan: test"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j"$jobs"

stage "tsan: build"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZG_TSAN=ON \
  -DZG_SANITIZE=OFF -DZG_TESTS=ON -DZG_BENCH=OFF >/dev/null
cmake --build build/tsan --target concurrency_tests -j"$jobs"
stage "tsan: test"
ctest --test-dir build/tsan --output-on-failure --no-tests=error -j"$jobs" -L tsan

stage "release: build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZG_SANITIZE=OFF -DZG_TSAN=OFF -DZG_TESTS=ON \
  -DZG_BENCH=OFF >/dev/null
cmake --build build/release --target zelto-gateway fake-zelto -j"$jobs"
stage "release: end-to-end tests"
ctest --test-dir build/release --output-on-failure --no-tests=error -j"$jobs" -L e2e
stage "done"
echo "all tests passed"
