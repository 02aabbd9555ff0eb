"""The guest agent on the host: `vagent --serve-unix` serves the same protocol
as in the VM on a Unix socket, without the init's system set-up. RUN and EXEC
run a stand-in for the OCI runtime (TORKA_VAGENT_RUNTIME) that reads the same
bundle and process files and takes the same command line."""
import json
import os
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TORKA_BUILD", os.path.join(REPO, "build"))
GUEST = os.path.join(REPO, "guest")

# Takes the OCI runtime's place: `run --bundle B` or `exec --process F`, each
# with --pid-file and optionally --console-socket, then the container id. It
# logs its arguments, starts process.args (on a new terminal whose master end
# goes to the console socket when process.terminal is set), writes the pid
# file and exits with the process's status, as the real runtime does.
FAKE_RUNTIME = r'''#!/usr/bin/python3
import fcntl, json, os, pty, socket, sys, termios
args = sys.argv[1:]
with open(os.environ["FAKE_RUNTIME_LOG"], "a") as log:
    log.write(json.dumps(args) + "\n")
verb, options, i = args[0], {}, 1
while args[i].startswith("--"):
    options[args[i]] = args[i + 1]
    i += 2
if verb == "run":
    with open(os.path.join(options["--bundle"], "config.json")) as f:
        process = json.load(f)["process"]
else:
    with open(options["--process"]) as f:
        process = json.load(f)
argv = process["args"]
if argv[0] == "FAIL":
    sys.stderr.write("fake runtime: the container couldn't start\n")
    sys.exit(1)
if process.get("terminal") and "--console-socket" in options:
    master, slave = pty.openpty()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(options["--console-socket"])
    socket.send_fds(s, [b"/dev/pts/x"], [master])
    s.close()
    os.close(master)
    pid = os.fork()
    if pid == 0:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        os.execvp(argv[0], argv)
    os.close(slave)
else:
    pid = os.fork()
    if pid == 0:
        os.execvp(argv[0], argv)
with open(options["--pid-file"], "w") as f:
    f.write(str(pid))
_, status = os.waitpid(pid, 0)
code = os.waitstatus_to_exitcode(status)
sys.exit(128 - code if code < 0 else code)
'''


def find_or_build(name, work):
    """The built program, or one compiled now from its sources."""
    given = os.environ.get("TORKA_" + name.upper())
    if given:
        return given
    for candidate in (os.path.join(BUILD, "bin", name), os.path.join(BUILD, "guest", name)):
        if os.access(candidate, os.X_OK):
            return candidate
    out = os.path.join(work, name)
    sources = sorted(os.path.join(GUEST, name, f) for f in os.listdir(os.path.join(GUEST, name)) if f.endswith(".cpp"))
    subprocess.run(["g++", "-std=c++20", "-O1", "-pthread", "-o", out] + sources, check=True)
    return out


class Agent:
    def __init__(self, work):
        self.work = work
        self.socket_path = os.path.join(work, "agent.sock")
        self.docker_path = os.path.join(work, "docker.sock")
        self.upstream_path = os.path.join(work, "upstream.sock")
        self.runtime_log = os.path.join(work, "runtime.log")
        runtime = os.path.join(work, "fake-runtime")
        with open(runtime, "w") as f:
            f.write(FAKE_RUNTIME)
        os.chmod(runtime, 0o755)
        env = dict(os.environ, TORKA_VAGENT_RUN_DIR=os.path.join(work, "run"),
                   TORKA_VAGENT_FILTER_DIR=os.path.join(work, "filters"),
                   TORKA_VAGENT_DIGEST_DIR=os.path.join(work, "digests"),
                   TORKA_VAGENT_RUNTIME=runtime, FAKE_RUNTIME_LOG=self.runtime_log)
        self.log = open(os.path.join(work, "vagent.log"), "w")
        self.process = subprocess.Popen(
            [find_or_build("vagent", work), "--serve-unix", self.socket_path,
             "--docker-sock", self.docker_path, "--docker-upstream", self.upstream_path],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        for _ in range(500):
            if os.path.exists(self.socket_path):
                break
            time.sleep(0.01)

    def connect(self, timeout=30):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.socket_path)
        return s

    def exchange(self, data, half_close=True, timeout=30):
        """Sends the bytes, optionally half-closes, and reads the answer to its end."""
        s = self.connect(timeout)
        s.sendall(data)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        answer = read_all(s)
        s.close()
        return answer

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.log.close()


def read_all(s):
    chunks = []
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def plain(answer):
    """(output, status) the way the engine reads a plain answer."""
    at = answer.rfind(b"\n#EXIT ")
    assert at >= 0, answer
    return answer[:at], int(answer[at + 7:].strip())


