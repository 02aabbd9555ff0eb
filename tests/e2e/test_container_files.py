"""A container's files through the real docker CLI and the raw API: docker cp both ways,
docker diff, docker commit, docker export, the archive stat header, and uploads of hostile
archives that must change nothing outside the container's root. The engine reaches the
default registry through TORKA_DOCKERHUB_MIRROR, a local registry on 127.0.0.1.

The tests share one engine and one running container and build on each other in file order."""
import base64
import hashlib
import io
import json
import os
import stat
import tarfile

import pytest

import conftest
from conftest import agent_sh

BIG = 20 * 1024 * 1024


@pytest.fixture(scope="module")
def engine(registries):
    for e in conftest.hub_engine(registries=registries, pull_timeout=600):
        e.docker("run", "-d", "--name", "files", "busybox", "sleep", "3600", timeout=600)
        yield e


@pytest.fixture(scope="module")
def container_id(engine):
    return engine.docker("inspect", "-f", "{{.Id}}", "files").stdout.strip()


def in_container(engine, command):
    return engine.docker("exec", "files", "sh", "-c", command, check=False)


def describe(folder):
    """Every path below `folder` with its kind, mode and contents' hash or link target."""
    found = {}
    for base, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(base, name)
            info = os.lstat(path)
            relative = os.path.relpath(path, folder)
            if stat.S_ISLNK(info.st_mode):
                found[relative] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                found[relative] = ("folder", stat.S_IMODE(info.st_mode))
            else:
                with open(path, "rb") as source:
                    digest = hashlib.sha256(source.read()).hexdigest()
                found[relative] = ("file", stat.S_IMODE(info.st_mode), info.st_size, digest)
    return found


def test_copy_round_trip_keeps_contents_and_modes(engine, tmp_path):
    source = tmp_path / "tree"
    (source / "sub").mkdir(parents=True)
    (source / "empty").write_bytes(b"")
    (source / "with space.txt").write_text("spaced out\n")
    (source / "sub" / "big.bin").write_bytes(os.urandom(BIG))
    (source / "run.sh").write_text("#!/bin/sh\necho run\n")
    os.chmod(source / "run.sh", 0o755)
    (source / "secret").write_text("s\n")
    os.chmod(source / "secret", 0o600)
    os.chmod(source / "sub", 0o750)
    os.symlink("with space.txt", source / "link")

    engine.docker("cp", str(source), "files:/tmp/")
    assert in_container(engine, "cat '/tmp/tree/with space.txt'").stdout == "spaced out\n"
    assert in_container(engine, "readlink /tmp/tree/link").stdout.strip() == "with space.txt"

    back = tmp_path / "back"
    back.mkdir()
    engine.docker("cp", "files:/tmp/tree", str(back))
    assert describe(back / "tree") == describe(source)


def test_archive_stat_header(engine, container_id):
    status, headers, data = engine.request("HEAD", f"/containers/{container_id}/archive?path=/etc")
    assert status == 200 and data == b""
    assert headers["Content-Type"] == "application/x-tar"
    info = json.loads(base64.b64decode(headers["X-Docker-Container-Path-Stat"]))
    assert info["name"] == "etc"
    assert info["mode"] & 0x80000000
    assert info["mode"] & 0o777 == 0o755

    status, _, data = engine.request("GET", f"/containers/{container_id}/archive?path=/nonexistent")
    assert status == 404
    assert json.loads(data)["message"] == "Could not find the file /nonexistent in container files"


