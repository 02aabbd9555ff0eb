#!/bin/sh
# Image builds: the classic `docker build` of a 3-step Dockerfile, with --no-cache and
# fully cached, against `buildctl build` of the same context in the same VM through the
# agent (bench/build_bench.py says how).
#
#   bench/build_bench.sh [--runs N] [--warmup N] [--only nocache,cached]
#
# TORKA_BUILD: the build folder (default build/); the guest image of scripts/setup.sh.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/build_bench.py" "$@"
