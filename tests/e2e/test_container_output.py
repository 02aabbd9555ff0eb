"""A running container's output and process as a user sees them with the real docker CLI
and docker-compose 1.29: standard input through docker run -i, a terminal with docker run
-it and detaching with ctrl-p ctrl-q, docker attach, docker logs with its options,
docker top, docker stats, terminal resizes, and compose's attached `up`.

The tests share one engine (the VM boots once; busybox comes from a local registry through
TORKA_DOCKERHUB_MIRROR); each test uses names of its own."""
import functools
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

import conftest


# A docker logs time stamp: RFC 3339 with nine fraction digits, then a space.
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{9}Z ")


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


# Waits of this module: no timing is asserted, the limit only keeps a broken engine from
# hanging the run.
until = functools.partial(conftest.wait_for, timeout=120, interval=0.2)


def state(engine, name):
    return conftest.inspect(engine, name)["State"]


class Terminal:
    """A docker command under `script`, so the CLI has a terminal: what is written goes
    to the terminal as typed keys, and everything the terminal shows is collected."""

    def __init__(self, engine, command):
        self.process = subprocess.Popen(["script", "-qfec", command, "/dev/null"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=engine.client_env())
        self.shown = b""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while True:
            data = self.process.stdout.read1(65536)
            if not data:
                return
            with self.lock:
                self.shown += data

    def type(self, keys):
        self.process.stdin.write(keys)
        self.process.stdin.flush()

    def text(self):
        with self.lock:
            return self.shown.decode(errors="replace")

    def expect(self, pattern, timeout=120):
        return until(lambda: re.search(pattern, self.text()), "%r on the terminal; it shows:\n%s" % (
            pattern, self.text()), timeout=timeout)

    def wait(self, timeout=120):
        code = self.process.wait(timeout)
        self.reader.join(timeout)
        return code

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def test_run_passes_stdin_and_keeps_streams_apart(engine):
    result = engine.docker("run", "-i", "--rm", "busybox", "cat", input="one\ntwo\n" + "x" * 100000 + "\n")
    assert result.stdout == "one\ntwo\n" + "x" * 100000 + "\n"

    result = engine.docker("run", "--rm", "busybox", "sh", "-c", "echo out; echo err >&2; exit 3", check=False)
    assert result.returncode == 3
    assert result.stdout == "out\n"
    assert result.stderr == "err\n"


def test_terminal_detach_and_attach_again(engine):
    shell = Terminal(engine, "docker run -it --name out-tty busybox sh")
    try:
        shell.type(b"tty; echo $((6*7))\r")
        shell.expect(r"/dev/pts/\d+")
        shell.expect(r"\b42\r?\n")
        # ctrl-p ctrl-q leaves the container running, its shell still waiting for input.
        shell.type(b"\x10\x11")
        assert shell.wait() == 0, shell.text()
    finally:
        shell.close()
    assert state(engine, "out-tty")["Running"] is True

    again = Terminal(engine, "docker attach out-tty")
    try:
        again.type(b"echo again $((2+3))\r")
        again.expect(r"again 5\r?\n")
        again.type(b"exit 4\r")
        assert again.wait() == 4, again.text()
    finally:
        again.close()
    assert state(engine, "out-tty")["ExitCode"] == 4
    engine.docker("rm", "out-tty")


def test_detach_keys_option(engine):
    shell = Terminal(engine, "docker run -it --detach-keys ctrl-a,x --name out-keys busybox sh")
    try:
        shell.type(b"echo r$((1+1))\r")
        shell.expect(r"r2\r?\n")
        shell.type(b"\x01x")
        assert shell.wait() == 0, shell.text()
    finally:
        shell.close()
    assert state(engine, "out-keys")["Running"] is True
    engine.docker("rm", "-f", "out-keys")


def test_attach_sends_input_and_ends_with_the_container(engine):
    engine.docker("run", "-di", "--name", "out-attach", "busybox", "sh", "-c",
                  "read line; echo got $line; echo to-stderr >&2; exit 5")
    result = engine.docker("attach", "out-attach", input="hello\n", check=False)
    assert result.returncode == 5, result
    assert result.stdout == "got hello\n"
    assert result.stderr == "to-stderr\n"
    # The container's input was not closed by the client's end of input (no StdinOnce),
    # and the output went to the log as well.
    logs = engine.docker("logs", "out-attach")
    assert logs.stdout == "got hello\n"
    assert logs.stderr == "to-stderr\n"
    engine.docker("rm", "out-attach")


def test_logs_options(engine):
    before = time.time() - 5
    engine.docker("run", "--name", "out-logs", "busybox", "sh", "-c",
                  "echo one; echo two >&2; echo three; printf four")
    result = engine.docker("logs", "out-logs")
    assert result.stdout == "one\nthree\nfour"
    assert result.stderr == "two\n"
    # The two streams come through pipes of their own, so where "two" stands among the
    # others in the log is up to how they were read: count lines on one stream only.
    engine.docker("run", "--name", "out-tail", "busybox", "sh", "-c", "echo one; echo three; printf four")
    assert engine.docker("logs", "--tail", "2", "out-tail").stdout == "three\nfour"
    engine.docker("rm", "out-tail")
    assert engine.docker("logs", "--tail", "0", "out-logs").stdout == ""
    assert engine.docker("logs", "--since", str(int(time.time()) + 3600), "out-logs").stdout == ""
    assert engine.docker("logs", "--since", str(int(before)), "out-logs").stdout == "one\nthree\nfour"
    assert engine.docker("logs", "--until", str(int(before)), "out-logs").stdout == ""

    stamped = engine.docker("logs", "-t", "out-logs").stdout.split("\n")
    assert [STAMP.sub("", line) for line in stamped] == ["one", "three", "four"]
    assert all(STAMP.match(line) for line in stamped), stamped
    engine.docker("rm", "out-logs")


def test_the_none_log_driver_keeps_no_log(engine):
    """Output still reaches an attached client; there is no log to read afterwards."""
    run = engine.docker("run", "--name", "out-none", "--log-driver", "none", "busybox", "echo", "attached")
    assert run.stdout == "attached\n"
    logs = engine.docker("logs", "out-none", check=False)
    assert logs.returncode != 0 and "configured logging driver does not support reading" in logs.stderr
    status, _, _ = engine.request("GET", "/containers/out-none/logs?stdout=1")
    assert status == 501
    engine.docker("rm", "out-none")


def test_logs_follow_tail_timestamps_since(engine):
    since = str(int(time.time()) - 5)
    engine.docker("run", "-di", "--name", "out-follow", "busybox", "sh", "-c",
                  "echo a; echo b; echo c; read x; echo d; echo e >&2; echo f")
    until(lambda: engine.docker("logs", "out-follow").stdout == "a\nb\nc\n", "the first lines")

    follow = subprocess.Popen(["docker", "logs", "-f", "--tail", "2", "-t", "--since", since, "out-follow"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=engine.client_env())
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(line.decode()) for line in follow.stdout], daemon=True)
    reader.start()
    try:
        # The last two lines come at once; the follower then waits for more.
        first, second = lines.get(timeout=120), lines.get(timeout=120)
        assert STAMP.sub("", first) == "b\n" and STAMP.match(first)
        assert STAMP.sub("", second) == "c\n"
        assert follow.poll() is None

        # Input makes the container write the rest and end, which ends the follower.
        engine.docker("attach", "out-follow", input="go\n", check=False)
        follow.wait(timeout=120)
        reader.join(timeout=120)
    finally:
        if follow.poll() is None:
            follow.kill()
            follow.wait()
    out = []
    while not lines.empty():
        out.append(lines.get())
    err = follow.stderr.read().decode()
    assert follow.returncode == 0
    assert [STAMP.sub("", line) for line in out] == ["d\n", "f\n"]
    assert [STAMP.sub("", line) for line in err.splitlines()] == ["e"]
    engine.docker("rm", "out-follow")


