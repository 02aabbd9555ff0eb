#!/bin/sh
# Pull benchmark: docker pull of a ~48 MB, three-layer image through the engine from a
# local registry, against the floor measured in the same run (curl of the same blobs and
# one tar per layer in the VM through the agent). Prints both times, the ratio and where
# the engine's time goes.
#
#   bench/pull_bench.sh [RUNS]      (TORKA_BUILD: the build folder, default build/)
set -eu
exec /usr/bin/python3 "$(dirname "$0")/pull_bench.py" "$@"
