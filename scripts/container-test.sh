#!/bin/bash
# Container test, run on demand as root (not by scripts/test.sh): builds the image with a real
# engine (podman, or docker when a docker engine answers) and runs it against the fake Zelto
# service: accounts, whole and streamed chats, state kept in the volume across restarts, the drain
# on SIGTERM, the non-root user, then deploy/compose.yaml with Redis, two replicas and nginx.
# Without a registry, debian:12 is made with debootstrap when it is missing. Everything it starts
# is removed when it ends; the images stay, so that the next run reuses their layers.
# IMAGE names the image (localhost/zelto-gateway:test); NO_BUILD=1 tests it as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
IMAGE=${IMAGE:-localhost/zelto-gateway:test}
FAKE=${FAKE_ZELTO:-build/release/tools/fake_zelto/fake-zelto}
tag="zgct-$$"
tmp=$(mktemp -d /tmp/zg-container-test.XXXXXX)
containers=() volumes=() networks=() pids=() compose_up=""
current=""

begin() { current=$1; echo "--- $1"; }
passed() { echo "PASSED: $current${1:+ ($1)}"; current=""; }
die() { echo "  $*" >&2; exit 1; }
cleanup() {
  local p c
  set +e
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  [ -n "$compose_up" ] &&
    mapfile -t -O "${#containers[@]}" containers < <($engine ps -aq --filter "label=com.docker.compose.project=$project")
  # -v: the anonymous volumes the image's VOLUME gives the compose services go too.
  for c in "${containers[@]}"; do $engine kill "$c" >/dev/null 2>&1; $engine rm -f -v "$c" >/dev/null 2>&1; done
  [ -n "$compose_up" ] && (cd "$tmp/deploy" && $compose "${compose_args[@]}" down -v -t 5) >/dev/null 2>&1
  for c in "${volumes[@]}"; do $engine volume rm -f "$c" >/dev/null 2>&1; done
  for c in "${networks[@]}"; do $engine network rm -f "$c" >/dev/null 2>&1; done
  rm -rf "$tmp"
}
on_exit() {
  local rc=$?
  [ -n "$current" ] && echo "FAILED: $current"
  cleanup
  exit "$rc"
}
trap on_exit EXIT
trap 'exit 130' INT TERM

# ---- engine and the options this host needs ----
engine_opts=() run_opts=() build_opts=()
if command -v docker >/dev/null 2>&1 && timeout 10 docker info >/dev/null 2>&1; then
  engine=docker
  compose="docker compose"
else
  missing=""
  for p in podman podman-compose runc debootstrap golang-github-containernetworking-plugin-dnsname; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
  done
  if [ -n "$missing" ]; then
    echo "installing:$missing"
    # shellcheck disable=SC2086
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
  engine=podman
  compose=podman-compose
  # Without systemd as init there is no systemd cgroup manager; without crun, runc.
  [ -d /run/systemd/system ] || engine_opts+=(--cgroup-manager=cgroupfs)
  command -v crun >/dev/null 2>&1 || engine_opts+=(--runtime runc)
fi
engine_bin=$engine
# Without systemd, podman names the health-check timers it cannot make at every start and stop;
# the checks still run on demand (podman healthcheck run).
engine() { "$engine_bin" "${engine_opts[@]}" "$@" 2> >(grep -v 'unable to get systemd connection' >&2); }
engine=engine
echo "engine: $engine_bin ${engine_opts[*]}"

