"""Images as files, as a user sees them: docker save, docker load and docker import with
the real docker CLI, and hostile load archives that must change nothing outside the
engine's store. Images come from a local registry reached through
TORKA_DOCKERHUB_MIRROR; every server of these tests listens on 127.0.0.1.

The tests of this module share one engine (the VM boots once) and build on each other in
file order: the first test pulls the images and saves the archive the later ones use."""
import gzip
import hashlib
import http.server
import io
import json
import os
import subprocess
import tarfile
import tempfile
import threading

import pytest

import conftest
from conftest import image_id
import image_parts

@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine(pulls=())


@pytest.fixture(scope="module")
def workdir(engine):
    folder = tempfile.mkdtemp(prefix="archives-", dir=engine.base)
    return folder


def members(path):
    with tarfile.open(path) as archive:
        return {member.name.rstrip("/"): member for member in archive.getmembers()}


def read_member(path, name):
    with tarfile.open(path) as archive:
        return archive.extractfile(name).read()


def transfers_left(engine):
    folder = os.path.join(engine.root, "Transfers")
    return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


def docker_bytes(engine, *args):
    """The docker CLI's standard output as bytes."""
    result = subprocess.run(["docker"] + list(args), env=engine.client_env(), capture_output=True, timeout=300)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result.stdout


def load_answer(engine, data, quiet=True):
    """POST /images/load with `data`; the status and the JSON messages of the answer."""
    status, _, body = engine.request("POST", "/images/load" + ("?quiet=1" if quiet else ""), body=data,
                                     headers={"Content-Type": "application/x-tar"}, timeout=300)
    return status, [json.loads(line) for line in body.decode().splitlines() if line.strip()]


def tar_bytes(entries, compress=False):
    """A tar archive of (name, kind, content) members, its files executable."""
    return image_parts.tar_bytes(entries, compress, file_mode=0o755)


# ---- Save, remove, load, run --------------------------------------------------------


def test_save_two_images_remove_load_and_run(engine, workdir):
    engine.docker("pull", "busybox")
    engine.docker("pull", "debian-min")
    ids = {name: image_id(engine, name) for name in ("busybox", "debian-min")}
    archive = os.path.join(workdir, "x.tar")
    engine.docker("save", "busybox", "debian-min", "-o", archive)

    found = members(archive)
    manifest = json.loads(read_member(archive, "manifest.json"))
    assert [entry["RepoTags"] for entry in manifest] == [["busybox:latest"], ["debian-min:latest"]]
    for entry, name in zip(manifest, ("busybox", "debian-min")):
        config = read_member(archive, entry["Config"])
        assert "sha256:" + hashlib.sha256(config).hexdigest() == ids[name]
        for layer in entry["Layers"]:
            assert layer.startswith("blobs/sha256/") and layer in found
            assert hashlib.sha256(read_member(archive, layer)).hexdigest() == layer.split("/")[-1]
    repositories = json.loads(read_member(archive, "repositories"))
    assert repositories == {"busybox": {"latest": ids["busybox"][7:]}, "debian-min": {"latest": ids["debian-min"][7:]}}
    assert list(found)[:4] == ["manifest.json", "repositories", "blobs", "blobs/sha256"]

    engine.docker("rmi", "busybox", "debian-min")
    assert engine.docker("images", "-q").stdout.strip() == ""

    result = engine.docker("load", "-i", archive)
    assert "Loaded image: busybox:latest" in result.stdout
    assert "Loaded image: debian-min:latest" in result.stdout
    assert {name: image_id(engine, name) for name in ids} == ids
    assert transfers_left(engine) == []

    assert engine.docker("run", "--rm", "busybox", "true").returncode == 0
    assert engine.docker("run", "--rm", "debian-min", "cat", "/etc/debian_version").stdout.startswith("12")


def test_load_quiet_prints_only_the_loaded_images(engine, workdir):
    archive = os.path.join(workdir, "x.tar")
    quiet = engine.docker("load", "-q", "-i", archive)
    assert quiet.stdout.splitlines() == ["Loaded image: busybox:latest", "Loaded image: debian-min:latest"]
    # Without "quiet" each layer's progress comes first (the CLI shows it on a terminal only).
    with open(archive, "rb") as f:
        data = f.read()
    loaded = [{"stream": "Loaded image: busybox:latest\n"}, {"stream": "Loaded image: debian-min:latest\n"}]
    status, messages = load_answer(engine, data, quiet=False)
    assert status == 200
    layers = sum(len(entry["Layers"]) for entry in json.loads(read_member(archive, "manifest.json")))
    progress = [m for m in messages if m.get("status") == "Loading layer"]
    assert len(progress) == layers
    assert all(m["progressDetail"]["current"] == m["progressDetail"]["total"] > 0 for m in progress)
    assert messages[-2:] == loaded
    assert load_answer(engine, data, quiet=True) == (200, loaded)


