"""Ways out of a container through its binds by the files view and the runtime, tried with
the real CLI in the real VM.

- `docker cp` and the archive routes refuse a bind as a start does: a source that no
  longer resolves on the host, resolves to a folder the VM doesn't share, or holds the
  engine folder. A bind that no share holds is never looked up under the same path in
  the VM, so `~/x` turned into a link to /etc doesn't show the VM's /etc.
- The files view lays the start's covers (empty, read-only) over the engine's folders
  inside a bind: nothing of them is read, nothing is written into them.
- In the VM a bind source is opened beneath its share without following a link or
  crossing a mount, and the runtime is given what was opened: a path that changed after
  the host's check (here: only in the VM) can't lead the mount to the VM's data disk."""
import io
import json
import os
import shlex
import socket
import subprocess
import tarfile
import tempfile
import urllib.parse

import pytest

import conftest

# What the VM's data disk holds: a listing that shows them reached the data disk.
DATA_DISK_NAMES = ("containers", "volumes", "images", "seccomp")


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


def copy_out(engine, source):
    """docker cp SOURCE - : its status, the archive's bytes and the error text."""
    result = subprocess.run(["docker", "cp", source, "-"], env=engine.client_env(), capture_output=True, timeout=300)
    return result.returncode, result.stdout, result.stderr.decode(errors="replace")


def archive_members(data):
    """The archive's entries by name, with the bytes of each regular file."""
    members = {}
    with tarfile.open(fileobj=io.BytesIO(data)) as archive:
        for member in archive.getmembers():
            content = archive.extractfile(member).read() if member.isfile() else None
            members[member.name] = content
    return members


