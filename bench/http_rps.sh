#!/bin/sh
# Requests per second of GET /_ping and GET /version on the engine's socket,
# against the floor of a minimal C++ responder on a Unix socket, in one run.
# Goal: at least 0.5 of the floor.
set -eu
cd "$(dirname "$0")/.."
BUILD="${TORKA_BUILD:-$PWD/build}"
CONNECTIONS="${CONNECTIONS:-8}"
REQUESTS="${REQUESTS:-5000}"
work="$(mktemp -d /tmp/torka-bench-XXXXXX)"
root="$(mktemp -d "$HOME/.torka-bench-XXXXXX")"
trap 'kill $engine $floor 2>/dev/null || true; rm -rf "$work" "$root"' EXIT

"$BUILD/bench/bench_minimal_responder" "$work/floor.sock" & floor=$!
TORKA_CONTAINERS_ROOT="$root" "$BUILD/bin/torka-containers" --socket "$work/engine.sock" >/dev/null 2>&1 & engine=$!
for i in $(seq 100); do [ -S "$work/engine.sock" ] && [ -S "$work/floor.sock" ] && break; sleep 0.1; done

load() { "$BUILD/bench/bench_http_load" "$1" "$2" "$CONNECTIONS" "$REQUESTS"; }
load "$work/floor.sock" /_ping >/dev/null   # warm up both
load "$work/engine.sock" /_ping >/dev/null
floor_rps=$(load "$work/floor.sock" /_ping)
ping_rps=$(load "$work/engine.sock" /_ping)
version_rps=$(load "$work/engine.sock" /v1.50/version)
echo "floor (minimal responder): $floor_rps requests/s"
echo "engine GET /_ping:         $ping_rps requests/s, ratio $(echo "scale=2; $ping_rps / $floor_rps" | bc)"
echo "engine GET /version:       $version_rps requests/s, ratio $(echo "scale=2; $version_rps / $floor_rps" | bc)"
