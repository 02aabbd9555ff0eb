"""The engine process and its system endpoints, as a user of the docker CLI sees them."""
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import Engine, BINARY


def test_docker_version_and_info(engine):
    result = engine.docker("version", "--format", "{{json .}}")
    version = json.loads(result.stdout)
    assert version["Server"]["Version"] == "29.0.0-torka"
    assert version["Server"]["ApiVersion"] == "1.52"
    assert version["Server"]["MinAPIVersion"] == "1.24"
    info = engine.docker("info")
    assert "Server Version: 29.0.0-torka" in info.stdout
    assert "ERROR" not in info.stderr.upper() or info.stderr.strip() == ""
    info_json = json.loads(engine.docker("info", "--format", "{{json .}}").stdout)
    assert info_json["OSType"] == "linux"
    assert info_json["NCPU"] >= 1 and info_json["MemTotal"] >= 512 * 1048576


@pytest.mark.parametrize("path", ["/_ping", "/v1.24/_ping", "/v1.50/_ping", "/v1.52/_ping"])
def test_ping_every_version(engine, path):
    status, headers, body = engine.request("GET", path)
    assert (status, body) == (200, b"OK")
    assert headers["Api-Version"] == "1.52"
    assert headers["Server"] == "Docker/29.0.0-torka (linux)"
    assert headers["Swarm"] == "inactive"


def test_head_ping_has_no_body_and_head_torka_is_not_found(engine):
    status, headers, body = engine.request("HEAD", "/_ping")
    assert status == 200 and body == b"" and headers["Content-Length"] == "0"
    status, _, _ = engine.request("HEAD", "/_torka")
    assert status == 404
    with open(os.path.join(engine.root, "unsupported.log")) as f:
        assert "HEAD /_torka" in f.read()


def test_engine_status(engine):
    status, answer = engine.json("GET", "/_torka")
    assert status == 200
    assert answer["build"] == "15" and answer["pid"] == engine.process.pid
    assert answer["vm"] == "stopped" and "memoryMB" not in answer and "cpus" not in answer
    # No footprint figure and no VM size while the VM is stopped: those keys are left out.
    assert list(answer) == ["build", "executable", "pid", "vm", "vmFiles", "containersRunning", "restartPending"]


@pytest.mark.parametrize("args,expected", [
    (["swarm", "init"], "This node is not a swarm manager"),
    (["swarm", "leave"], "This node is not part of a swarm"),
    (["node", "ls"], "This node is not a swarm manager"),
    (["service", "ls"], "This node is not a swarm manager"),
])
def test_swarm_commands_are_refused(engine, args, expected):
    result = engine.docker(*args, check=False, timeout=30)
    assert result.returncode != 0
    assert expected in result.stderr


def test_unknown_paths_are_not_found(engine):
    for method, path in [("GET", "/nothing/here"), ("POST", "/distribution/x"), ("GET", "/session"),
                         ("DELETE", "/v1.52/_torka/zzz")]:
        status, answer = engine.json(method, path)
        assert (status, answer) == (404, {"message": "page not found"}), (method, path)


def test_events_since_until(engine):
    start = time.time()
    # Publish something: an unknown path does not publish, but a restart does not either; use the
    # engine's own event of a tag when images exist. Here we only check the stream's framing and end.
    result = engine.docker("events", "--since", str(int(start) - 60), "--until", str(int(start) + 2), timeout=30)
    assert result.returncode == 0
    assert time.time() - start < 15


def test_events_until_in_the_past_ends_at_once(engine):
    status, headers, body = engine.request("GET", "/events?until=1", timeout=10)
    assert status == 200 and headers.get("Transfer-Encoding") == "chunked"


def test_second_engine_on_the_same_folder_fails(make_engine):
    first = make_engine().start()
    second = make_engine(root=first.root)
    second.socket = os.path.join(second.sockdir, "other.sock")
    second.start(wait=False)
    assert second.process.wait(30) == 1
    with open(os.path.join(first.root, "engine-status.json")) as f:
        failure = json.load(f)
    assert failure["code"] == "folderInUse"
    assert failure["message"] == "Another container engine already uses %s." % first.root
    assert list(failure) == ["code", "message", "time"]
    assert first.request("GET", "/_ping")[0] == 200


