"""End-to-end tests of torka-vsock, the user-space socket device: a real QEMU
(TCG) with -device vhost-user-vsock-pci, a real guest kernel using AF_VSOCK,
and host clients on the device's Unix sockets.

The guest runs vsock_peer (fixtures/vsock_peer.c): echo on port 1024, a
SHA-256 sink on 1025, a stream source on 1026 and a dialer to host ports on
1027. See fixtures/vsock_vm.py for how the VM is made and which environment
variables point at the binary and the kernel.
"""
import concurrent.futures
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import vsock_vm  # noqa: E402
from vsock_vm import Refused, VsockVM, read_to_end, sha256, stream  # noqa: E402

VSOCK_BIN = vsock_vm.find_vsock_binary()
KERNEL = vsock_vm.find_kernel()
MISSING = vsock_vm.missing_tools()

needs_binary = pytest.mark.skipif(VSOCK_BIN is None, reason="torka-vsock is not built (set TORKA_VSOCK_BIN)")
needs_qemu = pytest.mark.skipif(bool(MISSING), reason="missing: " + ", ".join(MISSING))
needs_kernel = pytest.mark.skipif(KERNEL is None, reason="no guest kernel (set TORKA_TEST_KERNEL)")


@pytest.fixture(scope="module")
def vm():
    machine = VsockVM(VSOCK_BIN, KERNEL)
    try:
        machine.start()
        yield machine
    finally:
        machine.stop()
        machine.cleanup()


def ask(vm, port, request, timeout=60):
    """Sends `request` to a guest service and returns its whole answer."""
    s = vm.connect(port)
    s.settimeout(timeout)
    try:
        s.sendall(request)
        return read_to_end(s).decode()
    finally:
        s.close()


def guest_talks_to_host_port(vm, port, count, answer):
    """Has the guest's control service (vsock port 1027) connect to host port `port` and
    send `count` bytes of the test stream; the guest then shuts down its sending side and
    waits for the host's `answer` (sent, then the host closes) before it reports the answer's
    hash and length, which must match."""
    listener = vm.host_listener(port)
    try:
        control = vm.connect(1027)
        control.sendall(b"%d %d\n" % (port, count))
        listener.settimeout(30)
        conn, _ = listener.accept()
        conn.settimeout(30)
        assert read_to_end(conn) == stream(count)
        conn.sendall(answer)
        conn.close()
        control.settimeout(30)
        assert read_to_end(control).decode() == "%s %d\n" % (sha256(answer), len(answer))
        control.close()
    finally:
        listener.close()


# ---- with a running guest ---------------------------------------------------


