#!/bin/sh
# Configures and builds the engine, its tools and its tests into build/.
set -eu
cd "$(dirname "$0")/.."
BUILD="${TORKA_BUILD:-$PWD/build}"
if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTORKA_STRICT_SOURCES=ON >/dev/null
fi
ninja -C "$BUILD" -j"$(nproc)"