def test_stale_socket_does_not_block_a_new_start(make_engine):
    first = make_engine().start()
    first.stop(signal.SIGKILL)
    assert os.path.exists(first.socket)
    second = make_engine(root=first.root, socket_path=first.socket).start()
    assert second.request("GET", "/_ping")[0] == 200
    assert not os.path.exists(os.path.join(first.root, "engine-status.json"))


def test_socket_path_of_108_bytes_is_refused(make_engine):
    engine = make_engine()
    folder = engine.sockdir
    name = "s" * (108 - len(folder) - 1)
    engine.socket = os.path.join(folder, name)
    assert len(engine.socket) == 108
    engine.start(wait=False)
    assert engine.process.wait(30) == 1
    with open(os.path.join(engine.root, "engine-status.json")) as f:
        failure = json.load(f)
    assert failure["code"] == "socketPathTooLong"
    assert failure["message"] == \
        "The container engine's socket path is too long (108 bytes at most): " + engine.socket


def test_sigterm_ends_with_zero_and_saves_state(make_engine):
    engine = make_engine().start()
    assert engine.stop(signal.SIGTERM) == 0
    with open(os.path.join(engine.root, "state.json")) as f:
        state = json.load(f)
    assert state["QuietRestart"] is False
    assert oct(os.stat(os.path.join(engine.root, "state.json")).st_mode & 0o777) == "0o600"


def test_saved_records_survive_a_restart(make_engine):
    engine = make_engine()
    os.makedirs(engine.root, exist_ok=True)
    record = {"Id": "a" * 64, "Name": "kept", "Image": "busybox", "ImageID": "sha256:" + "b" * 64,
              "Created": "2024-01-01T00:00:00.000Z", "Config": {"Image": "busybox"}, "HostConfig": {},
              "State": "exited", "ExitCode": 3}
    with open(os.path.join(engine.root, "state.json"), "w") as f:
        json.dump({"QuietRestart": False, "containers": [record], "networks": [], "volumes": []}, f)
    engine.start()
    assert engine.stop() == 0
    with open(os.path.join(engine.root, "state.json")) as f:
        [kept] = json.load(f)["containers"]
    for key in ("Id", "Name", "Image", "ImageID", "Created", "State", "ExitCode"):
        assert kept[key] == record[key], key


def test_restart_request_ends_with_75_once_idle(make_engine):
    engine = make_engine().start()
    assert engine.request("POST", "/_torka/restart")[0] == 204
    assert engine.request("POST", "/_torka/restart")[0] == 204
    status, answer = engine.json("GET", "/_torka")
    assert answer["restartPending"] is True
    assert engine.process.wait(60) == 75
    assert engine.log().count("a restart was asked for") == 1
    with open(os.path.join(engine.root, "state.json")) as f:
        assert json.load(f)["QuietRestart"] is True


def test_keeper_restarts_a_crashed_engine_and_gives_up_after_three(make_engine):
    engine = make_engine(args=["--keep-alive"])
    engine.start()
    pids = []
    for round in range(3):
        deadline = time.time() + 30
        while True:
            status, answer = engine.json("GET", "/_torka", timeout=5) if _pings(engine) else (0, None)
            if answer and answer["pid"] not in pids:
                break
            assert time.time() < deadline, engine.log()
            time.sleep(0.2)
        pids.append(answer["pid"])
        os.kill(answer["pid"], signal.SIGSEGV)
    assert engine.process.wait(60) == 1
    log = engine.log()
    assert "ended (signal 11): starting it again in 2 s" in log
    assert "ended (signal 11): starting it again in 5 s" in log
    assert "three times within 2 minutes" in log


