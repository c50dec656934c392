#!/bin/sh
# Installs the Debian packages that are missing; apt-get update only runs when something is.
# Run as root on Debian 12.
#   setup.sh           what the build needs (and curl for the examples of the README)
#   setup.sh --test    and what the tests run (scripts/test.sh)
#   setup.sh --bench   and what the benchmarks run (bench/)
set -eu
PKGS="g++ cmake make ninja-build pkg-config ca-certificates curl openssl
libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
libssl-dev libyaml-cpp-dev libre2-dev libsqlite3-dev
libgtest-dev libgmock-dev libhiredis-dev"
case "${1:-}" in
--test | --bench)
  # promtool checks a scrape of /metrics, and a real Prometheus server scrapes the gateway.
  PKGS="$PKGS prometheus"
  # The Redis client's and the Redis pool's tests run a real Redis server of their own.
  PKGS="$PKGS redis-server"
  # The end-to-end tests drive the gateway with the official client libraries on Node.js.
  command -v node >/dev/null 2>&1 || PKGS="$PKGS nodejs"
  command -v npm >/dev/null 2>&1 || PKGS="$PKGS npm"
  # The pool dashboard test drives the page in a headless browser.
  PKGS="$PKGS chromium"
  ;;
esac
if [ "${1:-}" = "--bench" ]; then
  # Google Benchmark for bench/pool and bench/wire; nginx and wrk for the comparisons; strace and
  # valgrind (callgrind) for what one request costs (bench/cost); perf for the loop traces of
  # bench/compare/tail.sh.
  PKGS="$PKGS libbenchmark-dev nginx-light wrk strace valgrind linux-perf"
fi
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
  # The prometheus package starts a system service of its own; the tests run their own server.
  case "$missing" in
  *prometheus*) (systemctl disable --now prometheus || service prometheus stop) >/dev/null 2>&1 || true ;;
  esac
  case "$missing" in
  *redis-server*) (systemctl disable --now redis-server || service redis-server stop) >/dev/null 2>&1 || true ;;
  esac
fi