@needs_binary
@needs_qemu
@needs_kernel
class TestWithGuest:
    def test_host_connects_and_the_guest_echoes(self, vm):
        s = vm.connect(1024)
        assert s.host_port >= 1024
        s.sendall(b"hello through vsock\n")
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s) == b"hello through vsock\n"
        s.close()

    def test_each_connection_gets_its_own_host_port(self, vm):
        a, b = vm.connect(1024), vm.connect(1024)
        assert a.host_port != b.host_port
        a.sendall(b"a")
        b.sendall(b"b")
        assert b.recv(1) == b"b" and a.recv(1) == b"a"
        a.close()
        b.close()

    def test_host_half_close_ends_the_guest_input_but_not_its_output(self, vm):
        s = vm.connect(1024)
        s.sendall(b"x" * 100000)
        s.shutdown(socket.SHUT_WR)       # the guest reads the end ...
        echoed = read_to_end(s)          # ... and still sends everything back, then its end
        assert echoed == b"x" * 100000
        s.close()

    def test_guest_half_close_ends_the_host_input_but_not_its_output(self, vm):
        guest_talks_to_host_port(vm, 2377, 5000, b"answer after your end")

    def test_a_port_nobody_listens_on_is_refused_without_ok(self, vm):
        started = time.monotonic()
        with pytest.raises(Refused):
            vm.connect(4000)
        assert time.monotonic() - started < 10
        vm.connect(1024).close()   # the device still serves others

    def test_guest_connects_to_host_port_2376(self, vm):
        guest_talks_to_host_port(vm, 2376, 65536, b"HTTP/1.1 200 OK\r\n\r\n")

    def test_guest_connection_to_a_host_port_without_listener_is_reset(self, vm):
        path = vm.base_sock + "_2999"
        assert not os.path.exists(path)
        answer = ask(vm, 1027, b"2999 10\n")
        assert answer.startswith("ERR "), answer
        assert int(answer.split()[1]) in (104, 111)   # ECONNRESET or ECONNREFUSED

    def test_a_hundred_concurrent_connections(self, vm):
        def talk(i):
            s = vm.connect(1024, timeout=60)
            s.settimeout(60)
            payload = (b"connection %03d " % i) * (i + 1)
            s.sendall(payload)
            got = b""
            while len(got) < len(payload):
                chunk = s.recv(65536)
                assert chunk, "connection %d ended early" % i
                got += chunk
            return s, payload, got

        with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
            results = list(pool.map(talk, range(100)))
        # All hundred are open at the same time here.
        assert len({s.host_port for s, _, _ in results}) == 100
        for s, payload, got in results:
            assert got == payload
            s.shutdown(socket.SHUT_WR)
            assert read_to_end(s) == b""
            s.close()

    def test_16_mib_to_the_guest_intact(self, vm):
        data = os.urandom(16 << 20)
        s = vm.connect(1025)
        s.settimeout(300)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s).decode() == "%s %d\n" % (sha256(data), len(data))
        s.close()

    def test_16_mib_from_the_guest_intact(self, vm):
        s = vm.connect(1026)
        s.settimeout(300)
        s.sendall(b"%d\n" % (16 << 20))
        got = read_to_end(s)
        s.close()
        assert len(got) == 16 << 20
        assert sha256(got) == sha256(stream(16 << 20))

    def test_16_mib_each_way_at_once(self, vm):
        data = os.urandom(16 << 20)
        s = vm.connect(1024)
        s.settimeout(300)
        errors = []

        def send():
            try:
                s.sendall(data)
                s.shutdown(socket.SHUT_WR)
            except OSError as error:
                errors.append(error)

        sender = threading.Thread(target=send)
        sender.start()
        got = read_to_end(s)
        sender.join()
        s.close()
        assert not errors
        assert len(got) == len(data)
        assert sha256(got) == sha256(data)

    def test_a_client_that_gives_up_during_connect_leaves_nothing_behind(self, vm):
        # Clients that vanish right after their CONNECT line must not upset
        # the device or the guest.
        for _ in range(20):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.connect(vm.base_sock)
            s.sendall(b"CONNECT 1024\n")
            s.close()
        s = vm.connect(1024)
        s.sendall(b"still fine")
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s) == b"still fine"
        s.close()


@needs_binary
@needs_qemu
@needs_kernel
def test_a_guest_reboot_drops_its_connections_and_the_device_serves_the_next_boot():
    machine = VsockVM(VSOCK_BIN, KERNEL)
    try:
        machine.start()
        held = machine.connect(1024)
        held.settimeout(60)
        machine.connect(1028).close()    # the guest restarts: QEMU stops and sets up the rings again
        assert read_to_end(held) == b""  # the old connection ends with the guest that had it
        held.close()
        deadline = time.monotonic() + 60
        while True:
            try:
                s = machine.connect(1024, timeout=2)
                break
            except (Refused, OSError):
                assert time.monotonic() < deadline, machine.read(machine.console_log)
                time.sleep(0.2)
        s.sendall(b"after reboot")
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s) == b"after reboot"
        s.close()
        assert machine.vsock.poll() is None
    finally:
        machine.stop()
        machine.cleanup()


# ---- process life, no guest needed ------------------------------------------


