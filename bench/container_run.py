#!/usr/bin/python3
"""Running containers: the engine's docker run and docker start against floors
measured in the same run, in the same VM.

Parts (--only, comma-separated; all by default):

  warm      `docker run --rm busybox true` with the VM running, against the
            floor: the same container run through the agent's RUN with a
            ready bundle (its config.json and network plan written, its root
            file system mounted), sent straight to the VM's agent. Pairs run
            in turn, A B A B ...; the ratio is taken pair by pair. Goal <= 1.3.
  start     `docker start -a` of an existing container (the floor's own
            container) against the same floor.
  cold      `docker run --rm busybox true` with the VM stopped (an engine
            whose VM stops after 1 s idle), against boot-to-PONG of the same
            VM as the engine starts it (torka-vm-driver, the engine's own VM
            code) plus the warm floor. Goal <= 1.2.
  parallel  20 `docker run --rm busybox true` at once against the same 20 one
            after the other: sequential time / parallel time. Goal >= 1.5.
  bind      reading a 256 MiB file through a `-v $HOME/...` bind in a running
            container (docker exec) against the same read of the same file
            straight from the VM's home share by the agent, the VM's page
            cache dropped before each read; both time the read inside the VM
            with the same program (BusyBox dd). Container speed / share
            speed. Goal >= 0.9.
  idle      the engine's resident memory and processor time over 60 s with 50
            idle running containers, against the same engine with none
            running (the VM up). Goal: under 1 % of one core; the memory is
            printed per container.

  bench/container_run.sh [--runs N] [--only PARTS] [--parallel N] [--mib N]
                         [--containers N] [--seconds S]

Needs the engine built (TORKA_BUILD, default build/) and the guest image.
busybox comes from the local registry fixture of the end-to-end tests through
TORKA_DOCKERHUB_MIRROR; everything runs on loopback and in the engine's VM.
The engines run on temporary folders under $HOME/.torka-tests.
"""
import argparse
import concurrent.futures
import glob
import json
import os
import shlex
import shutil
import socket
import statistics
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures", "registry"))

import conftest  # noqa: E402
import registry as local_registries  # noqa: E402
import vm_driver  # noqa: E402  (conftest put tests/e2e/fixtures on the path)
from conftest import agent_sh  # noqa: E402

# One size for every VM of this benchmark: the engines' and the boot floor's.
VM_SIZE = ["--memory", "2048", "--cpus", "2"]
FLOOR_NAME = "bench-floor"
FRAME_EXITED, FRAME_STARTED = 3, 4


def spread(values):
    return "%.2f s (%.2f to %.2f, median of %d)" % (
        statistics.median(values), min(values), max(values), len(values))


def timed(action):
    start = time.monotonic()
    action()
    return time.monotonic() - start


def docker_time(engine, *args):
    """Seconds of one docker CLI command, from its start to its exit."""
    return timed(lambda: engine.docker(*args))


def in_turn(a, b, runs):
    """Runs a and b in turn, a b a b ..., after one warm-up of each; their
    seconds and the ratios a/b pair by pair."""
    a()
    b()
    a_times, b_times = [], []
    for _ in range(runs):
        a_times.append(a())
        b_times.append(b())
    return a_times, b_times, [x / y for x, y in zip(a_times, b_times)]


def print_ratio(what, ratios, goal):
    print("ratio %s: %.2f (pairs %.2f to %.2f; goal %s)" % (
        what, statistics.median(ratios), min(ratios), max(ratios), goal), flush=True)


# ---- the floor: RUN straight to the agent -------------------------------

def agent_socket(engine):
    """A connection to the agent's port in the engine's VM, past the engine."""
    found = glob.glob(os.path.join(engine.sockdir, "torka", "containers-*", "vsock.sock"))
    if not found:
        raise RuntimeError("the engine's VM isn't running")
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.settimeout(300)
    peer.connect(found[0])
    peer.sendall(b"CONNECT 1024\n")
    reply = b""
    while not reply.endswith(b"\n"):
        piece = peer.recv(1)
        if not piece:
            raise RuntimeError("the VM's socket device closed")
        reply += piece
    if not reply.startswith(b"OK"):
        raise RuntimeError("the VM's socket device refused: %r" % reply)
    return peer


