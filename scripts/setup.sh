#!/bin/sh
# Installs every Debian package the project needs, then builds the engine and
# the guest image. Safe to run again: each step is skipped when already done.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev libarchive-dev
  libgtest-dev libgmock-dev
  python3-pytest python3-docker docker-compose
  qemu-system-x86 qemu-system-common passt
  debootstrap e2fsprogs busybox-static
  linux-source-6.1 patch bc bison flex libelf-dev cpio xz-utils kmod lz4
  docker-registry skopeo apache2-utils curl ca-certificates socat openssl
"

missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi

# The guest image (kernel and root disk), built into a cache outside the
# checkout. The folder holding it is noted in build/ for the tests; with
# TORKA_CONTAINERS_VM set, the two files are also copied there.
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
guest_cache=${TORKA_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/torka-containers/guest}
image_folder=$($SUDO env TORKA_GUEST_CACHE="$guest_cache" guest/build-image.sh ${TORKA_CONTAINERS_VM:+"$TORKA_CONTAINERS_VM"})
image_folder=$(printf '%s\n' "$image_folder" | tail -n 1)
mkdir -p build
echo "$image_folder" > build/guest-image-folder
