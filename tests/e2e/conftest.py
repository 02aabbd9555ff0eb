"""End-to-end harness: the real torka-containers binary on a fresh engine folder
under $HOME, driven by the real docker CLI and by raw HTTP over its socket."""
import contextlib
import glob
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
import vm_driver  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("TORKA_BUILD", os.path.join(REPO, "build"))
BINARY = os.path.join(BUILD, "bin", "torka-containers")
HOME = os.path.expanduser("~")


def guest_image_folder():
    """The folder holding vmlinuz and root.ext4, or None when the image isn't built."""
    return vm_driver.image_folder()


class UnixHTTPConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=60):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


class Engine:
    """One engine process on its own folder and socket."""

    def __init__(self, root=None, socket_path=None, env=None, args=None, vm_files=True):
        self.base = tempfile.mkdtemp(prefix="torka-e2e-", dir=os.path.join(HOME, ".torka-tests"))
        self.root = root or os.path.join(self.base, "engine")
        # Socket paths must stay under 108 bytes: keep them in a short temporary folder.
        self.sockdir = tempfile.mkdtemp(prefix="te-", dir="/tmp")
        self.socket = socket_path or os.path.join(self.sockdir, "docker.sock")
        self.env = dict(os.environ)
        self.env.pop("TORKA_ROOT", None)
        self.env["TORKA_CONTAINERS_ROOT"] = self.root
        self.env["XDG_RUNTIME_DIR"] = self.sockdir
        # Nothing in a test may reach outside this machine: the default registry is a
        # loopback port nobody listens on unless a test points it at a local registry.
        self.env["TORKA_DOCKERHUB_MIRROR"] = "127.0.0.1:9"
        self.env.update(env or {})
        self.args = args or []
        self.process = None
        self.log_path = os.path.join(self.base, "engine-output.log")
        self.docker_config = os.path.join(self.base, "docker-config")
        os.makedirs(self.docker_config, exist_ok=True)
        if vm_files and "TORKA_CONTAINERS_VM" not in self.env:
            source = guest_image_folder()
            if source:
                # QEMU locks its root disk for writing: every engine gets its own copy.
                target = os.path.join(self.base, "vm")
                os.makedirs(target, exist_ok=True)
                for name in ("vmlinuz", "root.ext4"):
                    subprocess.run(["cp", "--sparse=always", os.path.join(source, name), target], check=True)
                self.env["TORKA_CONTAINERS_VM"] = target

    def command(self):
        return [BINARY, "--socket", self.socket] + self.args

    def start(self, wait=True):
        self.output = open(self.log_path, "ab")
        self.process = subprocess.Popen(self.command(), env=self.env, stdout=self.output, stderr=subprocess.STDOUT)
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("engine ended with %s:\n%s" % (self.process.returncode, self.log()))
            try:
                status, _, _ = self.request("GET", "/_ping", timeout=2)
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("engine didn't answer:\n" + self.log())

    def log(self):
        return vm_driver.read_text(self.log_path)

    def request(self, method, path, body=None, headers=None, timeout=60):
        connection = UnixHTTPConnection(self.socket, timeout=timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
                headers = dict(headers or {}, **{"Content-Type": "application/json"})
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            data = response.read()
            return response.status, dict(response.getheaders()), data
        finally:
            connection.close()

    def json(self, method, path, body=None, timeout=60):
        status, _, data = self.request(method, path, body, timeout=timeout)
        return status, (json.loads(data) if data.strip() else None)

    def client_env(self):
        """The environment for a docker client (docker, docker-compose) of this engine."""
        env = dict(os.environ, DOCKER_HOST="unix://" + self.socket, DOCKER_CONFIG=self.docker_config)
        env.pop("DOCKER_CONTEXT", None)
        return env

    def docker(self, *args, check=True, timeout=300, input=None):
        result = subprocess.run(["docker"] + list(args), env=self.client_env(), capture_output=True, text=True,
                                timeout=timeout, input=input)
        if check and result.returncode != 0:
            raise AssertionError("docker %s failed (%d):\n%s\n%s\n--- engine log ---\n%s" % (
                " ".join(args), result.returncode, result.stdout, result.stderr, self.log()[-4000:]))
        return result

    def stop(self, sig=signal.SIGTERM, timeout=60):
        if self.process and self.process.poll() is None:
            self.process.send_signal(sig)
            vm_driver.wait_or_kill(self.process, timeout)
        return self.process.returncode if self.process else None

    def cleanup(self):
        self.stop()
        if getattr(self, "output", None):
            self.output.close()
        shutil.rmtree(self.base, ignore_errors=True)
        shutil.rmtree(self.sockdir, ignore_errors=True)


os.makedirs(os.path.join(HOME, ".torka-tests"), exist_ok=True)


@pytest.fixture
def make_engine():
    """Makes engines that are stopped and removed at the end of the test."""
    made = []

    def make(**kwargs):
        engine = Engine(**kwargs)
        made.append(engine)
        return engine

    yield make
    for engine in made:
        engine.cleanup()


@pytest.fixture(scope="module")
def engine():
    """One running engine for a whole test module."""
    e = Engine().start()
    yield e
    e.cleanup()


def registry_module():
    """tests/fixtures/registry/registry.py: the local registries and their image layout."""
    folder = os.path.join(REPO, "tests", "fixtures", "registry")
    if folder not in sys.path:
        sys.path.insert(0, folder)
    import registry
    return registry


def layout_manifest(registries, ref):
    """The manifest of `ref` in the image layout the local registries were filled from."""
    layout = registry_module().Layout(registries["layout"])
    return layout.document(layout.refs[ref]["digest"])


@contextlib.contextmanager
def running_registries():
    """The local registries of tests/fixtures/registry (plain, Basic sign-in, Bearer tokens,
    all on 127.0.0.1), running for the `with` block; the test fails without the guest image."""
    require_vm()
    running = registry_module().Registries().start()
    try:
        yield running
    finally:
        running.stop()


@pytest.fixture(scope="module")
def registries():
    """The state of a module's own local registries: their addresses ("plain", "basic", ...),
    the fixture layout, the pushed digests and the sign-in user."""
    with running_registries() as running:
        yield running.state


def hub_engine(pulls=("busybox",), registries=None, env=None, pull_timeout=300):
    """The body of a module's engine fixture: a local registry stands in for Docker Hub
    (TORKA_DOCKERHUB_MIRROR), an engine runs on it with `pulls` pulled, and both are
    stopped when the module ends. Use as `yield from conftest.hub_engine()`, or iterate
    to prepare more before yielding. `registries` (the state the `registries` fixture
    gives) uses those registries instead of starting its own; `env` adds to the engine's
    environment."""
    if registries is None:
        with running_registries() as running:
            yield from hub_engine(pulls, running.state, env, pull_timeout)
        return
    e = Engine(env=dict({"TORKA_DOCKERHUB_MIRROR": registries["plain"]}, **(env or {})))
    e.start()
    try:
        for image in pulls:
            e.docker("pull", image, timeout=pull_timeout)
        yield e
    finally:
        e.cleanup()


@pytest.fixture
def home_folder():
    """A folder in the home folder (which the VM shares), removed at the end."""
    folder = tempfile.mkdtemp(prefix="home-", dir=os.path.join(HOME, ".torka-tests"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def read_to_end(peer):
    """Everything a connected socket receives until the other side closes its sending side."""
    data = b""
    while True:
        piece = peer.recv(65536)
        if not piece:
            return data
        data += piece


def agent_connection(engine, timeout):
    """A connection to the guest agent of the engine's running VM, over the VM's socket
    device (not through the engine, so it never starts the VM)."""
    sockets = glob.glob(os.path.join(engine.sockdir, "torka", "containers-*", "vsock.sock"))
    assert sockets, "the VM isn't running"
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        peer.settimeout(timeout)
        peer.connect(sockets[0])
        peer.sendall(b"CONNECT 1024\n")
        reply = b""
        while not reply.endswith(b"\n"):
            piece = peer.recv(1)
            assert piece, "the socket device closed"
            reply += piece
        assert reply.startswith(b"OK"), reply
    except BaseException:
        peer.close()
        raise
    return peer


def agent_sh(engine, command, timeout=120):
    """Runs a shell line in the engine's VM through the guest agent (agent_connection);
    its status and output."""
    with agent_connection(engine, timeout) as peer:
        peer.sendall(b"SH " + command.encode() + b"\n")
        data = read_to_end(peer)
    text = data.decode(errors="replace")
    marker = text.rfind("\n#EXIT ")
    assert marker >= 0, text
    return int(text[marker + 7:].strip() or "0"), text[:marker]


def inspect(engine, name):
    """What docker inspect says of one container (or other object) by name."""
    return json.loads(engine.docker("inspect", name).stdout)[0]


def address_on(engine, container, net):
    """The container's IPv4 address on the network `net`."""
    return inspect(engine, container)["NetworkSettings"]["Networks"][net]["IPAddress"]


def image_id(engine, reference):
    return engine.docker("image", "inspect", "--format", "{{.Id}}", reference).stdout.strip()


def vm_state(engine):
    """The state of the engine's VM as the engine reports it ("stopped", "running", ...)."""
    status, answer = engine.json("GET", "/_torka")
    assert status == 200
    return answer["vm"]


def unique(prefix):
    """A name made of `prefix` and a random suffix, not used before."""
    return "%s-%s" % (prefix, uuid.uuid4().hex[:6])


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port free right now (the kernel picks it), for TCP or (SOCK_DGRAM) UDP."""
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, what, timeout=300, interval=0.5):
    """Polls until `condition()` gives a true value and returns it, retrying after an
    OSError; the limit only keeps a broken engine from hanging the run."""
    deadline = time.time() + timeout
    last = None
    while time.time() < deadline:
        try:
            value = condition()
            if value:
                return value
        except OSError as error:
            last = error
        time.sleep(interval)
    raise AssertionError("gave up waiting for %s (last error: %s)" % (what, last))


def http_get(port, host="127.0.0.1"):
    """The body of GET / through a published port, or None when the server inside didn't
    answer (yet): the listener takes the connection, the relay closes it."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as client:
        client.settimeout(30)
        client.connect((host, port))
        client.sendall(b"GET / HTTP/1.0\r\n\r\n")
        data = read_to_end(client)
    head, _, body = data.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1."):
        return None
    return body.decode().strip()


def refused(port):
    """Whether a connection to the loopback port is refused (nothing listens there)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as client:
        client.settimeout(10)
        try:
            client.connect(("127.0.0.1", port))
        except ConnectionRefusedError:
            return True
    return False


def require_vm():
    """A test that needs the VM fails when the guest image is missing: a green run
    must prove that containers ran in a real VM."""
    if not guest_image_folder():
        pytest.fail("the guest image isn't built (run scripts/setup.sh)")


# Every skipped test fails the run (after the normal summary, which lists the skips
# with their reasons): a missing guest image, QEMU or helper binary must never give
# a green run. TORKA_ALLOW_SKIPS=1 lets a developer run a partial suite by hand.
_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped:
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        _skipped.append((report.nodeid, reason))


def pytest_sessionfinish(session, exitstatus):
    if _skipped and os.environ.get("TORKA_ALLOW_SKIPS") != "1" and exitstatus == 0:
        session.exitstatus = 1


def pytest_terminal_summary(terminalreporter):
    if _skipped and os.environ.get("TORKA_ALLOW_SKIPS") != "1":
        terminalreporter.write_sep("=", "skipped tests fail this run (TORKA_ALLOW_SKIPS=1 allows them)", red=True)
        for nodeid, reason in _skipped:
            terminalreporter.write_line("SKIPPED %s: %s" % (nodeid, reason))