def test_save_by_id_records_no_tag_and_loads_by_id(engine, workdir):
    busybox = image_id(engine, "busybox")
    archive = os.path.join(workdir, "by-id.tar")
    engine.docker("save", busybox[7:19], "-o", archive)
    manifest = json.loads(read_member(archive, "manifest.json"))
    assert len(manifest) == 1 and manifest[0]["RepoTags"] is None
    assert json.loads(read_member(archive, "repositories")) == {}
    result = engine.docker("load", "-i", archive)
    assert result.stdout.splitlines()[-1] == "Loaded image ID: " + busybox


def test_save_to_stdout_and_load_gzip(engine, workdir):
    # Two names of one image: its blobs once, one manifest entry with both tags.
    engine.docker("tag", "busybox", "mine/box:1")
    saved = docker_bytes(engine, "save", "busybox", "mine/box:1")
    with tarfile.open(fileobj=io.BytesIO(saved)) as archive:
        manifest = json.load(archive.extractfile("manifest.json"))
        names = archive.getnames()
    assert [entry["RepoTags"] for entry in manifest] == [["busybox:latest", "mine/box:1"]]
    assert len(names) == len(set(names))
    packed = os.path.join(workdir, "both.tar.gz")
    with open(packed, "wb") as f:
        f.write(gzip.compress(saved))
    engine.docker("rmi", "mine/box:1")
    result = engine.docker("load", "-q", "-i", packed)
    assert result.stdout.splitlines() == ["Loaded image: busybox:latest", "Loaded image: mine/box:1"]
    assert image_id(engine, "mine/box:1") == image_id(engine, "busybox")


def test_unknown_image_is_refused_before_anything_is_sent(engine, workdir):
    result = engine.docker("save", "busybox", "no-such-image", "-o", os.path.join(workdir, "none.tar"), check=False)
    assert result.returncode != 0
    assert "No such image: no-such-image" in result.stderr


def test_load_of_an_oci_layout(engine, workdir):
    # An OCI layout whose index names the image only by a bare tag: loaded untagged.
    archive = os.path.join(workdir, "x.tar")
    manifest = json.loads(read_member(archive, "manifest.json"))[0]
    config = read_member(archive, manifest["Config"])
    layers = [read_member(archive, layer) for layer in manifest["Layers"]]
    oci_manifest = image_parts.oci_manifest(config, layers)
    digest = "sha256:" + hashlib.sha256(oci_manifest).hexdigest()
    index = json.dumps({"schemaVersion": 2, "manifests": [
        {"mediaType": "application/vnd.oci.image.manifest.v1+json", "digest": digest, "size": len(oci_manifest),
         "annotations": {"org.opencontainers.image.ref.name": "latest"}}]}).encode()
    entries = [("oci-layout", "file", b'{"imageLayoutVersion":"1.0.0"}'), ("index.json", "file", index)]
    for blob in [oci_manifest, config] + layers:
        entries.append(("blobs/sha256/" + hashlib.sha256(blob).hexdigest(), "file", blob))
    status, messages = load_answer(engine, tar_bytes(entries))
    assert status == 200
    assert messages == [{"stream": "Loaded image ID: sha256:%s\n" % hashlib.sha256(config).hexdigest()}]


# ---- Hostile archives ---------------------------------------------------------------


