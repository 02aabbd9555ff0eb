"""docker exec as a user runs it: commands in a running container with their
environment, users, folders, input and exit codes; detached execs; the refusals;
and the engine's own kill and deadline extensions for an exec's process.

The tests share one engine and one running container "box" (busybox from a local
registry reached through TORKA_DOCKERHUB_MIRROR); each test uses names of its own."""
import os
import re
import subprocess
import threading
import time

import pytest

import conftest


API = "/v1.52"


@pytest.fixture(scope="module")
def engine():
    for e in conftest.hub_engine():
        e.docker("run", "-d", "--name", "box", "busybox", "sleep", "100000")
        yield e


def exec_create(engine, container, body):
    status, answer = engine.json("POST", API + "/containers/%s/exec" % container, body)
    assert status == 201, answer
    return answer["Id"]


def exec_inspect(engine, exec_id):
    status, answer = engine.json("GET", API + "/exec/%s/json" % exec_id)
    assert status == 200, answer
    return answer


def wait_finished(engine, exec_id, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        answer = exec_inspect(engine, exec_id)
        if not answer["Running"] and answer["ExitCode"] is not None:
            return answer
        time.sleep(0.2)
    raise AssertionError("exec %s didn't finish: %s" % (exec_id, exec_inspect(engine, exec_id)))


def test_exec_runs_commands_with_their_options(engine):
    assert engine.docker("exec", "box", "echo", "hi").stdout == "hi\n"
    assert engine.docker("exec", "-e", "GREETING=hello there", "box", "sh", "-c", 'echo "$GREETING"').stdout == \
        "hello there\n"
    # An exec's variable replaces the container's of the same name; the others stay.
    env = engine.docker("exec", "-e", "PATH=/bin", "box", "env").stdout.split("\n")
    assert "PATH=/bin" in env and any(line.startswith("HOSTNAME=") for line in env)
    assert engine.docker("exec", "-w", "/tmp", "box", "pwd").stdout == "/tmp\n"
    result = engine.docker("exec", "box", "sh", "-c", "echo out; echo err >&2")
    assert (result.stdout, result.stderr) == ("out\n", "err\n")


def test_exec_users_and_groups(engine):
    engine.docker("exec", "box", "sh", "-c",
                  "echo 'app:x:1000:1000::/tmp:/bin/sh' >> /etc/passwd; "
                  "echo 'app:x:1000:' >> /etc/group; echo 'staff:x:50:app' >> /etc/group")

    def ids(user):
        return engine.docker("exec", "-u", user, "box", "sh", "-c", "echo $(id -u) $(id -g) $(id -G)").stdout.strip()

    assert ids("app") == "1000 1000 1000 50"   # with its supplementary group
    assert ids("1000") == "1000 1000 1000 50"  # a uid finds its passwd entry too
    assert ids("1000:staff") == "1000 50 50"   # a group name is looked up, never group 0
    assert ids("app:5") == "1000 5 5"
    assert ids("2000") == "2000 0 0"           # a uid without an entry runs in group 0
    assert ids("2000:7") == "2000 7 7"
    assert ids("010") == "10 0 0"              # ids are decimal
    assert ids("root") == "0 0 0"

    # The refusal comes down the exec's stream, and the exec ends as one that couldn't run.
    unknown_group = engine.docker("exec", "-u", "app:wheel", "box", "true", check=False)
    assert unknown_group.returncode == 126
    assert "unable to find group wheel: no matching entries in group file" in unknown_group.stdout
    unknown_user = engine.docker("exec", "-u", "nosuchuser", "box", "true", check=False)
    assert unknown_user.returncode == 126
    assert "unable to find user nosuchuser: no matching entries in passwd file" in unknown_user.stdout


def test_exit_codes_pass_through(engine):
    assert engine.docker("exec", "box", "sh", "-c", "exit 5", check=False).returncode == 5
    assert engine.docker("exec", "box", "false", check=False).returncode == 1
    missing = engine.docker("exec", "box", "no-such-program", check=False)
    assert missing.returncode == 127, missing.stderr
    # A working folder the container lacks: the command never ran.
    no_folder = engine.docker("exec", "-w", "/no/such/folder", "box", "true", check=False)
    assert no_folder.returncode == 126, no_folder.stderr
    assert "/no/such/folder" in no_folder.stdout + no_folder.stderr

    exec_id = exec_create(engine, "box", {"Cmd": ["sh", "-c", "exit 5"], "User": "root"})
    created = exec_inspect(engine, exec_id)
    assert (created["Running"], created["ExitCode"], created["Pid"]) == (False, None, 0)
    status, _, _ = engine.request("POST", API + "/exec/%s/start" % exec_id, {"Detach": True})
    assert status == 200
    finished = wait_finished(engine, exec_id)
    assert finished["ExitCode"] == 5 and finished["Pid"] > 0
    assert finished["ProcessConfig"] == {"tty": False, "entrypoint": "sh", "arguments": ["-c", "exit 5"],
                                         "privileged": False, "user": "root"}
    # A finished exec is never started again.
    status, answer = engine.json("POST", API + "/exec/%s/start" % exec_id, {"Detach": True})
    assert status == 409
    assert answer["message"] == "Error: Exec command %s has already run" % exec_id
    assert exec_inspect(engine, exec_id)["ExitCode"] == 5


def test_stdin_passes_and_ends_on_eof(engine):
    result = engine.docker("exec", "-i", "box", "sh", "-c", "cat; echo end", input="one\ntwo\n", timeout=120)
    assert result.stdout == "one\ntwo\nend\n"
    assert engine.docker("exec", "-i", "box", "wc", "-c", input="x" * 200000, timeout=120).stdout.strip() == "200000"


def test_detached_exec_keeps_running(engine):
    engine.docker("exec", "-d", "box", "sh", "-c", "sleep 1; echo done > /tmp/detached")
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        result = engine.docker("exec", "box", "cat", "/tmp/detached", check=False)
        if result.returncode == 0:
            assert result.stdout == "done\n"
            return
        time.sleep(0.5)
    raise AssertionError("the detached exec didn't finish")


def test_refusals(engine):
    engine.docker("create", "--name", "idle", "busybox")
    stopped = engine.docker("exec", "idle", "true", check=False)
    assert stopped.returncode != 0 and "is not running" in stopped.stderr

    status, answer = engine.json("POST", API + "/containers/box/exec", {"Cmd": []})
    assert (status, answer["message"]) == (400, "No exec command specified")
    status, answer = engine.json("POST", API + "/containers/box/exec", {"Cmd": ["echo", 1]})
    assert (status, answer["message"]) == (400, "No exec command specified")
    status, answer = engine.json("POST", API + "/containers/nosuch/exec", {"Cmd": ["true"]})
    assert (status, answer["message"]) == (404, "No such container: nosuch")
    status, answer = engine.json("GET", API + "/exec/nosuch/json")
    assert (status, answer["message"]) == (404, "No such exec instance: nosuch")

    engine.docker("run", "-d", "--name", "paused", "busybox", "sleep", "100000")
    engine.docker("pause", "paused")
    paused = engine.docker("exec", "paused", "true", check=False)
    assert paused.returncode != 0 and "is paused" in paused.stderr
    engine.docker("rm", "-f", "paused")


def test_kill_and_deadline_extensions(engine):
    killed = exec_create(engine, "box", {"Cmd": ["sleep", "1000"]})
    status, answer = engine.json("POST", "/_torka/exec/%s/kill?signal=TERM" % killed)
    assert (status, answer["message"]) == (409, "Exec %s is not running" % killed)
    status, _, _ = engine.request("POST", API + "/exec/%s/start" % killed, {"Detach": True})
    assert status == 200
    status, answer = engine.json("POST", "/_torka/exec/%s/kill?signal=STOP" % killed)
    assert (status, answer["message"]) == (400, "invalid signal: STOP: it's TERM, KILL, INT or HUP")
    status, _, _ = engine.request("POST", "/_torka/exec/%s/kill" % killed)
    assert status == 204
    assert wait_finished(engine, killed)["ExitCode"] == 137

    timed = exec_create(engine, "box", {"Cmd": ["sleep", "1000"]})
    status, _, _ = engine.request("POST", API + "/exec/%s/start" % timed, {"Detach": True})
    assert status == 200
    status, answer = engine.json("POST", "/_torka/exec/%s/deadline" % timed)
    assert (status, answer["message"]) == (400, "invalid seconds: : it's seconds, 0.001 to 86400")
    status, _, _ = engine.request("POST", "/_torka/exec/%s/deadline?seconds=0.5&grace=1" % timed)
    assert status == 204
    assert wait_finished(engine, timed)["ExitCode"] == 143

    # A process that ignores TERM is killed when the grace ends.
    stubborn = exec_create(engine, "box", {"Cmd": ["sh", "-c", "trap '' TERM; sleep 1000 & wait; sleep 1000"]})
    engine.request("POST", API + "/exec/%s/start" % stubborn, {"Detach": True})
    status, _, _ = engine.request("POST", "/_torka/exec/%s/deadline?seconds=0.5&grace=1" % stubborn)
    assert status == 204
    assert wait_finished(engine, stubborn)["ExitCode"] == 137


def test_removed_container_drops_its_execs(engine):
    engine.docker("run", "-d", "--name", "brief", "busybox", "sleep", "100000")
    exec_id = exec_create(engine, "brief", {"Cmd": ["true"]})
    assert exec_inspect(engine, exec_id)["ContainerID"]
    engine.docker("rm", "-f", "brief")
    status, answer = engine.json("GET", API + "/exec/%s/json" % exec_id)
    assert (status, answer["message"]) == (404, "No such exec instance: %s" % exec_id)


def under_terminal(engine, script_text, input_text=None, timeout=180):
    """Runs a shell script inside `script`, so the docker CLI has a real terminal."""
    env = engine.client_env()
    return subprocess.run(["script", "-qec", script_text, "/dev/null"], env=env, capture_output=True, text=True,
                          timeout=timeout, input=input_text)


def test_terminal_has_the_clients_size_and_follows_a_resize(engine):
    result = under_terminal(engine, "stty rows 33 cols 101; docker exec -it box stty size")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "33 101" in result.stdout
    assert "TERM=xterm" in under_terminal(engine, "docker exec -it box env").stdout
    assert "TERM=" not in engine.docker("exec", "box", "env").stdout

    # The process waits until its terminal changes size; the client's terminal changes
    # once a second until then (a change before the process runs would be lost).
    result = under_terminal(engine,
                            "stty rows 33 cols 101; "
                            "docker exec -it box sh -c 'while [ \"$(stty size)\" = \"33 101\" ]; do sleep 0.2; done; "
                            "echo now $(stty size)' </dev/tty & "
                            "n=0; while kill -0 $! 2>/dev/null && [ $n -lt 120 ]; do sleep 1; n=$((n+1)); "
                            "stty rows 40 cols $((110+n)); done; wait $!")
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"now 40 1[1-9][0-9]", result.stdout), result.stdout


