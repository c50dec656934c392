#!/bin/sh
# What one request costs the gateway in heap allocations and system calls, whole and streamed.
# For each BUILD (a Release build directory with zelto-gateway and, for the last one, fake-zelto
# and the counting library bench/cost/count_alloc.cpp), the gateway runs in front of the fake with
# the library preloaded; wrk keeps CONNS chat requests in flight for SECS seconds (the bench's
# OpenAI conversation, whole; then the same with "stream": true and an answer of 8 text deltas),
# and the allocation counts taken before and after each load are divided by the requests served.
# A second load of each kind runs under `strace -c -f` for the system calls per request (strace
# slows the gateway down; the counts per request do not depend on it).
#
# Usage: bench/cost/run.sh [CONNS [SECS [BUILD...]]]   default 16 3 build/bench
# SIZES=1 also prints the allocations per request by size (powers of two) on stderr.
set -eu
cd "$(dirname "$0")/../.."
. bench/lib.sh
conns="${1:-16}"
secs="${2:-3}"
[ "$#" -ge 2 ] && shift 2 || set --
[ "$#" -ge 1 ] || set -- build/bench
for last in "$@"; do :; done
lib="$last/bench/cost/libzg_count_alloc.so"
[ -f "$lib" ] || { echo "no $lib: build with -DZG_BENCH=ON" >&2; exit 2; }
command -v wrk >/dev/null && command -v strace >/dev/null || ./scripts/setup.sh --bench
bench_init

# The whole and the streamed request: the comparison's OpenAI conversation, the streamed one with
# a script for the fake in its last user message.
cp bench/compare/openai.json "$TMP/whole.json"
bench_stream_body "$TMP/stream.json"

snapshots() {  # how many counts the gateway has written
  _n="$(grep -c '^allocations' "$TMP/alloc.txt" 2>/dev/null || true)"
  echo "${_n:-0}"
}

counts() {  # prints "allocations bytes" as of now
  _before="$(snapshots)"
  kill -USR2 "$GW_PID"
  _i=0
  while [ "$(snapshots)" -le "$_before" ]; do
    _i=$((_i + 1)); [ "$_i" -lt 100 ] || { echo "no counts from the gateway" >&2; exit 1; }
    sleep 0.05
  done
  tail -n1 "$TMP/alloc.txt" | awk '{print $2, $6}'
}

sizes() {  # the last two size lines as allocations per request by size: sizes N
  tail -n4 "$TMP/alloc.txt" | grep '^sizes' | awk -v n="$1" '
    NR == 1 {for (k = 2; k <= NF; k++) a[k] = $k}
    NR == 2 {for (k = 2; k <= NF; k++) {d = ($k - a[k]) / n; if (d >= 0.05) printf "<%d: %.1f, ", 2 ^ (k - 2), d}}' |
    sed 's/, $//'
}

load() {  # load BODY: runs wrk, prints the requests served
  BODY_FILE="$1" wrk -t1 -c"$conns" -d"${secs}s" -s bench/compare/post.lua \
    "http://$GW/v1/chat/completions" | sed -n 's/^RESULT requests=\([0-9]*\) .*errors=\([0-9]*\) .*/\1 \2/p'
}

echo "| build | request | requests | allocations per request | bytes allocated per request | system calls per request | of which |"
echo "|---|---|---|---|---|---|---|"
for build in "$@"; do
  rm -f "$TMP/alloc.txt"
  bench_start_fake "$last"
  port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000))
  export ZG_ALLOC_COUNT_FILE="$TMP/alloc.txt" LD_PRELOAD="$PWD/$lib"
  bench_start_gateway "$build" "$port"
  unset ZG_ALLOC_COUNT_FILE LD_PRELOAD
  curl -sf -X POST "http://$GW/pool/accounts" -H 'content-type: application/json' \
    -d '{"refresh_token":"rt-bench","account_id":"bench"}' >/dev/null
  for kind in whole stream; do
    load "$TMP/$kind.json" >/dev/null  # warm-up: connections, tokens, caches
    set -- $(counts)
    a0="$1"; b0="$2"
    set -- $(load "$TMP/$kind.json")
    n="$1"; errors="$2"
    [ "$errors" = 0 ] || { echo "wrk saw $errors errors" >&2; exit 1; }
    set -- $(counts)
    a1="$1"; b1="$2"
    [ -z "${SIZES:-}" ] || echo "$build $kind allocations per request by size: $(sizes "$n")" >&2
    # System calls: the same load under strace.
    strace -c -f -q -o "$TMP/strace.txt" -p "$GW_PID" &
    spid=$!
    sleep 0.5
    set -- $(load "$TMP/$kind.json")
    sn="$1"
    kill -INT "$spid"; wait "$spid" 2>/dev/null || true
    calls="$(awk -v n="$sn" '$NF != "total" && $4 ~ /^[0-9]+$/ {c[$NF] += $4; t += $4}
      END {printf "%.2f|", t / n; for (k in c) if (c[k] / n >= 0.05) printf "%s %.2f, ", k, c[k] / n}' \
      "$TMP/strace.txt" | sed 's/, $//')"
    echo "| $build | $kind | $n | $(awk "BEGIN{printf \"%.1f\", ($a1-$a0)/$n}") | $(awk "BEGIN{printf \"%.0f\", ($b1-$b0)/$n}") | $calls |"
  done
  kill "$GW_PID"; wait "$GW_PID" 2>/dev/null || true
  kill "$FAKE_PID"; wait "$FAKE_PID" 2>/dev/null || true
done
