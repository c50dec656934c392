#!/bin/sh
# Installs what is missing, builds in Release and runs the gateway with etc/gateway.yaml.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DZG_TESTS=OFF -DZG_BENCH=OFF >/dev/null
cmake --build build/release --target zelto-gateway -j"$(nproc)"
export CONFIG_PATH="${CONFIG_PATH:-etc/gateway.yaml}"
exec ./build/release/zelto-gateway
