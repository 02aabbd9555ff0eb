"""Container records as a user sees them: docker create with its options and its refusals,
rename, rm, container prune, volumes in use, records that survive the engine, and
docker-compose's create path. Nothing here runs a container's process.

The tests share one engine (the VM boots once, to unpack the image busybox, pulled from a
local registry through TORKA_DOCKERHUB_MIRROR); each test uses names of its own."""
import os
import signal
import subprocess

import pytest

import conftest
from conftest import inspect


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


def names(engine):
    return set(engine.docker("ps", "-a", "--format", "{{.Names}}").stdout.split())


def test_create_keeps_every_option(engine, home_folder):
    engine.docker("network", "create", "opts-net")
    source = os.path.join(home_folder, "src")
    os.makedirs(source)
    result = engine.docker(
        "create", "--name", "opts", "--label", "tier=web", "-e", "X=1", "--entrypoint", "/bin/sh",
        "--workdir", "/w", "--user", "1000:1000", "--hostname", "h1",
        "-v", "opts-named:/named", "-v", "/anon", "-v", source + ":/src:ro",
        "--mount", "type=volume,src=opts-mounted,dst=/mounted",
        "--mount", "type=tmpfs,dst=/scratch,tmpfs-size=1048576", "--tmpfs", "/run:size=64m",
        "-p", "127.0.0.1:18080:80", "--network", "opts-net", "--restart", "on-failure:3",
        "--health-cmd", "true", "--health-interval", "5s", "--init", "--read-only",
        "-m", "64m", "--cpus", "0.5", "busybox", "echo", "hi")
    container_id = result.stdout.strip()
    assert len(container_id) == 64

    details = inspect(engine, "opts")
    assert details["Id"] == container_id
    assert details["Name"] == "/opts"
    assert details["State"]["Status"] == "created"
    config, host = details["Config"], details["HostConfig"]
    assert config["Labels"] == {"tier": "web"}
    assert "X=1" in config["Env"]
    assert config["Entrypoint"] == ["/bin/sh"] and config["Cmd"] == ["echo", "hi"]
    assert (config["WorkingDir"], config["User"], config["Hostname"]) == ("/w", "1000:1000", "h1")
    assert config["Healthcheck"]["Test"] == ["CMD-SHELL", "true"]
    assert host["RestartPolicy"] == {"Name": "on-failure", "MaximumRetryCount": 3}
    assert host["Memory"] == 64 * 1024 * 1024 and host["NanoCpus"] == 500000000
    assert host["Init"] is True and host["ReadonlyRootfs"] is True
    assert host["PortBindings"] == {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": "18080"}]}
    assert host["Tmpfs"] == {"/run": "size=64m"}
    assert list(details["NetworkSettings"]["Networks"]) == ["opts-net"]

    mounts = {m["Destination"]: m for m in details["Mounts"]}
    assert mounts["/named"]["Name"] == "opts-named" and mounts["/named"]["Type"] == "volume"
    assert mounts["/mounted"]["Name"] == "opts-mounted"
    assert len(mounts["/anon"]["Name"]) == 64
    assert mounts["/src"]["Type"] == "bind" and mounts["/src"]["Source"] == source and mounts["/src"]["RW"] is False
    assert mounts["/scratch"]["Type"] == "tmpfs"
    volumes = set(engine.docker("volume", "ls", "--format", "{{.Name}}").stdout.split())
    assert {"opts-named", "opts-mounted", mounts["/anon"]["Name"]} <= volumes


def test_refusals_carry_dockers_messages(engine):
    original = engine.docker("create", "--name", "taken", "busybox").stdout.strip()

    conflict = engine.docker("create", "--name", "taken", "busybox", check=False)
    assert conflict.returncode != 0
    assert ('Conflict. The container name "/taken" is already in use by container "%s"' % original) in conflict.stderr

    restart = engine.docker("create", "--restart", "sometimes", "busybox", check=False)
    assert restart.returncode != 0
    assert "invalid restart policy: unknown policy 'sometimes'" in restart.stderr

    # The CLI refuses a port it can't read itself; the engine refuses the same in a raw body,
    # where 99999 would otherwise wrap to another port.
    port = engine.docker("create", "-p", "99999:80", "busybox", check=False)
    assert port.returncode != 0 and "99999" in port.stderr
    for body in ({"Image": "busybox", "HostConfig": {"PortBindings": {"80/tcp": [{"HostPort": "99999"}]}}},
                 {"Image": "busybox", "HostConfig": {"PortBindings": {"70000/tcp": [{"HostPort": "80"}]}}},
                 {"Image": "busybox", "ExposedPorts": {"65536/tcp": {}}}):
        status, answer = engine.json("POST", "/v1.52/containers/create", body)
        assert status == 400
        assert answer["message"].startswith("invalid port specification: ")

    status, answer = engine.json("POST", "/v1.52/containers/create", {"Image": "no-such-image"})
    assert (status, answer["message"]) == (404, "No such image: no-such-image:latest")
    status, answer = engine.json("POST", "/v1.52/containers/create?name=two%20words", {"Image": "busybox"})
    assert status == 400 and answer["message"].startswith("Invalid container name (two words)")

    denied = engine.docker("create", "-v", "/etc:/host-etc", "busybox", check=False)
    assert denied.returncode != 0
    assert "Mounts denied: the path /etc isn't shared with Torka's container VM" in denied.stderr

    spec = engine.docker("create", "--log-driver", "nosuch", "busybox", check=False)
    assert "logger: no log driver named 'nosuch' is registered" in spec.stderr
    assert "taken" in names(engine)


def test_generated_names_are_unique(engine):
    ids = [engine.docker("create", "busybox").stdout.strip() for _ in range(25)]
    generated = [inspect(engine, i)["Name"] for i in ids]
    assert len(set(generated)) == len(generated)
    engine.docker("rm", *ids)


def test_missing_bind_source_in_home_is_made(engine, home_folder):
    source = os.path.join(home_folder, "made", "here")
    engine.docker("create", "--name", "made-bind", "-v", source + ":/data", "busybox")
    assert os.path.isdir(source)
    missing = engine.docker("create", "--mount", "type=bind,src=%s,dst=/x" % os.path.join(home_folder, "absent"),
                            "busybox", check=False)
    assert missing.returncode != 0
    assert "bind source path does not exist" in missing.stderr


def test_rename_rm_and_prune(engine):
    container_id = engine.docker("create", "--name", "before", "--label", "prune=yes", "busybox").stdout.strip()
    keep = engine.docker("create", "--name", "keeper", "busybox").stdout.strip()
    engine.docker("rename", "before", "after")
    assert inspect(engine, container_id)["Name"] == "/after"
    assert "before" not in names(engine)
    # The old name is free again; the new one is taken.
    refused = engine.docker("rename", "keeper", "after", check=False)
    assert refused.returncode != 0 and "is already in use" in refused.stderr
    bad = engine.docker("rename", "keeper", "bad name", check=False)
    assert bad.returncode != 0 and "Invalid container name" in bad.stderr

    pruned = engine.docker("container", "prune", "-f", "--filter", "label=prune=yes")
    assert container_id in pruned.stdout
    assert "after" not in names(engine) and "keeper" in names(engine)
    engine.docker("rm", "keeper")
    gone = engine.docker("inspect", keep, check=False)
    assert gone.returncode != 0 and "No such" in gone.stderr + gone.stdout


def test_volume_in_use_refuses_removal(engine):
    container_id = engine.docker("create", "--name", "user", "-v", "busy:/busy", "busybox").stdout.strip()
    refused = engine.docker("volume", "rm", "busy", check=False)
    assert refused.returncode != 0
    assert "remove busy: volume is in use - [%s]" % container_id in refused.stderr
    engine.docker("rm", "user")
    engine.docker("volume", "rm", "busy")


def test_update_stores_limits(engine):
    engine.docker("create", "--name", "limited", "busybox")
    engine.docker("update", "--memory", "32m", "--memory-swap", "64m", "--cpu-shares", "512",
                  "--restart", "unless-stopped", "limited")
    host = inspect(engine, "limited")["HostConfig"]
    assert host["Memory"] == 32 * 1024 * 1024 and host["CpuShares"] == 512
    assert host["RestartPolicy"]["Name"] == "unless-stopped"
    engine.docker("rm", "limited")


def test_records_survive_restart_and_kill(engine):
    container_id = engine.docker("create", "--name", "lasting", "--label", "keep=1", "-v", "lasting-vol:/v",
                                 "busybox").stdout.strip()
    engine.docker("rename", "lasting", "lasting2")
    for stop in (signal.SIGTERM, signal.SIGKILL):
        engine.stop(stop)
        engine.output.close()
        engine.start()
        details = inspect(engine, container_id)
        assert details["Name"] == "/lasting2"
        assert details["Config"]["Labels"] == {"keep": "1"}
        assert details["State"]["Status"] == "created"
        assert [m["Name"] for m in details["Mounts"]] == ["lasting-vol"]
    engine.docker("rm", "lasting2")


def test_compose_create(engine, home_folder):
    with open(os.path.join(home_folder, "docker-compose.yml"), "w") as f:
        f.write("""version: "3.7"
services:
  web:
    image: busybox
    command: ["httpd", "-f"]
    labels:
      role: front
    networks: [backend]
    volumes: ["data:/data"]
  worker:
    image: busybox
    command: ["sleep", "1000"]
    networks: [backend]
networks:
  backend: {}
volumes:
  data: {}
""")
    env = engine.client_env()
    # `create` makes no networks (with any engine): the network is made as `up` makes it,
    # with compose's labels. The named volume is made by the container that uses it.
    engine.docker("network", "create", "--label", "com.docker.compose.project=records",
                  "--label", "com.docker.compose.network=backend", "--label", "com.docker.compose.version=1.29.2",
                  "records_backend")
    result = subprocess.run(["docker-compose", "-p", "records", "create"], cwd=home_folder, env=env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr + engine.log()[-3000:]
    listed = engine.docker("ps", "-a", "--filter", "label=com.docker.compose.project=records",
                           "--format", "{{.Names}}").stdout.split()
    assert sorted(listed) == ["records_web_1", "records_worker_1"]
    web = inspect(engine, "records_web_1")
    assert web["Config"]["Labels"]["role"] == "front"
    assert web["Config"]["Labels"]["com.docker.compose.service"] == "web"
    assert list(web["NetworkSettings"]["Networks"]) == ["records_backend"]
    assert [m["Name"] for m in web["Mounts"]] == ["records_data"]
    assert "records_data" in engine.docker("volume", "ls", "--format", "{{.Name}}").stdout.split()
    assert web["State"]["Status"] == "created"
    # `create` now finds the network and the containers, and keeps them.
    again = subprocess.run(["docker-compose", "-p", "records", "create"], cwd=home_folder, env=env,
                           capture_output=True, text=True, timeout=300)
    assert again.returncode == 0, again.stdout + again.stderr
    assert inspect(engine, "records_web_1")["Id"] == web["Id"]
    assert inspect(engine, "records_worker_1")["State"]["Status"] == "created"
    engine.docker("rm", "records_web_1", "records_worker_1")
