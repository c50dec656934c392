#!/usr/bin/env bash
# The gateway's cost side by side with nginx proxy_pass and with the fake Zelto service alone:
# throughput (wrk), open-loop added latency, streaming time to first event and gaps, and memory
# per concurrent stream. See bench/README.md ("Gateway vs nginx vs upstream alone").
#
# Usage: bench/compare/run.sh [--quick] [--tls | --both]
#   --quick        2 rounds of short runs, to try the harness (about 4 minutes)
#   --tls          the fake serves HTTPS and the gateway and nginx reach it over TLS (verified
#                  against a CA made for the run); clients still talk plain HTTP to them
#   --both         plain HTTP first, then TLS, in one report with a table of what TLS costs
# Environment (defaults in brackets; --quick lowers the durations):
#   BUILD [build/release]  ROUNDS [5]  MEM_ROUNDS [ROUNDS]  TP_SECS [2]  LAT_SECS [2.5]
#   L1_SECS [4] and RATE1 [250 requests/s]: the concurrency-1 latency run  STREAM_SECS [3]
#   MEM_LEVELS ["1000 5000"]  SUT_CPU [0]  LOAD_CPU [1]  REPORT [/tmp/zg-compare-<time>.md]
#   PHASES ["tp unpinned latency stream memory"]: the parts to run; latency without tp needs
#   HALF_RATE (requests/s) for its second half
#   TLS [0]: 1 or both, as --tls and --both  NO_BUILD [0]: 1 uses the binaries already in BUILD
#   ACCESS_LOG [text]: the gateway's server.accessLog (text, json or off); its lines go to a file
# Stops every process it started, on every way out.
set -euo pipefail
cd "$(dirname "$0")/../.."
HERE=bench/compare

QUICK=0
TLS=${TLS:-0}
for arg in "$@"; do
  case $arg in
    --quick) QUICK=1 ;;
    --tls) TLS=1 ;;
    --both) TLS=both ;;
    *) echo "usage: $0 [--quick] [--tls | --both]" >&2; exit 2 ;;
  esac
done
if [ "$QUICK" = 1 ]; then
  ROUNDS=${ROUNDS:-2} TP_SECS=${TP_SECS:-1} LAT_SECS=${LAT_SECS:-1} L1_SECS=${L1_SECS:-1}
  STREAM_SECS=${STREAM_SECS:-2}
  MEM_LEVELS=${MEM_LEVELS:-"200 1000"}
