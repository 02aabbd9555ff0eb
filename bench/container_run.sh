#!/bin/sh
# Running containers: warm and cold docker run, docker start -a, 20 runs at once,
# a bind's read speed and the engine's cost of idle containers, each against a
# floor measured in the same run (bench/container_run.py says which).
#
#   bench/container_run.sh [--runs N] [--only warm,start,cold,parallel,bind,idle]
#                          [--parallel N] [--mib N] [--containers N] [--seconds S]
#
# TORKA_BUILD: the build folder (default build/); the guest image of scripts/setup.sh.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/container_run.py" "$@"