class TerminalClient:
    """A docker CLI on a terminal of its own (a pseudo-terminal this test drives)."""

    def __init__(self, engine, args):
        env = engine.client_env()
        self.master, slave = os.openpty()
        self.process = subprocess.Popen(["docker"] + args, stdin=slave, stdout=slave, stderr=slave, env=env,
                                        start_new_session=True)
        os.close(slave)
        self.output = b""
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        while True:
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if not data:
                return
            self.output += data

    def wait_for(self, text, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output:
                return
            time.sleep(0.1)
        raise AssertionError("%r didn't come; the terminal shows %r" % (text, self.output))

    def type(self, data):
        os.write(self.master, data)

    def finish(self, timeout=60):
        code = self.process.wait(timeout)
        self.reader.join(5)
        os.close(self.master)
        return code


def test_detach_keys_leave_the_process_running(engine):
    client = TerminalClient(engine, ["exec", "-it", "box", "sh"])
    client.wait_for(b"# ")  # the shell's prompt: the client's terminal is raw by now
    client.type(b"sleep 4321\n")
    client.wait_for(b"sleep 4321")
    client.type(b"\x10\x11")
    client.finish()
    assert b"read escape sequence" in client.output
    assert "sleep 4321" in engine.docker("exec", "box", "ps").stdout

    # Other keys, chosen by the client; the default pair passes through then.
    client = TerminalClient(engine, ["exec", "-it", "--detach-keys", "ctrl-x,x", "box", "sh"])
    client.wait_for(b"# ")
    client.type(b"echo $((40+2))\x10\x11\n")
    client.wait_for(b"42")
    client.type(b"sleep 8765\n")
    client.wait_for(b"sleep 8765")
    client.type(b"\x18x")
    client.finish()
    assert b"read escape sequence" in client.output
    assert "sleep 8765" in engine.docker("exec", "box", "ps").stdout
