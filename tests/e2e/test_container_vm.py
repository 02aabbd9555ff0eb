"""The container VM as the engine runs it: the real QEMU (TCG here), virtiofsd,
passt, torka-vsock and the guest agent, held by the engine's own ContainerVM
and ContainerAgent classes.

Most tests drive torka-vm-driver (tests/e2e/fixtures/vm_driver.cpp), which
makes the VM exactly as the engine does (same classes, engine folder, settings
and lock) and takes one command per line; the engine has no route that runs a
command in the VM, so the driver stands where the engine's handlers will. The
rest start the real torka-containers binary through the harness's `Engine`.

Boots are few (each TCG boot takes several seconds): one shared VM for the
agent's requests, one for the idle stop and the death of its engine, and
short-lived ones for the failures."""
import base64
import json
import os
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from conftest import Engine, guest_image_folder

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import vm_driver  # noqa: E402
from vm_driver import VmDriver, b64, is_alive, processes_mentioning  # noqa: E402

IMAGE = guest_image_folder() or vm_driver.image_folder()

needs_vm = pytest.mark.skipif(
    not IMAGE or not vm_driver.driver_binary() or not shutil.which("qemu-system-x86_64"),
    reason="needs the guest image (scripts/setup.sh), torka-vm-driver and QEMU")

MISSING_IMAGE = ("The Linux kernel containers run on isn't on this PC yet. Open Torka › Settings › Containers, "
                 "which downloads it.")


def kernel_release(vmlinuz):
    """The release a bzImage reports (its header points at the version text)."""
    with open(vmlinuz, "rb") as f:
        data = f.read(65536)
    offset = struct.unpack_from("<H", data, 0x20E)[0] + 0x200
    return data[offset:data.index(b"\0", offset)].split(b" ")[0].decode()


