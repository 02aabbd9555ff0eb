#!/bin/sh
# Published ports: TCP throughput, new connections per second and UDP round trips
# through a published port, each against the agent's own relay into the same
# container service in the same run (bench/published_ports.py says how).
#
#   bench/published_ports.sh [--runs N] [--only throughput,connections,udp]
#                            [--mib N] [--seconds S]
#
# TORKA_BUILD: the build folder (default build/); the guest image of scripts/setup.sh.
set -eu
exec /usr/bin/python3 "$(dirname "$0")/published_ports.py" "$@"
