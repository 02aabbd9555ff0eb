#!/usr/bin/python3
"""Throughput of torka-vsock against a raw virtio-serial port in the same VM.

Boots one test VM (QEMU TCG, the project's guest kernel, the vsock_peer guest
program from tests/e2e/fixtures) that has both the vhost-user socket device
served by torka-vsock and a virtio-serial port whose QEMU chardev is a Unix
socket. In the guest, vsock port 1024 and the serial port both echo what they
read. Each run pushes N MiB (default 256) through an echo while reading the
echo back at the same time, so N MiB travel each way; it prints the MB/s of
each way for both transports and the ratio vsock / virtio-serial. A one-way
run into the guest's SHA-256 sink (vsock port 1025) is printed for reference.

  bench/vsock_throughput.py [--mib N]

Environment: TORKA_VSOCK_BIN and TORKA_TEST_KERNEL as for the end-to-end tests.
"""
import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e", "fixtures"))
import vsock_vm  # noqa: E402

CHUNK = 1 << 20


def echo_run(sock, total):
    """Sends `total` bytes and reads them back at the same time; returns seconds and whether all matched."""
    block = os.urandom(CHUNK)
    errors = []

    def send():
        try:
            left = total
            while left > 0:
                n = min(left, CHUNK)
                sock.sendall(block[:n])
                left -= n
        except OSError as error:
            errors.append(error)

    started = time.monotonic()
    sender = threading.Thread(target=send)
    sender.start()
    received = 0
    intact = True
    view = memoryview(bytearray(CHUNK))
    while received < total:
        n = sock.recv_into(view, min(CHUNK, total - received))
        if n == 0:
            break
        offset = received % CHUNK
        # The echo must return the same bytes in the same order.
        first = min(n, CHUNK - offset)
        if view[:first] != block[offset:offset + first] or (n > first and view[first:n] != block[:n - first]):
            intact = False
        received += n
    elapsed = time.monotonic() - started
    sender.join()
    return elapsed, intact and received == total and not errors


def sink_run(vm, total):
    block = os.urandom(CHUNK)
    s = vm.connect(1025)
    started = time.monotonic()
    left = total
    while left > 0:
        n = min(left, CHUNK)
        s.sendall(block[:n])
        left -= n
    s.shutdown(socket.SHUT_WR)
    answer = vsock_vm.read_to_end(s).decode()
    elapsed = time.monotonic() - started
    s.close()
    return elapsed, answer.split()[-1:] == [str(total)]


def mbps(total, seconds):
    return total / seconds / 1e6


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--mib", type=int, default=256, help="MiB each way (default 256)")
    args = parser.parse_args()
    total = args.mib << 20

    binary, kernel, missing = vsock_vm.find_vsock_binary(), vsock_vm.find_kernel(), vsock_vm.missing_tools()
    if not binary or not kernel or missing:
        print("vsock_throughput: cannot run: %s" % ", ".join(
            (["torka-vsock not built (TORKA_VSOCK_BIN)"] if not binary else [])
            + (["no guest kernel (TORKA_TEST_KERNEL)"] if not kernel else []) + missing))
        return 1

    vm = vsock_vm.VsockVM(binary, kernel, serial_port=True)
    try:
        started = time.monotonic()
        vm.start()
        print("VM up in %.1f s (QEMU TCG, 1 vCPU); %d MiB each way per run" % (time.monotonic() - started, args.mib))

        s = vm.connect(1024)
        vsock_seconds, vsock_ok = echo_run(s, total)
        s.close()

        serial = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        serial.connect(vm.serial_sock)
        serial_seconds, serial_ok = echo_run(serial, total)
        serial.close()

        sink_seconds, sink_ok = sink_run(vm, total)

        vsock_rate = mbps(total, vsock_seconds)
        serial_rate = mbps(total, serial_seconds)
        print("torka-vsock echo:     %8.1f MB/s each way (%.1f s)%s" % (
            vsock_rate, vsock_seconds, "" if vsock_ok else "  DATA MISMATCH"))
        print("virtio-serial echo:   %8.1f MB/s each way (%.1f s)%s" % (
            serial_rate, serial_seconds, "" if serial_ok else "  DATA MISMATCH"))
        print("torka-vsock to guest: %8.1f MB/s one way  (%.1f s, into a SHA-256 sink)%s" % (
            mbps(total, sink_seconds), sink_seconds, "" if sink_ok else "  WRONG COUNT"))
        print("ratio torka-vsock / virtio-serial: %.2f" % (vsock_rate / serial_rate))
        return 0 if vsock_ok and serial_ok and sink_ok else 1
    finally:
        vm.stop()
        vm.cleanup()


if __name__ == "__main__":
    sys.exit(main())