def read_frame(s):
    header = b""
    while len(header) < 5:
        chunk = s.recv(5 - len(header))
        if not chunk:
            return None
        header += chunk
    kind, length = struct.unpack(">Bi", header)
    payload = b""
    while len(payload) < max(length, 0):
        chunk = s.recv(length - len(payload))
        if not chunk:
            return None
        payload += chunk
    return kind, payload


def frames_until_exit(s):
    """All frames up to and including EXITED, as (kind, payload) pairs."""
    frames = []
    while True:
        frame = read_frame(s)
        assert frame is not None, frames
        frames.append(frame)
        if frame[0] == 3:
            return frames


def joined(frames, kind):
    return b"".join(p for k, p in frames if k == kind)


def number(payload):
    return struct.unpack(">i", payload)[0]


@pytest.fixture(scope="module")
def agent():
    work = tempfile.mkdtemp(prefix="vagent-")
    a = Agent(work)
    yield a
    a.stop()
    shutil.rmtree(work, ignore_errors=True)


def make_bundle(agent, args, terminal=False, name=None):
    bundle = tempfile.mkdtemp(prefix="bundle ", dir=agent.work)  # a space, so the path needs encoding
    with open(os.path.join(bundle, "config.json"), "w") as f:
        json.dump({"ociVersion": "1.0.0", "process": {"terminal": terminal, "args": args}}, f)
    return bundle


def field(path):
    return path.replace("%", "%25").replace("\t", "%09").replace("\n", "%0A").replace("\r", "%0D").replace(" ", "%20")


def test_ping(agent):
    assert agent.exchange(b"PING\n", half_close=False) == b"PONG\n"


@pytest.mark.parametrize("command, output, status", [
    (b"echo hi", b"hi\n", 0),
    (b"printf abc", b"abc", 0),                       # no newline of its own: bytes stay exact
    (b"true", b"", 0),
    (b"echo out; echo err >&2; exit 3", b"out\nerr\n", 3),
    (b"kill -9 $$", b"", 137),                         # killed by a signal: 128 + N
    (b"kill -TERM $$", b"", 143),
    (b"printf '\\000\\377\\n#EXIT 9\\n'", b"\x00\xff\n#EXIT 9\n", 0),  # only the last marker counts
    (b"cat; echo read-nothing", b"read-nothing\n", 0),  # standard input is empty
    (b"echo ZWNobyBvbmUKZWNobyB0d28K | base64 -d | sh", b"one\ntwo\n", 0),  # the engine's form of multi-line commands
])
def test_shell(agent, command, output, status):
    assert plain(agent.exchange(b"SH " + command + b"\n", half_close=False)) == (output, status)


def test_shell_answers_although_a_background_job_keeps_the_output_open(agent):
    # The job holds the output pipe for a minute; the answer must not wait for it.
    answer = agent.exchange(b"SH sleep 60 & echo started\n", half_close=False, timeout=20)
    assert plain(answer) == (b"started\n", 0)


def test_children_get_no_descriptor_of_the_agent(agent):
    # With other connections open, a command sees only its standard streams:
    # an inherited connection would keep that connection's answer from ending.
    held = agent.connect()
    held.sendall(b"SH sleep 2\n")
    # No pipeline: while the shell sets one up, its own pipe ends show in its
    # fd folder; the trailing `true` keeps the shell from exec-ing ls itself.
    output, status = plain(agent.exchange(b"SH ls /proc/$$/fd; true\n", half_close=False))
    assert (sorted(output.split()), status) == ([b"0", b"1", b"2"], 0)
    assert plain(read_all(held)) == (b"", 0)


def test_shell_streams_output_before_the_command_ends(agent):
    s = agent.connect()
    s.sendall(b"SH echo first; sleep 1; echo second\n")
    assert s.recv(100) == b"first\n"
    rest = read_all(s)
    assert plain(b"first\n" + rest) == (b"first\nsecond\n", 0)


def test_hundred_shells_at_once(agent):
    results = {}

    def one(i):
        results[i] = agent.exchange(b"SH sleep 0.5; echo %d\n" % i, half_close=False, timeout=60)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(100)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {i: plain(a) for i, a in results.items()} == {i: (b"%d\n" % i, 0) for i in range(100)}


@pytest.mark.parametrize("line", [
    b"HELLO\n", b"\n", b"ping\n", b"PING now\n", b"SH\n", b"RESIZE 1 2\n", b"WRITE relative\n",
    b"PROXY 70000\n", b"PROXY name.example 80\n", b"UDP /x\n", b"SH a\x00b\n",
])
def test_malformed_lines_get_a_failure_answer(agent, line):
    output, status = plain(agent.exchange(line))
    assert status == 127 and output
    assert agent.exchange(b"PING\n", half_close=False) == b"PONG\n"


