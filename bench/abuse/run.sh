#!/usr/bin/env bash
# Normal requests while slow clients attack: slowhttptest in slowloris mode (heads sent a line at a
# time) and in slow-read mode (a tiny receive window, answers read a few bytes at a time) against
# the gateway for DURATION seconds, while wrk sends normal requests. Reports the normal requests'
# p99 against a quiet run of the same load, the gateway's resident memory over the attack and its
# open descriptors before, during and after. See bench/README.md ("Under attack").
#
# Usage: bench/abuse/run.sh   Environment: BUILD [build/release] DURATION [120] CONNS [16]
#   SLOWLORIS [2000 connections] SLOWREAD [500 connections] REPORT [/tmp/zg-abuse-<time>.md]
# Not part of the test command: it takes several minutes and wants a quiet machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${BUILD:-build/release}
DURATION=${DURATION:-120}
CONNS=${CONNS:-16}
SLOWLORIS=${SLOWLORIS:-2000}
SLOWREAD=${SLOWREAD:-500}
REPORT=${REPORT:-/tmp/zg-abuse-$(date +%Y%m%d-%H%M%S).md}

command -v wrk >/dev/null && command -v slowhttptest >/dev/null || {
  ./scripts/setup.sh --bench
  command -v slowhttptest >/dev/null || apt-get install -y -qq --no-install-recommends slowhttptest
}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZG_BENCH=ON >/dev/null
cmake --build "$BUILD" --target zelto-gateway fake-zelto loadgen -j"$(nproc)" >/dev/null
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

. bench/lib.sh
bench_init
bench_start_fake "$BUILD" --threads 1
bench_start_gateway "$BUILD" "$("$BUILD/tools/loadgen/loadgen" port)"
curl -sf -X POST "http://$GW/pool/accounts" -H 'content-type: application/json' \
  -d '{"refresh_token":"rt-bench-1"}' >/dev/null

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$GW_PID/status"; }
fds() { ls "/proc/$GW_PID/fd" | wc -l; }
load() {  # SECONDS -> "p50_us p99_us rps errors"
  BODY_FILE=bench/compare/anthropic.json wrk -t1 -c"$CONNS" -d"$1"s --latency \
    -s bench/compare/post.lua "http://$GW/v1/messages" |
    sed -n 's/^RESULT //p' | tr ' ' '\n' | awk -F= '{ v[$1] = $2 } END {
      print v["p50_us"], v["p99_us"], v["rps"], v["errors"] }'
}

load 5 >/dev/null  # warm up
FDS0=$(fds)
RSS0=$(rss)
read -r Q50 Q99 QRPS QERR < <(load 30)
echo "quiet: p50 ${Q50} us, p99 ${Q99} us, ${QRPS} req/s, ${QERR} errors"

URL="http://$GW"
# The attackers run at the lowest priority: on a small machine their own polling would otherwise
# take the cores from the load generator and the gateway alike, and measure the tool, not us.
nice -n 19 slowhttptest -H -c "$SLOWLORIS" -r 400 -i 10 -s 8192 -t POST -u "$URL/v1/messages" \
  -l "$DURATION" -p 5 -o "$TMP/slowloris" >"$TMP/slowloris.log" 2>&1 &
SL=$!
bench_track "$SL"
nice -n 19 slowhttptest -X -c "$SLOWREAD" -r 200 -w 16 -y 32 -n 5 -z 16 -k 8 -u "$URL/v1/models" \
  -l "$DURATION" -p 5 -o "$TMP/slowread" >"$TMP/slowread.log" 2>&1 &
SR=$!
bench_track "$SR"
sleep 15  # let the slow connections pile up
ticks() { awk '{ s += $14 + $15 } END { print s + 0 }' "$@"; }  # user + system, 1/100 s
GW_T0=$(ticks "/proc/$GW_PID/stat")
RSS_MIN=$(rss) RSS_MAX=$(rss) FDS_MAX=$(fds)
sample() { local r f; r=$(rss); f=$(fds)
  [ "$r" -lt "$RSS_MIN" ] && RSS_MIN=$r; [ "$r" -gt "$RSS_MAX" ] && RSS_MAX=$r
  [ "$f" -gt "$FDS_MAX" ] && FDS_MAX=$f; return 0; }
( while kill -0 "$SL" 2>/dev/null; do sample; echo "$RSS_MIN $RSS_MAX $FDS_MAX" >"$TMP/samples"; sleep 2; done ) &
bench_track $!
ATTACK_SECS=$((DURATION - 30))
read -r A50 A99 ARPS AERR < <(load "$ATTACK_SECS")
GW_CPU=$(awk -v a="$GW_T0" -v b="$(ticks "/proc/$GW_PID/stat")" -v s="$ATTACK_SECS" 'BEGIN { printf "%.2f", (b - a) / 100 / s }')
echo "under attack: p50 ${A50} us, p99 ${A99} us, ${ARPS} req/s, ${AERR} errors"
wait "$SL" "$SR" 2>/dev/null || true
read -r RSS_MIN RSS_MAX FDS_MAX <"$TMP/samples"
sleep 3
FDS1=$(fds)
RSS1=$(rss)
INFLIGHT=$(curl -sf "$URL/pool/status" | sed -n 's/.*"global_inflight":\([0-9]*\).*/\1/p')
RATIO=$(awk -v a="$A99" -v q="$Q99" 'BEGIN { printf "%.2f", a / q }')
GOAL=$(awk -v r="$RATIO" 'BEGIN { print (r <= 2.0) ? "met" : "missed" }')
summary() {  # the last status block, without colours
  sed 's/\x1b\[[0-9;]*m//g' "$1" | grep -E "^(pending|connected|error|closed|service available):" |
    tail -5 | tr -s ' ' | paste -sd';' | sed "s/^/$(basename "$1"): /"
}
{
  echo "## Under attack ($(date -u +%Y-%m-%d), $(nproc) cores)"
  echo
  echo "slowloris: $SLOWLORIS connections at 400/s, a header line every 10 s, POST /v1/messages;"
  echo "slow read: $SLOWREAD connections at 200/s, 16-32 byte window, 5 bytes read every 16 s, 8 pipelined GET /v1/models;"
  echo "both for $DURATION s against the gateway with its default time-outs and caps, while wrk"
  echo "sends normal POST /v1/messages on $CONNS connections."
  echo
  echo "| | p50 | p99 | req/s | errors |"
  echo "|---|---|---|---|---|"
  echo "| quiet (30 s) | ${Q50} us | ${Q99} us | ${QRPS} | ${QERR} |"
  echo "| under attack (${ATTACK_SECS} s) | ${A50} us | ${A99} us | ${ARPS} | ${AERR} |"
  echo
  echo "- p99 under attack / quiet: **${RATIO}** (goal at most 2: **${GOAL}**)"
  echo "- resident memory: ${RSS0} KiB before; ${RSS_MIN}-${RSS_MAX} KiB during the attack; ${RSS1} KiB after"
  echo "- open descriptors: ${FDS0} before; at most ${FDS_MAX} during; ${FDS1} after"
  echo "- the gateway's CPU during the attack: ${GW_CPU} cores (serving the normal load too)"
  echo "- global_inflight after: ${INFLIGHT}"
  echo
  echo "slowhttptest's own summary, slowloris then slow read:"
  echo
  echo '```'
  summary "$TMP/slowloris.log"
  summary "$TMP/slowread.log"
  echo '```'
} | tee "$REPORT"
echo "report: $REPORT"