def test_top_and_stats(engine):
    engine.docker("run", "-d", "--name", "out-top", "busybox", "sh", "-c", "sleep 600 & sleep 700; echo done")
    try:
        top = until(lambda: (lambda out: "sleep 600" in out and out)(engine.docker("top", "out-top").stdout),
                    "docker top to list the sleeps")
        lines = top.splitlines()
        assert lines[0].split()[:3] == ["UID", "PID", "PPID"]
        commands = lines[1:]
        assert any(line.split()[0] == "root" and line.endswith("sleep 600") for line in commands), top
        assert any(line.endswith("sleep 700") for line in commands), top
        assert any(line.endswith("sh -c sleep 600 & sleep 700; echo done") for line in commands), top

        # Arguments for ps: its own columns, only the container's processes.
        bsd = engine.docker("top", "out-top", "aux").stdout.splitlines()
        assert bsd[0].split() == ["USER", "PID", "%CPU", "%MEM", "VSZ", "RSS", "TTY", "STAT", "START", "TIME",
                                  "COMMAND"]
        assert sorted(line.split(None, 10)[10] for line in bsd[1:]) == [
            "sh -c sleep 600 & sleep 700; echo done", "sleep 600", "sleep 700"]
        picked = engine.docker("top", "out-top", "-o", "pid,comm").stdout.splitlines()
        assert picked[0].split() == ["PID", "COMMAND"] and len(picked) == 4
        no_pid = engine.docker("top", "out-top", "-o", "comm", check=False)
        assert no_pid.returncode != 0 and "Couldn't find PID field in ps output" in no_pid.stderr

        stats = engine.docker("stats", "--no-stream", "--format", "{{.Name}} {{.MemUsage}} {{.PIDs}}",
                              "out-top").stdout.split()
        assert stats[0] == "out-top"
        assert stats[-1] == "3"  # sh and the two sleeps

        status, sample = engine.json("GET", "/containers/out-top/stats?stream=0")
        assert status == 200
        assert sample["name"] == "/out-top"
        assert sample["memory_stats"]["usage"] > 0
        assert sample["pids_stats"]["current"] == 3
        assert sample["cpu_stats"]["cpu_usage"]["total_usage"] > 0
        assert "eth0" in sample["networks"]
    finally:
        engine.docker("rm", "-f", "out-top")

    engine.docker("create", "--name", "out-idle", "busybox", "true")
    result = engine.docker("top", "out-idle", check=False)
    assert result.returncode != 0
    assert "is not running" in result.stderr
    engine.docker("rm", "out-idle")


