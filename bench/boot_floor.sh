#!/bin/bash
# Boot floor: seconds from launching QEMU to the first line printed by user
# space, with a one-line init (BusyBox) instead of the agent. This is the
# least any VM start can take on this host; other benchmarks compare with it.
#
#   bench/boot_floor.sh [RUNS]
#
# The baseline, measured in the same run, is QEMU with the same machine and
# devices started halted and told to quit: the cost of QEMU itself.
# Uses KVM when /dev/kvm works with a CPU that has vmx/svm, else TCG
# (TORKA_VM_ACCEL=kvm|tcg forces one). The image comes from TORKA_TEST_VM_FILES
# or guest/build-image.sh. The last line printed is the boot floor in seconds.
set -eu
set -o pipefail

RUNS=${1:-3}
REPO=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${TORKA_TEST_VM_FILES:-}" ]; then
    IMAGE=$TORKA_TEST_VM_FILES
else
    IMAGE=$("$REPO/guest/build-image.sh" | tail -1)
fi
[ -f "$IMAGE/vmlinuz" ] && [ -f "$IMAGE/root.ext4" ] || { echo "no guest image in $IMAGE" >&2; exit 1; }

accel=${TORKA_VM_ACCEL:-}
if [ -z "$accel" ]; then
    accel=tcg
    if [ -r /dev/kvm ] && [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then accel=kvm; fi
fi
cpu=max
[ "$accel" = kvm ] && cpu=host

WORK=$(mktemp -d "${TMPDIR:-/tmp}/torka-boot-floor.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cp --sparse=always "$IMAGE/root.ext4" "$WORK/root.ext4"
truncate -s 1G "$WORK/data.img"

APPEND='console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/bin/busybox.static quiet loglevel=3 panic=-1 -- sh -c "while [ ! -c /dev/hvc0 ]; do /bin/busybox.static usleep 1000; done; echo BOOT-FLOOR >/dev/hvc0; /bin/busybox.static poweroff -f"'

MEMORY=1024
QEMU_ARGS=(
    -machine "q35,accel=$accel" -cpu "$cpu" -smp 2 -m "${MEMORY}M"
    -object "memory-backend-memfd,id=mem,size=${MEMORY}M,share=on" -machine memory-backend=mem
    -nodefaults -no-user-config -display none -serial none
    -drive "file=$WORK/root.ext4,format=raw,if=none,id=root,discard=unmap" -device virtio-blk-pci,drive=root
    -drive "file=$WORK/data.img,format=raw,if=none,id=data,discard=unmap,detect-zeroes=unmap"
    -device virtio-blk-pci,drive=data
    -device virtio-serial-pci -chardev "file,id=console0,path=$WORK/console.log"
    -device virtconsole,chardev=console0
    -device virtio-rng-pci -device virtio-balloon-pci,free-page-reporting=on -no-reboot
)

now() { date +%s.%N; }

# Seconds from launch until the guest printed its line.
boot_once() {
    local start pid
    rm -f "$WORK/console.log"
    start=$(now)
    qemu-system-x86_64 "${QEMU_ARGS[@]}" -monitor none -kernel "$IMAGE/vmlinuz" -append "$APPEND" \
        </dev/null >/dev/null 2>"$WORK/qemu.err" &
    pid=$!
    while ! grep -qs BOOT-FLOOR "$WORK/console.log"; do
        if ! kill -0 "$pid" 2>/dev/null; then
            echo "the guest ended without printing its line:" >&2
            cat "$WORK/qemu.err" "$WORK/console.log" >&2 2>/dev/null || true
            exit 1
        fi
        sleep 0.02
    done
    echo "$(now) - $start" | bc -l
    wait "$pid" || true
}

# Seconds for QEMU to start with the same devices, halted, and quit.
qemu_alone_once() {
    local start
    start=$(now)
    echo quit | qemu-system-x86_64 "${QEMU_ARGS[@]}" -S -monitor stdio >/dev/null 2>&1
    echo "$(now) - $start" | bc -l
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

boots=$(for _ in $(seq "$RUNS"); do boot_once; done | median)
alone=$(for _ in $(seq "$RUNS"); do qemu_alone_once; done | median)
printf 'boot to user space (%s, median of %d): %.2f s; QEMU start and quit alone: %.2f s; ratio %.1f\n' \
    "$accel" "$RUNS" "$boots" "$alone" "$(echo "$boots / $alone" | bc -l)"
printf '%.2f\n' "$boots"
