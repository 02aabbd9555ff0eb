#!/usr/bin/python3
"""Exec instances: docker exec against the agent's EXEC measured in the same run,
in the same VM and container.

Parts (--only, comma-separated; all by default):

  exec    `docker exec box true` against the floor: the agent's EXEC of the same
          process file sent straight to the VM's agent, past the engine and its
          API. The process file is the one the engine itself writes for an exec
          in that container (taken while a detached exec runs), with its
          arguments set to `true`. Pairs run in turn, A B A B ...; the ratio is
          taken pair by pair. Goal <= 1.3.
  stream  1 MiB/s of exec output for S seconds: the container sends a file of
          random bytes it made first, paced at 256 KiB every quarter second, to
          `docker exec` (the docker CLI's standard output); the client counts the
          bytes and checks their MD5 against the container's md5sum of the
          file. The same stream through the agent's EXEC without the engine is
          the floor; the achieved rates and their ratio are printed.

  bench/exec_bench.sh [--runs N] [--only exec,stream] [--seconds S]

Needs the engine built (TORKA_BUILD, default build/) and the guest image.
busybox comes from the local registry fixture of the end-to-end tests through
TORKA_DOCKERHUB_MIRROR; everything runs on loopback and in the engine's VM. The
engine runs on a temporary folder under $HOME/.torka-tests.
"""
import argparse
import glob
import hashlib
import json
import os
import socket
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# container_run puts the end-to-end harness (conftest) on the path; its agent
# connection, frame reading and pair timing are reused here.
import container_run  # noqa: E402
from container_run import agent_socket, docker_time, field, in_turn, print_ratio, read_exactly, spread  # noqa: E402
import conftest  # noqa: E402

BOX = "bench-exec-box"
FRAME_STDOUT, FRAME_STDERR = 1, 2
CHUNK = 256 * 1024  # bytes sent per pacing step
STEPS_PER_SECOND = 4  # 4 x 256 KiB = 1 MiB each second
STREAM_FILE = "/tmp/bench-stream.bin"


class Box:
    """A running container and the engine's process file for an exec in it."""

    def __init__(self, engine):
        self.engine = engine
        engine.docker("run", "-d", "--name", BOX, "busybox", "sleep", "86400")
        self.id = engine.docker("inspect", "--format", "{{.Id}}", BOX).stdout.strip()
        self.bundle = os.path.join(engine.root, "Bundles", self.id)
        self.template = self.engine_process_file()
        self.files = []

    def engine_process_file(self):
        """The process object the engine writes for `docker exec`, read while a
        detached exec runs (the engine removes the file when the exec ends)."""
        self.engine.docker("exec", "-d", BOX, "sleep", "20")
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            for path in glob.glob(os.path.join(self.bundle, "exec-*.json")):
                try:
                    with open(path) as f:
                        process = json.load(f)
                except (OSError, ValueError):
                    continue  # removed or still being written
                if process.get("args") == ["sleep", "20"]:
                    return process
            time.sleep(0.05)
        raise RuntimeError("no process file of the engine's exec appeared in " + self.bundle)

    def process_file(self, name, args):
        """The engine's process file with other arguments, written beside the engine's own."""
        process = dict(self.template, args=args)
        path = os.path.join(self.bundle, "bench-%s.json" % name)
        with open(path, "w") as f:
            json.dump(process, f)
        self.files.append(path)
        return path

    def agent_exec(self, path, on_stdout=None):
        """One EXEC of a process file straight to the agent, from the request to the
        end of its stream: its seconds; its standard output goes to on_stdout."""
        start = time.monotonic()
        with agent_socket(self.engine) as peer:
            peer.sendall(("EXEC %s %s\n" % (self.id, field(path))).encode())
            peer.shutdown(socket.SHUT_WR)  # no standard input, as for docker exec without -i
            started, exited, errors = False, None, b""
            while True:
                header = read_exactly(peer, 5)
                if header is None:
                    break
                kind, length = header[0], struct.unpack(">i", header[1:])[0]
                payload = read_exactly(peer, length) if length > 0 else b""
                if payload is None:
                    break
                if kind == FRAME_STDOUT and on_stdout:
                    on_stdout(payload)
                elif kind == FRAME_STDERR:
                    errors += payload
                started = started or kind == container_run.FRAME_STARTED
                if kind == container_run.FRAME_EXITED:
                    exited = struct.unpack(">i", payload)[0] if len(payload) == 4 else 0
        seconds = time.monotonic() - start
        if not started or exited != 0:
            raise RuntimeError("the agent's EXEC failed (started %s, exit %s): %s" % (
                started, exited, errors.decode(errors="replace")))
        return seconds

    def cleanup(self):
        for path in self.files:
            try:
                os.unlink(path)
            except OSError:
                pass


