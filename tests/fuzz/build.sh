#!/bin/sh
# Builds the libFuzzer target of the wire readers and conversions (wire_fuzz) with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer from the same CMake targets as the rest of the
# build, and optionally fuzzes for that many seconds:
#   tests/fuzz/build.sh [seconds]
# The corpus grows in $FUZZ_OUT/corpus (default build/fuzz/corpus), seeded from tests/fuzz/corpus.
# Needs the Debian packages clang and libclang-rt-14-dev. The tests build the same target with g++
# behind a plain main and run it over the seeds once.
set -eu
cd "$(dirname "$0")/../.."
build="${FUZZ_BUILD:-build/fuzz}"
out="${FUZZ_OUT:-$build}"
CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DZG_SANITIZE=ON -DZG_FUZZ=ON -DZG_TESTS=OFF -DZG_BENCH=OFF >/dev/null
cmake --build "$build" --target wire_fuzz -j"${FUZZ_JOBS:-$(nproc)}"
echo "built $build/tests/fuzz/wire_fuzz"
if [ -n "${1:-}" ]; then
  mkdir -p "$out/corpus"
  exec "$build/tests/fuzz/wire_fuzz" -artifact_prefix="$out/" -max_total_time="$1" -max_len=65536 \
    -timeout=60 -rss_limit_mb=4096 -dict=tests/fuzz/json.dict "$out/corpus" tests/fuzz/corpus
fi