def read_exactly(peer, count):
    data = b""
    while len(data) < count:
        piece = peer.recv(count - len(data))
        if not piece:
            return None
        data += piece
    return data


def field(path):
    """A path as a RUN line carries it."""
    for char, code in (("%", "%25"), ("\t", "%09"), ("\n", "%0A"), ("\r", "%0D"), (" ", "%20")):
        path = path.replace(char, code)
    return path


class Floor:
    """A stopped container whose bundle is ready: run again and again with the
    agent's RUN, as the engine's start ends, without the engine."""

    def __init__(self, engine):
        self.engine = engine
        engine.docker("create", "--name", FLOOR_NAME, "busybox", "true")
        # One start through the engine writes the bundle and mounts the root file system.
        engine.docker("start", "-a", FLOOR_NAME)
        self.id = engine.docker("inspect", "--format", "{{.Id}}", FLOOR_NAME).stdout.strip()
        self.bundle = self.start_folder()

    def start_folder(self):
        """Each start writes its config.json and plan into a folder of its own (the
        engine's starts in between replace it)."""
        found = glob.glob(os.path.join(self.engine.root, "Bundles", self.id, "run-*", "config.json"))
        if len(found) != 1:
            raise RuntimeError("no single start folder in the bundle of " + self.id)
        return os.path.dirname(found[0])

    def run(self):
        """Seconds of one RUN from the request to the end of its stream."""
        self.bundle = self.start_folder()
        start = time.monotonic()
        with agent_socket(self.engine) as peer:
            peer.sendall(("RUN %s %s\n" % (self.id, field(self.bundle))).encode())
            peer.shutdown(socket.SHUT_WR)  # no standard input, as for a container without -i
            started, exited, errors = False, None, b""
            while True:
                header = read_exactly(peer, 5)
                if header is None:
                    break
                kind, length = header[0], struct.unpack(">i", header[1:])[0]
                payload = read_exactly(peer, length) if length > 0 else b""
                if payload is None:
                    break
                if kind == 2:
                    errors += payload
                started = started or kind == FRAME_STARTED
                if kind == FRAME_EXITED:
                    exited = struct.unpack(">i", payload)[0] if len(payload) == 4 else 0
        seconds = time.monotonic() - start
        if not started or exited != 0:
            raise RuntimeError("the floor's RUN failed (started %s, exit %s): %s" % (
                started, exited, errors.decode(errors="replace")))
        return seconds


# ---- the parts ------------------------------------------------------------

def api_steps(engine):
    """Seconds of each API request of a run of busybox true, without the CLI."""
    def call(method, path, body=None, wanted=(200, 201, 204)):
        status, _, data = engine.request(method, path, body, timeout=300)
        if status not in wanted:
            raise RuntimeError("%s %s answered %d: %s" % (method, path, status, data[:400]))
        return data

    steps = {}
    start = time.monotonic()
    created = json.loads(call("POST", "/containers/create", {"Image": "busybox", "Cmd": ["true"]}))
    steps["create"] = time.monotonic() - start
    for name, method, path in (("start (until the process runs)", "POST", "/containers/%s/start"),
                               ("wait (until it exited)", "POST", "/containers/%s/wait"),
                               ("remove", "DELETE", "/containers/%s")):
        start = time.monotonic()
        call(method, path % created["Id"])
        steps[name] = time.monotonic() - start
    return steps


