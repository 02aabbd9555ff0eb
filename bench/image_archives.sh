#!/bin/sh
# Image archives: docker save against tar of the same blobs, docker load against docker
# pull of the same image from a local registry, and the engine's peak memory during each.
#
#   bench/image_archives.sh [--runs N] [--image NAME]   (TORKA_BUILD: the build folder, default build/)
set -eu
exec /usr/bin/python3 "$(dirname "$0")/image_archives.py" "$@"
