#!/usr/bin/env bash
# What a managed key's limits cost a request. One one-shard gateway per store (embedded: the pool
# and the keys in SQLite in pool.dir; redis: both on a redis-server of the script's own), each with
# a configured API key and a managed key whose every limit is set with room to spare (models by a
# trailing '*', requests and tokens per minute, tokens per day, in flight), so every request is
# admitted, reserves its estimate and is settled. The same Anthropic request from wrk, with the
# configured key and with the managed key in alternating runs on the same gateway. Phases:
#   cpu    CPU per request: user + system of the gateway (and of redis-server) over each run,
#          divided by the requests wrk counted; median [min–max] over the rounds and the median of
#          the per-round ratios managed/configured;
#   trips  system calls per request of the gateway (strace -c) and, on Redis, the commands per
#          request by script (MONITOR), over one run of each key, one connection, one request at a
#          time;
#   instr  instructions per request of the gateway's process (user space, callgrind, one gateway
#          thread, one request at a time, as bench/cost/instructions.sh counts them), in
#          alternating rounds.
# See bench/README.md ("Managed keys: what their limits cost a request").
#
# Environment: BUILD [build/release]  ROUNDS [8]  SECS [2]  CONNS [16]  STORES ["embedded redis"]
#   PHASES ["cpu trips instr"]  INSTR_ROUNDS [3]  INSTR_SECS [3]  SUT_CPU [0]: the gateways
#   LOAD_CPU [1]: wrk, the fake and redis-server  NO_BUILD [0]
set -euo pipefail
cd "$(dirname "$0")/../.."
HERE=bench/compare
BUILD=${BUILD:-build/release}
ROUNDS=${ROUNDS:-8}
SECS=${SECS:-2}
CONNS=${CONNS:-16}
STORES=${STORES:-"embedded redis"}
PHASES=${PHASES:-"cpu trips instr"}
INSTR_ROUNDS=${INSTR_ROUNDS:-3}
INSTR_SECS=${INSTR_SECS:-3}
SUT_CPU=${SUT_CPU:-0}
LOAD_CPU=${LOAD_CPU:-1}
phase() { [[ " $PHASES " == *" $1 "* ]]; }
command -v wrk >/dev/null && command -v redis-server >/dev/null && command -v valgrind >/dev/null ||
  ./scripts/setup.sh --bench
if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZG_BENCH=ON >/dev/null
  cmake --build "$BUILD" --target zelto-gateway fake-zelto loadgen -j2 >/dev/null
fi
GATEWAY="$(cd "$BUILD" && pwd)/zelto-gateway"
LOADGEN="$BUILD/tools/loadgen/loadgen"
TICK_US=$((1000000 / $(getconf CLK_TCK)))
ADMIN=bench-admin
CONFIGURED=bench-configured
# Room for every request of the run: no limit refuses, every one still counts against each.
KEY_BODY='{"name":"bench","models":["claude-*"],"limits":{"requests_per_minute":1000000000,
  "tokens_per_minute":1000000000000,"tokens_per_day":1000000000000000,"max_inflight":100000}}'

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

