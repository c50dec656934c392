#!/bin/sh
# Streamed answers through the gateway, against fake-zelto on loopback:
#  (a) peak RSS of the gateway holding N concurrent streams that each receive one event a second
#      for 30 seconds, less its idle RSS, per stream;
#  (b) time to first byte of a streamed answer through the gateway and directly from fake-zelto,
#      one request at a time on a kept-alive connection, median and 99th percentile.
# Usage: bench/streams/run.sh [streams (1000)] [ttfb requests (2000)]
# Builds in build/release (or $BUILD). Stops every process it started.
set -eu
cd "$(dirname "$0")/../.."
STREAMS="${1:-1000}"
REQUESTS="${2:-2000}"
BUILD="${BUILD:-build/release}"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZG_BENCH=ON >/dev/null
cmake --build "$BUILD" --target zelto-gateway fake-zelto stream-load -j"$(nproc)" >/dev/null
LOAD="$BUILD/bench/streams/stream-load"

# Every stream holds a client socket, a gateway socket each way and an upstream socket.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

. bench/lib.sh
bench_init
bench_start_fake "$BUILD"
bench_start_gateway "$BUILD" "$("$LOAD" port)"
for id in bench-a bench-b; do
  curl -sf -X POST "http://$GW/pool/accounts" -H 'content-type: application/json' \
    -d "{\"refresh_token\":\"rt-$id\",\"account_id\":\"$id\"}" >/dev/null
done

kib() { awk -v k="$1" '$1 == k":" { print $2 }' "/proc/$GW_PID/status"; }

anthropic_body() {  # $1: the user message, JSON-escaped
  printf '{"model":"claude-sonnet-4","max_tokens":256,"stream":true,"messages":[{"role":"user","content":"%s"}]}' "$1"
}
openai_body() {
  printf '{"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"%s"}]}' "$1"
}
upstream_body() {
  printf '{"modelId":"m","stream":true,"messages":[{"role":"user","content":[{"type":"text","text":"%s"}]}]}' "$1"
}

echo "== machine"
echo "$(date -u +%Y-%m-%d) $(nproc) cores, $(awk '/model name/ { sub(/.*: /, ""); print; exit }' /proc/cpuinfo)," \
  "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), load average $(cut -d' ' -f1-3 /proc/loadavg)"

# (b) first, while the gateway is fresh: the same streamed answer directly and through it.
anthropic_body 'hello from the benchmark' >"$TMP/anthropic.json"
openai_body 'hello from the benchmark' >"$TMP/openai.json"
upstream_body 'hello from the benchmark' >"$TMP/upstream.json"
ttfb() { "$LOAD" ttfb --requests "$REQUESTS" --warmup 200 "$@" | sed 's/^ttfb_us //'; }
echo "== time to first byte (microseconds, $REQUESTS requests each, one at a time)"
for round in 1 2; do
  echo "round $round"
  echo "  direct    $(ttfb --target "$FAKE" --path / --body "$TMP/upstream.json" --header 'Authorization: Bearer bench')"
  echo "  anthropic $(ttfb --target "$GW" --path /v1/messages --body "$TMP/anthropic.json")"
  echo "  openai    $(ttfb --target "$GW" --path /v1/chat/completions --body "$TMP/openai.json")"
done

# (a) memory per stream.
anthropic_body 'script: events=30 pace=1000\nhold this stream' >"$TMP/hold.json"
"$LOAD" hold --conns 5 --target "$GW" --path /v1/messages --body "$TMP/anthropic.json" >/dev/null
sleep 1
IDLE="$(kib VmRSS)"
echo "== $STREAMS concurrent streams, 30 events each at 1 per second"
"$LOAD" hold --conns "$STREAMS" --target "$GW" --path /v1/messages --body "$TMP/hold.json" >"$TMP/hold.out" &
LOAD_PID=$!
# Sample the resident size while the streams run, for the record.
MID=0
while kill -0 "$LOAD_PID" 2>/dev/null; do
  now="$(kib VmRSS)"
  [ "$now" -gt "$MID" ] && MID="$now"
  sleep 1
done
wait "$LOAD_PID" || { cat "$TMP/hold.out"; echo "some streams failed" >&2; exit 1; }
cat "$TMP/hold.out"
HWM="$(kib VmHWM)"
# VmHWM is updated lazily and can trail the largest VmRSS sample by a few pages.
PEAK="$HWM"
[ "$MID" -gt "$PEAK" ] && PEAK="$MID"
echo "idle VmRSS ${IDLE} KiB, VmHWM ${HWM} KiB, largest VmRSS sampled ${MID} KiB"
awk -v p="$PEAK" -v i="$IDLE" -v n="$STREAMS" \
  'BEGIN { printf "per stream: %.1f KiB ((peak - idle) / %d)\n", (p - i) / n, n }'
echo "pool after: $(curl -s "http://$GW/pool/status" | grep -o '"global_inflight":[0-9]*')"
