#!/bin/bash
# Builds the container VM's guest image: a kernel (vmlinuz) and an ext4 root
# disk (root.ext4).
#
#   guest/build-image.sh [OUT_DIR]
#
# Everything is built into a cache outside the checkout, in three parts that
# each have their own key, so that a change rebuilds only what it touches:
#
#   kernel-<key>/  vmlinuz, config   key: kernel.config, kernel-*.patch + the kernel recipe
#                                         below + linux-source version
#   tree-<key>/    the Debian tree    key: package list + the tree recipe
#   buildkit-<key>/ buildkitd, buildctl key: BuildKit's version + the Go toolchain
#                                         + the recipe below
#   root-<key>/    root.ext4          key: tree key + BuildKit key + guest/vagent, guest/vroot,
#                                         guest/rootfs, the engine headers they
#                                         include + the root disk recipe
#   image-<kernel key>-<root key>/   vmlinuz and root.ext4 (hard links)
#
# The last line written to standard output is the image folder; progress goes
# to standard error. With OUT_DIR, both files are also copied there (sparse).
# The cached files must never be booted in place: the VM writes to its root
# disk, so callers boot a copy (OUT_DIR is such a copy).
#
# Each part is built in a work folder inside the cache and renamed into place
# only when complete, so an interrupted build never leaves a half-made entry.
# Needs root (debootstrap, and file owners in the root disk).
#
# Environment:
#   TORKA_GUEST_CACHE        cache folder (default $XDG_CACHE_HOME/torka-containers/guest)
#   TORKA_GUEST_MIRROR       Debian mirror for debootstrap (default: the one apt uses)
#   TORKA_GUEST_VAGENT_SRC   folder of the agent's sources (default guest/vagent)
#   TORKA_GUEST_VROOT_SRC    folder of vroot's sources (default guest/vroot)
#   TORKA_BUILD_JOBS         parallel compile jobs (default: number of processors)
set -eu
set -o pipefail

GUEST_DIR=$(cd "$(dirname "$0")" && pwd)
CACHE=${TORKA_GUEST_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/torka-containers/guest}
OUT_DIR=${1:-}
VAGENT_SRC=${TORKA_GUEST_VAGENT_SRC:-$GUEST_DIR/vagent}
VROOT_SRC=${TORKA_GUEST_VROOT_SRC:-$GUEST_DIR/vroot}
# Header-only pieces of the engine's base that the guest programs include.
SHARED_HEADERS=("$GUEST_DIR/../src/base/UniqueFd.h")
JOBS=${TORKA_BUILD_JOBS:-$(nproc)}

KERNEL_PACKAGE=linux-source-6.1
KERNEL_TARBALL=/usr/src/linux-source-6.1.tar.xz
SUITE=bookworm
# Debian packages of the root disk, beside debootstrap's minimal base.
TREE_PACKAGES="crun busybox-static e2fsprogs iptables iproute2 procps tini gzip zstd tar
    util-linux mount ca-certificates"
# BuildKit, built from its Go module at this version (static, no cgo) and run in the VM.
BUILDKIT_MODULE=github.com/moby/buildkit
BUILDKIT_VERSION=v0.35.1
GO=${TORKA_GO:-/usr/local/go/bin/go}
# Cache entries of each kind kept besides the ones this run uses.
KEEP=3

log() { echo "guest-image: $*" >&2; }
die() { log "error: $*"; exit 1; }

# --- work folders ---------------------------------------------------------

WORK_DIRS=()

# Unmounts whatever is still mounted below a folder (debootstrap mounts /proc
# and /sys in its target and leaves them there when it fails).
unmount_below() {
    local dir mounts
    dir=$(realpath "$1")
    mounts=$(awk -v d="$dir/" 'index($2, d) == 1 { print $2 }' /proc/mounts | sort -r)
    while IFS= read -r m; do
        [ -z "$m" ] || umount -l "$m" 2>/dev/null || true
    done <<<"$mounts"
}

remove_tree() {
    [ -e "$1" ] || return 0
    unmount_below "$1"
    rm -rf --one-file-system "$1"
}

