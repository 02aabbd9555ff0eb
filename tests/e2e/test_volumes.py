"""Volumes as a user sees them: docker volume create, ls, inspect, rm and prune with the
real docker CLI, what survives an engine restart or a kill -9, and what happens to a
removed volume's folder in the VM."""
import json
import os
import re
import signal
import time
import urllib.parse

import pytest

import conftest
from conftest import agent_sh, vm_state

API_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
ANONYMOUS = re.compile(r"^[0-9a-f]{64}$")


def names(engine, *args):
    return engine.docker("volume", "ls", "-q", *args).stdout.split()


def remove_all(engine):
    for name in names(engine):
        engine.docker("volume", "rm", name)


def filters(value):
    return urllib.parse.quote(json.dumps(value))


def test_create_with_labels_and_inspect(engine):
    remove_all(engine)
    assert engine.docker("volume", "create", "--label", "app=web", "--label", "tier", "v1").stdout.strip() == "v1"
    [volume] = json.loads(engine.docker("volume", "inspect", "v1").stdout)
    assert volume["Name"] == "v1" and volume["Driver"] == "local" and volume["Scope"] == "local"
    assert volume["Mountpoint"] == "/data/volumes/v1/_data"
    assert volume["Labels"] == {"app": "web", "tier": ""}
    assert API_TIME.match(volume["CreatedAt"]), volume["CreatedAt"]
    assert volume["Options"] is None and "UsageData" not in volume

    # The same name again: the existing volume, its labels unchanged, no second log line.
    engine.docker("volume", "create", "--label", "other=1", "v1")
    [again] = json.loads(engine.docker("volume", "inspect", "v1").stdout)
    assert again == volume
    assert engine.log().count("volume v1 made, asked by") == 1

    anonymous = engine.docker("volume", "create").stdout.strip()
    assert ANONYMOUS.match(anonymous), anonymous
    assert set(names(engine)) == {"v1", anonymous}
    remove_all(engine)


@pytest.mark.parametrize("name", ["a", "_under", "has space", "tab\there", "line\nbreak", "../up", "a/b",
                                  "bell\x07", "quote'd"])
def test_bad_names_are_refused(engine, name):
    result = engine.docker("volume", "create", name, check=False)
    assert result.returncode != 0
    assert "includes invalid characters for a local volume name" in result.stderr
    # The API directly, without the client's own checks.
    status, answer = engine.json("POST", "/volumes/create", {"Name": name})
    assert status == 400
    assert answer["message"].startswith("create %s: " % name)
    assert names(engine) == []


def test_other_drivers_are_refused(engine):
    result = engine.docker("volume", "create", "--driver", "nfs-plugin", "v2", check=False)
    assert result.returncode != 0
    assert 'error looking up volume plugin nfs-plugin: plugin "nfs-plugin" not found' in result.stderr
    assert names(engine) == []


def test_ls_filters(engine):
    remove_all(engine)
    engine.docker("volume", "create", "--label", "app=web", "web-data")
    engine.docker("volume", "create", "--label", "app=db", "db-data")
    anonymous = engine.docker("volume", "create").stdout.strip()
    # Nothing uses them, so all are dangling.
    assert set(names(engine, "-f", "dangling=true")) == {"web-data", "db-data", anonymous}
    assert names(engine, "-f", "dangling=false") == []
    assert names(engine, "-f", "label=app=web") == ["web-data"]
    assert set(names(engine, "-f", "label=app")) == {"web-data", "db-data"}
    # A substring of the name; the hyphen keeps it from matching a hex id.
    assert names(engine, "-f", "name=db-") == ["db-data"]
    assert set(names(engine, "-f", "driver=local")) == {"web-data", "db-data", anonymous}
    assert names(engine, "-f", "driver=other") == []
    # Oldest first.
    status, answer = engine.json("GET", "/volumes")
    assert status == 200 and answer["Warnings"] == []
    assert [v["Name"] for v in answer["Volumes"]] == ["web-data", "db-data", anonymous]
    remove_all(engine)


def test_rm(engine):
    remove_all(engine)
    engine.docker("volume", "create", "gone")
    engine.docker("volume", "rm", "gone")
    assert names(engine) == []
    result = engine.docker("volume", "rm", "gone", check=False)
    assert result.returncode != 0 and "get gone: no such volume" in result.stderr
    result = engine.docker("volume", "inspect", "gone", check=False)
    assert result.returncode != 0 and "no such volume" in result.stderr
    engine.docker("volume", "rm", "-f", "gone")  # force: no error for a missing volume
    assert "volume gone removed, asked by" in engine.log()


