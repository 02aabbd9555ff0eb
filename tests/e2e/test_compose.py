"""A docker-compose 1.29 project against the real engine and its real VM, and published
ports after the VM's idle stop.

The project has three services: `web`, a BusyBox web server publishing a loopback port
the test picks; `client`, which fetches http://web/ by the service name over the
project's network; and `seed`, which writes into a named volume. `up -d`, `ps`, `logs`,
`exec`, a second `up -d` with nothing changed (nothing is made again), a third after one
service changed (only that one is made again), and `down -v`, which leaves no container,
network or volume behind.

Nothing leaves the machine: the client names 127.0.0.1 as its own name server, so a
name the engine's table doesn't hold is refused inside the VM instead of being asked of
the world; host ports are free loopback ports found by the test."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import uuid

import pytest

import conftest
from conftest import free_port, http_get, refused, vm_state, wait_for

# Compose fills in the host port and the client's colour.
PROJECT = """version: "2.4"
services:
  web:
    image: busybox
    command: ["sh", "-c", "mkdir -p /www && echo 'I am web' > /www/index.html && exec httpd -f -p 80 -h /www"]
    ports:
      - "127.0.0.1:%(port)d:80"
  client:
    image: busybox
    dns: 127.0.0.1
    environment:
      COLOUR: %(colour)s
    # BusyBox's own -T crashes its static wget: timeout bounds a fetch that gets no answer.
    command: ["sh", "-c", "until timeout 10 wget -qO- http://web/ > /tmp/page; do sleep 1; done;
              echo \\"$$COLOUR got: $$(cat /tmp/page)\\"; exec sleep 100000"]
  seed:
    image: busybox
    command: ["sh", "-c", "echo seeded by $$HOSTNAME > /data/seed.txt && echo seed done && exec sleep 100000"]
    volumes:
      - data:/data
volumes:
  data:
"""


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


class Project:
    """One compose project in its own folder, driven by docker-compose against the engine."""

    def __init__(self, engine, port):
        self.engine = engine
        self.port = port
        self.name = "proj%s" % uuid.uuid4().hex[:8]
        self.folder = tempfile.mkdtemp(prefix="compose-", dir=os.path.join(conftest.HOME, ".torka-tests"))
        self.env = engine.client_env()

    def write(self, colour):
        with open(os.path.join(self.folder, "docker-compose.yml"), "w") as f:
            f.write(PROJECT % {"port": self.port, "colour": colour})

    def compose(self, *args, check=True):
        result = subprocess.run(["docker-compose", "--ansi", "never", "-p", self.name] + list(args),
                                cwd=self.folder, env=self.env, capture_output=True, text=True, timeout=900)
        if check:
            assert result.returncode == 0, "docker-compose %s failed (%d):\n%s\n%s\n--- engine log ---\n%s" % (
                " ".join(args), result.returncode, result.stdout, result.stderr, self.engine.log()[-4000:])
        return result

    def container(self, service):
        return "%s_%s_1" % (self.name, service)

    def ids(self):
        """Each service's container id."""
        return {service: self.engine.docker("inspect", "--format", "{{.Id}}", self.container(service)).stdout.strip()
                for service in ("web", "client", "seed")}

    def left_behind(self):
        label = "label=com.docker.compose.project=" + self.name
        return {
            "containers": self.engine.docker("ps", "-aq", "--filter", label).stdout.split(),
            "networks": self.engine.docker("network", "ls", "-q", "--filter", label).stdout.split(),
            "volumes": self.engine.docker("volume", "ls", "-q", "--filter", label).stdout.split(),
            "named": [line for line in self.engine.docker("volume", "ls", "-q").stdout.split()
                      + self.engine.docker("network", "ls", "--format", "{{.Name}}").stdout.split()
                      if line.startswith(self.name + "_")],
        }

    def cleanup(self):
        self.compose("down", "-v", "-t", "1", check=False)
        shutil.rmtree(self.folder, ignore_errors=True)


def test_a_three_service_project_up_ps_logs_exec_and_down(engine):
    project = Project(engine, free_port())
    try:
        project.write("blue")
        project.compose("up", "-d")

        # The web server answers on the host through its published port.
        assert wait_for(lambda: http_get(project.port) == "I am web", "the page through the port")

        # The client reached the web server by its service name.
        wait_for(lambda: "blue got: I am web" in project.compose("logs", "client").stdout, "the client's fetch")
        logs = project.compose("logs", "--no-color").stdout
        assert "blue got: I am web" in logs
        assert "seed done" in logs

        ps = project.compose("ps").stdout
        for service in ("web", "client", "seed"):
            line = next((l for l in ps.splitlines() if l.startswith(project.container(service))), None)
            assert line is not None and " Up " in line, ps
        assert "127.0.0.1:%d->80/tcp" % project.port in ps
        assert len(project.compose("ps", "-q").stdout.split()) == 3
        assert sorted(project.compose("ps", "--services").stdout.split()) == ["client", "seed", "web"]

        # The seed's volume is the project's named volume, and holds what it wrote.
        volume = project.name + "_data"
        mounts = json.loads(engine.docker("inspect", "--format", "{{json .Mounts}}",
                                          project.container("seed")).stdout)
        assert [(m["Type"], m["Name"], m["Destination"]) for m in mounts] == [("volume", volume, "/data")]
        seed_host = engine.docker("inspect", "--format", "{{.Config.Hostname}}", project.container("seed")).stdout
        reader = engine.docker("run", "--rm", "-v", volume + ":/data", "busybox", "cat", "/data/seed.txt")
        assert reader.stdout.strip() == "seeded by " + seed_host.strip()

        # exec runs in the service's container, with its environment.
        result = project.compose("exec", "-T", "client", "sh", "-c", 'echo "colour $COLOUR"; cat /tmp/page')
        assert result.stdout.splitlines() == ["colour blue", "I am web"]
        result = project.compose("exec", "-T", "seed", "cat", "/data/seed.txt")
        assert result.stdout.strip() == "seeded by " + seed_host.strip()
        failed = project.compose("exec", "-T", "web", "sh", "-c", "exit 7", check=False)
        assert failed.returncode == 7

        # Nothing changed: a second `up -d` makes nothing again and the port still answers.
        before = project.ids()
        project.compose("up", "-d")
        assert project.ids() == before
        assert http_get(project.port) == "I am web"

        # One service changed: `up -d` makes only that one again (compose reads the image's
        # ContainerConfig for it), and the new client reaches the server by name again.
        project.write("green")
        project.compose("up", "-d")
        after = project.ids()
        assert after["client"] != before["client"]
        assert {s: after[s] for s in ("web", "seed")} == {s: before[s] for s in ("web", "seed")}
        assert wait_for(lambda: "green got: I am web" in project.compose("logs", "client").stdout,
                        "the new client's fetch")

        project.compose("down", "-v", "-t", "1")
        assert project.left_behind() == {"containers": [], "networks": [], "volumes": [], "named": []}
        assert refused(project.port)
    finally:
        project.cleanup()


# ---- published ports and the VM's idle stop --------------------------------

@pytest.fixture
def idle_engine():
    """An engine on the local registry whose VM stops after 3 idle seconds."""
    conftest.require_vm()
    sys.path.insert(0, os.path.join(conftest.REPO, "tests", "fixtures", "registry"))
    import registry as local_registries
    registries = local_registries.Registries().start()
    try:
        e = conftest.Engine(env={"TORKA_DOCKERHUB_MIRROR": registries.state["plain"], "TORKA_VM_IDLE_SECONDS": "3"})
        e.start()
        try:
            e.docker("pull", "busybox")
            yield e
        finally:
            e.cleanup()
    finally:
        registries.stop()


def test_published_ports_come_back_after_the_vm_stops_when_idle(idle_engine):
    engine = idle_engine
    port = free_port()
    engine.docker("run", "-d", "--name", "always", "--restart", "always", "-p", "127.0.0.1:%d:80" % port,
                  "busybox", "sh", "-c", "mkdir -p /www && echo always > /www/index.html && httpd -f -p 80 -h /www; exit 3")
    wait_for(lambda: http_get(port) == "always", "the page through the port")

    # A running container keeps the VM from its idle stop: after more than one pass of the
    # idle checker (every 15 s) the VM still runs and the port still answers.
    time.sleep(20)
    assert vm_state(engine) == "running"
    assert http_get(port) == "always"

    # Stopped by hand, the container isn't started by its policy; the VM, now unused,
    # stops, and the listener is gone with the container.
    engine.docker("stop", "-t", "1", "always")
    assert refused(port)
    wait_for(lambda: vm_state(engine) == "stopped", "the VM's idle stop", timeout=120)
    assert "the container VM stops after its idle time" in engine.log()
    assert refused(port)
    assert engine.docker("inspect", "--format", "{{.State.Status}}", "always").stdout.strip() == "exited"

    # The start boots the VM again and the same host port answers again.
    engine.docker("start", "always")
    assert vm_state(engine) == "running"
    wait_for(lambda: http_get(port) == "always", "the page through the port after the VM's new boot")
    assert engine.docker("port", "always", "80").stdout.strip() == "127.0.0.1:%d" % port
    # The policy still holds on the new boot: the server killed inside ends the container,
    # which the policy starts again on the same port. The kill runs detached: when the
    # container's init ends, the kernel ends every process left in it, and killall may be
    # one of them (its exec then ends with 137).
    engine.docker("exec", "-d", "always", "killall", "httpd")
    wait_for(lambda: engine.docker("inspect", "--format", "{{.RestartCount}}", "always").stdout.strip() != "0",
             "a restart by the policy")
    wait_for(lambda: http_get(port) == "always", "the page through the port after the policy's restart")
    engine.docker("rm", "-f", "always")
    assert refused(port)
