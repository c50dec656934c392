#!/usr/bin/env bash
# What holds requests up under an open-loop load: one gateway (one shard), the fake and loadgen
# each on a core of their own, the same open-loop run repeated for each build given, alternating,
# a fresh gateway every round. For each run: loadgen's percentiles and late sends, the CPU time the
# other tasks of the machine took on the three cores (kernel workers, other people's processes),
# and the gateway's upstream connections before and after. With TRACE=1 the gateway's loop is
# traced as well (perf tracepoints, no sampling): each turn of its event loop is the time from
# epoll_wait's return to its next call; the distribution of turns, and what ran on the gateway's
# core during the turns over TRACE_MS (switches, kernel work items, write(2) and connect(2) of
# the gateway), are printed. See bench/README.md ("The tail under load").
#
# Usage: bench/compare/tail.sh BUILD_DIR...   (each holds zelto-gateway; the first also the fake
#        and loadgen)
# Environment: RATE [30000] CONNS [64] SECS [6] ROUNDS [6] TLS [0] ACCESS_LOG [text]
#   CPUS ["0 1 2 3"]: perf, the gateway, the fake, loadgen   TRACE [0] TRACE_MS [1]
#   WARM_CONNS [16]: connections of the closed-loop warm-up (wrk, 1 s) before a 2 s open-loop one
set -euo pipefail
cd "$(dirname "$0")/../.."
HERE=bench/compare
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR..." >&2; exit 2; }
RATE=${RATE:-30000} CONNS=${CONNS:-64} SECS=${SECS:-6} ROUNDS=${ROUNDS:-6} TLS=${TLS:-0}
read -r CPU_PERF CPU_GW CPU_FAKE CPU_LOAD <<<"${CPUS:-0 1 2 3}"
TRACE=${TRACE:-0} TRACE_MS=${TRACE_MS:-1} WARM_CONNS=${WARM_CONNS:-16}
FAKE_BIN="$1/tools/fake_zelto/fake-zelto"
LOADGEN="$1/tools/loadgen/loadgen"
command -v perf >/dev/null && command -v wrk >/dev/null || ./scripts/setup.sh --bench

TMP="$(mktemp -d)"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

FAKE_TLS=() SCHEME=http CA_YAML=""
if [ "$TLS" = 1 ]; then
  (
    cd "$TMP"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -days 2 -subj /CN=zg-bench-ca -keyout ca.key -out ca.pem
    openssl req -new "${ec[@]}" -subj /CN=localhost -keyout key.pem -out cert.csr
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext
    openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile san.ext -out cert.pem
  ) >/dev/null 2>&1
  FAKE_TLS=(--tls-cert "$TMP/cert.pem" --tls-key "$TMP/key.pem") SCHEME=https
  CA_YAML="  caFile: \"$TMP/ca.pem\""
fi
taskset -c "$CPU_FAKE" "$FAKE_BIN" --port 0 --threads 1 "${FAKE_TLS[@]}" >"$TMP/fake.out" 2>&1 &
FAKE_PID=$!
PIDS+=("$FAKE_PID")
until grep -q '^listening ' "$TMP/fake.out" 2>/dev/null; do sleep 0.1; done
FAKE="$(sed -n 's/^listening //p' "$TMP/fake.out")"
FAKE_PORT=${FAKE##*:}
UP_HOST=$FAKE
[ "$TLS" = 1 ] && UP_HOST="localhost:$FAKE_PORT"

echo "upstream $SCHEME://$UP_HOST/, $RATE requests/s over $CONNS connections, $SECS s per run"
upstream_conns() { ss -Htn state established "( dport = :$FAKE_PORT )" | wc -l; }
# perf script of sched_switch on some CPUs, and the pids that are ours: milliseconds each CPU gave
# to other tasks (idle excluded), with the three largest.
foreign() {
  awk -v mine=",$1," '
    /sched:sched_switch:/ {
      cpu = $0; sub(/^[^[]*\[/, "", cpu); sub(/\].*/, "", cpu); cpu += 0
      t = $0; sub(/^[^]]*\][ \t]+/, "", t); sub(/:.*/, "", t)
      if (cpu in since) busy[cpu, task[cpu]] += t - since[cpu]
      n = $0; sub(/.*next_comm=/, "", n); comm = n; sub(/ next_pid=.*/, "", comm)
      pid = n; sub(/.* next_pid=/, "", pid); sub(/ .*/, "", pid)
      since[cpu] = t; task[cpu] = (pid == 0 || index(mine, "," pid ",") || comm == "loadgen") ? "" : comm
    }
    END {
      for (k in busy) { split(k, p, SUBSEP); if (p[2] != "") { sum[p[1]] += busy[k]; by[p[1]] = by[p[1]] sprintf(" %s:%.1f", p[2], busy[k] * 1000) } }
      for (c in sum) printf "cpu%d_foreign_ms=%.1f(%s) ", c, sum[c] * 1000, substr(by[c], 2)
    }'
}
# perf script of the gateway's core: its loop turns and what ran during the long ones.
turns() {
  awk -v gw="$1" -v lim="$TRACE_MS" -v all="$TMP/turns" '
    { t = $0; sub(/^[^]]*\][ \t]+/, "", t); sub(/:.*/, "", t); t += 0
      split($0, f, /[ \t]+\[/); n = split(f[1], w, /[ \t]+/); pid = w[n]
      if (!t0) t0 = t }
    pid == gw && /sys_exit_epoll_wait/ { start = t; inside = ""; next }
    pid == gw && /sys_enter_epoll_wait/ {
      if (start) { d = (t - start) * 1e6; print d > all
        if (d > lim * 1000) printf "turn of %.0f us at %.3f s:%s\n", d, start - t0, inside }
      start = 0; next }
    start && /sched_switch|workqueue_execute_start|sys_enter_connect|sys_exit_write/ {
      e = $0; sub(/^[^]]*\][ \t]+[0-9.]+:[ \t]+/, "", e)
      inside = inside "\n    " sprintf("%.3f ms ", (t - start) * 1000) substr(e, 1, 140) }'
  [ -s "$TMP/turns" ] || return 0
  sort -g "$TMP/turns" | awk -v lim="$TRACE_MS" '
    { v[NR] = $1; busy += $1; if ($1 > lim * 1000) over++ }
    END { printf "turns %d, busy %.2f s; p50 %.0f us, p99 %.0f us, p99.9 %.0f us, max %.0f us; over %s ms: %d\n",
            NR, busy / 1e6, v[int(NR * .5) + 1], v[int(NR * .99) + 1], v[int(NR * .999) + 1], v[NR], lim, over }'
  rm -f "$TMP/turns"
}