cleanup() {
    local d
    for d in "${WORK_DIRS[@]}"; do remove_tree "$d"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# Sets $work to a new work folder, removed when the script ends.
new_work_dir() {
    work=$(mktemp -d "$CACHE/.work-$1.XXXXXX")
    WORK_DIRS+=("$work")
}

# Keeps the newest $KEEP entries of one kind (by last use) plus the one in use.
prune() {
    local kind=$1 current=$2 n=0 d
    while IFS= read -r d; do
        [ -n "$d" ] && [ "$d" != "$current" ] || continue
        n=$((n + 1))
        if [ "$n" -gt "$KEEP" ]; then
            log "removing old cache entry $(basename "$d")"
            remove_tree "$d"
        fi
    done <<<"$(ls -1dt "$CACHE/$kind"-* 2>/dev/null)"
}

hash_text() { sha256sum | cut -c1-16; }

# Hash of every file below the given folders: relative path, type, mode and content.
hash_files() {
    local dir
    for dir in "$@"; do
        [ -d "$dir" ] || { echo "absent $dir"; continue; }
        (cd "$dir" && find . \( -type f -o -type l \) -printf '%p %y %m %l\n' | LC_ALL=C sort)
        (cd "$dir" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum)
    done | hash_text
}

# --- kernel ---------------------------------------------------------------

# Fails unless every option line of the fragment is in the final .config
# exactly: an option whose dependencies are missing is silently dropped by
# kconfig, which would give a kernel that boots but lacks a feature.
check_kernel_config() {
    local config=$1 line missing=""
    while IFS= read -r line; do
        case "$line" in
            CONFIG_*=* | "# CONFIG_"*" is not set") ;;
            *) continue ;;
        esac
        grep -qxF -- "$line" "$config" || missing="$missing
    $line (got: $(grep -E "^(# )?${line%%=*}[= ]" "$config" || echo absent))"
    done < "$GUEST_DIR/kernel.config"
    [ -z "$missing" ] || die "kernel options missing from the final configuration:$missing"
}

# Builds bzImage from Debian's kernel source with the guest's changes
# (kernel-*.patch) and configuration: allnoconfig with kernel.config forced
# on top, all built in, no modules.
build_kernel() {
    local work=$1 src
    log "kernel: unpacking $KERNEL_TARBALL"
    tar -xJf "$KERNEL_TARBALL" -C "$work"
    src=$(echo "$work"/linux-source-*)
    [ -f "$src/Makefile" ] || die "no kernel source in $KERNEL_TARBALL"
    local change
    for change in "$GUEST_DIR"/kernel-*.patch; do
        [ -f "$change" ] || continue
        log "kernel: applying $(basename "$change")"
        patch -d "$src" -p1 --forward --quiet < "$change" >&2 || die "$(basename "$change") doesn't apply"
    done
    log "kernel: configuring"
    make -C "$src" -s ARCH=x86_64 KCONFIG_ALLCONFIG="$GUEST_DIR/kernel.config" allnoconfig >&2
    check_kernel_config "$src/.config"
    log "kernel: compiling with $JOBS jobs (takes several minutes)"
    make -C "$src" ARCH=x86_64 -j"$JOBS" KBUILD_BUILD_USER=torka KBUILD_BUILD_HOST=torka \
        bzImage >&2
    check_kernel_config "$src/.config"
    mkdir "$work/out"
    cp "$src/arch/x86/boot/bzImage" "$work/out/vmlinuz"
    cp "$src/.config" "$work/out/config"
}

kernel_key() {
    {
        cat "$GUEST_DIR/kernel.config" "$GUEST_DIR"/kernel-*.patch
        declare -f check_kernel_config build_kernel
        dpkg-query -W -f='${Package} ${Version}\n' "$KERNEL_PACKAGE"
        gcc --version | sed -n 1p
    } | hash_text
}

# --- Debian tree ----------------------------------------------------------

# The Debian mirror apt uses (the only one these machines can reach).
apt_mirror() {
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
        awk '/^URIs:/ { u = $2 } /^Suites:/ && / '"$SUITE"'( |$)/ && u != "" { print u; exit }')
    [ -n "$uri" ] || uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
        awk '$1 == "deb" && $3 == "'"$SUITE"'" { print $2; exit }')
    [ -n "$uri" ] || die "no Debian mirror for $SUITE in apt's sources: set TORKA_GUEST_MIRROR"
    echo "$uri"
}