def bench_warm(engine, floor, runs):
    run_times, floor_times, ratios = in_turn(
        lambda: docker_time(engine, "run", "--rm", "busybox", "true"), floor.run, runs)
    print("warm docker run --rm busybox true: %s" % spread(run_times))
    print("floor, RUN of a ready bundle through the agent: %s" % spread(floor_times))
    print_ratio("warm docker run / floor", ratios, "<= 1.3")
    # Where the time goes: the same run as plain API requests, step by step.
    steps = [api_steps(engine) for _ in range(runs)]
    print("the same through the API without the CLI, medians of %d:" % runs)
    for name in steps[0]:
        print("  %-32s %.2f s" % (name, statistics.median(s[name] for s in steps)))
    print("  %-32s %.2f s" % ("all", statistics.median(sum(s.values()) for s in steps)), flush=True)


def bench_start(engine, floor, runs):
    start_times, floor_times, ratios = in_turn(
        lambda: docker_time(engine, "start", "-a", FLOOR_NAME), floor.run, runs)
    print("docker start -a of an existing container: %s" % spread(start_times))
    print("floor, RUN of a ready bundle through the agent: %s" % spread(floor_times))
    print_ratio("docker start -a / floor", ratios, "<= 1.3")


def bench_parallel(engine, count, runs):
    def one():
        engine.docker("run", "--rm", "busybox", "true")

    def sequential():
        return timed(lambda: [one() for _ in range(count)])

    def parallel():
        with concurrent.futures.ThreadPoolExecutor(count) as pool:
            return timed(lambda: [f.result() for f in [pool.submit(one) for _ in range(count)]])

    one()  # warm-up: the in_turn warm-up would cost two whole rounds
    # How busy QEMU (the VM's processors) and the engine were: processor seconds per
    # second of the round; a host without idle processors can't gain from running at once.
    watched_pids = {"QEMU": qemu_pid(engine), "engine": engine.process.pid}
    busy = {}

    def watched(name, action):
        before = {who: engine_usage(pid)[1] for who, pid in watched_pids.items()}
        seconds = action()
        for who, pid in watched_pids.items():
            busy.setdefault((name, who), []).append((engine_usage(pid)[1] - before[who]) / seconds)
        return seconds

    def cores(name):
        return ", ".join("%s busy %.2f cores" % (who, statistics.median(busy[(name, who)])) for who in watched_pids)

    seq_times, par_times = [], []
    for _ in range(runs):
        seq_times.append(watched("sequential", sequential))
        par_times.append(watched("parallel", parallel))
    ratios = [s / p for s, p in zip(seq_times, par_times)]
    print("%d docker run --rm one after the other: %s; %s" % (count, spread(seq_times), cores("sequential")))
    print("%d docker run --rm at once: %s; %s" % (count, spread(par_times), cores("parallel")))
    print_ratio("sequential / parallel", ratios, ">= 1.5")


def qemu_pid(engine):
    """The pid of the engine's QEMU, found by the engine's runtime folder in its command line."""
    for pid in vm_driver.processes_mentioning(os.path.join(engine.sockdir, "torka")):
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            if b"qemu-system" in f.read().split(b"\0")[0]:
                return pid
    raise RuntimeError("the engine's QEMU isn't running")


def timed_read_line(program, path):
    """A shell line that reads `path` with dd and prints its records line and the
    VM's uptime around the read."""
    return ("a=$(cut -d ' ' -f 1 /proc/uptime); %s dd if=%s of=/dev/null bs=1M 2>&1 | grep 'records in'; "
            "b=$(cut -d ' ' -f 1 /proc/uptime); echo UPTIME $a $b" % (program, shlex.quote(path)))


def read_seconds(output, mib):
    """The read's seconds from timed_read_line's output; checks that all of it was read."""
    if "%d+0 records in" % mib not in output:
        raise RuntimeError("the read was cut short: " + output)
    words = output[output.rindex("UPTIME"):].split()
    return float(words[2]) - float(words[1])


