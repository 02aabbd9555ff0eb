"""A change whose record can't be written is answered as failed and taken back.

The engine's records live in state.json, replaced atomically at every change. Here that
name is taken by a folder with a file in it, so every replacement fails (as on a full or
read-only disk): each change a client asks for must then fail, and what the engine shows
must stay what a restart would read back. Once the records can be written again, the
same changes work."""
import contextlib
import json
import os
import shutil

import pytest

import conftest


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


@contextlib.contextmanager
def unsavable(engine):
    state = os.path.join(engine.root, "state.json")
    with open(state) as f:
        saved = f.read()
    os.rename(state, state + ".kept")
    os.makedirs(os.path.join(state, "blocker"))
    try:
        yield saved
    finally:
        shutil.rmtree(state)
        os.rename(state + ".kept", state)


def names(engine, *listing):
    return engine.docker(*listing, "--format", "{{.Name}}").stdout.split()


def test_changes_that_cannot_be_saved_fail_and_are_taken_back(engine):
    engine.docker("create", "--name", "kept", "--restart", "no", "-v", "anon:/a", "busybox", "true")
    engine.docker("volume", "create", "kept-volume")
    engine.docker("network", "create", "kept-network")

    with unsavable(engine) as saved:
        attempts = [
            ("volume", "create", "new-volume"),
            ("network", "create", "new-network"),
            ("create", "--name", "new-container", "busybox", "true"),
            ("rename", "kept", "renamed"),
            ("update", "--restart", "always", "kept"),
            ("rm", "kept"),
            ("volume", "rm", "kept-volume"),
            ("network", "rm", "kept-network"),
        ]
        for attempt in attempts:
            failed = engine.docker(*attempt, check=False)
            assert failed.returncode != 0 and "couldn't save its records" in failed.stderr, (attempt, failed)

        # Nothing changed in what the engine shows: just what the saved records say.
        assert "new-volume" not in names(engine, "volume", "ls")
        assert {"kept-volume", "anon"} <= set(names(engine, "volume", "ls"))
        networks = names(engine, "network", "ls")
        assert "kept-network" in networks and "new-network" not in networks
        assert engine.docker("ps", "-a", "--format", "{{.Names}}").stdout.split() == ["kept"]
        policy = engine.docker("inspect", "-f", "{{.HostConfig.RestartPolicy.Name}}", "kept").stdout.strip()
        assert policy == "no"
        records = json.loads(saved)
        assert [c["Name"].lstrip("/") for c in records["containers"]] == ["kept"]

    # The container kept its files through the failed removal, and every change works now.
    assert engine.docker("start", "-a", "kept").returncode == 0
    engine.docker("rename", "kept", "renamed")
    engine.docker("rm", "renamed")
    engine.docker("volume", "rm", "kept-volume", "anon")
    engine.docker("network", "rm", "kept-network")
    with open(os.path.join(engine.root, "state.json")) as f:
        records = json.load(f)
    assert records["containers"] == [] and records["volumes"] == []