def _pings(engine):
    try:
        return engine.request("GET", "/_ping", timeout=2)[0] == 200
    except OSError:
        return False


def _raw(engine, data, read_timeout=5):
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(read_timeout)
    s.connect(engine.socket)
    chunks = []
    try:
        # The engine may end the connection before it has read everything (an overlong line).
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    except (BrokenPipeError, ConnectionResetError):
        pass
    finally:
        s.close()
    return b"".join(chunks)


def test_bad_input_never_crashes_or_hangs(engine):
    cases = [
        b"garbage\r\n\r\n",
        b"\r\n\r\n\r\n",
        b"GET\r\n\r\n",
        b"GET /_ping HTTP/1.1\r\n" + b"X-Long: " + b"a" * 2000000 + b"\r\n\r\n",
        b"POST /nothing HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
        b"POST /volumes/create HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"a\":",
        b"POST /containers/create HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\n{{{{{",
        b"GET /v9999999999999999999999999.0/_ping HTTP/1.1\r\n\r\n",
        b"GET /%zz/%00/_ping?%zz=%&&&= HTTP/1.1\r\n\r\n",
        b"POST /_ping HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n",
    ]
    for data in cases:
        _raw(engine, data)
    assert engine.request("GET", "/_ping")[0] == 200
    assert engine.process.poll() is None


def _counts(pid):
    threads = len(os.listdir("/proc/%d/task" % pid))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    return threads, fds


def test_many_clients_at_once(engine):
    time.sleep(0.5)
    before = _counts(engine.process.pid)
    errors = []

    def client(n):
        try:
            import http.client
            from conftest import UnixHTTPConnection
            connection = UnixHTTPConnection(engine.socket, timeout=120)
            for i in range(200):
                kind = (n + i) % 4
                if kind == 0:
                    connection.request("GET", "/_ping")
                    response = connection.getresponse()
                    assert response.read() == b"OK"
                elif kind == 1:
                    connection.request("GET", "/v1.50/version")
                    response = connection.getresponse()
                    assert json.loads(response.read())["ApiVersion"] == "1.52"
                elif kind == 2:
                    connection.request("GET", "/v1.52/info")
                    response = connection.getresponse()
                    assert json.loads(response.read())["ServerVersion"] == "29.0.0-torka"
                else:
                    connection.request("GET", "/events?until=1")
                    response = connection.getresponse()
                    assert response.status == 200
                    response.read()
            connection.close()
        except Exception as error:  # noqa: BLE001 - reported below
            errors.append(repr(error))

    threads = [threading.Thread(target=client, args=(n,)) for n in range(64)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    deadline = time.time() + 10
    while _counts(engine.process.pid) != before and time.time() < deadline:
        time.sleep(0.1)
    assert _counts(engine.process.pid) == before


@pytest.mark.parametrize("args", [["plugin", "ls"], ["plugin", "inspect", "x"]])
def test_routes_the_engine_does_not_serve_answer_page_not_found(engine, args):
    result = engine.docker(*args, check=False, timeout=30)
    assert result.returncode != 0
    assert "page not found" in result.stderr


def test_system_prune_and_builder_prune_go_through(engine):
    # `docker system prune` always asks for the build cache to be pruned too.
    result = engine.docker("system", "prune", "-f", timeout=120)
    assert "Total reclaimed space: 0B" in result.stdout
    result = engine.docker("builder", "prune", "-f", timeout=60)
    assert "Total reclaimed space: 0B" in result.stdout
    status, answer = engine.json("POST", "/build/prune?all=1")
    assert (status, answer) == (200, {"CachesDeleted": [], "SpaceReclaimed": 0})
    # A build without a context is refused before anything starts.
    status, answer = engine.json("POST", "/build")
    assert (status, answer) == (400, {"message": "The build has no context: send its files as a tar, or a remote "
                                                 "(a Git URL)."})
    status, answer = engine.json("POST", "/build/nothing")
    assert status == 404 and answer["message"].startswith("page not found. ") and "buildx create" in answer["message"]