for r in $(seq "$ROUNDS"); do
  for build in "$@"; do
    port="$("$LOADGEN" port)"
    cat >"$TMP/gw.yaml" <<EOF
server:
  host: "127.0.0.1"
  accessLog: "${ACCESS_LOG:-text}"
zelto:
  endpoint: "$SCHEME://$UP_HOST/"
  tokenEndpoint: "$SCHEME://$UP_HOST/oauth2/token"
$CA_YAML
pool:
  dir: ""
  maxInflightPerAccount: 100000
  maxGlobalInflight: 100000
rateLimit:
  requestsPerMinute: 0
EOF
    ZG_THREADS=1 CONFIG_PATH="$TMP/gw.yaml" PORT="$port" taskset -c "$CPU_GW" "$build/zelto-gateway" \
      2>"$TMP/gw.err" &
    gw=$!
    PIDS+=("$gw")
    until curl -s -o /dev/null -m 1 "http://127.0.0.1:$port/health"; do sleep 0.1; done
    for n in 1 2 3 4; do
      curl -sf -X POST "http://127.0.0.1:$port/pool/accounts" -H 'content-type: application/json' \
        -d "{\"refresh_token\":\"rt-bench-$n\",\"account_id\":\"bench-$n\"}" >/dev/null
    done
    run() {  # SECONDS
      taskset -c "$CPU_LOAD" "$LOADGEN" rate --target "127.0.0.1:$port" --path /v1/messages \
        --body "$HERE/anthropic.json" --header "Authorization: Bearer bench" --rate "$RATE" \
        --conns "$CONNS" --duration "$1" --warmup 0.5
    }
    BODY_FILE="$HERE/anthropic.json" taskset -c "$CPU_LOAD" wrk -t1 -c"$WARM_CONNS" -d1s -s "$HERE/post.lua" \
      "http://127.0.0.1:$port/v1/messages" >/dev/null
    run 2 >/dev/null
    events=(-e sched:sched_switch)
    [ "$TRACE" = 1 ] && events+=(-e workqueue:workqueue_execute_start -e 'syscalls:sys_*_epoll_wait'
      -e syscalls:sys_exit_write -e syscalls:sys_enter_connect)
    taskset -c "$CPU_PERF" perf record -q -o "$TMP/perf.data" -C "$CPU_GW,$CPU_FAKE,$CPU_LOAD" \
      "${events[@]}" -- sleep "$((${SECS%.*} + 1))" 2>/dev/null &
    perf_pid=$!
    before=$(upstream_conns)
    out="$(run "$SECS")"
    after=$(upstream_conns)
    wait "$perf_pid" || true
    perf script -i "$TMP/perf.data" 2>/dev/null >"$TMP/perf.txt"
    mine="$( (ls "/proc/$gw/task"; ls "/proc/$FAKE_PID/task") | paste -sd,)"
    echo "$build round $r: $out $(foreign "$mine" <"$TMP/perf.txt") upstream_conns=$before->$after"
    if [ "$TRACE" = 1 ]; then
      grep "\[$(printf '%03d' "$CPU_GW")\]" "$TMP/perf.txt" | turns "$gw" | sed 's/^/  /'
    fi
    kill "$gw"
    wait "$gw" 2>/dev/null || true
  done
done
