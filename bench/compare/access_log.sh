#!/usr/bin/env bash
# What the access log costs: two one-shard gateways on one core, one with server.accessLog off and
# one with it on (text, or json), the same Anthropic request from wrk on the other core, runs
# alternating between them. Metrics are counted in both. Prints CPU per request (user + system
# of the gateway process over each run) and requests/s, median [min-max] over the rounds, and the
# median of the per-round ratios on/off. See bench/README.md ("Access log and metrics").
#
# Environment: BUILD [build/release]  ROUNDS [8]  SECS [2]  CONNS ["16 64"]  MODE [text]
#   SUT_CPU [0]  LOAD_CPU [1]  NO_BUILD [0]
set -euo pipefail
cd "$(dirname "$0")/../.."
HERE=bench/compare
BUILD=${BUILD:-build/release}
ROUNDS=${ROUNDS:-8}
SECS=${SECS:-2}
CONNS=${CONNS:-"16 64"}
MODE=${MODE:-text}
SUT_CPU=${SUT_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZG_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target zelto-gateway fake-zelto loadgen -j2 >/dev/null
fi
GATEWAY="$BUILD/zelto-gateway"
FAKE_BIN="$BUILD/tools/fake_zelto/fake-zelto"
LOADGEN="$BUILD/tools/loadgen/loadgen"
TICK_US=$((1000000 / $(getconf CLK_TCK)))

TMP="$(mktemp -d)"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

wait_http() {
  local i=0
  until curl -sf -o /dev/null "$1"; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { echo "$1 did not answer" >&2; exit 1; }
    sleep 0.1
  done
}

taskset -c "$LOAD_CPU" "$FAKE_BIN" --port 0 --threads 1 >"$TMP/fake.out" 2>&1 &
PIDS+=($!)
until grep -q '^listening ' "$TMP/fake.out" 2>/dev/null; do sleep 0.1; done
FAKE="http://$(sed -n 's/^listening //p' "$TMP/fake.out")"

declare -A GW_ADDR GW_PID
for log in off "$MODE"; do
  port="$("$LOADGEN" port)"
  cat >"$TMP/gw-$log.yaml" <<YAML
server:
  host: "127.0.0.1"
  accessLog: "$log"
zelto:
  endpoint: "$FAKE/"
  tokenEndpoint: "$FAKE/oauth2/token"
pool:
  maxInflightPerAccount: 100000
  maxGlobalInflight: 100000
rateLimit:
  requestsPerMinute: 0
YAML
  # The log goes to a file, as it would to a journal or a collector.
  ZG_THREADS=1 CONFIG_PATH="$TMP/gw-$log.yaml" PORT="$port" taskset -c "$SUT_CPU" "$GATEWAY" \
    2>"$TMP/gw-$log.err" &
  GW_PID[$log]=$!
  PIDS+=($!)
  GW_ADDR[$log]="127.0.0.1:$port"
  wait_http "http://127.0.0.1:$port/health"
  for n in 1 2 3 4; do
    curl -sf -X POST "http://127.0.0.1:$port/pool/accounts" -H 'content-type: application/json' \
      -d "{\"refresh_token\":\"rt-bench-$n\",\"account_id\":\"bench-$n\"}" >/dev/null
  done
done

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
declare -A CPU RPS
run() {  # LOG CONNS -> appends to CPU[LOG,CONNS] and RPS[LOG,CONNS]
  local before line reqs
  before="$(cpu_ticks "${GW_PID[$1]}")"
  line="$(BODY_FILE="$HERE/anthropic.json" taskset -c "$LOAD_CPU" wrk -t1 -c"$2" -d"${SECS}s" \
    -s "$HERE/post.lua" "http://${GW_ADDR[$1]}/v1/messages" | grep '^RESULT')"
  reqs="$(sed -n 's/.*requests=\([0-9]*\).*/\1/p' <<<"$line")"
  CPU[$1,$2]+="$(awk -v t="$(($(cpu_ticks "${GW_PID[$1]}") - before))" -v r="$reqs" -v u="$TICK_US" 'BEGIN { printf "%.1f", t * u / r }') "
  RPS[$1,$2]+="$(sed -n 's/.*rps=\([0-9.]*\).*/\1/p' <<<"$line") "
}
stats() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f [%.1f–%.1f]", m, v[1], v[NR] }'; }
ratio() { paste <(tr ' ' '\n' <<<"$1" | grep .) <(tr ' ' '\n' <<<"$2" | grep .) | awk '{ print $2 / $1 }' | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f", m }'; }

for c in $CONNS; do
  run off "$c"; run "$MODE" "$c"  # warm-up, not counted
  CPU[off,$c]="" CPU[$MODE,$c]="" RPS[off,$c]="" RPS[$MODE,$c]=""
done
for r in $(seq "$ROUNDS"); do
  for c in $CONNS; do
    # Alternate which goes first, so a drift in the machine's load favours neither.
    if [ $((r % 2)) = 1 ]; then run off "$c"; run "$MODE" "$c"; else run "$MODE" "$c"; run off "$c"; fi
  done
done

echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds of ${SECS}s, access log $MODE vs off."
echo
echo "| conns | CPU µs/request, off | CPU µs/request, $MODE | $MODE/off (median of rounds) | requests/s, off | requests/s, $MODE |"
echo "|---|---|---|---|---|---|"
for c in $CONNS; do
  echo "| $c | $(stats "${CPU[off,$c]}") | $(stats "${CPU[$MODE,$c]}") | $(ratio "${CPU[off,$c]}" "${CPU[$MODE,$c]}") | $(stats "${RPS[off,$c]}") | $(stats "${RPS[$MODE,$c]}") |"
done
echo
echo "Access lines written by the $MODE gateway: $(grep -c ' access \|request_id' "$TMP/gw-$MODE.err" || true)"
