#!/bin/sh
# Builds the libFuzzer target of the wire readers and conversions with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (kept out of the CMake build, which uses g++), and optionally runs it:
#   tests/fuzz/build.sh [seconds]
# The corpus grows in $FUZZ_OUT/corpus (default build/fuzz), seeded from tests/fuzz/corpus.
set -eu
cd "$(dirname "$0")/../.."
out="${FUZZ_OUT:-build/fuzz}"
mkdir -p "$out/corpus"
# Boost.JSON is compiled in (header-only form) so that it is instrumented too.
printf '#include <boost/json/src.hpp>\n' > "$out/boost_json.cpp"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DBOOST_JSON_NO_LIB -Isrc -Itests/fuzz \
  src/wire/json.cpp src/wire/codec.cpp src/convert/anthropic.cpp src/convert/openai.cpp \
  tests/fuzz/wire_check.cpp tests/fuzz/wire_fuzz.cpp "$out/boost_json.cpp" \
  -o "$out/wire_fuzz"
echo "built $out/wire_fuzz"
if [ -n "${1:-}" ]; then
  exec "$out/wire_fuzz" -artifact_prefix="$out/" -max_total_time="$1" -max_len=65536 -timeout=60 -rss_limit_mb=4096 \
    -dict=tests/fuzz/json.dict "$out/corpus" tests/fuzz/corpus
fi
