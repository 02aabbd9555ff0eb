#!/bin/sh
# Sets everything up (packages, build, guest image, test fixtures) and runs every
# test: unit tests, bounded fuzzing, then the end-to-end tests against the real
# engine, the real VM and the real docker CLI.
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh

echo "== unit tests"
ctest --test-dir build --output-on-failure -j2

if [ -x tests/fuzz/run.sh ]; then
    echo "== fuzzing (bounded)"
    tests/fuzz/run.sh
fi

# The buildx plugin the build tests drive (cached outside the checkout).
mkdir -p build
tests/fixtures/buildx/build-buildx.sh > build/buildx-plugin

echo "== end-to-end tests"
/usr/bin/python3 -m pytest -q --durations=15 tests/e2e "$@"