def start_device(folder, extra=()):
    dev = os.path.join(folder, "dev.sock")
    base = os.path.join(folder, "v.sock")
    pid_file = os.path.join(folder, "pid")
    proc = subprocess.Popen([VSOCK_BIN, "--socket", dev, "--guest-cid", "42", "--uds-path", base,
                             "--pid-file", pid_file, *extra], stderr=subprocess.PIPE)
    deadline = time.monotonic() + 5
    while not os.path.exists(dev):
        assert proc.poll() is None, proc.stderr.read()
        assert time.monotonic() < deadline
        time.sleep(0.01)
    return proc, dev, base, pid_file


@needs_binary
def test_sigterm_ends_the_device_and_removes_its_files():
    with tempfile.TemporaryDirectory(dir="/tmp") as folder:
        proc, dev, base, pid_file = start_device(folder)
        assert os.path.exists(base)
        with open(pid_file) as f:
            assert int(f.read()) == proc.pid
        proc.send_signal(signal.SIGTERM)
        assert proc.wait(timeout=5) == 0
        assert not os.path.exists(dev)
        assert not os.path.exists(base)
        assert not os.path.exists(pid_file)


@needs_binary
@pytest.mark.parametrize("args, message", [
    ([], "required"),
    (["--socket", "/tmp/x", "--uds-path", "/tmp/y", "--guest-cid", "2"], "--guest-cid"),
    (["--socket", "/tmp/x", "--uds-path", "/tmp/y", "--guest-cid", "4294967295"], "--guest-cid"),
    (["--socket", "/tmp/x", "--uds-path", "/tmp/y", "--guest-cid", "3", "--frobnicate"], "unknown argument"),
])
def test_usage_errors_exit_with_status_2(args, message):
    result = subprocess.run([VSOCK_BIN, *args], capture_output=True, text=True, timeout=10)
    assert result.returncode == 2
    assert message in result.stderr


@needs_binary
def test_a_socket_in_use_is_not_taken_over():
    with tempfile.TemporaryDirectory(dir="/tmp") as folder:
        proc, dev, base, pid_file = start_device(folder)
        try:
            second = subprocess.run([VSOCK_BIN, "--socket", dev, "--guest-cid", "43",
                                     "--uds-path", os.path.join(folder, "other.sock")],
                                    capture_output=True, text=True, timeout=10)
            assert second.returncode == 1
            assert proc.poll() is None
        finally:
            proc.terminate()
            proc.wait(timeout=5)


@needs_binary
def test_the_device_dies_with_its_parent():
    with tempfile.TemporaryDirectory(dir="/tmp") as folder:
        dev = os.path.join(folder, "dev.sock")
        # A shell starts the device in the background and exits soon after.
        parent = subprocess.run(
            ["sh", "-c", '"$0" "$@" >/dev/null 2>&1 & echo $!; sleep 0.5', VSOCK_BIN, "--socket", dev,
             "--guest-cid", "44", "--uds-path", os.path.join(folder, "v.sock")],
            capture_output=True, text=True, timeout=10)
        pid = int(parent.stdout.split()[0])
        deadline = time.monotonic() + 5
        while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not os.path.exists("/proc/%d" % pid) or open("/proc/%d/stat" % pid).read().split()[2] == "Z"


@needs_binary
@needs_qemu
def test_the_device_exits_when_qemu_goes_away():
    with tempfile.TemporaryDirectory(dir="/tmp") as folder:
        proc, dev, base, pid_file = start_device(folder)
        # No kernel needed: QEMU talks to the device while it sets it up.
        qemu = subprocess.Popen(
            ["qemu-system-x86_64", "-machine", "q35,accel=tcg", "-m", "128M",
             "-object", "memory-backend-memfd,id=mem,size=128M,share=on", "-machine", "memory-backend=mem",
             "-nodefaults", "-no-user-config", "-display", "none", "-serial", "none", "-monitor", "none",
             "-chardev", "socket,id=vs,path=%s" % dev, "-device", "vhost-user-vsock-pci,chardev=vs"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            time.sleep(1.5)
            assert qemu.poll() is None, qemu.stderr.read()
            assert proc.poll() is None
        finally:
            qemu.terminate()
            qemu.wait(timeout=10)
        assert proc.wait(timeout=5) == 0
        assert not os.path.exists(dev) and not os.path.exists(base)
