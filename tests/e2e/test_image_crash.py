"""The engine killed with SIGKILL in the middle of a pull or of an image removal, then
started again on the same folder: the image records and the blob folder still agree.
Every listed image answers inspect and history, every blob a record names is there with
the bytes its digest says, no blob is left that no record names, no scratch file is left,
and pulling the image again completes with a whole root in the VM.

Each test has an engine of its own (a fresh folder and VM); the registry is the local one
of tests/fixtures/registry, reached as the default registry's mirror.

Last, a removal that comes while the image's root is being unpacked waits for the unpack
and takes the root with it, so no root is left behind in the VM (a probe program drives
the image store and the real VM for that race)."""
import gzip
import hashlib
import io
import json
import os
import signal
import socket
import sys
import tarfile
import time

import subprocess

import pytest

import conftest
from conftest import agent_sh

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "registry"))

import registry as local_registries  # noqa: E402
from image_parts import image_config, push_image, tar_bytes  # noqa: E402


@pytest.fixture
def engine(registries, make_engine):
    return make_engine(env={"TORKA_DOCKERHUB_MIRROR": registries["plain"]}).start()


def expected_root(registries, ref):
    """The paths of the root that the layers of `ref` in the fixture layout make, as
    "./path" (whiteouts applied, leading folders included)."""
    layout = local_registries.Layout(registries["layout"])
    manifest = layout.document(layout.refs[ref]["digest"])
    paths = set()
    for layer in manifest["layers"]:
        data = layout.blob(layer["digest"])
        if data[:2] == b"\x1f\x8b":
            data = gzip.decompress(data)
        with tarfile.open(fileobj=io.BytesIO(data)) as tar:
            for member in tar.getmembers():
                name = member.name
                while name.startswith("./"):
                    name = name[2:]
                name = name.rstrip("/")
                if not name or name == ".":
                    continue
                folder, _, base = name.rpartition("/")
                if base == ".wh..wh..opq":
                    paths = {p for p in paths if not p.startswith("./" + folder + "/")}
                    continue
                if base.startswith(".wh."):
                    gone = "./" + (folder + "/" if folder else "") + base[4:]
                    paths = {p for p in paths if p != gone and not p.startswith(gone + "/")}
                    continue
                parts = name.split("/")
                for i in range(1, len(parts) + 1):
                    paths.add("./" + "/".join(parts[:i]))
    return paths


def root_listing(engine, key):
    status, output = agent_sh(engine, f"test -f /data/images/{key}/.complete && test ! -e /data/images/{key}.tmp "
                                      f"&& cd /data/images/{key}/rootfs && find . -mindepth 1", timeout=300)
    assert status == 0, output[-2000:]
    return set(output.splitlines())


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        for piece in iter(lambda: source.read(1 << 20), b""):
            digest.update(piece)
    return "sha256:" + digest.hexdigest()


def check_records_and_blobs(engine):
    """The engine (just started again) and its folder agree; returns the listed ids."""
    blobs = os.path.join(engine.root, "Blobs")
    records_file = os.path.join(engine.root, "images.json")
    records = json.load(open(records_file)) if os.path.exists(records_file) else []
    named = set()
    for record in records:
        for digest in [record["Id"]] + record.get("Layers", []) + record.get("Documents", []):
            path = os.path.join(blobs, digest.replace(":", "-"))
            assert os.path.isfile(path), "the record of %s names %s, which is missing" % (record["Id"], digest)
            assert sha256_file(path) == digest, "the blob %s doesn't hold its bytes" % digest
            named.add(digest.replace(":", "-"))
    names = set(os.listdir(blobs)) if os.path.isdir(blobs) else set()
    assert not [name for name in names if name.startswith(".")], "scratch files survived the start: %s" % names
    assert names <= named, "blobs that no record names: %s" % (names - named)

    listed = set(engine.docker("images", "-q", "--no-trunc").stdout.split())
    assert listed == {record["Id"] for record in records}
    for image in listed:
        details = json.loads(engine.docker("image", "inspect", image).stdout)[0]
        assert details["Id"] == image
        engine.docker("history", image)
    return listed


