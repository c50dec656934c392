#!/bin/sh
# The Redis client against Debian's redis-server on loopback, plain TCP and TLS (a CA made here,
# TLS 1.3): command round trips and pipelined throughput (bench/redis/redis_bench.cpp).
# Usage: bench/redis/run.sh [rounds (5)]
# Builds in build/release (or $BUILD). Stops every process it started.
set -eu
cd "$(dirname "$0")/../.."
ROUNDS="${1:-5}"
BUILD="${BUILD:-build/release}"

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZG_BENCH=ON >/dev/null
cmake --build "$BUILD" --target redis-bench -j"$(nproc)" >/dev/null
BENCH="$BUILD/bench/redis/redis-bench"

. bench/lib.sh
bench_init
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
# shellcheck disable=SC2086
openssl req -x509 $key -keyout "$TMP/ca.key" -out "$TMP/ca.pem" -days 2 -subj /CN=bench-ca 2>/dev/null
# shellcheck disable=SC2086
openssl req $key -keyout "$TMP/server.key" -out "$TMP/server.csr" -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\n' >"$TMP/server.ext"
openssl x509 -req -in "$TMP/server.csr" -CA "$TMP/ca.pem" -CAkey "$TMP/ca.key" -CAcreateserial \
  -days 2 -out "$TMP/server.pem" -extfile "$TMP/server.ext" 2>/dev/null

PLAIN=16379
TLS=16380
redis-server --port "$PLAIN" --bind 127.0.0.1 --save "" --appendonly no --daemonize no \
  --logfile "$TMP/plain.log" &
bench_track $!
redis-server --port 0 --tls-port "$TLS" --bind 127.0.0.1 --save "" --appendonly no \
  --daemonize no --tls-cert-file "$TMP/server.pem" --tls-key-file "$TMP/server.key" \
  --tls-ca-cert-file "$TMP/ca.pem" --tls-auth-clients no --logfile "$TMP/tls.log" &
bench_track $!

# The bench waits for its connection: the servers need no wait here.
echo "== plain: redis://127.0.0.1:$PLAIN"
"$BENCH" "redis://127.0.0.1:$PLAIN" "" "$ROUNDS"
echo "== TLS: rediss://127.0.0.1:$TLS"
"$BENCH" "rediss://127.0.0.1:$TLS" "$TMP/ca.pem" "$ROUNDS"