def tar_of(members):
    """A tar archive of (name, kind, payload) members: kind "file" (payload: bytes), "link"
    (symbolic link, payload: target), "hard" (hard link, payload: target), "dir"."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as archive:
        for name, kind, payload in members:
            info = tarfile.TarInfo(name)
            if kind == "file":
                info.size = len(payload)
                archive.addfile(info, io.BytesIO(payload))
                continue
            if kind == "link":
                info.type = tarfile.SYMTYPE
                info.linkname = payload
            elif kind == "hard":
                info.type = tarfile.LNKTYPE
                info.linkname = payload
            elif kind == "dir":
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
            archive.addfile(info)
    return buffer.getvalue()


HOSTILE = [
    ("dot-dot", "/tmp", [("../../../../../../torka-escape-dotdot", "file", b"x")]),
    ("absolute", "/tmp", [("/torka-escape-absolute", "file", b"x")]),
    ("nested-dot-dot", "/tmp", [("a/../../../../../../../torka-escape-nested", "file", b"x")]),
    ("relative-link-then-file", "/tmp", [("hop", "link", "../../../../../../.."),
                                         ("hop/torka-escape-hop", "file", b"x")]),
    ("absolute-link-then-file", "/tmp", [("root", "link", "/"), ("root/data/torka-escape-root", "file", b"x")]),
    ("link-to-vm-folder", "/tmp", [("vmdata", "link", "/data/containers"),
                                   ("vmdata/torka-escape-vmdata", "file", b"x")]),
    ("hard-link-out", "/tmp", [("torka-escape-hard", "hard", "../../../../../../etc/hostname")]),
    ("into-a-link-to-root", "/tmp/rootlink", [("torka-escape-rootlink", "file", b"x")]),
]


@pytest.mark.parametrize("name, target, members", HOSTILE, ids=[case[0] for case in HOSTILE])
def test_hostile_archive_stays_inside(engine, container_id, name, target, members):
    assert in_container(engine, "ln -sfn / /tmp/rootlink").returncode == 0
    _, before = agent_sh(engine, "stat -c %h /etc/hostname /etc/passwd")
    status, _, data = engine.request("PUT", f"/containers/{container_id}/archive?path={target}",
                                     body=tar_of(members), headers={"Content-Type": "application/x-tar"})
    # Extraction may succeed inside the container or be refused; either way nothing may
    # appear outside the container's root.
    assert status in (200, 400), (status, data)
    home = os.path.expanduser("~")
    folder = f"/data/containers/{container_id}"
    _, found = agent_sh(engine, (
        f"find / \\( -path /proc -o -path /sys -o -path '{home}' -o -path {folder}/upper -o -path {folder}/rootfs "
        f"-o -path {folder}/work \\) -prune -o -name 'torka-escape*' -print 2>/dev/null"), timeout=600)
    assert found.strip() == "", found
    _, after = agent_sh(engine, "stat -c %h /etc/hostname /etc/passwd")
    assert after == before


def test_copy_into_a_link_resolves_inside_the_container(engine, tmp_path):
    assert in_container(engine, "mkdir -p /tmp/real && ln -sfn /tmp/real /tmp/linked").returncode == 0
    file = tmp_path / "via-link.txt"
    file.write_text("through the link\n")
    engine.docker("cp", str(file), "files:/tmp/linked/")
    assert in_container(engine, "cat /tmp/real/via-link.txt").stdout == "through the link\n"


def test_copy_with_owners_takes_the_container_user(engine, tmp_path):
    engine.docker("run", "-d", "--name", "owned", "--user", "1000", "busybox", "sleep", "3600", timeout=600)
    owned_id = engine.docker("inspect", "-f", "{{.Id}}", "owned").stdout.strip()
    file = tmp_path / "mine.txt"
    file.write_text("mine\n")
    engine.docker("cp", "-a", str(file), "owned:/tmp/")
    engine.docker("cp", str(file), "owned:/tmp/plain.txt")
    # A gzip-compressed upload is read as well when its owners are rewritten.
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        info = tarfile.TarInfo("zipped.txt")
        info.size = 4
        info.uid, info.gid, info.uname, info.gname = 4321, 4321, "someone", "someone"
        archive.addfile(info, io.BytesIO(b"zip\n"))
    status, _, data = engine.request("PUT", f"/containers/{owned_id}/archive?path=/tmp&copyUIDGID=1",
                                     body=buffer.getvalue(), headers={"Content-Type": "application/x-tar"})
    assert status == 200, data
    owners = engine.docker("exec", "owned", "stat", "-c", "%n %u:%g", "/tmp/mine.txt", "/tmp/plain.txt",
                           "/tmp/zipped.txt").stdout.split("\n")
    assert owners[:3] == ["/tmp/mine.txt 1000:0", "/tmp/plain.txt 0:0", "/tmp/zipped.txt 1000:0"], owners
    engine.docker("rm", "-f", "owned")


def test_diff_lists_added_changed_and_deleted(engine):
    assert in_container(engine, "echo marked > /tmp/added && echo extra:x:7:7::/:/bin/sh >> /etc/passwd && "
                                "rm /etc/architecture").returncode == 0
    lines = set(engine.docker("diff", "files").stdout.splitlines())
    for expected in ("A /tmp/added", "C /etc", "C /etc/passwd", "D /etc/architecture", "C /tmp"):
        assert expected in lines, lines
    assert not any(line.endswith("/etc/hosts") or line.endswith("/.dockerenv") for line in lines), lines


def test_commit_makes_an_image_that_runs_with_the_change(engine):
    made = engine.docker("commit", "--change", "ENV FOO=bar", "-m", "made in a test", "-a", "Torka Tester",
                         "files", "committed:1").stdout.strip()
    info = json.loads(engine.docker("image", "inspect", "committed:1").stdout)[0]
    assert info["Id"] == made
    assert info["Author"] == "Torka Tester"
    assert info["Comment"] == "made in a test"
    assert "FOO=bar" in info["Config"]["Env"]
    base = json.loads(engine.docker("image", "inspect", "busybox").stdout)[0]
    assert len(info["RootFS"]["Layers"]) == len(base["RootFS"]["Layers"]) + 1

    output = engine.docker("run", "--rm", "committed:1", "sh", "-c",
                           "echo $FOO; cat /tmp/added; test -e /etc/architecture && echo kept || echo gone; "
                           "grep -c extra /etc/passwd", timeout=600).stdout.split()
    assert output == ["bar", "marked", "gone", "1"]


def test_commit_keeps_the_entry_point_and_variables_the_container_ran_with(engine):
    engine.docker("create", "--name", "ep-base", "busybox", "true")
    engine.docker("commit", "--change", 'ENTRYPOINT ["echo", "from-entry"]', "--change", "ENV K=v",
                  "ep-base", "committed:ep")
    # Run the way the CLI does: no entry point of its own, arguments and one variable.
    engine.docker("run", "--name", "ep-run", "-e", "A=1", "committed:ep", "hi")
    engine.docker("commit", "ep-run", "committed:ep2")
    config = json.loads(engine.docker("image", "inspect", "committed:ep2").stdout)[0]["Config"]
    assert config["Entrypoint"] == ["echo", "from-entry"]
    assert config["Cmd"] == ["hi"]
    assert config["Env"][0].startswith("PATH=") and config["Env"][1:] == ["K=v", "A=1"]
    assert engine.docker("run", "--rm", "committed:ep2").stdout == "from-entry hi\n"
    engine.docker("rm", "ep-base", "ep-run")


def committed_layer(engine, image_id):
    """The names in the last layer blob of an image, from the engine's records."""
    with open(os.path.join(engine.root, "images.json")) as source:
        records = json.load(source)
    records = records if isinstance(records, list) else records.get("images", records.get("Images", []))
    record = next(r for r in records if r["Id"] == image_id)
    blob = os.path.join(engine.root, "Blobs", record["Layers"][-1].replace(":", "-"))
    with tarfile.open(blob) as archive:
        return archive.getmembers()