def test_resize_reaches_the_terminal(engine):
    engine.docker("run", "-dt", "--name", "out-size", "busybox", "sh", "-c",
                  "while true; do stty size; sleep 0.3; done")
    try:
        status, _, body = engine.request("POST", "/containers/out-size/resize?h=41&w=101")
        assert status == 200 and body == b""
        until(lambda: "41 101" in engine.docker("logs", "out-size").stdout, "the new size in the container")
    finally:
        engine.docker("rm", "-f", "out-size")
    # A container without a terminal takes a resize without complaint.
    engine.docker("create", "--name", "out-size2", "busybox", "true")
    status, _, body = engine.request("POST", "/containers/out-size2/resize?h=10&w=10")
    assert status == 200
    engine.docker("rm", "out-size2")


def test_compose_up_attached_shows_every_line(engine):
    folder = tempfile.mkdtemp(prefix="outcompose", dir=os.path.join(conftest.HOME, ".torka-tests"))
    try:
        with open(os.path.join(folder, "docker-compose.yml"), "w") as f:
            f.write("version: '3'\n"
                    "services:\n"
                    "  counter:\n"
                    "    image: busybox\n"
                    "    command: [\"sh\", \"-c\", \"i=1; while [ $$i -le 200 ]; do echo line $$i; i=$$((i+1)); "
                    "done\"]\n")
        env = engine.client_env()
        result = subprocess.run(["docker-compose", "--ansi", "never", "up", "--no-color"], cwd=folder, env=env,
                                capture_output=True, text=True, timeout=600)
        assert result.returncode == 0, result.stdout + result.stderr
        lines = [line.split("|", 1)[1].strip() for line in result.stdout.splitlines() if "|" in line]
        assert lines == ["line %d" % i for i in range(1, 201)], result.stdout
        subprocess.run(["docker-compose", "down"], cwd=folder, env=env, capture_output=True, timeout=300)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # docker-py's own version checks
def test_docker_py_attach_replays_the_log(engine):
    """docker-py reads an upgraded answer's head through a buffer, then reads the bare
    socket: the log that follows the head must not be lost in that buffer."""
    import docker
    client = docker.APIClient(base_url="unix://" + engine.socket, version="1.41")
    try:
        container = client.create_container("busybox", "echo hello")
        client.start(container)
        client.wait(container)
        replies = [client.attach(container, stream=False, logs=True) for _ in range(20)]
        assert replies == [b"hello\n"] * 20
        client.remove_container(container)
    finally:
        client.close()