# ---- debian:12 ----
base_image() {
  # The mirror this machine installs from.
  local mirror
  mirror=$(grep -hoE '(^URIs:|^deb) +https?://[^ ]+/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/* 2>/dev/null |
    grep -oE 'https?://[^ ]+' | head -1)
  mirror=${mirror:-http://deb.debian.org/debian}
  echo "making debian:12 with debootstrap from $mirror"
  debootstrap --variant=minbase bookworm "$tmp/rootfs" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
    { tail -20 "$tmp/debootstrap.log"; die "debootstrap failed"; }
  rm -rf "$tmp"/rootfs/var/cache/apt/archives/*.deb "$tmp"/rootfs/var/cache/apt/*.bin "$tmp"/rootfs/var/lib/apt/lists/*
  tar -C "$tmp/rootfs" -c . | $engine import --change 'CMD ["bash"]' - debian:12 >/dev/null
  rm -rf "$tmp/rootfs"
}
begin "base image debian:12"
if $engine image inspect debian:12 >/dev/null 2>&1; then
  passed "found locally"
else
  base_image
  passed "made with debootstrap"
fi

# Podman refuses limits above what runc may set here: take the shell's, halved until a container
# starts with them.
if [ $engine_bin = podman ]; then
  begin "container limits"
  nofile=$(ulimit -n) nproc=$(ulimit -u)
  [ "$nproc" = unlimited ] && nproc=1048576
  [ "$nofile" = unlimited ] && nofile=1048576
  starts() { $engine run --rm --network host --ulimit "nofile=$1:$1" --ulimit "nproc=$2:$2" debian:12 true 2>/dev/null; }
  until starts 1024 "$nproc"; do
    [ "$nproc" -gt 1024 ] || die "no container starts, even with nproc=$nproc"
    nproc=$((nproc / 2))
  done
  until starts "$nofile" "$nproc"; do
    [ "$nofile" -gt 1024 ] || die "no container starts, even with nofile=$nofile"
    nofile=$((nofile / 2))
  done
  run_opts+=(--ulimit "nofile=$nofile:$nofile" --ulimit "nproc=$nproc:$nproc")
  build_opts+=("${run_opts[@]}")
  passed "run options: ${run_opts[*]}"
fi

# ---- the image ----
begin "build image"
# --format docker keeps HEALTHCHECK (the OCI format has no field for it); the build stage installs
# packages, so it runs on the host's network.
fmt=()
[ $engine_bin = podman ] && fmt=(--format docker)
started=$SECONDS
[ -n "${NO_BUILD:-}" ] || $engine build --network host "${fmt[@]}" --force-rm "${build_opts[@]}" -t "$IMAGE" . >"$tmp/build.log" 2>&1 ||
  { tail -40 "$tmp/build.log"; die "build failed"; }
size=$($engine image inspect --format '{{.Size}}' "$IMAGE")
base=$($engine image inspect --format '{{.Size}}' debian:12)
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
libs=$($engine run --rm -i --network host "${run_opts[@]}" --entrypoint bash "$IMAGE" -s <<'EOF'
ldd /usr/local/bin/zelto-gateway | awk '$3 ~ /^\// { print $3 }' | while read -r lib; do
  f=$(readlink -f "$lib"); dpkg -S "$f" 2>/dev/null || dpkg -S "${f#/usr}"
done | cut -d: -f1 | sort -u | tr '\n' ' '
EOF
)
echo "  packages of the libraries the binary loads: $libs"
passed "$((SECONDS - started)) s; image $(mb "$size"), debian:12 $(mb "$base"), difference $(mb $((size - base)))"

# ---- the fake Zelto service on the host's loopback ----
if [ ! -x "$FAKE" ]; then
  export CCACHE_CONFIGPATH=${CCACHE_CONFIGPATH:-/work/ccache.conf}
  command -v ccache >/dev/null 2>&1 && export CMAKE_CXX_COMPILER_LAUNCHER=ccache
  [ -f build/release/CMakeCache.txt ] ||
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZG_TESTS=OFF -DZG_BENCH=OFF >/dev/null
  cmake --build build/release --target fake-zelto -j2 >/dev/null
fi
"$FAKE" --port 0 >"$tmp/fake.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening' "$tmp/fake.out" && break; sleep 0.1; done
fake_port=$(sed -n 's/^listening .*:\([0-9]*\)$/\1/p' "$tmp/fake.out")
[ -n "$fake_port" ] || die "fake-zelto did not start: $(cat "$tmp/fake.out")"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
gw_port=$(free_port)
gw="http://127.0.0.1:$gw_port"
admin="admin-$tag" client="client-$tag"
secret_key=$(head -c 32 /dev/urandom | base64)  # seals the stored refresh tokens

# A mounted file replaces the baked-in one (the upstream is the fake; loopback only, as the
# container shares the host's network), the environment sets the port and the keys.
cat >"$tmp/gateway.yaml" <<EOF
server:
  host: "127.0.0.1"
  port: 8080
zelto:
  endpoint: "http://127.0.0.1:$fake_port/"
  tokenEndpoint: "http://127.0.0.1:$fake_port/oauth2/token"
EOF
chmod 0644 "$tmp/gateway.yaml"
volume="$tag-state"
volumes+=("$volume")
run_gateway() { # name
  containers+=("$1")
  $engine run -d --name "$1" --network host "${run_opts[@]}" --stop-timeout 45 \
    -v "$volume:/var/lib/zelto-gateway" -v "$tmp/gateway.yaml:/etc/zelto-gateway/gateway.yaml:ro" \
    -e PORT="$gw_port" -e API_KEYS="$client" -e ADMIN_KEYS="$admin" -e ZG_SECRET_KEY="$secret_key" \
    "$IMAGE" >/dev/null
  wait_up "$gw" "$1"
}
wait_up() { # base-url container
  for _ in $(seq 200); do
    curl -fs -o /dev/null "$1/health" && return 0
    [ "$($engine inspect -f '{{.State.Running}}' "$2" 2>/dev/null)" = true ] || break
    sleep 0.1
  done
  $engine logs "$2" 2>&1 | tail -20
  die "$2 did not come up"
}
status_of() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
chat_whole() { # base-url text
  curl -fsS "$1/v1/messages" -H "x-api-key: $client" -H 'content-type: application/json' \
    -d "{\"model\":\"claude-sonnet-4\",\"max_tokens\":100,\"messages\":[{\"role\":\"user\",\"content\":\"$2\"}]}"
}
chat_stream() { # base-url text
  curl -fsSN "$1/v1/chat/completions" -H "Authorization: Bearer $client" -H 'content-type: application/json' \
    -d "{\"model\":\"gpt-4o\",\"stream\":true,\"messages\":[{\"role\":\"user\",\"content\":\"$2\"}]}"
}
streamed_text() { sed -n 's/^data: .*"content":"\([^"]*\)".*/\1/p' | tr -d '\n'; }

begin "run with the fake upstream on the host's loopback"
run_gateway "$tag-gw"
[ "$(status_of "$gw/ready")" = 503 ] || die "/ready should answer 503 with no account"
if [ $engine_bin = podman ]; then
  ! $engine healthcheck run "$tag-gw" >/dev/null 2>&1 || die "health check passed without an account"
fi
passed "listening on 127.0.0.1:$gw_port, fake on 127.0.0.1:$fake_port; /ready 503 without an account"

begin "add an account, chat whole and streamed"
[ "$(status_of -X POST "$gw/pool/accounts" -H "x-api-key: $client" -d '{}')" = 401 ] ||
  die "a client key opened /pool/accounts though ADMIN_KEYS is set"
out=$(curl -fsS -X POST "$gw/pool/accounts" -H "Authorization: Bearer $admin" -H 'content-type: application/json' \
  -d '{"account_id":"ct-1","refresh_token":"container-token"}')
echo "  add: $out"
grep -q '"added"' <<<"$out" || die "account not added"
out=$(chat_whole "$gw" "Hello from the container")
echo "  whole: $out"
grep -q '"text":"Hello from the container"' <<<"$out" || die "whole answer wrong"
out=$(chat_stream "$gw" "Streamed from the container")
[ "$(streamed_text <<<"$out")" = "Streamed from the container" ] || die "stream wrong: $out"
grep -q '^data: \[DONE\]' <<<"$out" || die "stream not finished: $out"
echo "  stream: $(grep -c '^data: ' <<<"$out") events, text \"$(streamed_text <<<"$out")\", [DONE]"
if [ $engine_bin = podman ]; then
  $engine healthcheck run "$tag-gw" >/dev/null || die "health check failed with a usable account"
  hc="; health check healthy"
fi
passed "ready: $(curl -s "$gw/ready")${hc:-}"

begin "runs as the non-root user"
uid=$($engine exec "$tag-gw" id -u)
if [ $engine_bin = podman ]; then
  top=$($engine top "$tag-gw" user huser pid comm | tail -n +2 | tr -s ' ')
else
  top=$($engine top "$tag-gw" -o user,pid,comm | tail -n +2 | tr -s ' ')
fi
echo "  exec id -u: $uid; top (user, host user, pid, command): $top"
[ "$uid" = 10001 ] || die "exec runs as uid $uid"
[ "$(awk '/^Uid:/ { print $2 }' <<<"$($engine exec "$tag-gw" cat /proc/1/status)")" = 10001 ] ||
  die "the gateway process is not uid 10001"
mode=$($engine exec "$tag-gw" stat -c '%U %a' /var/lib/zelto-gateway /var/lib/zelto-gateway/accounts \
  /var/lib/zelto-gateway/accounts/accounts.db | tr '\n' ' ')
echo "  volume: $mode"
passed "uid 10001 (zelto)"

begin "restart: the account is still there"
$engine restart -t 45 "$tag-gw" >/dev/null
wait_up "$gw" "$tag-gw"
grep -q '"ct-1"' <<<"$(curl -fsS "$gw/pool/status" -H "x-api-key: $admin")" || die "account gone after restart"
! $engine exec "$tag-gw" grep -q container-token /var/lib/zelto-gateway/accounts/accounts.db ||
  die "the refresh token is in the clear in accounts.db"
# A new container on the same volume: the state is in the volume, not in the container's layer.
$engine stop -t 45 "$tag-gw" >/dev/null
$engine rm "$tag-gw" >/dev/null
run_gateway "$tag-gw2"
grep -q '"ct-1"' <<<"$(curl -fsS "$gw/pool/status" -H "x-api-key: $admin")" || die "account gone in a new container"
[ "$(chat_whole "$gw" "Still here" | grep -o '"text":"Still here"')" != "" ] || die "chat failed after restart"
passed "after podman restart and in a new container on volume $volume: ct-1 listed, chat answered"

begin "SIGTERM during a stream: the stream completes, exit status 0"
chat_stream "$gw" 'script: pace=200\nOne two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen' \
  >"$tmp/stream.out" 2>"$tmp/stream.err" &
stream_pid=$!
pids+=("$stream_pid")
for _ in $(seq 100); do grep -q '^data: ' "$tmp/stream.out" && break; sleep 0.1; done
grep -q '^data: ' "$tmp/stream.out" || die "the stream did not start"
started=$SECONDS
$engine stop -t 45 "$tag-gw2" >/dev/null &
stop_pid=$!
pids+=("$stop_pid")
wait "$stream_pid" || die "the stream broke: $(cat "$tmp/stream.err")"
wait "$stop_pid" || die "stop failed"
exit_code=$($engine inspect -f '{{.State.ExitCode}}' "$tag-gw2")
text=$(streamed_text <"$tmp/stream.out")
echo "  stream: \"$text\", $(grep -c '^data: ' "$tmp/stream.out") events"
[ "$text" = "One two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen" ] ||
  die "stream text wrong: $text"
grep -q '^data: \[DONE\]' "$tmp/stream.out" || die "stream not finished"
echo "  log: $($engine logs "$tag-gw2" 2>&1 | grep -E 'Received SIGTERM' | tail -1)"
[ "$exit_code" = 0 ] || die "exit status $exit_code"
passed "stopped in $((SECONDS - started)) s, exit status 0"

# ---- compose: Redis, two replicas, nginx ----
# podman-compose 1.0.3 (Debian 12) neither sets a network's subnet nor a container's address:
# the test makes the network itself and starts nginx on its own with the address compose.yaml
# gives it. Images that would come from a registry are built from debian:12 and Debian's packages.
begin "compose: redis, two replicas, nginx"
cp -r deploy "$tmp/deploy"
project="$tag"
compose_args=(-p "$project" -f compose.yaml -f compose.test.yaml)
nginx_ip=$(sed -n 's/.*ipv4_address: *\([0-9.]*\).*/\1/p' deploy/compose.yaml)
subnet=$(sed -n 's/.*subnet: *\([0-9./]*\).*/\1/p' deploy/compose.yaml)
lb_port=$(free_port)
for svc in redis nginx; do
  pkg=$([ $svc = redis ] && echo redis-server || echo nginx-light)
  cat >"$tmp/Containerfile.$svc" <<EOF
FROM debian:12
RUN apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $pkg \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /data
EOF
  [ $svc = nginx ] && echo 'CMD ["nginx", "-g", "daemon off;"]' >>"$tmp/Containerfile.$svc"
  $engine build --network host "${build_opts[@]}" -t "localhost/zg-test-$svc" -f "$tmp/Containerfile.$svc" "$tmp" \
    >"$tmp/build-$svc.log" 2>&1 || { tail -20 "$tmp/build-$svc.log"; die "building the $svc image failed"; }
done
cp "$FAKE" "$tmp/fake-zelto"
cat >"$tmp/deploy/.env" <<EOF
API_KEYS=$client
ADMIN_KEYS=$admin
REDIS_PASSWORD=pw$$
GATEWAY_PORT=$lb_port
ZG_SECRET_KEY=$secret_key
EOF
{
  cat deploy/gateway.yaml
  printf 'zelto:\n  endpoint: "http://fake:9090/"\n  tokenEndpoint: "http://fake:9090/oauth2/token"\n'
} >"$tmp/deploy/gateway.test.yaml"
cat >"$tmp/deploy/compose.test.yaml" <<EOF
# The container test's changes: local images, the fake upstream as a service, its address.
services:
  redis:
    image: localhost/zg-test-redis
  gateway-1:
    image: $IMAGE
    volumes: ["./gateway.test.yaml:/etc/zelto-gateway/gateway.yaml:ro"]
  gateway-2:
    image: $IMAGE
    volumes: ["./gateway.test.yaml:/etc/zelto-gateway/gateway.yaml:ro"]
  nginx:
    image: localhost/zg-test-nginx
  fake:
    image: $IMAGE
    entrypoint: ["/usr/local/bin/fake-zelto", "--host", "0.0.0.0", "--port", "9090"]
    volumes: ["$tmp/fake-zelto:/usr/local/bin/fake-zelto:ro"]
    networks: [backend]
EOF
chmod -R a+rX "$tmp"
cd "$tmp/deploy"
compose_up=1
volumes+=("${project}_redis-data")
if [ $engine_bin = podman ]; then
  # podman-compose 1.0.3 reads a service's networks only as a list: the test's copy of
  # compose.yaml names nginx's network without its address, which --ip below gives instead.
  python3 - compose.yaml <<'EOF'
import sys, yaml
path = sys.argv[1]
doc = yaml.safe_load(open(path))
doc["services"]["nginx"]["networks"] = list(doc["services"]["nginx"]["networks"])
yaml.safe_dump(doc, open(path, "w"), sort_keys=False)
EOF
  compose_args=(--podman-args "${engine_opts[*]}" --podman-run-args "${run_opts[*]}" "${compose_args[@]}")
  networks+=("${project}_backend")
  $engine network create --subnet "$subnet" "${project}_backend" >/dev/null
  $compose "${compose_args[@]}" up -d redis fake gateway-1 gateway-2 >"$tmp/compose.log" 2>&1 ||
    { tail -30 "$tmp/compose.log"; die "compose up failed"; }
  $compose --podman-run-args "--ip $nginx_ip" "${compose_args[@]}" up -d nginx >>"$tmp/compose.log" 2>&1 ||
    { tail -30 "$tmp/compose.log"; die "compose up failed"; }
  echo "  podman-compose: network ${project}_backend made with subnet $subnet, nginx started alone with --ip $nginx_ip"
else
  $compose "${compose_args[@]}" up -d >"$tmp/compose.log" 2>&1 || { tail -30 "$tmp/compose.log"; die "compose up failed"; }
fi
cd "$root"
ctr() { $engine ps -a --format '{{.Names}}' --filter "label=com.docker.compose.project=$project" \
  --filter "label=com.docker.compose.service=$1" | head -1; }
g1=$(ctr gateway-1) g2=$(ctr gateway-2) ng=$(ctr nginx)
ip_of() { $engine inspect -f '{{range .NetworkSettings.Networks}}{{.IPAddress}}{{end}}' "$1"; }
r1="http://$(ip_of "$g1"):8080" r2="http://$(ip_of "$g2"):8080" lb="http://127.0.0.1:$lb_port"
wait_up "$r1" "$g1"
wait_up "$r2" "$g2"
wait_up "$lb" "$ng"
echo "  containers: $($engine ps --format '{{.Names}}' --filter "label=com.docker.compose.project=$project" | tr '\n' ' ')"
echo "  gateway-1 $r1, gateway-2 $r2, nginx $(ip_of "$ng") published on $lb"
out=$(curl -fsS -X POST "$r1/pool/accounts" -H "x-api-key: $admin" -H 'content-type: application/json' \
  -d '{"account_id":"shared-1","refresh_token":"compose-token"}')
echo "  add through gateway-1: $out"
grep -q '"shared-1"' <<<"$(curl -fsS "$r2/pool/status" -H "x-api-key: $admin")" || die "gateway-2 does not list it"
out=$(chat_whole "$r2" "Served by gateway-2")
grep -q '"text":"Served by gateway-2"' <<<"$out" || die "gateway-2 did not serve: $out"
echo "  whole through gateway-2: $out"
for i in 1 2; do
  [ "$(chat_stream "$lb" "Through nginx $i" | streamed_text)" = "Through nginx $i" ] || die "stream $i through nginx failed"
done
l1=$($engine logs "$g1" 2>&1 | grep -cE 'path=/v1/chat/completions .*account=shared-1' || true)
l2=$($engine logs "$g2" 2>&1 | grep -cE 'path=/v1/chat/completions .*account=shared-1' || true)
echo "  two streams through nginx: gateway-1 served $l1, gateway-2 served $l2, both on shared-1"
if [ "$l1" -lt 1 ] || [ "$l2" -lt 1 ]; then die "nginx did not spread the streams over both replicas"; fi
echo "  access log line: $($engine logs "$g1" 2>&1 | grep 'path=/v1/chat/completions' | tail -1)"
passed "an account added through gateway-1 serves through gateway-2 and through nginx on both"

begin "compose: the replicas trust X-Forwarded-For from nginx only"
# 60 requests a minute per client, counted in Redis: the host exhausts its window through nginx,
# a forged X-Forwarded-For does not get it a new one, another client behind nginx still gets through.
n=0
while [ "$(status_of "$lb/v1/models" -H "x-api-key: $client")" != 429 ]; do
  n=$((n + 1))
  [ $n -le 70 ] || die "no 429 after 70 requests through nginx"
done
other=$($engine exec "$(ctr redis)" bash -c "exec 3<>/dev/tcp/$nginx_ip/8080 && printf 'GET /v1/models HTTP/1.1\r\nHost: x\r\nx-api-key: $client\r\nConnection: close\r\n\r\n' >&3 && head -1 <&3")
echo "  host through nginx: 429 after $n more requests; redis container through nginx: $other"
grep -q ' 200' <<<"$other" || die "another client behind nginx was limited too"
forged=$(status_of "$lb/v1/models" -H "x-api-key: $client" -H "X-Forwarded-For: 203.0.113.9")
echo "  host through nginx with a forged X-Forwarded-For: $forged"
[ "$forged" = 429 ] || die "a forged X-Forwarded-For was believed"
passed
echo "container test passed"