def bench_exec(engine, box, runs):
    path = box.process_file("true", ["true"])
    exec_times, floor_times, ratios = in_turn(
        lambda: docker_time(engine, "exec", BOX, "true"), lambda: box.agent_exec(path), runs)
    print("docker exec box true: %s" % spread(exec_times))
    print("floor, the agent's EXEC of the same process file: %s" % spread(floor_times))
    print_ratio("docker exec / floor", ratios, "<= 1.3")
    # Where the time goes: the same exec as plain API requests, without the CLI.
    api_times, floor_times, ratios = in_turn(lambda: api_exec(engine), lambda: box.agent_exec(path), runs)
    print("the same through the API without the CLI (create, start attached, inspect): %s" % spread(api_times))
    print_ratio("API exec / floor", ratios, "none; the CLI's share is the difference")
    # The CLI's own start-up and exit, which no engine can take away: `docker --version`
    # talks to no engine at all.
    version_times = [docker_time(engine, "--version") for _ in range(runs)]
    version = statistics.median(version_times)
    print("the docker CLI's start-up and exit alone (docker --version): %s" % spread(version_times))
    print("docker exec without the CLI's start-up / floor: %.2f" % (
        (statistics.median(exec_times) - version) / statistics.median(floor_times)))


def api_exec(engine):
    """Seconds of exec create, attached start until the stream ends, and inspect."""
    start = time.monotonic()
    status, _, data = engine.request("POST", "/containers/%s/exec" % BOX,
                                     {"Cmd": ["true"], "AttachStdout": True, "AttachStderr": True}, timeout=300)
    if status != 201:
        raise RuntimeError("exec create answered %d: %s" % (status, data[:400]))
    exec_id = json.loads(data)["Id"]
    status, _, data = engine.request("POST", "/exec/%s/start" % exec_id, {"Detach": False, "Tty": False}, timeout=300)
    if status != 200:
        raise RuntimeError("exec start answered %d: %s" % (status, data[:400]))
    status, answer = engine.json("GET", "/exec/%s/json" % exec_id)
    if status != 200 or answer["Running"] or answer["ExitCode"] != 0:
        raise RuntimeError("the exec didn't end well: %d %s" % (status, answer))
    return time.monotonic() - start


class Received:
    """Counts and hashes a stream as it comes, with the times of its first and last bytes."""

    def __init__(self):
        self.count = 0
        self.md5 = hashlib.md5()
        self.first = self.last = None

    def __call__(self, data):
        if not data:
            return
        now = time.monotonic()
        self.first = self.first or now
        self.last = now
        self.count += len(data)
        self.md5.update(data)

    def rate(self):
        """MiB/s from the first byte to the last."""
        span = (self.last - self.first) if self.first else 0
        return self.count / 1048576 / span if span > 0 else 0.0