def put_archive(engine, container, path, files):
    """PUT /containers/{id}/archive with an archive of `files` (name -> bytes): the
    status and the answer's message."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as archive:
        for name, content in files.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            archive.addfile(info, io.BytesIO(content))
    status, _, data = engine.request("PUT", "/containers/%s/archive?path=%s" % (
        container, urllib.parse.quote(path, safe="")), body=buffer.getvalue(),
        headers={"Content-Type": "application/x-tar"})
    return status, (json.loads(data) if data.strip() else {}).get("message", "")


def plant(folder, name="planted.txt", text="planted\n"):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "w") as f:
        f.write(text)


def test_copy_refuses_a_bind_as_the_start_does(engine, home_folder):
    shared = os.path.join(home_folder, "x")
    kept = shared + ".real"
    plant(shared)
    name = conftest.unique("cp-bind")
    engine.docker("create", "--name", name, "-v", shared + ":/x", "busybox", "true")
    upload = os.path.join(home_folder, "upload.txt")
    with open(upload, "w") as f:
        f.write("upload\n")

    # The folder as it was bound: its file is copied out.
    status, data, errors = copy_out(engine, name + ":/x/planted.txt")
    assert status == 0, errors
    assert archive_members(data) == {"planted.txt": b"planted\n"}

    # The host's ~/x becomes a link to /etc, which the VM doesn't share: neither the VM's
    # /etc/passwd is read nor anything written into the VM's /etc.
    os.rename(shared, kept)
    os.symlink("/etc", shared)
    status, data, errors = copy_out(engine, name + ":/x/passwd")
    assert status != 0 and b"root:" not in data, data[:200]
    assert "isn't shared with Torka's container VM" in errors, errors
    status, message = put_archive(engine, name, "/x", {"upload.txt": b"upload\n"})
    assert status == 400 and "isn't shared with Torka's container VM" in message, (status, message)
    status, _ = conftest.agent_sh(engine, "test -e /etc/upload.txt")
    assert status != 0, "the upload reached the VM's /etc"

    # A link that the host can't resolve (to where the VM keeps its data disk) is refused
    # with the start's words; the VM's data disk isn't listed.
    os.remove(shared)
    os.symlink("/data", shared)
    status, data, errors = copy_out(engine, name + ":/x/")
    assert status != 0, data[:200]
    assert "bind source path does not exist: " + shared in errors, errors
    assert not any(("x/" + n).encode() in data for n in DATA_DISK_NAMES), data[:200]

    # A link to a folder that holds the engine folder: the engine's records stay unread.
    os.remove(shared)
    os.symlink(engine.base, shared)
    status, data, errors = copy_out(engine, name + ":/x/engine/state.json")
    assert status != 0 and b"Containers" not in data, data[:200]
    assert "holds Torka's engine folder %s," % os.path.realpath(engine.root) in errors, errors

    # The folder back in place: copies work again, both ways.
    os.remove(shared)
    os.rename(kept, shared)
    status, data, errors = copy_out(engine, name + ":/x/planted.txt")
    assert status == 0 and archive_members(data) == {"planted.txt": b"planted\n"}, errors
    engine.docker("cp", upload, name + ":/x/")
    with open(os.path.join(shared, "upload.txt")) as f:
        assert f.read() == "upload\n"
    engine.docker("rm", name)


def test_copy_meets_the_covers_over_the_engine_folders(engine):
    # /tmp is shared with the VM, and the engine's runtime folder (the VM's sockets and
    # pid files) lies in it: the test engine's XDG_RUNTIME_DIR is a folder of /tmp, and a
    # bind of /tmp holds the runtime folder.
    folder = tempfile.mkdtemp(prefix="cp-cover-", dir="/tmp")
    runtime = os.path.basename(engine.sockdir) + "/torka"
    assert os.path.dirname(os.path.realpath(engine.sockdir)) == os.path.realpath("/tmp")
    engine_files = os.path.join(engine.sockdir, "torka")
    try:
        plant(folder)
        name = conftest.unique("cp-cover")
        engine.docker("create", "--name", name, "-v", "/tmp:/t", "busybox", "true")

        # Beside the engine's folder the bind shows what it holds.
        status, data, errors = copy_out(engine, "%s:/t/%s/planted.txt" % (name, os.path.basename(folder)))
        assert status == 0, errors
        assert archive_members(data) == {"planted.txt": b"planted\n"}

        # The engine's folder is an empty folder: none of the VM's sockets and pid files.
        held = os.listdir(engine_files)
        assert any(n.startswith("containers-") for n in held), held
        status, data, errors = copy_out(engine, "%s:/t/%s/" % (name, runtime))
        assert status == 0, errors
        assert sorted(archive_members(data)) == ["torka"], sorted(archive_members(data))
        for held_name in held:
            status, data, errors = copy_out(engine, "%s:/t/%s/%s" % (name, runtime, held_name))
            assert status != 0 and "Could not find the file" in errors, errors

        # Nothing is written into it.
        status, message = put_archive(engine, name, "/t/" + runtime, {"upload.txt": b"upload\n"})
        assert status == 400 and message == "mounted volume is marked read-only", (status, message)
        assert not os.path.exists(os.path.join(engine_files, "upload.txt"))

        # The start shows the same: the folder beside it, and the engine's folder empty.
        shown = engine.docker("run", "--rm", "-v", "/tmp:/t", "busybox", "sh", "-c",
                              "cat /t/%s/planted.txt; ls -A /t/%s" % (os.path.basename(folder), runtime))
        assert shown.stdout == "planted\n", shown.stdout
        engine.docker("rm", name)
    finally:
        subprocess.run(["rm", "-rf", folder])


def test_a_bind_source_changed_in_the_vm_after_the_check_stays_out(engine, home_folder):
    shared = os.path.join(home_folder, "p")
    inner = os.path.join(shared, "in")
    plant(inner)
    name = conftest.unique("vm-swap")
    engine.docker("create", "--name", name, "-v", inner + ":/x", "busybox", "ls", "/x")
    assert engine.docker("start", "-a", name).stdout.split() == ["planted.txt"]

    # In the VM only, the folder the host checked becomes a link to the VM's data disk (a
    # file system laid over its parent): the host still resolves the real folder, as it
    # would if a container swapped the link in right after the host's check.
    status, output = conftest.agent_sh(engine, "mount -t tmpfs tmpfs %s && ln -s /data %s" % (
        shlex.quote(shared), shlex.quote(inner)))
    assert status == 0, output
    try:
        assert os.path.isdir(inner) and not os.path.islink(inner)
        refused = engine.docker("start", "-a", name, check=False)
        assert refused.returncode != 0, refused.stdout
        for listed in DATA_DISK_NAMES:
            assert listed not in refused.stdout.split(), refused.stdout
    finally:
        status, output = conftest.agent_sh(engine, "umount %s" % shlex.quote(shared))
        assert status == 0, output

    # With the VM's view whole again, the same container sees its folder.
    assert engine.docker("start", "-a", name).stdout.split() == ["planted.txt"]
    engine.docker("rm", name)


def agent_run(engine, container_id, bundle, steps, timeout=120):
    """Sends a RUN with preparation steps to the agent straight over the VM's socket
    device (no engine check in front); the text of its standard error frames and its
    exit status."""
    encode = lambda text: urllib.parse.quote(text, safe="/")  # noqa: E731
    with conftest.agent_connection(engine, timeout) as peer:
        line = "RUN %s %s prepare %s\n" % (container_id, encode(bundle), encode(steps))
        peer.sendall(line.encode())
        peer.shutdown(socket.SHUT_WR)
        data = conftest.read_to_end(peer)
    errors, status, at = "", None, 0
    while at + 5 <= len(data):
        kind, length = data[at], int.from_bytes(data[at + 1:at + 5], "big")
        payload = data[at + 5:at + 5 + length]
        at += 5 + length
        if kind == 2:
            errors += payload.decode(errors="replace")
        elif kind == 3:
            status = int.from_bytes(payload, "big", signed=True) if len(payload) == 4 else payload
    return errors, status


def test_the_agent_opens_a_bind_source_without_following_links(engine, home_folder):
    """The agent itself, given a bind source whose path holds a link (planted on the host,
    with no engine check in front): it refuses the link, whether it leads out of the share
    or to another folder of it, and leaves no mount behind."""
    engine.docker("run", "--rm", "busybox", "true")  # the VM runs
    home = os.path.realpath(conftest.HOME)
    real = os.path.join(home_folder, "q", "real")
    plant(real)
    os.symlink("/data", os.path.join(home_folder, "q", "out"))
    os.symlink("../..", os.path.join(home_folder, "q", "up"))
    container_id = "e5ca9e" + "0" * 58
    point = "/run/torka/binds/%s/0" % container_id
    bundle = os.path.join(home_folder, "bundle")
    os.makedirs(bundle)

    def share_step(path):
        return "share %s %s %s\n" % (home, os.path.relpath(path, home).replace(" ", "%20"), point)

    def mounted():
        status, output = conftest.agent_sh(engine, "grep -c %s /proc/self/mounts || true" % shlex.quote(point))
        return output.strip()

    for link in ("out", "up/q/real", "out/containers"):
        errors, status = agent_run(engine, container_id, bundle, share_step(os.path.join(home_folder, "q", link)))
        assert status == 1, (link, status, errors)
        assert "leads out of what the host checked" in errors, (link, errors)
        assert mounted() == "0"

    # The same step with the real folder is staged: the run goes on to its next step (a
    # config.json that isn't there) and fails there, with the point taken down again.
    errors, status = agent_run(engine, container_id, bundle,
                               share_step(real) + "fresh %s/config.json 0a1b\n" % bundle)
    assert status == 1 and "isn't the one this start wrote" in errors, errors
    assert "leads out" not in errors
    assert mounted() == "0"


def test_a_volume_subpath_is_opened_inside_its_volume(engine):
    """A volume's subpath is resolved inside the volume by the agent at the start, and the
    runtime binds what it opened: a link in the volume that leads above it stays in it."""
    volume = conftest.unique("sub")
    engine.docker("volume", "create", volume)
    engine.docker("run", "--rm", "-v", volume + ":/v", "busybox", "sh", "-c",
                  "mkdir /v/sub && echo planted > /v/sub/f && ln -s ../../../.. /v/up && ln -s /data /v/abs")
    shown = engine.docker("run", "--rm", "--mount", "type=volume,src=%s,dst=/m,volume-subpath=sub" % volume,
                          "busybox", "cat", "/m/f")
    assert shown.stdout == "planted\n"
    for link in ("up", "abs"):
        listed = engine.docker("run", "--rm", "--mount", "type=volume,src=%s,dst=/m,volume-subpath=%s" % (volume, link),
                               "busybox", "ls", "/m", check=False)
        # Either the volume's own root or a refusal; never the VM's folders.
        for name in DATA_DISK_NAMES + ("bin", "sbin", "usr"):
            assert name not in listed.stdout.split(), (link, listed.stdout)
        if listed.returncode == 0:
            assert sorted(listed.stdout.split()) == ["abs", "sub", "up"], (link, listed.stdout)
    engine.docker("volume", "rm", volume)