declare -A ADDR PID SECRET
# start_gateway NAME STORE [BINARY]: a one-shard gateway on SUT_CPU with both keys and four
# accounts; sets ADDR, PID and SECRET (the managed key) of NAME.
start_gateway() {
  local name="$1" store="$2" binary="${3:-$GATEWAY}" port i=0 made
  port="$("$LOADGEN" port)"
  local where="dir: \"$TMP/$name-accounts\""
  [ "$store" = embedded ] || where="store: \"redis://127.0.0.1:$REDIS_PORT/$store\""
  cat >"$TMP/$name.yaml" <<YAML
server:
  host: "127.0.0.1"
  accessLog: "off"
  adminKeys: ["$ADMIN"]
auth:
  apiKeys: ["$CONFIGURED"]
zelto:
  endpoint: "$FAKE/"
  tokenEndpoint: "$FAKE/oauth2/token"
pool:
  $where
  maxInflightPerAccount: 100000
  maxGlobalInflight: 100000
rateLimit:
  requestsPerMinute: 0
YAML
  ZG_THREADS=1 CONFIG_PATH="$TMP/$name.yaml" PORT="$port" taskset -c "$SUT_CPU" "$binary" \
    2>"$TMP/$name.err" &
  PID[$name]=$!
  bench_track "$!"
  ADDR[$name]="127.0.0.1:$port"
  # Once the store answers, the pool does (slow to start under callgrind).
  until curl -sf -o /dev/null -H "x-api-key: $ADMIN" "http://127.0.0.1:$port/pool/status"; do
    i=$((i + 1)); [ "$i" -lt 600 ] || { echo "gateway $name did not start" >&2; cat "$TMP/$name.err" >&2; exit 1; }
    sleep 0.1
  done
  for n in 1 2 3 4; do
    curl -sf -X POST "http://127.0.0.1:$port/pool/accounts" -H "x-api-key: $ADMIN" \
      -H 'content-type: application/json' \
      -d "{\"refresh_token\":\"rt-bench-$n\",\"account_id\":\"bench-$n\"}" >/dev/null
  done
  made="$(curl -sf -X POST "http://127.0.0.1:$port/keys" -H "x-api-key: $ADMIN" \
    -H 'content-type: application/json' -d "$KEY_BODY")"
  SECRET[$name]="$(sed -n 's/.*"key":"\(zk-[^"]*\)".*/\1/p' <<<"$made")"
  [ -n "${SECRET[$name]}" ] || { echo "no managed key made on $name: $made" >&2; exit 1; }
}
stop_gateway() {  # NAME
  kill "${PID[$1]}" 2>/dev/null || true
  wait "${PID[$1]}" 2>/dev/null || true
}
key_of() {  # configured|managed NAME
  if [ "$1" = configured ]; then echo "$CONFIGURED"; else echo "${SECRET[$2]}"; fi
}
wrk_line() {  # NAME KIND CONNS SECS
  local line
  line="$(API_KEY="$(key_of "$2" "$1")" BODY_FILE="$HERE/anthropic.json" taskset -c "$LOAD_CPU" \
    wrk -t1 -c"$3" -d"$4s" -s "$HERE/post.lua" "http://${ADDR[$1]}/v1/messages" | grep '^RESULT')"
  [[ "$line" == *" errors=0 "* ]] || { echo "wrk saw errors ($1 $2): $line" >&2; exit 1; }
  echo "$line"
}
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
per_request() { awk -v t="$1" -v r="$2" -v u="$TICK_US" 'BEGIN { printf "%.2f", t * u / r }'; }
declare -A V
put() { V[$1]+="$2 "; }
stats() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.1f [%.1f–%.1f]", m, v[1], v[NR] }'; }
median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { printf "%.0f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() { paste <(tr ' ' '\n' <<<"$1" | grep .) <(tr ' ' '\n' <<<"$2" | grep .) | awk '{ print $2 / $1 }' | sort -g | awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f [%.3f–%.3f]", m, v[1], v[NR] }'; }

echo "Load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)."
echo

# --- CPU per request -------------------------------------------------------------------------
cpu_run() {  # NAME KIND
  local g r line reqs
  g="$(cpu_ticks "${PID[$1]}")" r="$(cpu_ticks "$REDIS_PID")"
  line="$(wrk_line "$1" "$2" "$CONNS" "$SECS")"
  reqs="$(field requests "$line")"
  put "$1.$2.cpu" "$(per_request $(($(cpu_ticks "${PID[$1]}") - g)) "$reqs")"
  put "$1.$2.redis" "$(per_request $(($(cpu_ticks "$REDIS_PID") - r)) "$reqs")"
  put "$1.$2.rps" "$(field rps "$line")"
}
if phase cpu; then
  for s in $STORES; do
    if [ "$s" = embedded ]; then start_gateway "$s" embedded; else start_gateway "$s" 0; fi
    cpu_run "$s" configured; cpu_run "$s" managed  # warm-up, not counted
    unset "V[$s.configured.cpu]" "V[$s.managed.cpu]" "V[$s.configured.redis]" \
      "V[$s.managed.redis]" "V[$s.configured.rps]" "V[$s.managed.rps]"
  done
  for r in $(seq "$ROUNDS"); do
    for s in $STORES; do
      # Alternate which goes first, so a drift in the machine's load favours neither.
      if [ $((r % 2)) = 1 ]; then cpu_run "$s" configured; cpu_run "$s" managed
      else cpu_run "$s" managed; cpu_run "$s" configured; fi
    done
  done
  echo "**CPU per request**, $ROUNDS rounds of ${SECS}s at $CONNS connections, one-shard gateway on core $SUT_CPU; wrk, the fake and redis-server on core $LOAD_CPU:"
  echo
  echo "| store | key | requests/s | gateway CPU µs/request | managed/configured | redis-server CPU µs/request |"
  echo "|---|---|---|---|---|---|"
  for s in $STORES; do
    for k in configured managed; do
      rat=""
      [ "$k" = managed ] && rat="$(ratio "${V[$s.configured.cpu]}" "${V[$s.managed.cpu]}")"
      red="–"
      [ "$s" = embedded ] || red="$(stats "${V[$s.$k.redis]}")"
      echo "| $s | $k | $(stats "${V[$s.$k.rps]}") | $(stats "${V[$s.$k.cpu]}") | $rat | $red |"
    done
  done
  echo
  for s in $STORES; do stop_gateway "$s"; done
fi

# --- Redis commands per request ----------------------------------------------------------------
# The scripts by their SHA-1, as the gateway composes them (src/pool/redis_scripting.cpp,
# src/keys/redis_limiter.cpp, src/keys/redis_key_store.cpp).
declare -A SCRIPT_NAME
name_script() {  # NAME FILE...
  local sha
  sha="$(cat "${@:2}" | sha1sum | cut -d' ' -f1)"
  SCRIPT_NAME[$sha]="$1"
}
P=src/pool/lua K=src/keys/lua
for f in $P/*.lua; do name_script "pool $(basename "$f" .lua)" $P/prelude.lua "$f"; done
name_script "pool status" $P/prelude.lua $P/report.lua $P/status.lua
name_script "pool history" $P/prelude.lua $P/report.lua $P/history.lua
for f in create update revoke load touch; do name_script "key $f" "$K/$f.lua"; done
for f in admit settle usage; do name_script "key $f" $K/limits_clock.lua $K/limits.lua "$K/$f.lua"; done
name_script "key renew" $K/limits_clock.lua $K/renew_reservations.lua
# syscalls NAME KIND: the gateway's system calls per request over one load, under strace (which
# slows it down; the counts per request do not depend on that): "total (call count, ...)".
syscalls() {
  local st n
  strace -c -f -q -o "$TMP/strace" -p "${PID[$1]}" &
  st=$!
  sleep 0.5
  n="$(field requests "$(wrk_line "$1" "$2" 1 "$SECS")")"
  kill -INT "$st"; wait "$st" 2>/dev/null || true
  awk -v n="$n" '$NF != "total" && $4 ~ /^[0-9]+$/ { c[$NF] += $4; t += $4 }
    END { printf "%.2f (", t / n; for (k in c) if (c[k] / n >= 0.05) printf "%s %.2f, ", k, c[k] / n }' \
    "$TMP/strace" | sed 's/, $/)/'
}
if phase trips; then
  declare -A CALLS REQS SYSCALLS
  for s in $STORES; do
    if [ "$s" = embedded ]; then start_gateway "trips-$s" embedded; else start_gateway "trips-$s" 1; fi
    wrk_line "trips-$s" configured 1 1 >/dev/null; wrk_line "trips-$s" managed 1 1 >/dev/null
    for k in configured managed; do
      SYSCALLS[$s.$k]="$(syscalls "trips-$s" "$k")"
      [ "$s" = embedded ] && continue
      redis-cli -p "$REDIS_PORT" monitor >"$TMP/monitor.$k" &
      mon=$!
      sleep 0.5
      REQS[$k]="$(field requests "$(wrk_line "trips-$s" "$k" 1 "$SECS")")"
      sleep 0.5  # what was sent without waiting
      kill "$mon"; wait "$mon" 2>/dev/null || true
      # One line per command: time [db address] "COMMAND" "arg"...; a script by its SHA-1. The
      # commands a script runs show as from "lua": counted apart, as work inside Redis.
      while read -r n what; do
        CALLS[$k.$what]=$n
      done < <(awk '$4 ~ /^"/ { if ($3 == "lua]") { c = "~inside" } else { c = toupper($4)
            gsub(/"/, "", c); if (c == "EVALSHA") { s = $5; gsub(/"/, "", s); c = c " " s } }
          n[c]++ } END { for (c in n) print n[c], c }' "$TMP/monitor.$k" | tr ' ' '_' | sed 's/_/ /')
    done
    stop_gateway "trips-$s"
  done
  echo "**System calls per request** of the gateway (strace -c, one connection, one request at a time for ${SECS}s):"
  echo
  echo "| store | configured key | managed key |"
  echo "|---|---|---|"
  for s in $STORES; do echo "| $s | ${SYSCALLS[$s.configured]} | ${SYSCALLS[$s.managed]} |"; done
  echo
fi
if phase trips && [[ " $STORES " == *" redis "* ]]; then
  row() {  # LABEL CONFIGURED-COUNT MANAGED-COUNT [all]: rows of less than 0.0005 each only in "all"
    awk -v l="$1" -v c="$2" -v m="$3" -v rc="${REQS[configured]}" -v rm="${REQS[managed]}" -v a="${4:-}" \
      'BEGIN { if (a == "" && c / rc < 0.0005 && m / rm < 0.0005) exit
        printf "| %s | %.3f | %.3f | %+.3f |\n", l, c / rc, m / rm, m / rm - c / rc }'
  }
  echo "**Redis commands per request**, one connection, one request at a time for ${SECS}s (${REQS[configured]} and ${REQS[managed]} requests); MONITOR counts every command, periodic ones included (those under 0.0005 per request only in the total):"
  echo
  echo "| command | configured key | managed key | added by the managed key |"
  echo "|---|---|---|---|"
  tot_c=0 tot_m=0
  for what in $(printf '%s\n' "${!CALLS[@]}" | sed 's/^[a-z]*\.//' | sort -u); do
    [[ "$what" == "~"* ]] && continue
    c="${CALLS[configured.$what]:-0}" m="${CALLS[managed.$what]:-0}"
    label="${what//_/ }"
    if [[ "$what" == EVALSHA_* ]]; then label="EVALSHA ${SCRIPT_NAME[${what#EVALSHA_}]:-${what:8:8}}"; fi
    printf '%s\t%s\t%s\n' "$label" "$c" "$m"
    tot_c=$((tot_c + c)) tot_m=$((tot_m + m))
  done >"$TMP/rows"
  sort "$TMP/rows" | while IFS=$'\t' read -r label c m; do row "$label" "$c" "$m"; done
  row "**all the gateway sent**" "$tot_c" "$tot_m" all
  row "commands the scripts ran inside Redis" "${CALLS[configured.~inside]:-0}" \
    "${CALLS[managed.~inside]:-0}" all
  echo
fi

# --- Instructions per request ------------------------------------------------------------------
if phase instr; then
  bench_callgrind_wrapper "$GATEWAY"
  instr_run() {  # NAME KIND ROUND
    local n ir
    callgrind_control --zero "${PID[$1]}" >/dev/null 2>&1
    n="$(field requests "$(wrk_line "$1" "$2" 1 "$INSTR_SECS")")"
    ir="$(bench_callgrind_dump "${PID[$1]}" "$2-$3")"
    put "$1.$2.ir" "$(awk -v i="$ir" -v n="$n" 'BEGIN { printf "%.0f", i / n }')"
    put "$1.$2.n" "$n"
  }
  for s in $STORES; do
    rm -f "$TMP/cg/"*
    if [ "$s" = embedded ]; then start_gateway "cg-$s" embedded "$TMP/vg/zelto-gateway"
    else start_gateway "cg-$s" 2 "$TMP/vg/zelto-gateway"; fi
    wrk_line "cg-$s" configured 1 2 >/dev/null; wrk_line "cg-$s" managed 1 2 >/dev/null
    for r in $(seq "$INSTR_ROUNDS"); do
      if [ $((r % 2)) = 1 ]; then instr_run "cg-$s" configured "$r"; instr_run "cg-$s" managed "$r"
      else instr_run "cg-$s" managed "$r"; instr_run "cg-$s" configured "$r"; fi
    done
    stop_gateway "cg-$s"
  done
  echo "**Instructions per whole request** (callgrind, user space, one request at a time, $INSTR_ROUNDS alternating rounds of ${INSTR_SECS}s; each round's figure in order):"
  echo
  echo "| store | configured key | managed key | managed/configured | requests per round |"
  echo "|---|---|---|---|---|"
  for s in $STORES; do
    c="${V[cg-$s.configured.ir]}" m="${V[cg-$s.managed.ir]}"
    cm="$(median "$c")" mm="$(median "$m")"
    echo "| $s | $cm (${c% }) | $mm (${m% }) | $(awk -v a="$cm" -v b="$mm" 'BEGIN { printf "%.3f", b / a }') | ${V[cg-$s.configured.n]% } / ${V[cg-$s.managed.n]% } |"
  done
  echo
fi
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)."
