#!/bin/sh
# The processor cost of health checks: running containers with 1-second checks against
# the same containers without, engine and VM (bench/health_checks.py says how).
#
#   bench/health_checks.sh [--containers N] [--seconds S]
#
# TORKA_BUILD: the build folder (default build/); the guest image of scripts/setup.sh.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/health_checks.py" "$@"
