# Shared by the benchmark scripts (POSIX sh; source it): a temporary directory removed at exit
# with every process the script started, the fake Zelto service, and a gateway in front of it.

BENCH_PIDS=""

# Sets TMP and the traps that stop everything on every way out.
bench_init() {
  TMP="$(mktemp -d)"
  trap bench_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# Stops PID at exit.
bench_track() {
  BENCH_PIDS="$BENCH_PIDS $1"
}

bench_cleanup() {
  for pid in $BENCH_PIDS; do kill "$pid" 2>/dev/null || true; done
  for pid in $BENCH_PIDS; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$TMP"
}

# bench_start_fake BUILD [fake-zelto options...]: sets FAKE (host:port) and FAKE_PID.
bench_start_fake() {
  _build="$1"
  shift
  "$_build/tools/fake_zelto/fake-zelto" --port 0 "$@" >"$TMP/fake.out" 2>&1 &
  FAKE_PID=$!
  bench_track "$FAKE_PID"
  _i=0
  until grep -q '^listening ' "$TMP/fake.out" 2>/dev/null; do
    _i=$((_i + 1)); [ "$_i" -lt 100 ] || { echo "fake-zelto did not start" >&2; exit 1; }
    sleep 0.1
  done
  FAKE="$(sed -n 's/^listening //p' "$TMP/fake.out")"
}

# bench_start_gateway BUILD PORT: the gateway on 127.0.0.1:PORT with the fake as its upstream,
# its default time-outs and caps, and no pool or rate limits in the way. Sets GW (host:port) and
# GW_PID; its log goes to $TMP/gateway.err.
bench_start_gateway() {
  cat >"$TMP/gateway.yaml" <<YAML
server:
  host: "127.0.0.1"
zelto:
  endpoint: "http://$FAKE/"
  tokenEndpoint: "http://$FAKE/oauth2/token"
pool:
  dir: ""
  maxInflightPerAccount: 100000
  maxGlobalInflight: 100000
rateLimit:
  requestsPerMinute: 0
YAML
  CONFIG_PATH="$TMP/gateway.yaml" PORT="$2" "$1/zelto-gateway" 2>"$TMP/gateway.err" &
  GW_PID=$!
  bench_track "$GW_PID"
  GW="127.0.0.1:$2"
  _i=0
  until curl -sf "http://$GW/health" >/dev/null; do
    _i=$((_i + 1)); [ "$_i" -lt 100 ] || { echo "gateway did not start" >&2; cat "$TMP/gateway.err" >&2; exit 1; }
    sleep 0.1
  done
}

# bench_stream_body FILE: the comparison's OpenAI conversation, streamed, with a script for the fake
# in its last user message that asks for an answer of 8 text deltas.
bench_stream_body() {
  sed 's/"model":"gpt-4o",/"model":"gpt-4o","stream":true,/; s/"content":"\([^"]*\)"}\]}$/"content":"script: events=8\\n\1"}]}/' \
    bench/compare/openai.json >"$1"
}

# bench_callgrind_wrapper BINARY: $TMP/vg/zelto-gateway, which runs BINARY under callgrind with its
# counts in $TMP/cg (so $TMP/vg stands in for a build directory); counts are zeroed and dumped with
# callgrind_control while it runs.
bench_callgrind_wrapper() {
  mkdir -p "$TMP/cg" "$TMP/vg"
  printf '#!/bin/sh\nexec valgrind --tool=callgrind --callgrind-out-file=%s/cg/out.%%p %s "$@"\n' \
    "$TMP" "$1" >"$TMP/vg/zelto-gateway"
  chmod +x "$TMP/vg/zelto-gateway"
}

# bench_callgrind_dump PID NAME: dumps what PID counted since the last zeroing as NAME and prints
# its instructions.
bench_callgrind_dump() {
  callgrind_control --dump="$2" "$1" >/dev/null 2>&1
  _dump="$(grep -l "^desc: Trigger: dump $2\$" "$TMP/cg/"* | head -n1)"
  sed -n 's/^summary: //p' "$_dump"
}
