#!/usr/bin/env bash
# What sharing the pool through Redis costs: one gateway on the embedded store (pool.store sqlite)
# against two replicas on one redis-server, each a one-shard gateway, the same Anthropic request
# from wrk. Prints, as median [min-max] over the rounds:
#   - latency at concurrency 1 (p50, p99) of the embedded gateway and of one replica, and the
#     difference: what the acquire and release round trips add to a request;
#   - throughput at CONNS connections: the embedded gateway alone, and the two replicas loaded
#     together (each its own wrk), with CPU per request of the gateways and of redis-server.
# See bench/README.md ("Replicas on one Redis").
#
# Environment: BUILD [build/release]  ROUNDS [6]  SECS [2]  CONNS [16]  NO_BUILD [0]
#   SUT_CPU [0]: the gateways  LOAD_CPU [1]: wrk, the fake and redis-server
set -euo pipefail
cd "$(dirname "$0")/../.."
HERE=bench/compare
BUILD=${BUILD:-build/release}
ROUNDS=${ROUNDS:-6}
SECS=${SECS:-2}
CONNS=${CONNS:-16}
SUT_CPU=${SUT_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
command -v wrk >/dev/null && command -v redis-server >/dev/null || ./scripts/setup.sh --bench
if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZG_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target zelto-gateway fake-zelto loadgen -j2 >/dev/null
fi
GATEWAY="$BUILD/zelto-gateway"
LOADGEN="$BUILD/tools/loadgen/loadgen"
TICK_US=$((1000000 / $(getconf CLK_TCK)))

. bench/lib.sh
bench_init
bench_start_fake "$BUILD" --threads 1
taskset -pc "$LOAD_CPU" "$FAKE_PID" >/dev/null
FAKE="http://$FAKE"

REDIS_PORT="$("$LOADGEN" port)"
mkdir -p "$TMP/redis"
taskset -c "$LOAD_CPU" redis-server --port "$REDIS_PORT" --bind 127.0.0.1 --dir "$TMP/redis" \
  --save "" --appendonly no >"$TMP/redis.log" 2>&1 &
REDIS_PID=$!
bench_track "$REDIS_PID"
until redis-cli -p "$REDIS_PORT" ping 2>/dev/null | grep -q PONG; do sleep 0.1; done

declare -A ADDR PID
start_gateway() {  # NAME STORE
  local port
  port="$("$LOADGEN" port)"
  cat >"$TMP/$1.yaml" <<YAML
server:
  host: "127.0.0.1"
  accessLog: "off"
zelto:
  endpoint: "$FAKE/"
  tokenEndpoint: "$FAKE/oauth2/token"
pool:
  dir: "$TMP/$1-accounts"
  store: "$2"
  maxInflightPerAccount: 100000
  maxGlobalInflight: 100000
rateLimit:
  requestsPerMinute: 0
YAML
  ZG_THREADS=1 CONFIG_PATH="$TMP/$1.yaml" PORT="$port" taskset -c "$SUT_CPU" "$GATEWAY" \
    2>"$TMP/$1.err" &
  PID[$1]=$!
  bench_track "$!"
  ADDR[$1]="127.0.0.1:$port"
    until curl -sf -o /dev/null "http://127.0.0.1:$port/health"; do sleep 0.1; done
}
add_accounts() {  # NAME
  for n in 1 2 3 4; do
    curl -sf -X POST "http://${ADDR[$1]}/pool/accounts" -H 'content-type: application/json' \
      -d "{\"refresh_token\":\"rt-bench-$n\",\"account_id\":\"bench-$n\"}" >/dev/null
  done
}
start_gateway embedded sqlite
add_accounts embedded
start_gateway r1 "redis://127.0.0.1:$REDIS_PORT/0"
start_gateway r2 "redis://127.0.0.1:$REDIS_PORT/0"
# Once its connection to Redis is up, the pool answers.
until curl -sf -o /dev/null "http://${ADDR[r1]}/pool/status"; do sleep 0.1; done
add_accounts r1  # seen by r2 as well

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
wrk_line() {  # ADDR CONNS
  BODY_FILE="$HERE/anthropic.json" taskset -c "$LOAD_CPU" wrk -t1 -c"$2" -d"${SECS}s" \
    -s "$HERE/post.lua" "http://$1/v1/messages" | grep '^RESULT'
}
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
declare -A V
put() { V[$1]+="$2 "; }

latency() {  # NAME
  local line
  line="$(wrk_line "${ADDR[$1]}" 1)"
  put "lat.$1.p50" "$(field p50_us "$line")"
  put "lat.$1.p99" "$(field p99_us "$line")"
}
throughput_embedded() {
  local before line
  before="$(cpu_ticks "${PID[embedded]}")"
  line="$(wrk_line "${ADDR[embedded]}" "$CONNS")"
  put tp.embedded.rps "$(field rps "$line")"
  put tp.embedded.cpu "$(awk -v t="$(($(cpu_ticks "${PID[embedded]}") - before))" -v r="$(field requests "$line")" -v u="$TICK_US" 'BEGIN { printf "%.1f", t * u / r }')"
}
throughput_replicas() {
  local b1 b2 br l1 l2 reqs first
  b1="$(cpu_ticks "${PID[r1]}")" b2="$(cpu_ticks "${PID[r2]}")" br="$(cpu_ticks "$REDIS_PID")"
  wrk_line "${ADDR[r1]}" "$CONNS" >"$TMP/w1" &
  local first=$!
  wrk_line "${ADDR[r2]}" "$CONNS" >"$TMP/w2"
  wait "$first"
  l1="$(cat "$TMP/w1")" l2="$(cat "$TMP/w2")"
  reqs=$(($(field requests "$l1") + $(field requests "$l2")))
  put tp.replicas.rps "$(awk -v a="$(field rps "$l1")" -v b="$(field rps "$l2")" 'BEGIN { printf "%.1f", a + b }')"
  put tp.replicas.cpu "$(awk -v t="$(($(cpu_ticks "${PID[r1]}") - b1 + $(cpu_ticks "${PID[r2]}") - b2))" -v r="$reqs" -v u="$TICK_US" 'BEGIN { printf "%.1f", t * u / r }')"
  put tp.redis.cpu "$(awk -v t="$(($(cpu_ticks "$REDIS_PID") - br))" -v r="$reqs" -v u="$TICK_US" 'BEGIN { printf "%.1f", t * u / r }')"
}

latency embedded; latency r1; throughput_embedded; throughput_replicas  # warm-up
V=()
for r in $(seq "$ROUNDS"); do
  if [ $((r % 2)) = 1 ]; then latency embedded; latency r1; else latency r1; latency embedded; fi
  throughput_embedded
  throughput_replicas
done

stats() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f [%.1f–%.1f]", m, v[1], v[NR] }'; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds of ${SECS}s."
echo
echo "| concurrency 1 | p50 µs | p99 µs |"
echo "|---|---|---|"
echo "| embedded store | $(stats "${V[lat.embedded.p50]}") | $(stats "${V[lat.embedded.p99]}") |"
echo "| replica on Redis | $(stats "${V[lat.r1.p50]}") | $(stats "${V[lat.r1.p99]}") |"
echo "| added by Redis (medians) | $(awk -v a="$(median "${V[lat.embedded.p50]}")" -v b="$(median "${V[lat.r1.p50]}")" 'BEGIN { printf "%.0f", b - a }') | $(awk -v a="$(median "${V[lat.embedded.p99]}")" -v b="$(median "${V[lat.r1.p99]}")" 'BEGIN { printf "%.0f", b - a }') |"
echo
echo "| $CONNS connections each | requests/s | gateway CPU µs/request | redis-server CPU µs/request |"
echo "|---|---|---|---|"
echo "| embedded store, one gateway | $(stats "${V[tp.embedded.rps]}") | $(stats "${V[tp.embedded.cpu]}") | – |"
echo "| two replicas on one Redis | $(stats "${V[tp.replicas.rps]}") | $(stats "${V[tp.replicas.cpu]}") | $(stats "${V[tp.redis.cpu]}") |"