# debootstrap's minimal base plus the guest's packages, without documentation,
# translations and package lists.
build_tree() {
    local work=$1 tree=$1/tree mirror
    mirror=${TORKA_GUEST_MIRROR:-$(apt_mirror)}
    log "tree: debootstrap $SUITE from $mirror"
    debootstrap --variant=minbase --include="$(echo $TREE_PACKAGES | tr ' ' ,)" \
        "$SUITE" "$tree" "$mirror" >&2
    unmount_below "$tree"
    log "tree: trimming"
    rm -rf "$tree"/usr/share/doc/* "$tree"/usr/share/man/* "$tree"/usr/share/info/* \
        "$tree"/usr/share/locale/* "$tree"/usr/share/lintian "$tree"/usr/share/linda \
        "$tree"/var/lib/apt/lists/* "$tree"/var/cache/apt/* "$tree"/var/cache/debconf/*-old \
        "$tree"/var/log/*.log "$tree"/var/log/apt/* "$tree"/debootstrap
    find "$tree"/var/cache "$tree"/var/lib/apt -name '*.deb' -delete
    # Static tools that are bound into containers, where no libraries exist.
    cp "$tree/usr/bin/busybox" "$tree/usr/bin/busybox.static"
    cp "$tree/usr/bin/tini-static" "$tree/usr/sbin/tini-static"
}

tree_key() {
    { echo "$SUITE $TREE_PACKAGES"; declare -f build_tree; } | hash_text
}

# --- BuildKit -------------------------------------------------------------

# buildkitd and buildctl from BuildKit's module through the Go module proxy (checked
# against the module checksum database by the go command). The module declares exclude
# directives, which `go install module@version` refuses, so it is built in a copy of
# the downloaded module.
build_buildkit() {
    local work=$1 dir
    log "buildkit: downloading $BUILDKIT_MODULE@$BUILDKIT_VERSION"
    dir=$(GOFLAGS=-mod=mod "$GO" mod download -json "$BUILDKIT_MODULE@$BUILDKIT_VERSION" |
        sed -n 's/^[[:space:]]*"Dir": "\(.*\)",$/\1/p')
    [ -n "$dir" ] && [ -f "$dir/go.mod" ] || die "the Go module proxy gave no $BUILDKIT_MODULE@$BUILDKIT_VERSION"
    cp -r "$dir" "$work/src"
    chmod -R u+w "$work/src"
    log "buildkit: compiling buildkitd and buildctl (takes several minutes)"
    mkdir "$work/out"
    (cd "$work/src" && CGO_ENABLED=0 GOFLAGS=-mod=mod "$GO" build -trimpath \
        -ldflags "-s -w -X $BUILDKIT_MODULE/version.Version=$BUILDKIT_VERSION" \
        -o "$work/out/" ./cmd/buildkitd ./cmd/buildctl) >&2
    [ -x "$work/out/buildkitd" ] && [ -x "$work/out/buildctl" ] || die "BuildKit's build made no binaries"
}

buildkit_key() {
    { echo "$BUILDKIT_MODULE $BUILDKIT_VERSION"; "$GO" version; declare -f build_buildkit; } | hash_text
}

# --- root disk ------------------------------------------------------------

compile_static() {
    local name=$1 srcdir=$2 out=$3
    ls "$srcdir"/*.cpp >/dev/null 2>&1 || die "$name: no C++ sources in $srcdir"
    log "root: compiling $name"
    g++ -std=c++20 -O2 -static -pthread -Wall -Wextra -I"$GUEST_DIR" -I"$srcdir" \
        -o "$out" "$srcdir"/*.cpp
}

# A copy of the cached tree (hard links: files that change are replaced, never
# written in place), our programs, the overlay files, and mkfs.ext4 -d over it.
build_root() {
    local work=$1 tree_dir=$2 buildkit_dir=$3 tree=$1/tree size_mb
    compile_static vagent "$VAGENT_SRC" "$work/vagent"
    compile_static vroot "$VROOT_SRC" "$work/vroot"
    log "root: assembling the tree"
    cp -al "$tree_dir" "$tree"
    install -m 0755 "$work/vagent" "$tree/usr/sbin/vagent"
    install -m 0755 "$work/vroot" "$tree/usr/bin/vroot"
    install -m 0755 "$buildkit_dir/buildkitd" "$tree/usr/local/bin/buildkitd"
    install -m 0755 "$buildkit_dir/buildctl" "$tree/usr/local/bin/buildctl"
    if [ -d "$GUEST_DIR/rootfs" ]; then
        (cd "$GUEST_DIR/rootfs" && find . ! -type d -print0 | LC_ALL=C sort -z) |
            while IFS= read -r -d '' f; do
                mkdir -p "$tree/$(dirname "$f")"
                cp -d --no-preserve=ownership --preserve=mode --remove-destination \
                    "$GUEST_DIR/rootfs/$f" "$tree/$f"
            done
    fi
    mkdir -p "$tree/data" "$tree/home" "$tree/run" "$tree/tmp" "$tree/root"
    chmod 0755 "$tree/data" "$tree/home" "$tree/run"
    chmod 1777 "$tree/tmp"
    chmod 0700 "$tree/root"
    ln -sfn ../proc/self/mounts "$tree/etc/mtab"
    size_mb=$(( $(du -sm "$tree" | cut -f1) + 256 ))
    log "root: making a ${size_mb} MiB ext4 image"
    mkdir "$work/out"
    truncate -s "${size_mb}M" "$work/out/root.ext4"
    mkfs.ext4 -q -F -T default -b 4096 -m 0 -L torka-root -d "$tree" "$work/out/root.ext4" >&2
}

root_key() {
    {
        echo "$1 $2"
        declare -f compile_static build_root
        hash_files "$VAGENT_SRC" "$VROOT_SRC" "$GUEST_DIR/rootfs"
        cat "${SHARED_HEADERS[@]}" | hash_text
        g++ --version | sed -n 1p
        mkfs.ext4 -V 2>&1 | sed -n 1p
    } | hash_text
}

# --- main -----------------------------------------------------------------

[ "$(uname -m)" = x86_64 ] || die "only x86_64 hosts are supported"
[ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap and the root disk's file owners)"
for tool in make gcc g++ debootstrap mkfs.ext4 flock lz4 bc flex bison; do
    command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup.sh"
done
[ -x "$GO" ] || die "Go is missing at $GO (set TORKA_GO): it builds BuildKit"
[ -f "$KERNEL_TARBALL" ] || die "$KERNEL_TARBALL is missing: run scripts/setup.sh ($KERNEL_PACKAGE)"
mkdir -p "$CACHE"

# One build at a time per cache; a second caller waits and then finds it built.
exec 9>"$CACHE/.lock"
if ! flock -n 9; then
    log "waiting for another build using $CACHE"
    flock 9
fi
# Work folders left by a killed build (the lock says no build runs now).
for d in "$CACHE"/.work-*; do remove_tree "$d"; done

started=$(date +%s)

kkey=$(kernel_key)
kernel_dir=$CACHE/kernel-$kkey
if [ ! -f "$kernel_dir/vmlinuz" ]; then
    t=$(date +%s)
    new_work_dir kernel
    build_kernel "$work"
    mv "$work/out" "$kernel_dir"
    remove_tree "$work"
    log "kernel: built in $(( $(date +%s) - t )) s"
fi

tkey=$(tree_key)
tree_dir=$CACHE/tree-$tkey
if [ ! -d "$tree_dir" ]; then
    t=$(date +%s)
    new_work_dir tree
    build_tree "$work"
    mv "$work/tree" "$tree_dir"
    remove_tree "$work"
    log "tree: built in $(( $(date +%s) - t )) s"
fi

bkey=$(buildkit_key)
buildkit_dir=$CACHE/buildkit-$bkey
if [ ! -x "$buildkit_dir/buildkitd" ]; then
    t=$(date +%s)
    new_work_dir buildkit
    build_buildkit "$work"
    mv "$work/out" "$buildkit_dir"
    remove_tree "$work"
    log "buildkit: built in $(( $(date +%s) - t )) s"
fi

rkey=$(root_key "$tkey" "$bkey")
root_dir=$CACHE/root-$rkey
if [ ! -f "$root_dir/root.ext4" ]; then
    t=$(date +%s)
    new_work_dir root
    build_root "$work" "$tree_dir" "$buildkit_dir"
    mv "$work/out" "$root_dir"
    remove_tree "$work"
    log "root: built in $(( $(date +%s) - t )) s"
fi

image_dir=$CACHE/image-$kkey-$rkey
if [ ! -f "$image_dir/root.ext4" ]; then
    new_work_dir image
    mkdir "$work/out"
    ln "$kernel_dir/vmlinuz" "$work/out/vmlinuz"
    ln "$root_dir/root.ext4" "$work/out/root.ext4"
    mv "$work/out" "$image_dir"
fi
touch "$kernel_dir" "$tree_dir" "$buildkit_dir" "$root_dir" "$image_dir"

prune image "$image_dir"
prune root "$root_dir"
prune tree "$tree_dir"
prune buildkit "$buildkit_dir"
prune kernel "$kernel_dir"

if [ -n "$OUT_DIR" ]; then
    mkdir -p "$OUT_DIR"
    for f in vmlinuz root.ext4; do
        cp --sparse=always "$image_dir/$f" "$OUT_DIR/.$f.new"
        mv -f "$OUT_DIR/.$f.new" "$OUT_DIR/$f"
    done
    log "copied to $OUT_DIR"
fi

log "image ready in $(( $(date +%s) - started )) s: kernel $(du -h --apparent-size "$image_dir/vmlinuz" | cut -f1)," \
    "root disk $(du -h --apparent-size "$image_dir/root.ext4" | cut -f1) ($(du -h "$image_dir/root.ext4" | cut -f1) used)"
echo "$image_dir"
