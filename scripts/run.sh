#!/bin/sh
# Sets everything up (packages, build, guest image) and runs the engine in the
# foreground on the default engine folder. Point the docker CLI at the printed
# DOCKER_HOST. Extra arguments go to the engine (for example --memory 2048).
set -eu
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
IMAGE="$(cat build/guest-image-folder)"

# The engine's VM files live in its folder (<root>/VM/3); the VM writes to its
# root disk, so it gets its own copy of the built image, renewed when the image changes.
ROOT="${TORKA_CONTAINERS_ROOT:-${XDG_DATA_HOME:-$HOME/.local/share}/Torka/Containers}"
VM="$ROOT/VM/3"
mkdir -p "$VM"
# The image folder's name carries the hash of its recipe: a new name is a new image.
if [ "$(cat "$VM/source" 2>/dev/null)" != "$IMAGE" ]; then
    echo "run: installing the guest image into $VM"
    cp --sparse=always "$IMAGE/vmlinuz" "$IMAGE/root.ext4" "$VM/"
    echo "$IMAGE" > "$VM/source"
fi
echo "run: starting the engine; use: export DOCKER_HOST=unix://$HOME/.torka/docker.sock"
exec build/bin/torka-containers "$@"
