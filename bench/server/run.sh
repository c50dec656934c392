#!/bin/sh
# Requests per second of the gateway's HTTP server on a trivial route (/health) against nginx
# serving the same tiny answer, both with 2 workers, driven by wrk with the same settings.
# Usage: bench/server/run.sh [duration-seconds] [connections]
set -eu
cd "$(dirname "$0")/../.."
DURATION="${1:-10}"
CONNS="${2:-64}"
command -v wrk >/dev/null && command -v nginx >/dev/null || ./scripts/setup.sh --bench
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target zelto-gateway -j"$(nproc)" >/dev/null

TMP="$(mktemp -d)"
GW_PORT=18180
NGX_PORT=18181
cleanup() {
  [ -n "${GW_PID:-}" ] && kill "$GW_PID" 2>/dev/null || true
  [ -f "$TMP/nginx.pid" ] && kill "$(cat "$TMP/nginx.pid")" 2>/dev/null || true
  sleep 0.2
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

cat > "$TMP/nginx.conf" <<NGX
worker_processes 2;
pid $TMP/nginx.pid;
error_log $TMP/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGX_PORT;
    location /health {
      default_type application/json;
      return 200 '{"status":"ok","accounts":0}';
    }
  }
}
NGX
nginx -c "$TMP/nginx.conf" -p "$TMP"
printf 'pool:\n  dir: ""\n' >"$TMP/gateway.yaml"
CONFIG_PATH="$TMP/gateway.yaml" PORT=$GW_PORT ./build/release/zelto-gateway 2>"$TMP/gw.log" &
GW_PID=$!
sleep 0.5
curl -sf "http://127.0.0.1:$GW_PORT/health" >/dev/null
curl -sf "http://127.0.0.1:$NGX_PORT/health" >/dev/null

rps() { wrk -t2 -c"$CONNS" -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
# Warm both, then alternate for ROUNDS rounds; report medians and the range.
ROUNDS="${ROUNDS:-5}"
wrk -t2 -c"$CONNS" -d2s "http://127.0.0.1:$GW_PORT/health" >/dev/null
wrk -t2 -c"$CONNS" -d2s "http://127.0.0.1:$NGX_PORT/health" >/dev/null
G=""; N=""
i=0
while [ "$i" -lt "$ROUNDS" ]; do
  G="$G $(rps "http://127.0.0.1:$GW_PORT/health")"
  N="$N $(rps "http://127.0.0.1:$NGX_PORT/health")"
  i=$((i + 1))
done
echo "gateway rps:$G"
echo "nginx   rps:$N"
med() { echo "$@" | tr ' ' '\n' | grep . | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)] " (" a[1] "-" a[NR] ")"}'; }
GM=$(med $G); NM=$(med $N)
echo "gateway median rps: $GM"
echo "nginx   median rps: $NM"
echo "$GM $NM" | awk -v c="$CONNS" '{ printf "gateway/nginx (medians): %.2f at %s connections\n", $1/$3, c }'
# Rounds run back to back, so each round's ratio cancels slow drifts of the machine.
R=$(echo "$G|$N" | awk -F'|' '{ n = split($1, g, " "); split($2, x, " "); for (i = 1; i <= n; i++) printf "%.3f ", g[i]/x[i] }')
echo "gateway/nginx per round: $R"
echo "gateway/nginx (median of rounds): $(med $R)"
