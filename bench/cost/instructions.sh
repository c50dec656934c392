#!/bin/bash
# The instructions one request costs the gateway's own process (user space, counted by callgrind):
# unlike CPU time on a shared machine, the count repeats within about 1 % from run to run, so a
# change of a few per cent shows. For each BUILD (a Release build directory with zelto-gateway;
# the fake comes from the last one), one gateway thread runs under callgrind in front of the fake;
# wrk sends one request at a time (the same path every time) for SECS seconds, the bench's
# Anthropic conversation whole, then the OpenAI one streamed with 8 text deltas, and the
# instructions counted during each load are divided by the requests served. The kernel's share
# (about 40 % of the CPU time, bench/README.md) is not counted.
#
# Usage: bench/cost/instructions.sh [SECS [BUILD...]]   default 4 build/bench
set -eu
cd "$(dirname "$0")/../.."
. bench/lib.sh
secs="${1:-4}"
[ "$#" -ge 1 ] && shift || true
[ "$#" -ge 1 ] || set -- build/bench
for last in "$@"; do :; done
command -v wrk >/dev/null && command -v valgrind >/dev/null || ./scripts/setup.sh --bench
bench_init
bench_stream_body "$TMP/stream.json"

echo "| build | request | requests | instructions per request |"
echo "|---|---|---|---|"
for build in "$@"; do
  bench_start_fake "$last"
  port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000))
  bench_callgrind_wrapper "$(cd "$build" && pwd)/zelto-gateway"
  rm -f "$TMP/cg/"*
  export ZG_THREADS=1
  bench_start_gateway "$TMP/vg" "$port"
  unset ZG_THREADS
  curl -sf -X POST "http://$GW/pool/accounts" -H 'content-type: application/json' \
    -d '{"refresh_token":"rt-bench","account_id":"bench"}' >/dev/null
  for kind in whole stream; do
    if [ "$kind" = whole ]; then body=bench/compare/anthropic.json path=/v1/messages
    else body="$TMP/stream.json" path=/v1/chat/completions; fi
    BODY_FILE="$body" wrk -t1 -c1 -d2s -s bench/compare/post.lua "http://$GW$path" >/dev/null
    callgrind_control --zero "$GW_PID" >/dev/null 2>&1
    n="$(BODY_FILE="$body" wrk -t1 -c1 -d"${secs}s" -s bench/compare/post.lua "http://$GW$path" |
      sed -n 's/^RESULT requests=\([0-9]*\) .*/\1/p')"
    ir="$(bench_callgrind_dump "$GW_PID" "$kind")"
    echo "| $build | $kind | $n | $(awk "BEGIN {printf \"%.0f\", $ir / $n}") |"
  done
  kill "$GW_PID" "$FAKE_PID"
  wait "$GW_PID" "$FAKE_PID" 2>/dev/null || true
done