def bench_bind(engine, mib, runs):
    folder = tempfile.mkdtemp(prefix="bench-bind-", dir=os.path.join(conftest.HOME, ".torka-tests"))
    path = os.path.join(folder, "data")
    try:
        with open(path, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(mib):
                f.write(block)
        engine.docker("run", "-d", "--name", "bench-bind", "-v", folder + ":/bind:ro", "busybox", "sleep", "86400")

        def drop_caches():
            status, output = agent_sh(engine, "sync; echo 3 > /proc/sys/vm/drop_caches")
            if status != 0:
                raise RuntimeError("the VM's caches couldn't be dropped: " + output)

        def through_bind():
            drop_caches()
            result = engine.docker("exec", "bench-bind", "sh", "-c", timed_read_line("", "/bind/data"))
            return read_seconds(result.stdout, mib)

        def from_share():
            drop_caches()
            status, output = agent_sh(engine, timed_read_line("busybox.static", path), timeout=600)
            if status != 0:
                raise RuntimeError("the read from the VM's share failed: " + output)
            return read_seconds(output, mib)

        bind_times, share_times, ratios = in_turn(through_bind, from_share, runs)
        speed = lambda seconds: mib / seconds  # noqa: E731
        print("%d MiB through a -v $HOME bind in a container: %.1f MiB/s (%s)" % (
            mib, speed(statistics.median(bind_times)), spread(bind_times)))
        print("%d MiB straight from the VM's home share: %.1f MiB/s (%s)" % (
            mib, speed(statistics.median(share_times)), spread(share_times)))
        # Speed through the bind over speed from the share is the inverse ratio of the times.
        print_ratio("bind speed / share speed", [1 / r for r in ratios], ">= 0.9")
        engine.docker("rm", "-f", "bench-bind")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def engine_usage(pid):
    """Resident bytes, processor seconds (user + system) and threads of a process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    seconds = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, seconds, threads


def watch(pid, seconds):
    """The process's resident bytes at the end and its share of one core over `seconds`."""
    _, cpu_before, _ = engine_usage(pid)
    time.sleep(seconds)
    rss, cpu_after, threads = engine_usage(pid)
    return rss, (cpu_after - cpu_before) / seconds, threads


def bench_idle(engine, count, seconds):
    pid = engine.process.pid
    # The floor: the same engine with its VM up and nothing running. A container run
    # first counts as use of the VM, so that its idle stop (2 minutes) stays away.
    engine.docker("run", "--rm", "busybox", "true")
    time.sleep(5)
    rss0, core0, threads0 = watch(pid, seconds)
    if vm_state(engine) != "running":
        raise RuntimeError("the VM stopped while the floor was watched")

    def start(number):
        engine.docker("run", "-d", "--name", "bench-idle-%d" % number, "busybox", "sleep", "86400")

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for future in [pool.submit(start, n) for n in range(count)]:
            future.result()
    running = engine.docker("ps", "-q", "--filter", "name=bench-idle-").stdout.split()
    if len(running) != count:
        raise RuntimeError("%d of %d containers run" % (len(running), count))
    time.sleep(5)  # let the starts' work settle
    rss, core, threads = watch(pid, seconds)
    mib = lambda size: size / 1048576  # noqa: E731
    print("engine, VM up, no container: %.1f MiB resident, %d threads, %.3f %% of one core over %d s" % (
        mib(rss0), threads0, core0 * 100, seconds))
    print("engine with %d idle running containers: %.1f MiB resident, %d threads, %.3f %% of one core over %d s" % (
        count, mib(rss), threads, core * 100, seconds))
    print("memory per container: %.0f KiB (resident growth / %d)" % ((rss - rss0) / 1024 / count, count))
    print("ratio processor time with %d containers / none: %s; processor use %.3f %% of one core (goal < 1 %%)" % (
        count, ("%.2f" % (core / core0)) if core0 > 0 else "no floor (0 s)", core * 100), flush=True)
    engine.docker("rm", "-f", *running, timeout=600)


def vm_state(engine):
    return engine.json("GET", "/_torka")[1]["vm"]


def wait_for_vm_stop(engine):
    deadline = time.monotonic() + 180
    while vm_state(engine) != "stopped":
        if time.monotonic() > deadline:
            raise RuntimeError("the engine's VM didn't stop when idle:\n" + engine.log()[-3000:])
        time.sleep(0.5)


def bench_cold(registries, runs):
    # A VM that stops 1 s after its last use (at the idle checker's next pass).
    engine = conftest.Engine(env={"TORKA_DOCKERHUB_MIRROR": registries["plain"], "TORKA_VM_IDLE_SECONDS": "1"},
                             args=VM_SIZE)
    boots = vm_driver.VmDriver(args=VM_SIZE)
    try:
        engine.start()
        engine.docker("pull", "busybox")
        floor = Floor(engine)
        # A running container holds the VM up while the warm floor is measured.
        engine.docker("run", "-d", "--name", "bench-hold", "busybox", "sleep", "86400")
        floor.run()
        warm_floor = statistics.median([floor.run() for _ in range(max(3, runs))])
        engine.docker("rm", "-f", "bench-hold")

        boots.start()
        boots.must("start", 300)  # the first boot also makes the data disk's file system
        boots.must("stop", 120)
        cold_times, boot_times = [], []
        for _ in range(runs + 1):  # the first pair warms up
            wait_for_vm_stop(engine)
            boot_times.append(boots.must("start", 300)["seconds"])
            boots.must("stop", 120)
            cold_times.append(docker_time(engine, "run", "--rm", "busybox", "true"))
        cold_times, boot_times = cold_times[1:], boot_times[1:]
        floors = [boot + warm_floor for boot in boot_times]
        print("cold docker run --rm busybox true (VM stopped): %s" % spread(cold_times))
        print("floor: boot to the agent's PONG %s + warm RUN of a ready bundle %.2f s" % (
            spread(boot_times), warm_floor))
        print_ratio("cold docker run / (boot + warm floor)", [c / f for c, f in zip(cold_times, floors)], "<= 1.2")
    finally:
        boots.cleanup()
        engine.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="counted pairs of each part (default 5)")
    parser.add_argument("--only", default="warm,start,parallel,bind,idle,cold")
    parser.add_argument("--parallel", type=int, default=20, help="containers run at once (default 20)")
    parser.add_argument("--mib", type=int, default=256, help="size of the file read through the bind")
    parser.add_argument("--containers", type=int, default=50, help="idle containers (default 50)")
    parser.add_argument("--seconds", type=int, default=60, help="seconds each idle figure is watched")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    unknown = parts - {"warm", "start", "cold", "parallel", "bind", "idle"}
    if unknown:
        parser.error("unknown parts: " + ", ".join(sorted(unknown)))
    if not os.access(conftest.BINARY, os.X_OK) or not conftest.guest_image_folder():
        print("container_run: needs %s and the guest image (scripts/setup.sh)" % conftest.BINARY)
        return 1

    registries = local_registries.Registries().start()
    try:
        if parts - {"cold"}:
            engine = conftest.Engine(env={"TORKA_DOCKERHUB_MIRROR": registries.state["plain"]}, args=VM_SIZE)
            try:
                engine.start()
                engine.docker("pull", "busybox")
                if parts & {"warm", "start"}:
                    floor = Floor(engine)
                    if "warm" in parts:
                        bench_warm(engine, floor, args.runs)
                    if "start" in parts:
                        bench_start(engine, floor, args.runs)
                if "parallel" in parts:
                    bench_parallel(engine, args.parallel, max(1, args.runs // 2))
                if "bind" in parts:
                    bench_bind(engine, args.mib, args.runs)
                if "idle" in parts:
                    bench_idle(engine, args.containers, args.seconds)
            finally:
                engine.cleanup()
        if "cold" in parts:
            bench_cold(registries.state, args.runs)
    finally:
        registries.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