def pull_messages_until(engine, query, wanted):
    """Starts POST /images/create?`query` on a raw connection and returns it once a
    progress message with status `wanted` arrived (the pull goes on meanwhile)."""
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.settimeout(300)
    client.connect(engine.socket)
    client.sendall(("POST /images/create?%s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" % query).encode())
    seen = b""
    while ('"status":"%s"' % wanted).encode() not in seen:
        piece = client.recv(65536)
        assert piece, "the pull ended before %r:\n%s" % (wanted, seen.decode(errors="replace")[-2000:])
        seen += piece
    return client


def start_vm(engine, registries):
    """Starts the engine's VM by pulling a small image of its own (new bytes each time, so
    it is unpacked)."""
    layer = tar_bytes([("nonce", "file", os.urandom(16).hex().encode())], compress=True)
    tag = os.urandom(4).hex()
    push_image(local_registries.Pusher(registries["plain"], None), "crash/boot", tag, image_config(), [layer])
    engine.docker("pull", registries["plain"] + "/crash/boot:" + tag)


def kill_and_restart(engine):
    engine.process.send_signal(signal.SIGKILL)
    engine.process.wait()
    engine.start()


def pull_completes_with_a_whole_root(engine, registries):
    result = engine.docker("pull", "debian-min")
    assert result.stdout.strip().splitlines()[-1] == "docker.io/library/debian-min:latest", result.stdout
    key = engine.docker("image", "inspect", "--format", "{{.Id}}", "debian-min").stdout.strip()[7:31]
    if "Status: Image is up to date for debian-min:latest" in result.stdout:
        # Nothing was unpacked: a root that the crash left unmarked is unpacked at its next use.
        start_vm(engine, registries)
        if agent_sh(engine, f"test -f /data/images/{key}/.complete")[0] != 0:
            check_records_and_blobs(engine)
            return
    assert root_listing(engine, key) == expected_root(registries, "debian-min")
    check_records_and_blobs(engine)


@pytest.mark.parametrize("moment", ["Pulling fs layer", "Downloading", "Extracting", "Pull complete"])
def test_killed_during_a_pull(engine, registries, moment):
    client = pull_messages_until(engine, "fromImage=debian-min&tag=latest", moment)
    kill_and_restart(engine)
    client.close()
    check_records_and_blobs(engine)
    pull_completes_with_a_whole_root(engine, registries)


@pytest.mark.parametrize("delay", [0.0, 0.3, 1.5])
def test_killed_during_a_removal(engine, registries, delay):
    engine.docker("pull", "busybox")
    engine.docker("pull", "debian-min")
    image = engine.docker("image", "inspect", "--format", "{{.Id}}", "debian-min").stdout.strip()
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.connect(engine.socket)
        client.sendall(("DELETE /images/%s HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n" % image).encode())
        time.sleep(delay)
        kill_and_restart(engine)
    listed = check_records_and_blobs(engine)
    # The image that stayed (busybox) is untouched either way.
    assert engine.docker("image", "inspect", "busybox").returncode == 0
    if image in listed:
        # Killed before the record went: the image is whole. Its root in the VM is either
        # marked finished and whole, or not marked (the VM went down with the engine before
        # its disk had the mark) and unpacked again when next used.
        start_vm(engine, registries)
        key = image[7:31]
        if agent_sh(engine, f"test -f /data/images/{key}/.complete")[0] == 0:
            assert root_listing(engine, key) == expected_root(registries, "debian-min")
    pull_completes_with_a_whole_root(engine, registries)


def test_killed_right_after_a_pull_keeps_its_images_whole(engine):
    # The VM dies with the engine while the image's root may still sit in the guest's page
    # cache: a root the store trusted must have reached the disk, or be unpacked again.
    engine.docker("pull", "busybox")
    engine.docker("run", "-d", "--restart", "always", "busybox", "sleep", "1000")
    time.sleep(3)
    kill_and_restart(engine)
    result = engine.docker("run", "--rm", "busybox", "sh", "-c", "echo whole", check=False)
    assert result.returncode == 0 and result.stdout == "whole\n", (result.stdout, result.stderr)


def test_a_removal_during_an_unpack_leaves_no_root():
    folder = conftest.guest_image_folder()
    assert folder, "the guest image isn't built (run scripts/setup.sh)"
    probe = os.path.join(conftest.BUILD, "bin", "torka-unpack-race-probe")
    result = subprocess.run([probe, folder], capture_output=True, text=True, timeout=900)
    report = "\n".join(line for line in result.stderr.splitlines() if not line.startswith("log: "))
    assert result.returncode == 0, report
    assert "FAIL" not in report, report
