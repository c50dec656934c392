#!/bin/sh
# Installs what is missing, builds and runs every test, each once:
#   1. AddressSanitizer and UndefinedBehaviorSanitizer: every gtest case (each suite a ctest test of
#      its own, run in parallel), those that start the gateway binary with this build of it, the
#      fuzz target over its seeds, and the end-to-end tests with the official client libraries
#      against this build's gateway and fake-zelto (label e2e);
#   2. ThreadSanitizer: the concurrency tests (the concurrency_tests executable), the gateway-level
#      suites on two worker shards among them.
# Both trees compile at -O0 with line tables only (-g1): optimising the coroutine-heavy sources
# took three quarters of the build, and the sanitizers' reports need only the lines. The test code
# compiles in batches of files (ZG_UNITY_TESTS), the templates they share once a batch. The
# ThreadSanitizer tree compiles at the lowest priority while the first tree's tests run: many of
# those wait on sockets and time-outs, and the compile takes the cores they leave. Tests run two
# per core for the same reason. A new build tree uses Ninja (installed by setup.sh).
# Benchmarks and the load generator are not built here (ZG_BENCH=ON builds them).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh --test
jobs="$(nproc)"
test_jobs="$((jobs * 2))"

stage() {
  echo "== $1 ($(date +%T))"
}

# Ninja for a tree not configured yet; a tree keeps the generator it was made with.
generator() {
  if [ ! -f "$1/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
    echo "-GNinja"
  fi
}

configure() {
  tree="$1"
  shift
  # shellcheck disable=SC2046
  cmake -S . -B "$tree" $(generator "$tree") -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O0 -g1" -DZG_TESTS=ON -DZG_BENCH=OFF -DZG_UNITY_TESTS=ON "$@" >/dev/null
}

stage "asan: build"
configure build/asan -DZG_SANITIZE=ON -DZG_TSAN=OFF
cmake --build build/asan -j"$jobs"

configure build/tsan -DZG_TSAN=ON -DZG_SANITIZE=OFF
tsan_log=build/tsan/build.log
stage "asan: test; tsan: build alongside (its output after the tests, in $tsan_log)"
# In a process group of its own (setsid), so that an interrupted run ends the compilers too.
setsid -w nice -n 19 cmake --build build/tsan --target concurrency_tests -j"$jobs" \
  >"$tsan_log" 2>&1 &
tsan_build=$!
trap 'kill -- "-$tsan_build" 2>/dev/null || true' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# A failure ends the run (the EXIT trap stops the compile).
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j"$test_jobs"
stage "asan: tests done; tsan: waiting for the build"
tsan_status=0
wait "$tsan_build" || tsan_status=$?
trap - EXIT
cat "$tsan_log"
if [ "$tsan_status" -ne 0 ]; then
  echo "tsan: build failed" >&2
  exit "$tsan_status"
fi

stage "tsan: test"
ctest --test-dir build/tsan --output-on-failure --no-tests=error -j"$test_jobs" -L tsan

stage "done"
echo "all tests passed"
