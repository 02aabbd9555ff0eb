#!/bin/sh
# Exec instances: docker exec box true against the agent's EXEC of the same process
# file, and 1 MiB/s of exec output checked without loss (bench/exec_bench.py says how).
#
#   bench/exec_bench.sh [--runs N] [--only exec,stream] [--seconds S]
#
# TORKA_BUILD: the build folder (default build/); the guest image of scripts/setup.sh.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/exec_bench.py" "$@"