def wait_until(predicate, timeout, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def host_lacks_kvm():
    forced = os.environ.get("TORKA_VM_ACCEL", "").strip().lower()
    if forced in ("kvm", "tcg"):
        return forced == "tcg"
    try:
        os.close(os.open("/dev/kvm", os.O_RDWR))
    except OSError:
        return True
    with open("/proc/cpuinfo") as f:
        return not any(flag in f.read().split() for flag in ("vmx", "svm"))


def host_lacks_vhost_vsock():
    try:
        os.close(os.open("/dev/vhost-vsock", os.O_RDWR))
        return os.environ.get("TORKA_VM_VSOCK", "").strip().lower() == "torka-vsock"
    except OSError:
        return os.environ.get("TORKA_VM_VSOCK", "").strip().lower() != "kernel"


def helpers_gone(driver, pids, timeout=10):
    """True once every pid and every helper process of the driver's runtime folder ended."""
    return wait_until(lambda: not any(is_alive(p) for p in pids)
                      and not processes_mentioning(driver.paths["runtime"]), timeout, 0.1)


# ---- one shared VM for the agent's requests ----------------------------------

@pytest.fixture(scope="module")
def api_engine():
    """A real engine whose API socket the shared VM's docker.sock is relayed to."""
    engine = Engine(vm_files=False).start()
    yield engine
    engine.cleanup()


@pytest.fixture(scope="module")
def vm(api_engine):
    driver = VmDriver(args=["--docker-socket", api_engine.socket, "--memory", "1024", "--cpus", "2"])
    try:
        yield driver.start()
    finally:
        driver.cleanup()


@pytest.fixture(scope="module")
def running_vm(vm):
    vm.must("start", 120)
    return vm


@needs_vm
def test_the_vm_is_stopped_until_first_use(vm):
    state = vm.state()
    assert state["state"] == "stopped" and state["boot"] == 0 and state["stops"] == 0
    # The clamped settings while stopped: the command line's 1024 MiB and 2 processors.
    assert (state["memory_mb"], state["cpus"]) == (1024, min(2, len(os.sched_getaffinity(0))))
    assert vm.pids() == {}
    assert not os.path.exists(vm.paths["data_disk"])


@needs_vm
def test_first_use_boots_the_vm_and_the_agent_answers(running_vm):
    vm = running_vm
    state = vm.state()
    assert state["state"] == "running" and state["boot"] == 1
    assert (state["memory_mb"], state["cpus"]) == (1024, min(2, len(os.sched_getaffinity(0))))

    release, status = vm.sh("uname -r")
    assert status == 0 and release.strip() == kernel_release(os.path.join(vm.vm_files, "vmlinuz"))
    version, status = vm.sh("crun --version")
    assert status == 0 and version.startswith("crun version ")
    output, status = vm.sh("echo one\necho two >&2\nexit 3")  # travels in Base64
    assert (output, status) == ("one\ntwo\n", 3)

    # Every helper of the start runs and is named by its pid file.
    pids = vm.pids()
    for name in ("qemu.pid", "virtiofsd.pid", "passt.pid"):
        assert is_alive(pids[name]), name
    if host_lacks_vhost_vsock():
        assert is_alive(pids["torka-vsock.pid"])
    # The sparse 128 GiB data disk, mounted at /data in the VM.
    assert os.stat(vm.paths["data_disk"]).st_size == 128 << 30
    mounts, _ = vm.sh("cat /proc/mounts")
    assert " /data ext4 " in mounts

    # The runtime's throw-away run at boot makes the containers' cgroup folder, ends
    # cleanly and leaves no container, cgroup or bundle behind.
    assert wait_until(lambda: vm.sh("test -d /sys/fs/cgroup/torka && test ! -e /run/torka/warm-up")[1] == 0, 60)
    leftovers, _ = vm.sh("crun list -q; find /sys/fs/cgroup/torka -mindepth 1 -type d")
    assert leftovers == ""
    with open(vm.paths["console_log"], errors="replace") as console:
        assert "warm-up" not in console.read()


def write_bundle(vm, name, args):
    """A bundle in the VM whose container runs `args` from a BusyBox-only root."""
    spec_text, status = vm.sh("set -e; mkdir -p /data/test-root/rootfs/bin /data/test-root/spec; "
                              "cp /bin/busybox.static /data/test-root/rootfs/bin/busybox; "
                              "cd /data/test-root/spec; [ -f config.json ] || crun spec; cat config.json")
    assert status == 0, spec_text
    spec = json.loads(spec_text)
    spec["process"]["terminal"] = False
    spec["process"]["args"] = args
    spec["root"] = {"path": "/data/test-root/rootfs", "readonly": True}
    bundle = "/data/test-root/" + name
    output, status = vm.sh("mkdir -p %s && echo %s | base64 -d > %s/config.json" % (
        bundle, b64(json.dumps(spec)), bundle))
    assert status == 0, output
    return bundle


@needs_vm
@pytest.mark.parametrize("name, args, stdin, stdout, stderr, status", [pytest.param(*case, id=case[0]) for case in [
    ("echo-stdin", ["/bin/busybox", "cat"], b"hello from the host\n" * 100, b"hello from the host\n" * 100, b"", 0),
    ("no-input", ["/bin/busybox", "cat"], b"", b"", b"", 0),
    ("both-streams", ["/bin/busybox", "sh", "-c", "cat; echo oops >&2; exit 7"], b"in\n", b"in\n", b"oops\n", 7),
]])
def test_a_container_runs_through_run_frames(running_vm, name, args, stdin, stdout, stderr, status):
    bundle = write_bundle(running_vm, name, args)
    frames = running_vm.run("e2e-" + name, bundle, stdin)
    kinds = [f["kind"] for f in frames]
    # One STARTED with the process id (output may come before it: the runtime writes its pid
    # file after the process began), and EXITED with the status last.
    assert kinds.count("started") == 1 and kinds.count("exited") == 1
    assert frames[kinds.index("started")]["number"] > 1
    assert kinds[-1] == "exited" and frames[-1]["number"] == status
    assert "".join(f["data"] for f in frames if f["kind"] == "stdout").encode() == stdout
    assert "".join(f["data"] for f in frames if f["kind"] == "stderr").encode() == stderr


@needs_vm
def test_the_vms_docker_sock_reaches_the_engine(running_vm, api_engine):
    request = b"GET /_ping HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n"
    answer = running_vm.must("proxy-path /run/docker.sock " + b64(request))
    head, _, body = base64.b64decode(answer["data"]).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 ") and b"Api-Version: 1.52" in head and body == b"OK"
    # The engine's own status: the process at the far end is the real engine.
    request = b"GET /_torka HTTP/1.1\r\nHost: docker\r\nConnection: close\r\n\r\n"
    answer = running_vm.must("proxy-path /run/docker.sock " + b64(request))
    head, _, body = base64.b64decode(answer["data"]).partition(b"\r\n\r\n")
    assert json.loads(body)["pid"] == api_engine.process.pid


@needs_vm
def test_a_host_listener_reaches_a_port_in_the_vm_through_proxy(running_vm):
    vm = running_vm
    # An echo server on TCP 7070 in the VM, left running in its own session.
    output, status = vm.sh("(setsid busybox.static nc -ll -p 7070 -e cat </dev/null >/dev/null 2>&1 &); "
                           "for i in $(seq 100); do ss -Hltn 'sport = :7070' | grep -q . && exit 0; sleep 0.05; done; exit 1")
    assert status == 0, output
    listener = os.path.join(vm.runtime_base, "published.sock")
    vm.must("proxy-listen %s 7070" % listener)

    def echo(payload):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(60)
            s.connect(listener)
            s.sendall(payload)
            s.shutdown(socket.SHUT_WR)
            return read_to_end(s)

    payloads = [os.urandom(1 << 20), b"x", b"line\n" * 1000]
    results = [None] * len(payloads)
    threads = [threading.Thread(target=lambda i=i: results.__setitem__(i, echo(payloads[i])))
               for i in range(len(payloads))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert results == payloads


def read_to_end(s):
    chunks = []
    while True:
        data = s.recv(1 << 20)
        if not data:
            return b"".join(chunks)
        chunks.append(data)


@needs_vm
def test_concurrent_requests_each_get_their_own_answer(running_vm):
    # Each request is its own connection and its own shell: 30 different process ids come back.
    answer = running_vm.must("concurrent-sh 30 echo $$; sleep 0.2", 300)
    assert answer["failures"] == 0
    pids = [output.strip() for output in answer["outputs"]]
    assert all(pid.isdigit() for pid in pids) and len(set(pids)) == 30


@needs_vm
def test_a_removal_while_running_happens_at_once(running_vm):
    vm = running_vm
    assert vm.sh("mkdir -p '/data/now gone/inside'")[1] == 0
    vm.must("remove /data/now gone")
    assert vm.sh("test -e '/data/now gone'")[1] == 1
    assert not os.path.exists(vm.paths["pending_removals"])


@needs_vm
def test_removals_queued_while_off_happen_at_the_next_start(running_vm):
    vm = running_vm
    setup = ("mkdir -p '/data/queued/a b' /data/queued/c /data/kept && "
             "echo canary > /etc/torka-canary && echo canary > /y && touch /data/kept/file && sync")
    assert vm.sh(setup)[1] == 0  # synced: the engine's stops sync (trim) before QEMU ends
    boot = vm.state()["boot"]
    stops = vm.state()["stops"]
    assert vm.must("stop")["state"] == "stopped"
    assert wait_until(lambda: vm.state()["stops"] == stops + 1, 5)
    assert vm.pids() == {}

    # Queued while stopped, in order; the unsafe lines are queued too but never removed.
    for path in ["/data/queued/a b", "/data/queued/c", "/etc/torka-canary", "/data/../y", "/data/./kept",
                 "/data/", "/data/kept/.."]:
        vm.must("remove " + path)
    with open(vm.paths["pending_removals"]) as f:
        assert f.read().splitlines() == ["/data/queued/a b", "/data/queued/c", "/etc/torka-canary", "/data/../y",
                                         "/data/./kept", "/data/", "/data/kept/.."]

    assert vm.must("start", 120)["boot"] == boot + 1
    assert not os.path.exists(vm.paths["pending_removals"])
    listing, _ = vm.sh("ls -A /data/queued; cat /etc/torka-canary /y; ls /data/kept")
    assert listing.split() == ["canary", "canary", "file"], listing


@needs_vm
def test_qemu_killed_from_outside_is_noticed(running_vm):
    vm = running_vm
    vm.must("start", 120)
    before = vm.state()
    pids = vm.pids()
    vm.must("kill-qemu")
    assert vm.must("wait-state stopped 15")["state"] == "stopped"
    assert wait_until(lambda: vm.state()["stops"] == before["stops"] + 1, 5)
    time.sleep(0.5)
    after = vm.state()
    assert after["stops"] == before["stops"] + 1 and after["boot"] == before["boot"]
    # The helpers end with QEMU and their pid files go.
    assert helpers_gone(vm, pids.values())
    assert vm.pids() == {}
    log = "\n".join(vm.must("log")["lines"])
    assert "the container VM stopped" in log
    # A stop of a stopped VM changes nothing and tells nobody.
    vm.must("stop")
    time.sleep(0.3)
    assert vm.state()["stops"] == after["stops"]


# ---- the idle stop, and the engine's death --------------------------------

@pytest.fixture(scope="module")
def idle_vm():
    driver = VmDriver(env={"TORKA_VM_IDLE_SECONDS": "3"}, args=["--memory", "1024", "--cpus", "2"])
    try:
        yield driver.start()
    finally:
        driver.cleanup()


@needs_vm
def test_an_idle_vm_stops_and_the_next_request_boots_it_again(idle_vm):
    vm = idle_vm
    assert vm.must("start", 120)["boot"] == 1
    # Unused for more than 3 s: the idle checker's next pass (every 15 s) trims and stops.
    started = time.monotonic()
    assert vm.must("wait-state stopped 45", 60)["state"] == "stopped", vm.log()[-3000:]
    assert time.monotonic() - started < 40
    assert wait_until(lambda: vm.state()["stops"] == 1, 5)
    log = "\n".join(vm.must("log")["lines"])
    assert "the container VM stops after its idle time" in log
    assert "fstrim" not in log  # the trim before the stop succeeded
    assert vm.pids() == {}

    # Requests that come together while the VM is off share one start.
    assert vm.must("concurrent-sh 6 true", 180)["failures"] == 0
    output, status = vm.sh("echo again")
    assert (output, status) == ("again\n", 0)
    state = vm.state()
    assert state["state"] == "running" and state["boot"] == 2


@needs_vm
def test_helpers_die_with_their_engine(idle_vm):
    vm = idle_vm
    vm.must("start", 120)
    assert vm.sh("echo kept > /data/earlier-run && sync")[1] == 0
    pids = vm.pids()
    assert {"qemu.pid", "virtiofsd.pid", "passt.pid"} <= set(pids)
    vm.kill()
    # The parent-death signal ends every helper; nothing of this VM keeps running.
    assert helpers_gone(vm, pids.values(), 15), processes_mentioning(vm.paths["runtime"])
    # Nobody deleted the pid files: the next engine finds them.
    assert set(os.listdir(vm.paths["runtime"])) >= set(pids)


@needs_vm
def test_the_next_engine_clears_what_an_earlier_run_left(idle_vm, tmp_path):
    old = idle_vm
    if old.process.poll() is None:  # run on its own: make the earlier run here
        old.must("start", 120)
        assert old.sh("echo kept > /data/earlier-run && sync")[1] == 0
        old.kill()
    runtime = old.paths["runtime"]
    os.makedirs(runtime, exist_ok=True)
    # A stand-in helper that still runs (its program is named passt), an unrelated process,
    # and pid files that name nothing.
    fake_passt = tmp_path / "passt"
    shutil.copy("/bin/sleep", fake_passt)
    leftover = subprocess.Popen([str(fake_passt), "600"])
    bystander = subprocess.Popen(["sleep", "600"])
    try:
        for name, text in [("passt.pid", str(leftover.pid)), ("other.pid", str(bystander.pid)),
                           ("junk.pid", "not a number"), ("init.pid", "1")]:
            with open(os.path.join(runtime, name), "w") as f:
                f.write(text + "\n")
        new = VmDriver(vm_files=old.vm_files, copy=False, root=old.root, runtime=old.runtime_base,
                       args=["--memory", "1024", "--cpus", "2"])
        try:
            new.start()
            assert new.paths["runtime"] == runtime
            assert new.must("start", 120)["boot"] == 1
            assert leftover.wait(10) == -signal.SIGKILL
            assert bystander.poll() is None
            pids = new.pids()
            assert set(pids) >= {"qemu.pid", "virtiofsd.pid", "passt.pid"}
            assert not {"other.pid", "junk.pid", "init.pid"} & set(pids)
            assert pids["passt.pid"] != leftover.pid and is_alive(pids["passt.pid"])
            # The data disk of the earlier run, with what it wrote, serves this boot.
            assert new.sh("cat /data/earlier-run") == ("kept\n", 0)
        finally:
            new.cleanup()
    finally:
        for process in (leftover, bystander):
            if process.poll() is None:
                process.kill()
                process.wait()


# ---- failures of a start -------------------------------------------------

def qemu_wrapper(folder, extra):
    """A TORKA_ENGINE_BIN folder whose qemu-system-x86_64 passes `extra` to the real one."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "qemu-system-x86_64")
    with open(path, "w") as f:
        f.write("#!/bin/sh\nexec %s \"$@\" %s\n" % (shutil.which("qemu-system-x86_64"), extra))
    os.chmod(path, 0o755)
    return folder


def check_failed_start(vm, expected, detail=None):
    """Starts and checks the failure: the message is `expected`, or, with `detail`, begins
    with `expected` and holds `detail`."""
    answer = vm.call("start", 120)
    assert answer["ok"] is False and answer["status"] == 500, answer
    if detail is None:
        assert answer["error"] == expected
    else:
        assert answer["error"].startswith(expected) and detail in answer["error"], answer["error"]
    # A failed start leaves nothing running and no pid files; the error goes to the log.
    state = vm.state()
    assert state["state"] == "stopped" and state["boot"] == 0 and state["stops"] == 0
    assert vm.pids() == {}
    assert helpers_gone(vm, [], 10)
    assert answer["error"] in vm.must("log")["lines"]


@needs_vm
@pytest.mark.parametrize("case, expected, detail", [
    ("no kernel", MISSING_IMAGE, None),
    ("no root disk", MISSING_IMAGE, None),
    ("truncated kernel", "QEMU ended: ", "kernel header"),   # QEMU ends at once with its reason
    ("bad QEMU argument", "QEMU ended: ", "-torka-no-such-option"),
])
def test_a_start_that_fails_says_why(case, expected, detail, tmp_path):
    files = tmp_path / "vm"
    files.mkdir()
    env = {}
    if case != "no kernel":
        shutil.copy(os.path.join(IMAGE, "vmlinuz"), files / "vmlinuz")
    if case != "no root disk":
        with open(files / "root.ext4", "wb") as f:
            f.truncate(64 << 20)  # never read: every case fails before the kernel runs
    if case == "truncated kernel":
        with open(files / "vmlinuz", "r+b") as f:
            f.truncate(4096)
    if case == "bad QEMU argument":
        env["TORKA_ENGINE_BIN"] = qemu_wrapper(str(tmp_path / "bin"), "-torka-no-such-option")
    vm = VmDriver(vm_files=str(files), copy=False, env=env)
    try:
        vm.start()
        check_failed_start(vm, expected, detail)
        if expected.startswith("QEMU"):
            assert any(line.startswith("QEMU: ") for line in vm.must("log")["lines"])  # QEMU's own lines
        # The next use starts afresh and fails the same way: nothing was left half made.
        check_failed_start(vm, expected, detail)
    finally:
        vm.cleanup()


@needs_vm
def test_a_home_with_spaces_quotes_and_percent_signs_is_shared_where_it_is():
    # The kernel command line carries the home to the agent; its parser splits at spaces
    # and has no escape for a quote.
    home = tempfile.mkdtemp(prefix='home with "quotes" 100% ', dir=vm_driver.TESTS_FOLDER)
    with open(os.path.join(home, "marker"), "w") as f:
        f.write("shared\n")
    vm = VmDriver(env={"HOME": home}, root=os.path.join(home, "engine"))
    try:
        vm.start()
        vm.must("start", 120)
        output, status = vm.sh("cat " + shlex.quote(os.path.join(home, "marker")))
        assert (output, status) == ("shared\n", 0)
    finally:
        vm.cleanup()
        shutil.rmtree(home, ignore_errors=True)


@needs_vm
def test_an_agent_that_never_answers_fails_the_start_after_30_seconds(tmp_path):
    # A root disk whose /sbin/vagent only sleeps: the kernel boots, nothing answers.
    tree = tmp_path / "tree"
    for sub in ("bin", "sbin", "dev", "proc", "sys", "data", "tmp"):
        (tree / sub).mkdir(parents=True)
    shutil.copy("/bin/busybox", tree / "bin" / "busybox")
    (tree / "sbin" / "vagent").write_text("#!/bin/busybox sh\nexec /bin/busybox sleep 1000\n")
    (tree / "sbin" / "vagent").chmod(0o755)
    files = tmp_path / "vm"
    files.mkdir()
    shutil.copy(os.path.join(IMAGE, "vmlinuz"), files / "vmlinuz")
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-d", str(tree), str(files / "root.ext4"), "16M"],
                          capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    vm = VmDriver(vm_files=str(files), copy=False)
    try:
        vm.start()
        began = time.monotonic()
        expected = ("The container VM started, but its agent didn't answer. Its console log is %s."
                    % vm.paths["console_log"])
        check_failed_start(vm, expected)
        assert 30 <= time.monotonic() - began < 60
    finally:
        vm.cleanup()


# ---- the real engine ------------------------------------------------------

@needs_vm
def test_the_engine_keeps_its_vm_stopped_until_needed_and_quits_cleanly(make_engine):
    engine = make_engine().start()
    status, answer = engine.json("GET", "/_torka")
    assert status == 200 and answer["vm"] == "stopped"
    assert "memoryMB" not in answer and "cpus" not in answer

    warnings = json.loads(engine.docker("info", "--format", "{{json .Warnings}}").stdout) or []
    emulation = [w for w in warnings if "QEMU's software emulation" in w]
    user_vsock = [w for w in warnings if "torka-vsock" in w]
    assert bool(emulation) == host_lacks_kvm(), warnings
    assert bool(user_vsock) == host_lacks_vhost_vsock(), warnings
    if emulation:
        assert emulation[0].startswith("WARNING: The container VM runs on QEMU's software emulation because ")
    if user_vsock:
        assert user_vsock[0].startswith("WARNING: The container VM is reached through torka-vsock, a user-space "
                                        "vsock device, because ")

    started = time.monotonic()
    assert engine.stop(signal.SIGTERM, timeout=30) == 0
    assert time.monotonic() - started < 10
    runtime = os.path.join(engine.sockdir, "torka")
    assert not processes_mentioning(runtime)
    assert not any(name.endswith(".pid") for _, _, names in os.walk(runtime) for name in names)


@needs_vm
def test_a_pull_boots_the_engines_vm_which_stops_again_when_idle(make_engine, registries):
    engine = make_engine(env={"TORKA_DOCKERHUB_MIRROR": registries["plain"], "TORKA_VM_IDLE_SECONDS": "3"},
                         args=["--memory", "1024", "--cpus", "2"])
    engine.start()
    assert engine.json("GET", "/_torka")[1]["vm"] == "stopped"

    engine.docker("pull", "busybox")
    status, answer = engine.json("GET", "/_torka")
    assert status == 200 and answer["vm"] == "running", answer
    assert answer["memoryMB"] == 1024 and answer["cpus"] == min(2, len(os.sched_getaffinity(0)))
    assert list(answer)[:7] == ["build", "executable", "pid", "vm", "vmFiles", "memoryMB", "cpus"]
    # The VM's helpers run under the engine's runtime folder, named by their pid files.
    runtime = os.path.join(engine.sockdir, "torka")
    pids = []
    for folder, _, names in os.walk(runtime):
        for name in (n for n in names if n.endswith(".pid")):
            with open(os.path.join(folder, name)) as f:
                pids.append(int(f.read()))
    assert len(pids) >= 3 and all(is_alive(pid) for pid in pids)

    # Nothing uses it: the idle checker's next pass (15 s after the boot) stops it.
    assert wait_until(lambda: engine.json("GET", "/_torka")[1]["vm"] == "stopped", 45, 0.5), engine.log()[-3000:]
    answer = engine.json("GET", "/_torka")[1]
    assert "memoryMB" not in answer and "cpus" not in answer
    assert "the container VM stops after its idle time" in engine.log()
    assert wait_until(lambda: not any(is_alive(pid) for pid in pids) and not processes_mentioning(runtime), 10)
    # The pulled image outlives the VM.
    assert engine.docker("image", "inspect", "busybox", "--format", "{{.Id}}").stdout.startswith("sha256:")
    assert engine.stop(signal.SIGTERM, timeout=30) == 0
