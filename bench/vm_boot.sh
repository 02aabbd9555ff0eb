#!/bin/sh
# Boot of the container VM as the engine starts it (helpers, QEMU, kernel, the
# agent's init, up to the agent's first PONG), against the floor measured in
# the same run: a bare QEMU boot of the same kernel and root disk with a
# one-line init (bench/boot_floor.sh).
#
#   bench/vm_boot.sh [RUNS]        (default 3; the engine's first boot is extra)
#
# The engine's side is held by torka-vm-driver (TORKA_BUILD, default build/).
# bench/vm_agent.py measures the agent's requests and PROXY throughput.
set -eu
cd "$(dirname "$0")/.."
RUNS=${1:-3}
# Both sides boot the same image: the one the tests use.
TORKA_TEST_VM_FILES=${TORKA_TEST_VM_FILES:-$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "tests/e2e/fixtures")
import vm_driver; print(vm_driver.image_folder() or "")')}
[ -n "$TORKA_TEST_VM_FILES" ] || { echo "vm_boot: no guest image (run scripts/setup.sh)" >&2; exit 1; }
export TORKA_TEST_VM_FILES
floor=$(bench/boot_floor.sh "$RUNS" | tee /dev/stderr | tail -1)
exec /usr/bin/python3 bench/vm_agent.py --only boot --boots "$RUNS" --floor "$floor"