fi
ROUNDS=${ROUNDS:-5}
TP_SECS=${TP_SECS:-2}
LAT_SECS=${LAT_SECS:-2.5}
LAT_WARMUP=${LAT_WARMUP:-0.5}
STREAM_SECS=${STREAM_SECS:-3}
STREAM_CONNS=${STREAM_CONNS:-64}
RATE1=${RATE1:-250}
L1_SECS=${L1_SECS:-4}
LAT_CONNS=${LAT_CONNS:-64}
MEM_LEVELS=${MEM_LEVELS:-"1000 5000"}
SUT_CPU=${SUT_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
BUILD=${BUILD:-build/release}
REPORT=${REPORT:-/tmp/zg-compare-$(date +%Y%m%d-%H%M%S).md}
CONNS_SWEEP=(16 64 256)
PHASES=${PHASES:-"tp unpinned latency stream memory"}
phase() { [[ " $PHASES " == *" $1 "* ]]; }

command -v wrk >/dev/null && command -v nginx >/dev/null && command -v openssl >/dev/null ||
  ./scripts/setup.sh --bench
if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZG_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target zelto-gateway fake-zelto loadgen -j"$(nproc)" >/dev/null
fi
GATEWAY="$BUILD/zelto-gateway"
FAKE_BIN="$BUILD/tools/fake_zelto/fake-zelto"
LOADGEN="$BUILD/tools/loadgen/loadgen"
AUTH="Authorization: Bearer bench"  # the fake wants a bearer token; the gateway lets it pass

# Every stream holds a client socket, two at the proxy and one at the fake.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

TMP="$(mktemp -d)"
RES="$TMP/res"
mkdir -p "$RES"
PIDS=()
cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

log() { echo "[$(date +%H:%M:%S) load $(cut -d' ' -f1 /proc/loadavg)] $*" >&2; }

# --both: this script twice, plain then TLS, and one report of the two plus what TLS costs.
if [ "$TLS" = both ]; then
  quick=()
  [ "$QUICK" = 1 ] && quick=(--quick)
  for mode in 0 1; do
    log "run with TLS=$mode"
    NO_BUILD=1 TLS=$mode REPORT="$TMP/report-$mode.md" RES_KEEP="$TMP/res-$mode" \
      "$HERE/run.sh" "${quick[@]}" >/dev/null ||
      echo "**The run with TLS=$mode failed; see its log above.**" >"$TMP/report-$mode.md"
  done
  medin() {  # DIR KEY: the median of one figure of one run
    [ -s "$1/$2" ] || { echo "-"; return; }
    sort -g "$1/$2" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
  }
  pair() {  # KEY [FORMAT]: "plain → TLS (×ratio)"
    local a b
    a="$(medin "$TMP/res-0" "$1")" b="$(medin "$TMP/res-1" "$1")"
    if [ "$a" = - ] || [ "$b" = - ] || awk "BEGIN { exit !($a == 0) }"; then echo "$a → $b"; return; fi
    awk -v a="$a" -v b="$b" -v f="${2:-%.0f}" 'BEGIN { printf f " → " f " (×%.2f)", a, b, b / a }'
  }
  {
    echo "## Upstream over plain HTTP"
    echo
    cat "$TMP/report-0.md"
    echo
    echo "## Upstream over TLS"
    echo
    cat "$TMP/report-1.md"
    echo
    echo "## What TLS to the upstream costs (medians, plain → TLS)"
    echo
    echo "| conns | gateway A CPU µs/request | nginx A CPU µs/request | gateway A requests/s | nginx A requests/s | gateway O CPU µs/request | nginx O CPU µs/request |"
    echo "|---|---|---|---|---|---|---|"
    for c in "${CONNS_SWEEP[@]}"; do
      echo "| $c | $(pair "tp.$c.gwA.cpu") | $(pair "tp.$c.ngxA.cpu") | $(pair "tp.$c.gwA") | $(pair "tp.$c.ngxA") | $(pair "tp.$c.gwO.cpu") | $(pair "tp.$c.ngxO.cpu") |"
    done
    echo
    echo "| figure | gateway A | nginx A |"
    echo "|---|---|---|"
    echo "| added p50 at concurrency 1, µs | $(pair l1.gwA.add.p50_us) | $(pair l1.ngxA.add.p50_us) |"
    echo "| added TTFE p50, µs | $(pair st.gwA.add.ttfe_p50_us) | $(pair st.ngxA.add.ttfe_p50_us) |"
    for n in $MEM_LEVELS; do
      echo "| KiB per stream at $n | $(pair "mem.gw.$n.per" %.1f) | $(pair "mem.ngx.$n.per" %.1f) |"
    done
  } >"$REPORT"
  cat "$REPORT"
  log "report written to $REPORT"
  exit 0
fi

# --tls: a CA and a certificate for localhost signed by it, made for this run.
SCHEME=http
FAKE_TLS=()
GW_TLS_YAML=""
if [ "$TLS" = 1 ]; then
  SCHEME=https
  mkdir -p "$TMP/tls"
  (
    cd "$TMP/tls"
    ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${ec[@]}" -days 2 -subj /CN=zg-bench-ca -keyout ca.key -out ca.pem
    openssl req -new "${ec[@]}" -subj /CN=localhost -keyout key.pem -out cert.csr
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >san.ext
    openssl x509 -req -in cert.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile san.ext -out cert.pem
  ) >"$TMP/tls/openssl.log" 2>&1 || { cat "$TMP/tls/openssl.log" >&2; exit 1; }
  CA="$TMP/tls/ca.pem"
  GW_TLS_YAML="  caFile: \"$CA\""
  FAKE_TLS=(--tls-cert "$TMP/tls/cert.pem" --tls-key "$TMP/tls/key.pem")
fi
# The fake's URL host: its certificate names localhost, and localhost is 127.0.0.1 here.
fake_url() { if [ "$TLS" = 1 ]; then echo "https://localhost:${1##*:}"; else echo "http://$1"; fi; }

# The CPU list for taskset: the given one, or every CPU when empty. taskset execs its command, so
# $! of "taskset ... &" is the process itself.
cpus() { if [ -n "$1" ]; then echo "$1"; else echo "0-$(($(nproc) - 1))"; fi; }
stop() {  # PID: ends one process this script started
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
  local keep=() p
  for p in "${PIDS[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  PIDS=("${keep[@]}")
}
wait_http() {  # URL: until anything answers
  local i=0
  until curl -s -o /dev/null -m 1 "$1"; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "no answer from $1" >&2; exit 1; }
    sleep 0.1
  done
}

# --- results: one value per line in $RES/<key>
rec() { echo "$2" >>"$RES/$1"; }
field() { awk -v k="$2" '{ for (i = 1; i <= NF; i++) { n = index($i, "="); if (n && substr($i, 1, n - 1) == k) print substr($i, n + 1) } }' <<<"$1"; }
med() {
  [ -s "$RES/$1" ] || { echo "-"; return; }
  sort -g "$RES/$1" | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print m }'
}
# "median [min-max]" with a given printf format
ms() {
  [ -s "$RES/$1" ] || { echo "-"; return; }
  sort -g "$RES/$1" | awk -v f="${2:-%.0f}" '{ v[NR] = $1 } END {
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf f " [" f "–" f "]", m, v[1], v[NR] }'
}
sum() { [ -s "$RES/$1" ] && awk '{ s += $1 } END { print s + 0 }' "$RES/$1" || echo 0; }
calc() { awk "BEGIN { printf \"${2:-%.2f}\", $1 }"; }

