#!/bin/sh
# Installs what is missing, builds and runs every test: the Release build (unit, loopback and
# end-to-end tests against the real binary), then the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, then the concurrency tests under ThreadSanitizer.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh --test
jobs="$(nproc)"

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZG_TESTS=ON -DZG_BENCH=ON >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure --no-tests=error -j"$jobs"

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZG_SANITIZE=ON \
  -DZG_TESTS=ON -DZG_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j"$jobs" -L unit

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DZG_TSAN=ON \
  -DZG_TESTS=ON -DZG_BENCH=OFF >/dev/null
cmake --build build/tsan --target zg_tsan_tests -j"$jobs"
if ctest --test-dir build/tsan -N -L tsan | grep -q "Total Tests: [1-9]"; then
  ctest --test-dir build/tsan --output-on-failure -j"$jobs" -L tsan
fi
echo "all tests passed"