def test_hostile_load_archives_change_nothing_outside(engine, workdir):
    outside = tempfile.mkdtemp(prefix="outside-", dir=engine.base)
    busybox = image_id(engine, "busybox")
    layer_name = "blobs/sha256/" + "ab" * 32
    good_manifest = json.dumps([{"Config": "config.json", "RepoTags": ["hostile:1"], "Layers": [layer_name]}]).encode()
    config = json.dumps({"architecture": "amd64", "os": "linux", "rootfs": {"type": "layers", "diff_ids": []},
                         "config": {}}).encode()
    cases = [
        ("a climbing member", [("../../../../" + outside.lstrip("/") + "/climbed", "file", b"x")],
         "The archive's entry ../../../../%s/climbed leads out of it." % outside.lstrip("/")),
        ("an absolute member lands inside",
         [(outside + "/absolute", "file", b"x"), ("manifest.json", "file", b"[]")], None),
        ("a member through a symbolic link to a folder outside",
         [("escape", "symlink", outside), ("escape/through-link", "file", b"x"),
          ("manifest.json", "file", b"[]")], None),
        ("a layer that is a link to a file outside",
         [("config.json", "file", config), (layer_name, "symlink", "/etc/passwd"),
          ("manifest.json", "file", good_manifest)],
         "The archive's manifest names a layer it doesn't hold: " + layer_name),
        ("a layer that is a hard link outside",
         [("config.json", "file", config), (layer_name, "hardlink", "../../etc/passwd"),
          ("manifest.json", "file", good_manifest)],
         "The archive's entry ../../etc/passwd leads out of it."),
        ("a manifest naming a layer outside",
         [("config.json", "file", config),
          ("manifest.json", "file", json.dumps([{"Config": "config.json", "Layers": ["../../etc/passwd"]}]).encode())],
         "The archive's manifest names a layer outside it: ../../etc/passwd"),
        ("no manifest at all", [("something", "file", b"x")],
         "The archive isn't an image docker save makes (it has no manifest.json, nor an OCI image layout's "
         "index.json): save one with docker save <image> -o <file>."),
        ("not an archive", None, "The archive couldn't be read: The archive has a header that isn't a tar header."),
    ]
    for what, entries, error in cases:
        data = tar_bytes(entries) if entries is not None else b"this is no tar archive " * 40
        status, messages = load_answer(engine, data)
        assert status == 200, what
        if error:
            assert messages == [{"errorDetail": {"message": error}, "error": error}], what
        else:
            assert not [m for m in messages if "error" in m], (what, messages)
        assert os.listdir(outside) == [], what
        assert transfers_left(engine) == [], what
    assert engine.docker("images", "-q", "hostile").stdout.strip() == ""
    assert image_id(engine, "busybox") == busybox
    with open("/etc/passwd") as f:
        assert f.read().startswith("root:")


# ---- Import -------------------------------------------------------------------------


def root_tar(compress=False):
    """A root file system made on the host: the host's static busybox with a few links."""
    with open("/bin/busybox", "rb") as f:
        busybox = f.read()
    entries = [("bin", "dir", None), ("bin/busybox", "file", busybox), ("bin/sh", "symlink", "busybox"),
               ("bin/echo", "hardlink", "bin/busybox"), ("etc", "dir", None),
               ("etc/greeting", "file", b"hello from the host\n")]
    return tar_bytes(entries, compress)


def test_import_with_changes_runs(engine, workdir):
    path = os.path.join(workdir, "root.tar")
    with open(path, "wb") as f:
        f.write(root_tar())
    result = engine.docker("import", "--change", 'CMD ["/bin/sh", "-c", "cat /etc/greeting; echo $A"]',
                           "--change", "ENV A 1", "--change", "EXPOSE 80", "-m", "made on the host",
                           path, "imported:1")
    new_id = result.stdout.strip()
    assert new_id.startswith("sha256:")
    details = json.loads(engine.docker("image", "inspect", "imported:1").stdout)[0]
    assert details["Id"] == new_id
    assert details["Config"]["Cmd"] == ["/bin/sh", "-c", "cat /etc/greeting; echo $A"]
    assert "A=1" in details["Config"]["Env"]
    assert details["Config"]["ExposedPorts"] == {"80/tcp": {}}
    assert details["Comment"] == "made on the host"
    assert len(details["RootFS"]["Layers"]) == 1
    out = engine.docker("run", "--rm", "imported:1").stdout
    assert out == "hello from the host\n1\n"
    assert transfers_left(engine) == []


def test_import_from_a_loopback_address(engine, workdir):
    data = root_tar(compress=True)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            if self.path != "/root.tar.gz":
                self.send_error(404)
                return
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = "http://127.0.0.1:%d/root.tar.gz" % server.server_address[1]
        engine.docker("import", "--change", "CMD /bin/echo from-url", url, "fromurl:1")
        assert engine.docker("run", "--rm", "fromurl:1").stdout == "from-url\n"
        details = json.loads(engine.docker("image", "inspect", "fromurl:1").stdout)[0]
        assert details["Comment"] == "Imported from " + url
        missing = engine.docker("import", url.replace("root.tar.gz", "missing.tar"), "missing:1", check=False)
        assert missing.returncode != 0
        assert "The import couldn't be downloaded from" in missing.stderr
    finally:
        server.shutdown()


def test_import_of_what_is_no_tar_fails(engine, workdir):
    path = os.path.join(workdir, "not-a-tar")
    with open(path, "wb") as f:
        f.write(b"no tar here " * 100)
    result = engine.docker("import", path, "broken:1", check=False)
    assert result.returncode != 0
    assert "The import isn't a tar archive (plain, gzip, bzip2, xz or zstd)." in result.stderr
    assert engine.docker("images", "-q", "broken").stdout.strip() == ""
    assert transfers_left(engine) == []