# --- processes
FAKE_ADDR="" GW_ADDR="" GW_PID="" NGX_ADDR="" NGX_PID=""
start_fake() {  # CPUS THREADS [plain] -> FAKE_ADDR FAKE_PID
  local out="$TMP/fake-$RANDOM.out"
  local tls=("${FAKE_TLS[@]}")
  [ "${3:-}" = plain ] && tls=()
  taskset -c "$(cpus "$1")" "$FAKE_BIN" --port 0 --threads "$2" "${tls[@]}" >"$out" 2>&1 &
  FAKE_PID=$!
  PIDS+=("$FAKE_PID")
  local i=0
  until grep -q '^listening ' "$out" 2>/dev/null; do
    i=$((i + 1)); [ "$i" -lt 100 ] || { echo "fake-zelto did not start" >&2; exit 1; }
    sleep 0.1
  done
  FAKE_ADDR="$(sed -n 's/^listening //p' "$out")"
}
start_gateway() {  # CPUS THREADS FAKE_ADDR -> GW_ADDR GW_PID
  local port
  port="$("$LOADGEN" port)"
  cat >"$TMP/gw-$port.yaml" <<EOF
server:
  host: "127.0.0.1"
  accessLog: "${ACCESS_LOG:-text}"
zelto:
  endpoint: "$(fake_url "$3")/"
  tokenEndpoint: "$(fake_url "$3")/oauth2/token"
$GW_TLS_YAML
pool:
  dir: ""
  maxInflightPerAccount: 100000
  maxGlobalInflight: 100000
rateLimit:
  requestsPerMinute: 0
EOF
  ZG_THREADS="$2" CONFIG_PATH="$TMP/gw-$port.yaml" PORT="$port" taskset -c "$(cpus "$1")" "$GATEWAY" 2>"$TMP/gw-$port.err" &
  GW_PID=$!
  PIDS+=("$GW_PID")
  GW_ADDR="127.0.0.1:$port"
  wait_http "http://$GW_ADDR/health"
  local n
  for n in 1 2 3 4; do  # long-lived tokens: the fake's default lifetime is an hour
    curl -sf -X POST "http://$GW_ADDR/pool/accounts" -H 'content-type: application/json' \
      -d "{\"refresh_token\":\"rt-bench-$n\",\"account_id\":\"bench-$n\"}" >/dev/null
  done
}
start_nginx() {  # CPUS WORKERS FAKE_ADDR -> NGX_ADDR NGX_PID
  local port dir
  port="$("$LOADGEN" port)"
  dir="$TMP/nginx-$port"
  mkdir -p "$dir"
  local ssl=(-e '/^@PROXY_SSL@$/d')
  [ "$TLS" = 1 ] && ssl=(-e "/^@PROXY_SSL@\$/{r $dir/proxy_ssl.conf" -e 'd' -e '}')
  sed -e "s|@CA@|${CA:-}|g" "$HERE/proxy_ssl.conf.in" >"$dir/proxy_ssl.conf"
  sed -e "s|@DIR@|$dir|g" -e "s|@PORT@|$port|g" -e "s|@WORKERS@|$2|g" -e "s|@UPSTREAM@|$3|g" \
    -e "s|@SCHEME@|$SCHEME|g" "${ssl[@]}" "$HERE/nginx.conf.in" >"$dir/nginx.conf"
  taskset -c "$(cpus "$1")" nginx -c "$dir/nginx.conf" -p "$dir" -e "$dir/error.log" &
  NGX_PID=$!
  PIDS+=("$NGX_PID")
  NGX_ADDR="127.0.0.1:$port"
  wait_http "http://$NGX_ADDR/"
}
rss_kib() { awk '/^Rss:/ { print $2 }' "/proc/$1/smaps_rollup"; }
nginx_workers_rss() {  # MASTER_PID: sum over its worker processes
  local s=0 w
  for w in $(ps --ppid "$1" -o pid=); do s=$((s + $(rss_kib "$w"))); done
  echo "$s"
}

# --- request bodies
mkbody() {  # DIALECT STREAM TEXT
  local text=$3
  case $1 in
    anthropic) printf '{"model":"claude-sonnet-4","max_tokens":1024,"stream":%s,"messages":[{"role":"user","content":"%s"}]}' "$2" "$text" ;;
    openai) printf '{"model":"gpt-4o","stream":%s,"messages":[{"role":"user","content":"%s"}]}' "$2" "$text" ;;
    upstream) printf '{"messages":[{"role":"user","content":[{"type":"text","text":"%s"}]}],"modelId":"claude-sonnet-4","maxTokens":1024,"stream":%s}' "$text" "$2" ;;
  esac
}
STREAM_SCRIPT="events=64 pace=20"
for d in anthropic openai upstream; do
  mkbody "$d" true "script: $STREAM_SCRIPT\\nhello" >"$TMP/stream-$d.json"
done

