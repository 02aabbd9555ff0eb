"""Ways out of a container through its binds, tried with the real CLI in the real VM.

- A bind that holds the engine folder (or the VM's files) is refused at create: from
  inside such a bind a container could rename a folder above the engine folder and put
  a tree of its own where the engine writes bundles.
- A bind source must resolve on the host, links and all, at every start: a folder that a
  container replaced with a link through a shared folder would otherwise be resolved
  again in the VM, where the link leads to the VM's data disk.
- The home share can be mounted only by the VM's init: a container with every capability
  that mounts it again would see the home folder without the covers over the engine folder."""
import os

import pytest

import conftest


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


def create_status(engine, host_config):
    status, answer = engine.json("POST", "/v1.52/containers/create",
                                 {"Image": "busybox", "Cmd": ["true"], "HostConfig": host_config})
    return status, (answer or {}).get("message", "")


def test_a_bind_holding_the_engine_folder_is_refused(engine, home_folder):
    engine_folder = os.path.realpath(engine.root)
    vm_files = os.path.realpath(engine.env["TORKA_CONTAINERS_VM"])
    holders = [
        (os.path.dirname(engine.base), engine_folder),  # the folder of the test engines
        (conftest.HOME, engine_folder),
        (engine.base + "/./engine/", engine_folder),
        (engine.root + "/Bundles/..", engine_folder),
        (vm_files, vm_files),
    ]
    for source, held in holders:
        message = "holds Torka's engine folder %s," % held
        for option in (["-v", source + ":/x"], ["--mount", "type=bind,src=%s,dst=/x" % source]):
            refused = engine.docker("create", *option, "busybox", "true", check=False)
            assert refused.returncode != 0 and message in refused.stderr, (option, refused.stderr)
        for host_config in ({"Binds": [source + ":/x:ro"]},
                            {"Mounts": [{"Type": "bind", "Source": source, "Target": "/x"}]}):
            status, text = create_status(engine, host_config)
            assert status == 400 and message in text, (host_config, status, text)

    # A folder beside the engine folder is bound as usual.
    with open(os.path.join(home_folder, "planted.txt"), "w") as f:
        f.write("beside\n")
    shown = engine.docker("run", "--rm", "-v", home_folder + ":/x:ro", "busybox", "cat", "/x/planted.txt")
    assert shown.stdout == "beside\n"


def test_a_bind_source_swapped_for_a_link_is_refused_at_start(engine, home_folder):
    shared = os.path.join(home_folder, "p")
    inner = os.path.join(shared, "in")
    os.makedirs(inner)
    with open(os.path.join(inner, "planted.txt"), "w") as f:
        f.write("x")
    engine.docker("create", "--name", "swapped", "-v", inner + ":/x", "busybox", "ls", "/x")
    assert engine.docker("start", "-a", "swapped").stdout.split() == ["planted.txt"]

    # Another container replaces the folder with a link to the VM's data disk, which
    # doesn't exist on the host: the host can't resolve the source any more.
    engine.docker("run", "--rm", "-v", shared + ":/p", "busybox", "sh", "-c", "rm -r /p/in && ln -s /data /p/in")
    assert os.readlink(inner) == "/data" and not os.path.exists(inner)
    refused = engine.docker("start", "-a", "swapped", check=False)
    assert refused.returncode != 0, refused.stdout
    assert "bind source path does not exist: " + inner in refused.stderr, refused.stderr
    for name in ("containers", "volumes", "images", "seccomp"):
        assert name not in refused.stdout.split(), refused.stdout

    # A link that does resolve on the host, to a folder the VM doesn't share, is refused too.
    engine.docker("run", "--rm", "-v", shared + ":/p", "busybox", "sh", "-c", "rm /p/in && ln -s /etc /p/in")
    refused = engine.docker("start", "-a", "swapped", check=False)
    assert refused.returncode != 0 and "isn't shared with Torka's container VM" in refused.stderr, refused.stderr

    # Once the folder is real again the same container starts and sees what is in it. (The
    # change goes through the VM, as the link did, so the VM's view of the share is current.)
    engine.docker("run", "--rm", "-v", shared + ":/p", "busybox", "sh", "-c",
                  "rm /p/in && mkdir /p/in && touch /p/in/again.txt")
    assert engine.docker("start", "-a", "swapped").stdout.split() == ["again.txt"]
    engine.docker("rm", "swapped")


def test_a_mount_source_gone_before_the_start_is_refused(engine, home_folder):
    source = os.path.join(home_folder, "gone")
    os.makedirs(source)
    engine.docker("create", "--name", "gone", "--mount", "type=bind,src=%s,dst=/x" % source, "busybox", "true")
    os.rmdir(source)
    refused = engine.docker("start", "gone", check=False)
    assert refused.returncode != 0
    assert ('invalid mount config for type "bind": bind source path does not exist: ' + source) in refused.stderr, \
        refused.stderr
    os.makedirs(source)
    engine.docker("start", "gone")
    assert engine.docker("wait", "gone").stdout.strip() == "0"
    engine.docker("rm", "gone")


@pytest.mark.parametrize("options", [["--privileged"], ["--cap-add", "SYS_ADMIN"]], ids=["privileged", "sys-admin"])
def test_a_container_cannot_mount_the_home_share(engine, home_folder, options):
    with open(os.path.join(home_folder, "planted.txt"), "w") as f:
        f.write("planted\n")
    script = ("mkdir /m /t; mount -t tmpfs none /t && echo tmpfs-mounted; "
              "if mount -t virtiofs home /m; then ls -a /m; echo share-mounted; fi; true")
    run = engine.docker("run", "--rm", *options, "-v", home_folder + ":/x:ro", "busybox", "sh", "-c",
                        "cat /x/planted.txt; " + script, check=False)
    # Mounting works in the container, and the share reaches it through its bind ...
    assert "planted\ntmpfs-mounted\n" in run.stdout, (run.stdout, run.stderr)
    # ... but the share itself can't be mounted again.
    assert "share-mounted" not in run.stdout, run.stdout