@pytest.mark.parametrize("line", [b"RUN\n", b"RUN -x /b\n", b"RUN id relative\n", b"EXEC id /b%zz\n", b"RUN id /b tty 0 80\n"])
def test_malformed_process_lines_answer_in_frames(agent, line):
    s = agent.connect()
    s.sendall(line)
    frames = frames_until_exit(s)
    assert frames[-1] == (3, struct.pack(">i", 127))
    assert joined(frames, 2)
    assert not [f for f in frames if f[0] == 4]


def test_overlong_line_is_refused(agent):
    s = agent.connect()
    s.sendall(b"SH " + b"x" * (70 * 1024))  # no newline within the limit
    s.shutdown(socket.SHUT_WR)
    output, status = plain(read_all(s))
    assert status == 127 and b"longer than" in output


def test_connections_that_say_nothing_do_no_harm(agent):
    for _ in range(5):
        agent.connect().close()
    s = agent.connect()
    s.sendall(b"PIN")  # a partial line, then the end
    s.shutdown(socket.SHUT_WR)
    assert plain(read_all(s))[1] == 127
    assert agent.exchange(b"PING\n", half_close=False) == b"PONG\n"


def test_write_replaces_the_file_whole(agent):
    target = os.path.join(agent.work, "new folder", "sub", "file.bin")
    data = bytes(range(256)) * 20000 + b"\n#EXIT 5\n"
    answer = agent.exchange(b"WRITE " + target.encode() + b"\n" + data)
    assert plain(answer) == (b"", 0)
    assert open(target, "rb").read() == data
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o644

    os.chmod(target, 0o600)
    assert plain(agent.exchange(b"WRITE " + target.encode() + b"\nsecond"))[1] == 0
    assert open(target, "rb").read() == b"second"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o600  # an existing file keeps its mode
    assert sorted(os.listdir(os.path.dirname(target))) == ["file.bin"]  # no temporary left


def test_write_failure_is_reported(agent):
    blocker = os.path.join(agent.work, "plain-file")
    open(blocker, "w").close()
    output, status = plain(agent.exchange(b"WRITE " + blocker.encode() + b"/below\nx"))
    assert status != 0 and output


def test_net_requests_change_only_networks_the_agent_made(agent):
    # A change is checked line by line first: a bundle's run line has no place in it.
    output, status = plain(agent.exchange(b"NET c0123-1\nrun c0123-1\n"))
    assert status == 1 and b"line 1: unknown line" in output
    # A well-formed change for a run whose network this agent didn't set up.
    output, status = plain(agent.exchange(b"NET c0123-1\nunendpoint vh1\nnoroute\n"))
    assert status == 1 and b"no container network of the run c0123-1" in output
    # A bridge the agent doesn't hold is already gone.
    assert plain(agent.exchange(b"NETDEL br-1\n")) == (b"", 0)
    output, status = plain(agent.exchange(b"NETDEL br;1\n"))
    assert status == 1 and b"bad bridge name" in output


def tcp_echo_server():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)

    def serve():
        while True:
            try:
                c, _ = server.accept()
            except OSError:
                return
            data = read_all(c)  # echo everything after the client's half close
            c.sendall(b"echo:" + data)
            c.close()

    threading.Thread(target=serve, daemon=True).start()
    return server


def test_proxy_tcp_relays_both_ways_with_half_close(agent):
    server = tcp_echo_server()
    port = server.getsockname()[1]
    for line in (b"PROXY %d\n" % port, b"PROXY 127.0.0.1 %d\n" % port):
        payload = os.urandom(300000)
        s = agent.connect()
        s.sendall(line + payload[:10])  # bytes right behind the line belong to the stream
        s.sendall(payload[10:])
        s.shutdown(socket.SHUT_WR)
        assert read_all(s) == b"echo:" + payload
    server.close()


def test_proxy_to_a_closed_port_just_closes(agent):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    assert agent.exchange(b"PROXY %d\nhello" % port) == b""


def test_proxy_unix_socket(agent):
    path = os.path.join(agent.work, "target.sock")
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)

    def serve():
        c, _ = server.accept()
        c.sendall(b"hello " + read_all(c))
        c.close()

    threading.Thread(target=serve, daemon=True).start()
    assert agent.exchange(b"PROXY " + path.encode() + b"\nworld") == b"hello world"
    server.close()


def test_udp_datagrams_travel_as_length_records(agent):
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    port = server.getsockname()[1]

    def serve():
        for _ in range(3):
            data, peer = server.recvfrom(70000)
            server.sendto(b"re:" + data, peer)

    threading.Thread(target=serve, daemon=True).start()
    datagrams = [b"one", b"", os.urandom(60000)]
    s = agent.connect()
    s.sendall(b"UDP 127.0.0.1 %d\n" % port + b"".join(struct.pack(">H", len(d)) + d for d in datagrams))
    received = []
    buffer = b""
    while len(received) < 3:
        chunk = s.recv(65536)
        assert chunk, received
        buffer += chunk
        while len(buffer) >= 2 and len(buffer) >= 2 + struct.unpack(">H", buffer[:2])[0]:
            length = struct.unpack(">H", buffer[:2])[0]
            received.append(buffer[2:2 + length])
            buffer = buffer[2 + length:]
    assert sorted(received) == sorted(b"re:" + d for d in datagrams)
    s.close()
    server.close()