# --- measurements
WRK_PINNED=(taskset -c "$LOAD_CPU" wrk -t1)
cpu_ticks() {  # PID...: user + system clock ticks so far
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done
  echo "$t"
}
TICK_US=$((1000000 / $(getconf CLK_TCK)))
CPU_PIDS=""  # processes whose CPU time wrk_run charges to the run (the system under test)
wrk_run() {  # KEY CONNS URL BODY [WRK...]: requests/s into KEY, errors into KEY.err
  local key=$1 conns=$2 url=$3 body=$4
  shift 4
  local cmd=("${WRK_PINNED[@]}")
  [ $# -gt 0 ] && cmd=("$@")
  local out line before=0
  # shellcheck disable=SC2086
  [ -n "$CPU_PIDS" ] && before="$(cpu_ticks $CPU_PIDS)"
  out="$(BODY_FILE="$body" "${cmd[@]}" -c"$conns" -d"${TP_SECS}s" --timeout 10s -s "$HERE/post.lua" "$url")"
  line="$(grep '^RESULT ' <<<"$out")"
  rec "$key" "$(field "$line" rps)"
  rec "$key.err" "$(field "$line" errors)"
  if [ -n "$CPU_PIDS" ]; then
    # shellcheck disable=SC2086
    rec "$key.cpu" "$(calc "($(cpu_ticks $CPU_PIDS) - $before) * $TICK_US / $(field "$line" requests)" %.1f)"
  fi
}
rate_run() {  # KEY RATE CONNS TARGET PATH BODY SECONDS: p50/p99/p999 into KEY.*
  local out
  out="$(taskset -c "$LOAD_CPU" "$LOADGEN" rate --target "$4" --path "$5" --body "$6" --header "$AUTH" \
    --rate "$2" --conns "$3" --duration "$7" --warmup "$LAT_WARMUP")"
  local k
  for k in p50_us p99_us p999_us achieved_rps late; do rec "$1.$k" "$(field "$out" $k)"; done
  rec "$1.err" "$(field "$out" errors)"
}
stream_run() {  # KEY TARGET PATH BODY [HEADER]
  local hdr=()
  [ -n "${5:-}" ] && hdr=(--header "$5")
  local out
  out="$(taskset -c "$LOAD_CPU" "$LOADGEN" stream --target "$2" --path "$3" --body "$4" --header "$AUTH" "${hdr[@]}" \
    --conns "$STREAM_CONNS" --duration "$STREAM_SECS" --warmup 1.3 --spread 1.3 --min-events 64)"
  local k
  for k in ttfe_p50_us ttfe_p99_us ttfd_p50_us ttfd_p99_us gap_p50_us gap_p99_us streams; do
    rec "$1.$k" "$(field "$out" $k)"
  done
  rec "$1.err" "$(field "$out" errors)"
}
added() {  # OUT A B: per-round A - B of the latest values
  rec "$1" "$(calc "$(tail -1 "$RES/$2") - $(tail -1 "$RES/$3")" %.1f)"
}

LOAD_START="$(cut -d' ' -f1-3 /proc/loadavg)"
T0=$SECONDS
log "building done; starting processes in $TMP"
start_fake "$LOAD_CPU" 1
FAKE1="$FAKE_ADDR"
FAKE1_PID="$FAKE_PID"
# loadgen speaks plain HTTP only: with TLS its direct baselines (latency, streaming) come from a
# second, plain fake beside the first, so the figures added to them include the TLS hop.
BASE1="$FAKE1"
if [ "$TLS" = 1 ]; then
  start_fake "$LOAD_CPU" 1 plain
  BASE1="$FAKE_ADDR"
fi
start_gateway "$SUT_CPU" 1 "$FAKE1"
GW1="$GW_ADDR"
GW1_PID="$GW_PID"
start_nginx "$SUT_CPU" 1 "$FAKE1"
NGX1="$NGX_ADDR"

# Targets of the whole-answer runs: system -> address, path, body.
declare -A T_ADDR T_PATH T_BODY
T_ADDR=([direct]=$FAKE1 [gwA]=$GW1 [gwO]=$GW1 [ngxA]=$NGX1 [ngxO]=$NGX1)
T_PATH=([direct]=/ [gwA]=/v1/messages [gwO]=/v1/chat/completions [ngxA]=/v1/messages [ngxO]=/v1/chat/completions)
T_BODY=([direct]=$HERE/upstream.json [gwA]=$HERE/anthropic.json [gwO]=$HERE/openai.json
  [ngxA]=$HERE/anthropic.json [ngxO]=$HERE/openai.json)
NGX1_WORKERS="$(ps --ppid "$NGX_PID" -o pid= | tr '\n' ' ')"
declare -A T_CPU
T_CPU=([direct]=$FAKE1_PID [gwA]=$GW1_PID [gwO]=$GW1_PID [ngxA]=$NGX1_WORKERS [ngxO]=$NGX1_WORKERS)
SYSTEMS=(direct gwA ngxA gwO ngxO)
url() {  # wrk reaches the fake itself over TLS when it serves TLS
  if [ "$1" = direct ]; then echo "$(fake_url "${T_ADDR[$1]}")${T_PATH[$1]}"; else echo "http://${T_ADDR[$1]}${T_PATH[$1]}"; fi
}

log "warm-up"
for s in "${SYSTEMS[@]}"; do
  BODY_FILE="${T_BODY[$s]}" "${WRK_PINNED[@]}" -c16 -d1s -s "$HERE/post.lua" "$(url "$s")" >/dev/null
done

# 0. The fake's own ceiling: alone on its core, wrk on the other.
phase tp && log "fake ceiling"
phase tp && for r in $(seq "$ROUNDS"); do
  CPU_PIDS="$FAKE1_PID" wrk_run ceiling 256 "$(url direct)" "${T_BODY[direct]}" taskset -c "$SUT_CPU" wrk -t1
done

# 1. Throughput sweep, pinned: gateway or nginx alone on SUT_CPU, fake and wrk on LOAD_CPU.
phase tp && log "throughput sweep"
phase tp && for r in $(seq "$ROUNDS"); do
  for c in "${CONNS_SWEEP[@]}"; do
    for s in "${SYSTEMS[@]}"; do
      CPU_PIDS="${T_CPU[$s]}" wrk_run "tp.$c.$s" "$c" "$(url "$s")" "${T_BODY[$s]}"
    done
  done
done
LOAD_TP="$(cut -d' ' -f1 /proc/loadavg)"

# 2. The same at 64 connections, nothing pinned, two gateway threads and two nginx workers.
if phase unpinned; then
log "unpinned, two threads"
start_fake "" 2
FAKE2="$FAKE_ADDR"
FAKE2_PID="$FAKE_PID"
start_gateway "" 2 "$FAKE2"
GW2="$GW_ADDR"
GW2_PID="$GW_PID"
start_gateway "" 1 "$FAKE2"
GW1U="$GW_ADDR"
GW1U_PID="$GW_PID"
start_nginx "" 2 "$FAKE2"
NGX2="$NGX_ADDR"
NGX2_PID="$NGX_PID"
for r in $(seq "$ROUNDS"); do
  wrk_run "un.direct" 64 "$(fake_url "$FAKE2")/" "${T_BODY[direct]}" wrk -t2
  CPU_PIDS="$GW2_PID" wrk_run "un.gwA" 64 "http://$GW2/v1/messages" "$HERE/anthropic.json" wrk -t2
  CPU_PIDS="$GW1U_PID" wrk_run "un1.gwA" 64 "http://$GW1U/v1/messages" "$HERE/anthropic.json" wrk -t2
  wrk_run "un.ngxA" 64 "http://$NGX2/v1/messages" "$HERE/anthropic.json" wrk -t2
  CPU_PIDS="$GW2_PID" wrk_run "un.gwO" 64 "http://$GW2/v1/chat/completions" "$HERE/openai.json" wrk -t2
  CPU_PIDS="$GW1U_PID" wrk_run "un1.gwO" 64 "http://$GW1U/v1/chat/completions" "$HERE/openai.json" wrk -t2
  wrk_run "un.ngxO" 64 "http://$NGX2/v1/chat/completions" "$HERE/openai.json" wrk -t2
done
# How long-lived streams spread over the two shards: CPU time of each shard's thread while 64
# streams run on the two-shard gateway.
mkbody anthropic true "script: $STREAM_SCRIPT\\nx" >"$TMP/spread.json"
# Helper threads (name resolution) inherit their shard's name; the sum per name counts them in.
shard_ticks() {
  cat /proc/"$GW2_PID"/task/*/stat 2>/dev/null | tr -d '()' |
    awk '$2 ~ /^zg-shard-/ { t[$2] += $14 + $15 } END { for (k in t) print k, t[k] }' | sort
}
spread_before="$(shard_ticks)"
stream_run spread.gw "$GW2" /v1/messages "$TMP/spread.json"
SPREAD="$(join <(echo "$spread_before") <(shard_ticks) |
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%s%s %d ms", (NR > 1 ? ", " : ""), $1, ($3 - $2) * 1000 / hz }')"
stop "$GW1U_PID"
stop "$GW2_PID"
stop "$NGX2_PID"
stop "$FAKE2_PID"
fi

# 3. Open-loop latency at concurrency 1 and at half of nginx's peak (per dialect).
peak() {  # the best median over the sweep
  local best=0 c m
  for c in "${CONNS_SWEEP[@]}"; do
    m="$(med "tp.$c.$1")"
    [ "$m" = - ] && continue
    best="$(calc "($m > $best) ? $m : $best" %.0f)"
  done
  echo "$best"
}
HALF_A="${HALF_RATE:-$(calc "$(peak ngxA) / 2" %.0f)}"
HALF_O="${HALF_RATE:-$(calc "$(peak ngxO) / 2" %.0f)}"
phase latency && log "latency at concurrency 1 ($RATE1/s) and at half nginx's peak ($HALF_A/s, $HALF_O/s)"
phase latency && for r in $(seq "$ROUNDS"); do
  for s in direct gwA gwO ngxA; do
    addr="${T_ADDR[$s]}"
    [ "$s" = direct ] && addr="$BASE1"
    rate_run "l1.$s" "$RATE1" 1 "$addr" "${T_PATH[$s]}" "${T_BODY[$s]}" "$L1_SECS"
  done
  for q in p50_us p99_us p999_us; do
    for s in gwA gwO ngxA; do added "l1.$s.add.$q" "l1.$s.$q" "l1.direct.$q"; done
  done
  for d in A O; do
    half=$([ "$d" = A ] && echo "$HALF_A" || echo "$HALF_O")
    [ "$half" -gt 0 ] || continue
    for s in direct gw ngx; do
      sys=$([ "$s" = direct ] && echo direct || echo "$s$d")
      addr="${T_ADDR[$sys]}"
      [ "$s" = direct ] && addr="$BASE1"
      rate_run "lh$d.$s" "$half" "$LAT_CONNS" "$addr" "${T_PATH[$sys]}" "${T_BODY[$sys]}" "$LAT_SECS"
    done
    for q in p50_us p99_us p999_us; do
      added "lh$d.gw.add.$q" "lh$d.gw.$q" "lh$d.direct.$q"
      added "lh$d.ngx.add.$q" "lh$d.ngx.$q" "lh$d.direct.$q"
    done
  done
done
LOAD_LAT="$(cut -d' ' -f1 /proc/loadavg)"

# 4. Streams of 64 events 20 ms apart. nginx relays the fake's own stream (proxy_buffering off
# under /s/); the fake reads its script from the header there, as nginx forwards the body as is.
phase stream && log "streaming"
phase stream && for r in $(seq "$ROUNDS"); do
  stream_run st.direct "$BASE1" / "$TMP/stream-upstream.json"
  stream_run st.gwA "$GW1" /v1/messages "$TMP/stream-anthropic.json"
  stream_run st.gwO "$GW1" /v1/chat/completions "$TMP/stream-openai.json"
  stream_run st.ngxA "$NGX1" /s/v1/messages "$TMP/stream-anthropic.json" "X-Fake-Script: $STREAM_SCRIPT"
  for q in ttfe_p50_us ttfe_p99_us gap_p50_us gap_p99_us; do
    for s in gwA ngxA; do added "st.$s.add.$q" "st.$s.$q" "st.direct.$q"; done
  done
  # The first OpenAI chunk is the first text delta: the events before it carry no choice and are
  # dropped. Its baseline is the fake's first delta, which comes one pace (20 ms) after its first
  # event.
  added st.gwO.add.ttfe_p50_us st.gwO.ttfe_p50_us st.direct.ttfd_p50_us
  added st.gwO.add.ttfe_p99_us st.gwO.ttfe_p99_us st.direct.ttfd_p99_us
  added st.gwO.add.gap_p50_us st.gwO.gap_p50_us st.direct.gap_p50_us
  added st.gwO.add.gap_p99_us st.gwO.gap_p99_us st.direct.gap_p99_us
done
LOAD_ST="$(cut -d' ' -f1 /proc/loadavg)"

# 5. Memory per stream: a fresh gateway (one thread) or nginx (one worker) per round on SUT_CPU;
# RSS idle after a few requests, then while N streams are all open at once. The streams stay open
# until loadgen has held the last level and exits; the gateway (which reads an upstream stream to
# its end even when the client has gone) or nginx is then stopped, so nothing carries over.
HOLD_SCRIPT="events=4 pace=15000"  # a delta every 15 s: slow, and open a minute, far longer than needed
mkbody anthropic true "script: $HOLD_SCRIPT\\nhold" >"$TMP/hold.json"
mkbody anthropic false "hello" >"$TMP/small.json"
sut_rss() {  # KIND PID
  if [ "$1" = gw ]; then rss_kib "$2"; else nginx_workers_rss "$2"; fi
}
phase memory && log "memory per stream ($MEM_LEVELS)"
phase memory && for r in $(seq "${MEM_ROUNDS:-$ROUNDS}"); do
  for kind in gw ngx; do
    if [ "$kind" = gw ]; then
      start_gateway "$SUT_CPU" 1 "$FAKE1"
      pid=$GW_PID addr=$GW_ADDR path=/v1/messages
    else
      start_nginx "$SUT_CPU" 1 "$FAKE1"
      pid=$NGX_PID addr=$NGX_ADDR path=/s/v1/messages
    fi
    taskset -c "$LOAD_CPU" "$LOADGEN" rate --target "$addr" --path "$path" --body "$TMP/small.json" \
      --header "$AUTH" --rate 50 --duration 0.2 >/dev/null
    sleep 0.3
    idle="$(sut_rss "$kind" "$pid")"
    rec "mem.$kind.idle" "$idle"
    out="$TMP/hold-$kind-$r.out"
    taskset -c "$LOAD_CPU" "$LOADGEN" hold --target "$addr" --path "$path" --body "$TMP/hold.json" \
      --header "$AUTH" --header "X-Fake-Script: $HOLD_SCRIPT" --levels "${MEM_LEVELS// /,}" \
      --duration 1.2 >"$out" 2>&1 &
    lpid=$!
    PIDS+=("$lpid")
    for n in $MEM_LEVELS; do
      until grep -q "^streaming $n\$" "$out" || ! kill -0 "$lpid" 2>/dev/null; do sleep 0.05; done
      grep -q "^streaming $n\$" "$out" || break
      best=0
      for i in 1 2 3; do  # largest of three samples within the 1.2 s hold
        sleep 0.25
        now="$(sut_rss "$kind" "$pid")"
        [ "$now" -gt "$best" ] && best="$now"
      done
      rec "mem.$kind.$n" "$best"
      rec "mem.$kind.$n.per" "$(calc "($best - $idle) / $n" %.2f)"
    done
    if ! wait "$lpid"; then
      echo "memory round $r, $kind: $(cat "$out")" >&2
      rec "mem.$kind.err" 1
    fi
    stop "$lpid"
    stop "$pid"
  done
done
LOAD_END="$(cut -d' ' -f1-3 /proc/loadavg)"
ELAPSED=$((SECONDS - T0))

# --- report
ratio() {
  local a b
  a="$(med "$1")" b="$(med "$2")"
  if [ "$a" = - ] || [ "$b" = - ] || [ "$b" = 0 ]; then echo "-"; else calc "$a / $b"; fi
}
rratio() {  # median over the rounds of the per-round ratio KEY1 / KEY2, one line
  if [ ! -s "$RES/$1" ] || [ ! -s "$RES/$2" ]; then echo "-"; return; fi
  paste "$RES/$1" "$RES/$2" | awk '$2 > 0 { print $1 / $2 }' | sort -g | awk '{ v[NR] = $1 }
    END { if (NR == 0) { print "-"; exit }
          m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.2f\n", m }'
}
goal() {  # CONDITION over figures; a missing figure ("-") is no result
  if grep -qE '(^| )-( |$)' <<<"$1"; then echo "no result"; return; fi
  if awk "BEGIN { exit !($1) }"; then echo "met"; else echo "**missed**"; fi
}
{
  echo "### Run of $(date '+%Y-%m-%d %H:%M %Z')"
  echo
  if [ "$TLS" = 1 ]; then
    echo "Upstream over TLS: the fake serves HTTPS with a certificate for localhost (P-256) from a CA" \
      "made for the run; the gateway (\`zelto.caFile\`) and nginx (\`proxy_ssl_verify on\`, session reuse," \
      "TLS 1.2–1.3) verify it and keep their upstream connections alive. Clients talk plain HTTP to both." \
      "wrk reaches the fake over TLS for \"direct\" throughput; loadgen, plain HTTP only, measures the" \
      "latency and streaming baselines on a plain fake instead, so added latency includes the TLS hop."
  else
    echo "Upstream over plain HTTP."
  fi
  echo
  echo "Machine: $(nproc) cores, $(awk '/model name/ { sub(/.*: /, ""); print; exit }' /proc/cpuinfo)," \
    "$(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo); $(nginx -v 2>&1 | sed 's/.*: //'), $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2)."
  echo "Load average (1 min) at start $LOAD_START, after the sweep $LOAD_TP, after latency $LOAD_LAT," \
    "after streaming $LOAD_ST, at the end $LOAD_END. $ROUNDS rounds, systems alternating within each round;" \
    "each figure is the median [min–max] over the rounds. Took ${ELAPSED}s after the build."
  echo
  echo "Fake service alone on one core (wrk on the other, 256 connections): $(ms ceiling) requests/s," \
    "at $(ms ceiling.cpu) µs of CPU per request, so one whole core would serve about $(calc "1000000 / $(med ceiling.cpu)" %.0f) requests/s" \
    "(the run is held back by wrk, which shares its core with whatever else runs there)."
  echo
  echo "**Throughput**, requests/s, gateway (1 thread) or nginx (1 worker) on core $SUT_CPU, fake (1 thread) and wrk (1 thread) on core $LOAD_CPU, ${TP_SECS}s per run:"
  echo
  echo "| conns | direct to fake | gateway Anthropic | nginx Anthropic | gw/nginx | gateway OpenAI | nginx OpenAI | gw/nginx |"
  echo "|---|---|---|---|---|---|---|---|"
  for c in "${CONNS_SWEEP[@]}"; do
    echo "| $c | $(ms tp.$c.direct) | $(ms tp.$c.gwA) | $(ms tp.$c.ngxA) | $(ratio tp.$c.gwA tp.$c.ngxA) | $(ms tp.$c.gwO) | $(ms tp.$c.ngxO) | $(ratio tp.$c.gwO tp.$c.ngxO) |"
  done
  echo "| 64, unpinned, 2 threads/workers | $(ms un.direct) | $(ms un.gwA) | $(ms un.ngxA) | $(ratio un.gwA un.ngxA) | $(ms un.gwO) | $(ms un.ngxO) | $(ratio un.gwO un.ngxO) |"
  echo
  echo "**CPU time per request**, microseconds (user + system from /proc/PID/stat over each pinned run: the fake, the gateway process, nginx's worker). Unlike requests/s this hardly depends on the share of the core that other work leaves:"
  echo
  echo "| conns | fake (direct) | gateway Anthropic | nginx Anthropic | gw/nginx | gateway OpenAI | nginx OpenAI | gw/nginx |"
  echo "|---|---|---|---|---|---|---|---|"
  for c in "${CONNS_SWEEP[@]}"; do
    echo "| $c | $(ms tp.$c.direct.cpu) | $(ms tp.$c.gwA.cpu) | $(ms tp.$c.ngxA.cpu) | $(ratio tp.$c.gwA.cpu tp.$c.ngxA.cpu) | $(ms tp.$c.gwO.cpu) | $(ms tp.$c.ngxO.cpu) | $(ratio tp.$c.gwO.cpu tp.$c.ngxO.cpu) |"
  done
  echo
  errs=0
  for f in "$RES"/*.err; do errs=$((errs + $(sum "$(basename "$f")"))); done
  echo "Errors over all runs (socket errors, non-2xx answers, failed streams): $errs$(for f in "$RES"/*.err; do
    n=$(sum "$(basename "$f")"); [ "$n" = 0 ] || printf ' (%s: %s)' "$(basename "$f" .err)" "$n"; done)."
  echo
  echo "**Added latency, open loop** (loadgen, timed from the intended send time), microseconds; added = system minus direct to fake in the same round:"
  echo
  echo "| load | system | p50 | p99 | p99.9 | added p50 | added p99 | added p99.9 |"
  echo "|---|---|---|---|---|---|---|---|"
  echo "| 1 conn, $RATE1/s | direct | $(ms l1.direct.p50_us) | $(ms l1.direct.p99_us) | $(ms l1.direct.p999_us) | | | |"
  for s in gwA gwO ngxA; do
    echo "| 1 conn, $RATE1/s | $s | $(ms l1.$s.p50_us) | $(ms l1.$s.p99_us) | $(ms l1.$s.p999_us) | $(ms l1.$s.add.p50_us) | $(ms l1.$s.add.p99_us) | $(ms l1.$s.add.p999_us) |"
  done
  for d in A O; do
    half=$([ "$d" = A ] && echo "$HALF_A" || echo "$HALF_O")
    echo "| $LAT_CONNS conns, $half/s | direct ($d body) | $(ms lh$d.direct.p50_us) | $(ms lh$d.direct.p99_us) | $(ms lh$d.direct.p999_us) | | | |"
    for s in gw ngx; do
      echo "| $LAT_CONNS conns, $half/s | $s$d | $(ms lh$d.$s.p50_us) | $(ms lh$d.$s.p99_us) | $(ms lh$d.$s.p999_us) | $(ms lh$d.$s.add.p50_us) | $(ms lh$d.$s.add.p99_us) | $(ms lh$d.$s.add.p999_us) |"
    done
  done
  echo
  echo "(A = Anthropic /v1/messages, O = OpenAI /v1/chat/completions. Half of nginx's peak: $HALF_A/s (A), $HALF_O/s (O). Achieved rates: gwA $(ms lhA.gw.achieved_rps), gwO $(ms lhO.gw.achieved_rps); sends more than 1 ms late, gateway: $(sum lhA.gw.late) (A), $(sum lhO.gw.late) (O).)"
  echo
  echo "**Streaming**, $STREAM_CONNS concurrent streams of 64 events 20 ms apart, ${STREAM_SECS}s per run, microseconds. TTFE = time to first event; for gwO (whose first chunk is the first text delta) the added TTFE is taken against the direct time to first delta:"
  echo
  echo "| system | streams | TTFE p50 | TTFE p99 | gap p50 | gap p99 | added TTFE p50 | added TTFE p99 | added gap p50 | added gap p99 |"
  echo "|---|---|---|---|---|---|---|---|---|---|"
  echo "| direct | $(ms st.direct.streams) | $(ms st.direct.ttfe_p50_us) | $(ms st.direct.ttfe_p99_us) | $(ms st.direct.gap_p50_us) | $(ms st.direct.gap_p99_us) | | | | |"
  echo "| direct, to first delta | | $(ms st.direct.ttfd_p50_us) | $(ms st.direct.ttfd_p99_us) | | | | | | |"
  for s in gwA gwO ngxA; do
    echo "| $s | $(ms st.$s.streams) | $(ms st.$s.ttfe_p50_us) | $(ms st.$s.ttfe_p99_us) | $(ms st.$s.gap_p50_us) | $(ms st.$s.gap_p99_us) | $(ms st.$s.add.ttfe_p50_us) | $(ms st.$s.add.ttfe_p99_us) | $(ms st.$s.add.gap_p50_us) | $(ms st.$s.add.gap_p99_us) |"
  done
  echo
  echo "**Memory**, RSS from /proc/PID/smaps_rollup in KiB (nginx: its worker), fresh process each round, streams held open by the fake:"
  echo
  hdr="| system | idle |"
  sep="|---|---|"
  for n in $MEM_LEVELS; do hdr="$hdr RSS at $n | KiB per stream at $n |"; sep="$sep---|---|"; done
  echo "$hdr"
  echo "$sep"
  for kind in gw ngx; do
    row="| $kind | $(ms mem.$kind.idle) |"
    for n in $MEM_LEVELS; do row="$row $(ms mem.$kind.$n) | $(ms mem.$kind.$n.per %.1f) |"; done
    echo "$row"
  done
  echo "| gw/nginx per stream | |$(for n in $MEM_LEVELS; do printf ' | %s |' "$(ratio mem.gw.$n.per mem.ngx.$n.per)"; done)"
  echo
  echo "Two shards against one, nothing pinned, 64 connections: requests/s $(ms un.gwA) against $(ms un1.gwA) (A), $(ms un.gwO) against $(ms un1.gwO) (O); CPU per request $(ms un.gwA.cpu) against $(ms un1.gwA.cpu) µs (A), $(ms un.gwO.cpu) against $(ms un1.gwO.cpu) µs (O). 64 concurrent streams on the two-shard gateway, CPU time of each shard's thread: ${SPREAD:-no result}."
  echo
  echo "**Goals** (ratios are medians of the per-round ratios)"
  echo
  echo "| goal | figure | |"
  echo "|---|---|---|"
  for d in A O; do
    hi=$(for c in "${CONNS_SWEEP[@]}"; do rratio tp.$c.gw$d.cpu tp.$c.ngx$d.cpu; done | grep -v '^-' | sort -g | tail -1)
    echo "| CPU per request ≤ 1.5 × nginx ($d) | highest gw/nginx over the sweep ${hi:--} | $(goal "${hi:--} <= 1.5") |"
    lo=$(for c in "${CONNS_SWEEP[@]}"; do rratio tp.$c.gw$d tp.$c.ngx$d; done | grep -v '^-' | sort -g | head -1)
    echo "| throughput ≥ 0.8 × nginx at 16, 64, 256 connections ($d) | lowest gw/nginx over the sweep ${lo:--} | $(goal "${lo:--} >= 0.8") |"
  done
  n=$(med l1.ngxA.add.p50_us)
  for s in gwA gwO; do
    v=$(med l1.$s.add.p50_us)
    echo "| added p50 at concurrency 1 ≤ nginx + 30 µs ($s) | $v µs vs nginx $n µs | $(goal "$v <= $n + 30") |"
  done
  n=$(med st.ngxA.add.ttfe_p50_us)
  for s in gwA gwO; do
    t=$(med st.$s.add.ttfe_p50_us)
    echo "| added TTFE p50 ≤ nginx + 50 µs ($s) | $t µs vs nginx $n µs | $(goal "$t <= $n + 50") |"
  done
  for n in $MEM_LEVELS; do
    g=$(med mem.gw.$n.per) x=$(med mem.ngx.$n.per)
    echo "| memory per stream ≤ 1.25 × nginx ($n streams) | $g KiB vs $x KiB | $(goal "$g <= 1.25 * $x") |"
  done
  for d in A O; do
    c=$(rratio un.gw$d.cpu un1.gw$d.cpu) t=$(rratio un.gw$d un1.gw$d)
    echo "| a second shard: CPU per request ≤ 1.15 × one shard, throughput ≥ one shard ($d) | CPU × $c, requests/s × $t | $(goal "$c <= 1.15 && $t >= 1") |"
  done
} >"$REPORT"
[ -n "${RES_KEEP:-}" ] && cp -r "$RES" "$RES_KEEP"
cat "$REPORT"
log "report written to $REPORT"
