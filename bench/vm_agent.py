#!/usr/bin/python3
"""Requests to the container VM's agent as the engine makes them, against
baselines measured in the same run and the same VM.

Holds the VM with torka-vm-driver (the engine's ContainerVM and ContainerAgent,
tests/e2e/fixtures/vm_driver.cpp) and measures:

  boot      start to the agent's first PONG: the first boot (which also makes
            the data disk's file system) and the median of the next ones
  sh        an `SH true` round trip (median of 50) against a bare PING round
            trip (median of 50): what a shell request adds to a connection
  parallel  100 `SH true` requests at once, total time, against 100 times
            the single round trip
  proxy     PROXY throughput: N MiB (default 256) pushed through a host
            listener that the engine's relay joins to a TCP echo in the VM
            (the published-port path: relay_join, the agent's PROXY, the
            vsock transport), while reading the echo back; against a raw
            virtio-serial port of the same VM whose guest end runs the same
            echo (`cat`). The echo loop is bench/vsock_throughput.py's.

  bench/vm_agent.py [--mib N] [--boots N] [--only boot,sh,parallel,proxy] [--floor SECONDS]

--floor takes bench/boot_floor.sh's last line (bench/vm_boot.sh passes it) to
print the boot ratio against a bare boot of the same kernel.
Environment: TORKA_BUILD (the build folder), TORKA_TEST_VM_FILES (the image).
"""
import argparse
import os
import shutil
import socket
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e", "fixtures"))
import vm_driver  # noqa: E402
from vsock_throughput import echo_run  # noqa: E402

SETTINGS = ["--memory", "1024", "--cpus", "2"]  # boot_floor.sh's size
ECHO_PORT = 7070


def ms(seconds):
    return seconds * 1000


def bench_boot(runs, floor):
    vm = vm_driver.VmDriver(args=SETTINGS).start()
    try:
        first = vm.must("start", 180)["seconds"]
        later = []
        for _ in range(runs):
            vm.must("stop")
            later.append(vm.must("start", 180)["seconds"])
        median = statistics.median(later)
        print("start to first PONG: first boot %.2f s (makes the data disk's file system), "
              "later boots %.2f s (median of %d)" % (first, median, runs))
        if floor:
            print("bare boot of the same kernel to user space (bench/boot_floor.sh): %.2f s" % floor)
            print("ratio engine start / bare boot: %.2f (first boot %.2f)" % (median / floor, first / floor))
    finally:
        vm.cleanup()


def bench_requests(vm, parts):
    vm.must("start", 180)
    vm.must("time-sh 5 true")  # warm up
    if "sh" in parts or "parallel" in parts:
        pings = [vm.must("ping")["seconds"] for _ in range(50)]
        shells = vm.must("time-sh 50 true", 300)["seconds"]
        ping, shell = statistics.median(pings), statistics.median(shells)
    if "sh" in parts:
        print("SH true round trip: %.1f ms (median of 50); PING round trip %.1f ms; ratio %.2f" % (
            ms(shell), ms(ping), shell / ping))
    if "parallel" in parts:
        answer = vm.must("concurrent-sh 100 true", 600)
        print("100 concurrent SH true: %.2f s total, %d failed; one after the other would take %.2f s; "
              "ratio %.2f" % (answer["seconds"], answer["failures"], 100 * shell, answer["seconds"] / (100 * shell)))


def serial_wrapper(folder, serial_socket):
    """A TORKA_ENGINE_BIN folder whose QEMU also gets a virtio-serial port named "bench",
    served by QEMU on a Unix socket."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "qemu-system-x86_64")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s \"$@\" -chardev socket,id=bench,path=%s,server=on,wait=off "
                "-device virtserialport,chardev=bench,name=bench\n" % (shutil.which("qemu-system-x86_64"),
                                                                     serial_socket))
    os.chmod(path, 0o755)
    return folder


def bench_proxy(vm, total):
    vm.must("start", 180)
    # The serial port's guest end reads end of file while the host end is not connected:
    # connect first, then start the guest's echo.
    serial = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    serial.connect(vm.serial_socket)
    output, status = vm.sh(
        "(setsid busybox.static nc -ll -p %d -e cat </dev/null >/dev/null 2>&1 &); "
        "for p in /sys/class/virtio-ports/*; do [ \"$(cat $p/name 2>/dev/null)\" = bench ] && port=${p##*/}; done; "
        "[ -n \"$port\" ] || { echo no bench port; exit 1; }; "
        "(setsid sh -c \"exec cat <>/dev/$port >&0\" </dev/null >/dev/null 2>&1 &); "
        "for i in $(seq 100); do ss -Hltn 'sport = :%d' | grep -q . && exit 0; sleep 0.05; done; exit 1"
        % (ECHO_PORT, ECHO_PORT))
    if status != 0:
        raise SystemExit("the echo servers in the VM didn't start: " + output)
    listener = os.path.join(vm.runtime_base, "published.sock")
    vm.must("proxy-listen %s %d" % (listener, ECHO_PORT))

    proxy = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    proxy.connect(listener)
    proxy_seconds, proxy_ok = echo_run(proxy, total)
    proxy.close()

    serial_seconds, serial_ok = echo_run(serial, total)
    serial.close()

    rate = lambda seconds: total / seconds / 1e6  # noqa: E731
    print("PROXY through the agent (published-port path): %8.1f MB/s each way (%.1f s)%s" % (
        rate(proxy_seconds), proxy_seconds, "" if proxy_ok else "  DATA MISMATCH"))
    print("raw virtio-serial echo, same VM:               %8.1f MB/s each way (%.1f s)%s" % (
        rate(serial_seconds), serial_seconds, "" if serial_ok else "  DATA MISMATCH"))
    print("ratio PROXY / virtio-serial: %.2f" % (serial_seconds / proxy_seconds))
    return proxy_ok and serial_ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mib", type=int, default=256, help="MiB each way through PROXY (default 256)")
    parser.add_argument("--boots", type=int, default=3, help="boots after the first (default 3)")
    parser.add_argument("--only", default="boot,sh,parallel,proxy")
    parser.add_argument("--floor", type=float, default=0.0, help="bench/boot_floor.sh's result in seconds")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    if not vm_driver.driver_binary() or not vm_driver.image_folder():
        print("vm_agent: needs torka-vm-driver (TORKA_BUILD=%s) and the guest image" % vm_driver.build_folder())
        return 1

    if "boot" in parts:
        bench_boot(args.boots, args.floor)
    ok = True
    if parts & {"sh", "parallel", "proxy"}:
        runtime = tempfile.mkdtemp(prefix="tvb-", dir="/tmp")
        serial_socket = os.path.join(runtime, "serial.sock")
        env = {"TORKA_ENGINE_BIN": serial_wrapper(os.path.join(runtime, "bin"), serial_socket)}
        vm = vm_driver.VmDriver(args=SETTINGS, env=env, runtime=runtime)
        vm.serial_socket = serial_socket
        try:
            vm.start()
            bench_requests(vm, parts)
            if "proxy" in parts:
                ok = bench_proxy(vm, args.mib << 20)
        finally:
            vm.cleanup()
            shutil.rmtree(runtime, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
