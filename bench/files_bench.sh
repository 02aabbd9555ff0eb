#!/bin/sh
# Files: docker cp of a big file into a container against writing it straight to the VM's
# share, docker push to a local registry against uploading the same blobs with curl, and
# the engine's peak memory during each.
#
#   bench/files_bench.sh [--runs N] [--mib N] [--only cp,push]   (TORKA_BUILD: the build folder, default build/)
set -eu
exec /usr/bin/python3 "$(dirname "$0")/files_bench.py" "$@"
