#!/bin/sh
# How often the gateway connects to the upstream under a steady load: upstream connections opened
# per 1,000 requests while wrk keeps CONNS requests in flight for SECS seconds. Each BUILD is a
# build directory with zelto-gateway (say, before and after a change); the fake that counts the
# connections is the last BUILD's.
#
# Usage: bench/compare/reconnects.sh CONNS SECS BUILD...   e.g. 64 5 build/before build/release
set -eu
cd "$(dirname "$0")/../.."
. bench/lib.sh
[ "$#" -ge 3 ] || { echo "usage: $0 CONNS SECS BUILD..." >&2; exit 2; }
conns="$1"
secs="$2"
shift 2
command -v wrk >/dev/null || ./scripts/setup.sh --bench
bench_init
body='{"model":"gpt-4o","messages":[{"role":"user","content":"hello there"}]}'
printf 'wrk.method = "POST"\nwrk.body = %s\nwrk.headers["Content-Type"] = "application/json"\n' \
  "'$body'" >"$TMP/post.lua"
echo "| build | requests/s | upstream requests | connections opened | per 1,000 requests |"
echo "|---|---|---|---|---|"
for last in "$@"; do :; done
for build in "$@"; do
  bench_start_fake "$last"
  port=$((20000 + $(od -An -N2 -tu2 /dev/urandom) % 20000))
  bench_start_gateway "$build" "$port"
  curl -sf -X POST "http://$GW/pool/accounts" -H 'content-type: application/json' \
    -d '{"refresh_token":"rt-bench","account_id":"bench"}' >/dev/null
  rate="$(wrk -t1 -c"$conns" -d"${secs}s" -s "$TMP/post.lua" "http://$GW/v1/chat/completions" |
    sed -n 's/^Requests\/sec: *//p')"
  kill "$GW_PID"
  wait "$GW_PID" 2>/dev/null || true
  kill "$FAKE_PID"
  wait "$FAKE_PID" 2>/dev/null || true
  set -- $(sed -n 's/^connections \([0-9]*\) requests \([0-9]*\)$/\1 \2/p' "$TMP/fake.out")
  opened="$1"
  requests="$2"
  echo "| $build | $rate | $requests | $opened | $(awk "BEGIN{printf \"%.1f\", 1000*$opened/$requests}") |"
done
