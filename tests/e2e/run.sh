#!/bin/sh
# End-to-end tests: the real fake-zelto and zelto-gateway binaries on loopback, driven by the
# official Anthropic and OpenAI client libraries, the Agents SDK and the AI SDK under node's own
# test runner.
#
#   tests/e2e/run.sh BUILD_DIR [FILE.test.mjs...]   e.g. tests/e2e/run.sh build/release
#
# Installs the pinned libraries with npm ci when node_modules is missing or older than the lock
# file, starts both servers on port 0 (each names the port it got) with a temporary configuration,
# adds two accounts, runs the files named (every *.test.mjs here by default) and stops both servers
# however it ends.
set -eu

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: run.sh BUILD_DIR [FILE.test.mjs...]}"
build="$(cd "$build" && pwd)"
shift
gateway_bin="$build/zelto-gateway"
fake_bin="$build/tools/fake_zelto/fake-zelto"
for bin in "$gateway_bin" "$fake_bin"; do
  [ -x "$bin" ] || { echo "e2e: $bin is missing; build it first" >&2; exit 1; }
done
command -v node >/dev/null 2>&1 || { echo "e2e: node is not installed" >&2; exit 1; }
command -v npm >/dev/null 2>&1 || { echo "e2e: npm is not installed" >&2; exit 1; }
node -e 'process.exit(+process.versions.node.split(".")[0] >= 18 ? 0 : 1)' ||
  { echo "e2e: node 18 or later is needed, found $(node --version)" >&2; exit 1; }

cd "$here"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi

tmp="$(mktemp -d)"
fake_pid=""
gateway_pid=""
cleanup() {
  # Only the two processes started here.
  for pid in $gateway_pid $fake_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $gateway_pid $fake_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits up to about 10 s for a URL to answer.
wait_for() {
  i=0
  while ! node -e 'fetch(process.argv[1]).then(r=>process.exit(r.ok?0:1),()=>process.exit(1))' "$1"; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || return 1
    sleep 0.1
  done
}

# wait_for_line FILE PATTERN PID NAME ERR: waits up to 30 s for the line matching PATTERN in which
# the process PID (NAME) names the port it bound; shows its error output ERR when none comes.
wait_for_line() {
  i=0
  while ! grep -q "$2" "$1" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -ge 300 ] || ! kill -0 "$3" 2>/dev/null; then
      echo "e2e: $4 did not start" >&2
      cat "$5" >&2
      exit 1
    fi
    sleep 0.1
  done
}

"$fake_bin" --port 0 >"$tmp/fake.out" 2>"$tmp/fake.err" &
fake_pid=$!
wait_for_line "$tmp/fake.out" '^listening ' "$fake_pid" fake-zelto "$tmp/fake.err"
fake_addr="$(sed -n 's/^listening //p' "$tmp/fake.out" | head -1)"

api_key="e2e-key-$$"
# Keep-alives after half a second of silence, so slow-stream tests see them in a short run.
cat >"$tmp/gateway.yaml" <<EOF
server:
  host: "127.0.0.1"
  streamKeepAliveSeconds: 0.5
auth:
  apiKeys: ["$api_key"]
zelto:
  endpoint: "http://$fake_addr/"
  tokenEndpoint: "http://$fake_addr/oauth2/token"
pool:
  dir: ""
  maxInflightPerAccount: 5
  maxGlobalInflight: 50
rateLimit:
  requestsPerMinute: 0
EOF

# Port 0: the gateway binds a port the kernel picks and names it in its log ("Listening on
# 127.0.0.1:40123"), so no port is handed over for another process to take in between.
CONFIG_PATH="$tmp/gateway.yaml" PORT=0 "$gateway_bin" 2>"$tmp/gateway.err" &
gateway_pid=$!
wait_for_line "$tmp/gateway.err" ' Listening on ' "$gateway_pid" zelto-gateway "$tmp/gateway.err"
gateway_port="$(sed -n 's/.* Listening on .*:\([0-9][0-9]*\)$/\1/p' "$tmp/gateway.err" | head -1)"
if ! wait_for "http://127.0.0.1:$gateway_port/health"; then
  echo "e2e: zelto-gateway did not answer /health" >&2
  cat "$tmp/gateway.err" >&2
  exit 1
fi

export GATEWAY_URL="http://127.0.0.1:$gateway_port"
export FAKE_URL="http://$fake_addr"
export GATEWAY_API_KEY="$api_key"
export GATEWAY_PID="$gateway_pid"

for account in e2e-a e2e-b; do
  node -e '
    const [url, key, id] = process.argv.slice(1);
    fetch(url + "/pool/accounts", {
      method: "POST",
      headers: {"content-type": "application/json", "x-api-key": key},
      body: JSON.stringify({refresh_token: "rt-" + id, account_id: id}),
    }).then(async (r) => {
      if (r.status !== 201) { console.error("add account:", r.status, await r.text()); process.exit(1); }
    }, (e) => { console.error("add account:", e.message); process.exit(1); });
  ' "$GATEWAY_URL" "$api_key" "$account"
done

# The dashboard test speaks to chromium over a WebSocket, global from node 22 on, behind a flag in
# node 20.
ws_flag=""
if ! node -e 'process.exit(typeof WebSocket === "function" ? 0 : 1)' &&
  node --experimental-websocket -e '' 2>/dev/null; then
  ws_flag="--experimental-websocket"
fi
[ "$#" -gt 0 ] || set -- ./*.test.mjs
status=0
# One file at a time: the capacity tests lock every account for a moment.
# shellcheck disable=SC2086
node $ws_flag --test --test-concurrency=1 "$@" || status=$?
if ! kill -0 "$gateway_pid" 2>/dev/null; then
  echo "e2e: zelto-gateway is no longer running" >&2
  cat "$tmp/gateway.err" >&2
  status=1
fi
exit "$status"