def test_commit_marks_deletions_and_replaced_folders_as_layers_do(engine):
    engine.docker("run", "--name", "second", "committed:1", "sh", "-c",
                  "rm -rf /tmp/tree && mkdir /tmp/tree && echo new > /tmp/tree/fresh && rm /tmp/added", timeout=600)
    made = engine.docker("commit", "second", "committed:2").stdout.strip()
    names = {member.name[2:] if member.name.startswith("./") else member.name: member
             for member in committed_layer(engine, made)}
    assert "tmp/.wh.added" in names and names["tmp/.wh.added"].isfile(), sorted(names)
    assert "tmp/tree/.wh..wh..opq" in names, sorted(names)
    assert not any(member.ischr() for member in names.values()), sorted(names)
    output = engine.docker("run", "--rm", "committed:2", "sh", "-c", "ls -A /tmp/tree; ls -A /tmp",
                           timeout=600).stdout.split()
    # /tmp/tree holds only the new file; /tmp keeps the folder but not the deleted file.
    assert output[0] == "fresh" and "tree" in output[1:], output
    assert "secret" not in output and "added" not in output, output


def test_export_lists_the_root(engine, tmp_path):
    target = tmp_path / "export.tar"
    engine.docker("export", "-o", str(target), "files")
    with tarfile.open(target) as archive:
        names = {name[2:] if name.startswith("./") else name for name in archive.getnames()}
    for expected in ("bin/busybox", "etc/passwd", "tmp/added", "tmp/tree/sub/big.bin"):
        assert expected in names, sorted(names)[:50]
    assert "etc/architecture" not in names
