#!/bin/sh
# Installs every Debian package the project needs, then builds the engine and
# the guest image. Safe to run again: each step is skipped when already done.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libzstd-dev
  libgtest-dev libgmock-dev
  python3-pytest python3-docker docker-compose
  qemu-system-x86 qemu-system-common passt
  debootstrap e2fsprogs busybox-static
  linux-source-6.1 bc bison flex libelf-dev cpio xz-utils kmod
  docker-registry skopeo apache2-utils curl ca-certificates socat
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