def test_prune_only_anonymous_unless_all(engine):
    remove_all(engine)
    engine.docker("volume", "create", "named")
    engine.docker("volume", "create", "--label", "keep=1", "kept")
    anonymous = engine.docker("volume", "create").stdout.strip()

    result = engine.docker("volume", "prune", "-f")
    assert anonymous in result.stdout and "named" not in result.stdout
    assert "Total reclaimed space: 0B" in result.stdout
    assert set(names(engine)) == {"named", "kept"}

    result = engine.docker("volume", "prune", "-a", "-f", "--filter", "label!=keep")
    assert "named" in result.stdout and "kept" not in result.stdout
    assert names(engine) == ["kept"]
    assert "volumes pruned: named, asked by" in engine.log()

    result = engine.docker("volume", "prune", "--all", "-f")
    assert "kept" in result.stdout
    assert names(engine) == []

    status, answer = engine.json("POST", "/volumes/prune")
    assert (status, answer) == (200, {"VolumesDeleted": [], "SpaceReclaimed": 0})
    status, answer = engine.json("POST", "/volumes/prune?filters=" + filters({"dangling": ["true"]}))
    assert (status, answer["message"]) == (400, "invalid filter 'dangling'")


def test_events(engine):
    since = time.time()
    engine.docker("volume", "create", "evented")
    engine.docker("volume", "rm", "evented")
    until = time.time() + 1
    status, _, data = engine.request("GET", "/events?since=%f&until=%f&filters=%s" % (
        since, until, filters({"type": ["volume"]})))
    assert status == 200
    events = [json.loads(line) for line in data.decode().splitlines() if line.strip()]
    assert [(e["Action"], e["Actor"]["ID"], e["Actor"]["Attributes"]) for e in events] == [
        ("create", "evented", {"driver": "local"}), ("destroy", "evented", {"driver": "local"})]


def test_volumes_survive_restart_and_kill(make_engine):
    first = make_engine().start()
    first.docker("volume", "create", "--label", "a=1", "kept")
    first.docker("volume", "create", "removed")
    anonymous = first.docker("volume", "create").stdout.strip()
    first.docker("volume", "rm", "removed")
    before = json.loads(first.docker("volume", "inspect", "kept", anonymous).stdout)
    assert first.stop() == 0

    second = make_engine(root=first.root).start()
    assert json.loads(second.docker("volume", "inspect", "kept", anonymous).stdout) == before
    assert set(names(second)) == {"kept", anonymous}
    # Every change is on disk at once: a kill -9 loses nothing.
    second.docker("volume", "create", "late")
    second.docker("volume", "rm", anonymous)
    second.stop(signal.SIGKILL)

    third = make_engine(root=first.root).start()
    assert set(names(third)) == {"kept", "late"}
    [kept] = json.loads(third.docker("volume", "inspect", "kept").stdout)
    assert kept == before[0]


# ---- The folder in the VM -----------------------------------------------------------


def fill_folder(engine, name):
    status, output = agent_sh(engine, "mkdir -p /data/volumes/%s/_data && echo data > /data/volumes/%s/_data/f"
                              % (name, name))
    assert status == 0, output


def exists_in_vm(engine, name):
    status, _ = agent_sh(engine, "test -e /data/volumes/" + name)
    return status == 0


def test_removed_volume_folder_is_deleted_in_the_vm(make_engine, registries):
    conftest.require_vm()
    env = {"TORKA_DOCKERHUB_MIRROR": registries["plain"]}
    first = make_engine(env=env).start()
    first.docker("pull", "busybox")  # unpacks in the VM, which starts
    assert vm_state(first) == "running"
    for name in ("running-vm", "stopped-vm", "kept"):
        first.docker("volume", "create", name)
        fill_folder(first, name)

    # The VM runs: the folder goes at once.
    first.docker("volume", "rm", "running-vm")
    assert not exists_in_vm(first, "running-vm")
    assert exists_in_vm(first, "kept")
    assert first.stop() == 0  # the VM stops with the engine

    # The VM is off: the removal waits for its next start and doesn't start it.
    second = make_engine(root=first.root, env=env).start()
    second.docker("volume", "rm", "stopped-vm")
    assert vm_state(second) == "stopped"
    with open(os.path.join(second.root, "pending-removals")) as queued:
        assert "/data/volumes/stopped-vm\n" in queued.read()

    # The next start removes it before anything else runs. A pull that unpacks again
    # starts the VM.
    second.docker("rmi", "busybox")
    second.docker("pull", "busybox")
    assert vm_state(second) == "running"
    assert not exists_in_vm(second, "stopped-vm")
    assert exists_in_vm(second, "kept")
    status, output = agent_sh(second, "cat /data/volumes/kept/_data/f")
    assert (status, output) == (0, "data\n")
    assert not os.path.exists(os.path.join(second.root, "pending-removals"))