def paced_sender(steps):
    """A shell line that sends STREAM_FILE in CHUNK pieces, piece i at i / STEPS_PER_SECOND
    seconds after the start by the VM's clock (in hundredths of a second), so that
    slow steps catch up instead of lowering the rate."""
    hundredths = "t=$(cut -d ' ' -f 1 /proc/uptime); echo ${t%.*}${t#*.}"
    return ("now() { %s; }; start=$(now); i=0; "
            "while [ $i -lt %d ]; do "
            "dd if=%s bs=%d skip=$i count=1 2>/dev/null; i=$((i+1)); "
            "wait=$((start + i * 100 / %d - $(now))); "
            "if [ $wait -gt 0 ]; then sleep $((wait / 100)).$((wait %% 100 / 10))$((wait %% 10)); fi; "
            "done" % (hundredths, steps, STREAM_FILE, CHUNK, STEPS_PER_SECOND))


def check(received, size, md5, who):
    if received.count != size or received.md5.hexdigest() != md5:
        raise RuntimeError("%s lost output: %d of %d bytes, MD5 %s, sent %s" % (
            who, received.count, size, received.md5.hexdigest(), md5))


def bench_stream(engine, box, seconds):
    size = seconds * 1048576
    made = engine.docker("exec", BOX, "sh", "-c", "head -c %d /dev/urandom > %s && md5sum %s" % (
        size, STREAM_FILE, STREAM_FILE), timeout=600).stdout.split()
    md5 = made[0]
    line = paced_sender(seconds * STEPS_PER_SECOND)

    # Through the engine: the docker CLI's standard output, read as it comes.
    env = dict(os.environ, DOCKER_HOST="unix://" + engine.socket, DOCKER_CONFIG=engine.docker_config)
    env.pop("DOCKER_CONTEXT", None)
    client = Received()
    start = time.monotonic()
    process = subprocess.Popen(["docker", "exec", BOX, "sh", "-c", line], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    while True:
        piece = process.stdout.read1(65536)
        if not piece:
            break
        client(piece)
    errors = process.stderr.read()
    if process.wait() != 0:
        raise RuntimeError("docker exec of the stream failed (%d): %s" % (process.returncode, errors.decode()))
    client_total = time.monotonic() - start
    check(client, size, md5, "docker exec")

    # The floor: the same process file through the agent's EXEC without the engine.
    floor = Received()
    floor_total = box.agent_exec(box.process_file("stream", ["sh", "-c", line]), floor)
    check(floor, size, md5, "the agent's EXEC")

    print("%d MiB paced at 1 MiB/s through docker exec: all bytes, MD5 matches; %.3f MiB/s from the first "
          "byte to the last, %.2f s from the request to the end" % (seconds, client.rate(), client_total))
    print("the same through the agent's EXEC: all bytes, MD5 matches; %.3f MiB/s from the first byte to "
          "the last, %.2f s from the request to the end" % (floor.rate(), floor_total))
    print("ratio stream rate docker exec / agent's EXEC: %.3f (goal: 1 MiB/s kept without loss)" % (
        client.rate() / floor.rate() if floor.rate() > 0 else 0.0), flush=True)
    engine.docker("exec", BOX, "rm", "-f", STREAM_FILE)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=10, help="counted pairs of docker exec and EXEC (default 10)")
    parser.add_argument("--only", default="exec,stream")
    parser.add_argument("--seconds", type=int, default=10, help="seconds of the 1 MiB/s stream (default 10)")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    unknown = parts - {"exec", "stream"}
    if unknown:
        parser.error("unknown parts: " + ", ".join(sorted(unknown)))
    if not os.access(conftest.BINARY, os.X_OK) or not conftest.guest_image_folder():
        print("exec_bench: needs %s and the guest image (scripts/setup.sh)" % conftest.BINARY)
        return 1

    engines = conftest.hub_engine()  # a local registry and an engine on it, stopped by close()
    try:
        engine = next(engines)
        box = Box(engine)
        try:
            if "exec" in parts:
                bench_exec(engine, box, args.runs)
            if "stream" in parts:
                bench_stream(engine, box, args.seconds)
        finally:
            box.cleanup()
    finally:
        engines.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