def test_docker_socket_is_relayed_upstream(agent):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(agent.upstream_path)
    server.listen(1)

    def serve():
        c, _ = server.accept()
        c.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + read_all(c))
        c.close()

    threading.Thread(target=serve, daemon=True).start()
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(30)
    s.connect(agent.docker_path)
    s.sendall(b"GET /_ping HTTP/1.1\r\n\r\n")
    s.shutdown(socket.SHUT_WR)
    assert read_all(s) == b"HTTP/1.1 200 OK\r\n\r\nGET /_ping HTTP/1.1\r\n\r\n"
    server.close()
    os.unlink(agent.upstream_path)


def last_runtime_call(agent):
    with open(agent.runtime_log) as f:
        return json.loads(f.read().splitlines()[-1])


def test_run_streams_frames_and_takes_stdin(agent):
    bundle = make_bundle(agent, ["sh", "-c", "echo pid $$; cat; echo oops >&2; exit 7"])
    s = agent.connect()
    s.sendall(b"RUN c0ffee " + field(bundle).encode() + b"\nline one\n")
    s.sendall(b"line two\n")
    s.shutdown(socket.SHUT_WR)
    frames = frames_until_exit(s)
    started = [p for k, p in frames if k == 4]
    assert len(started) == 1
    pid = number(started[0])
    assert joined(frames, 1) == b"pid %d\nline one\nline two\n" % pid
    assert joined(frames, 2) == b"oops\n"
    assert frames[-1] == (3, struct.pack(">i", 7))
    assert read_all(s) == b""
    call = last_runtime_call(agent)
    assert call[:5] == ["run", "--bundle", bundle, "--pid-file", call[4]] and call[5:] == ["c0ffee"]


def test_run_that_fails_to_start_has_no_started_frame(agent):
    bundle = make_bundle(agent, ["FAIL"])
    s = agent.connect()
    s.sendall(b"RUN c1 " + field(bundle).encode() + b"\n")
    frames = frames_until_exit(s)
    assert [k for k, _ in frames if k == 4] == []
    assert b"couldn't start" in joined(frames, 2)
    assert frames[-1] == (3, struct.pack(">i", 1))


def test_run_refuses_a_bundle_with_a_network_plan(agent):
    bundle = make_bundle(agent, ["true"])
    with open(os.path.join(bundle, "network"), "w") as f:
        f.write("run c1-1\n")
    s = agent.connect()
    s.sendall(b"RUN c1 " + field(bundle).encode() + b"\n")
    frames = frames_until_exit(s)
    assert [k for k, _ in frames] == [2, 3]
    assert b"network" in joined(frames, 2)


def test_exec_runs_the_process_file(agent):
    process = os.path.join(agent.work, "exec-1.json")
    with open(process, "w") as f:
        json.dump({"terminal": False, "args": ["sh", "-c", "echo exec; kill -9 $$"]}, f)
    s = agent.connect()
    s.sendall(b"EXEC c2 " + field(process).encode() + b"\n")
    s.shutdown(socket.SHUT_WR)
    frames = frames_until_exit(s)
    assert joined(frames, 1) == b"exec\n"
    assert frames[-1] == (3, struct.pack(">i", 137))
    call = last_runtime_call(agent)
    assert call[:3] == ["exec", "--process", process] and call[3] == "--pid-file" and call[-1] == "c2"


def test_terminal_output_size_and_resize(agent):
    bundle = make_bundle(agent, ["sh", "-c", "stty size; read x; stty size"], terminal=True)
    s = agent.connect()
    s.sendall(b"RUN c3 " + field(bundle).encode() + b" tty 24 80\n")
    pid, output = None, b""
    while pid is None or b"24 80" not in output:
        kind, payload = read_frame(s)
        assert kind in (1, 4), (kind, payload)
        if kind == 4:
            pid = number(payload)
        else:
            output += payload
    assert plain(agent.exchange(b"RESIZE %d 50 132\n" % pid, half_close=False)) == (b"", 0)
    s.sendall(b"go\n")
    frames = frames_until_exit(s)
    assert b"50 132" in joined(frames, 1)
    assert frames[-1] == (3, struct.pack(">i", 0))
    call = last_runtime_call(agent)
    assert "--console-socket" in call
    # The terminal is forgotten once the process ended.
    assert plain(agent.exchange(b"RESIZE %d 10 10\n" % pid, half_close=False))[1] == 1
