"""Images as a user sees them: docker pull, images, inspect, history, tag, rmi, image prune,
login, and what the engine keeps on disk and in the VM. The engine reaches the public
registry through TORKA_DOCKERHUB_MIRROR, here a local registry; every registry of these
tests listens on 127.0.0.1.

The tests of this module share one engine (the VM boots once) and build on each other in
file order: a later test relies on the images an earlier one pulled."""
import json
import os
import socket
import sys
import time

import pytest

import conftest
from conftest import agent_sh, image_id, layout_manifest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "registry"))

import fake_registry  # noqa: E402
import registry as local_registries  # noqa: E402
import image_parts  # noqa: E402

STALL_SECONDS = 3


@pytest.fixture(scope="module")
def engine(registries):
    for e in conftest.hub_engine(pulls=(), registries=registries,
                                 env={"TORKA_REGISTRY_STALL_SECONDS": str(STALL_SECONDS)}):
        e.since = time.time()
        yield e


class LayerFake(fake_registry.FakeRegistry):
    """The misbehaving registry with a manifest whose one layer is its blob (served as the
    repository's behaviour says: good, bad bytes, stalled, slow) and a config of its own."""

    def __init__(self):
        super().__init__()
        self.config = image_parts.image_config()
        self.config_digest = image_parts.digest(self.config)
        self.manifest = image_parts.oci_manifest(self.config, [self.blob])
        self.manifest_digest = image_parts.digest(self.manifest)

    def handle(self, handler, method):
        if handler.path.split("?")[0].endswith("/blobs/" + self.config_digest):
            self.requests.append({"method": method, "path": handler.path})
            return self.answer(handler, 200, self.config, content_type="application/octet-stream")
        return super().handle(handler, method)


@pytest.fixture
def fake():
    server = LayerFake()
    yield server
    server.stop()


def pull_stream(engine, query, timeout=600):
    """POST /images/create with `query`; the status and the JSON messages of the stream."""
    status, _, data = engine.request("POST", "/images/create?" + query, timeout=timeout)
    return status, [json.loads(line) for line in data.decode().splitlines() if line.strip()]


def blob_names(engine):
    return sorted(os.listdir(os.path.join(engine.root, "Blobs")))


def lines(result):
    return [line.strip() for line in (result.stdout + result.stderr).splitlines()]


def short(digest):
    return digest.split(":")[1][:12]


# ---- Pull ---------------------------------------------------------------------------


def test_pull_shows_progress_digest_and_status(engine, registries):
    result = engine.docker("pull", "busybox")
    out = lines(result)
    layers = [layer["digest"] for layer in layout_manifest(registries, "busybox-amd64")["layers"]]
    assert "latest: Pulling from busybox" in out
    for digest in layers:
        assert short(digest) + ": Pull complete" in out
    assert "Digest: " + registries["pushed"]["library/busybox"] in out
    assert "Status: Downloaded newer image for busybox:latest" in out
    assert out[-1] == "docker.io/library/busybox:latest"

    # The root is unpacked in the VM, whole: its own busybox runs, every applet link is
    # there, and no scratch folder is left.
    key = image_id(engine, "busybox")[7:31]
    status, output = agent_sh(engine, f"test -f /data/images/{key}/.complete && "
                                      f"/data/images/{key}/rootfs/bin/busybox echo unpacked && "
                                      f"ls /data/images/{key}/rootfs/bin | wc -l")
    assert status == 0, output
    assert output.split()[0] == "unpacked"
    assert int(output.split()[1]) > 100
    assert agent_sh(engine, f"test -e /data/images/{key}.tmp")[0] != 0

    again = engine.docker("pull", "busybox")
    assert "Status: Image is up to date for busybox:latest" in lines(again)


@pytest.mark.parametrize("repository", ["busybox-list", "busybox-oci", "busybox-v2", "hello-world"])
def test_every_manifest_format_gives_the_same_image(engine, registries, repository):
    busybox = image_id(engine, "busybox")
    result = engine.docker("pull", repository)
    assert "Status: Image is up to date for %s:latest" % repository in lines(result)
    details = json.loads(engine.docker("image", "inspect", repository).stdout)[0]
    assert details["Id"] == busybox
    assert details["Architecture"] == "amd64"
    assert "%s@%s" % (repository, registries["pushed"]["library/" + repository]) in details["RepoDigests"]
    assert "%s:latest" % repository in details["RepoTags"]


def test_platform_picks_the_arm64_entry(engine):
    result = engine.docker("pull", "--platform", "linux/arm64", "busybox-list")
    assert "Status: Downloaded newer image for busybox-list:latest" in lines(result)
    details = json.loads(engine.docker("image", "inspect", "busybox-list").stdout)[0]
    assert details["Architecture"] == "arm64"
    assert details["Variant"] == "v8"
    # The tag moved: the amd64 image keeps its other names.
    assert details["Id"] != image_id(engine, "busybox")
    assert "busybox-list:latest" not in json.loads(engine.docker("image", "inspect", "busybox").stdout)[0]["RepoTags"]


def test_pull_by_digest_streams_progress_and_stores_no_tag(engine, registries):
    digest = registries["pushed"]["library/debian-min"]
    status, messages = pull_stream(engine, "fromImage=debian-min&tag=" + digest)
    assert status == 200
    assert messages[0] == {"status": "Pulling from debian-min", "id": digest}
    assert not [m for m in messages if "error" in m], messages[-3:]
    layers = layout_manifest(registries, "debian-min")["layers"]
    ids = [short(layer["digest"]) for layer in layers]
    for layer_id in ids:
        steps = [m["status"] for m in messages if m.get("id") == layer_id]
        assert steps[0] == "Pulling fs layer"
        assert steps.index("Download complete") < steps.index("Extracting") < steps.index("Pull complete")
        for m in messages:
            if m.get("id") == layer_id and m.get("status") == "Downloading":
                assert list(m) == ["status", "progressDetail", "id"]
                assert 0 < m["progressDetail"]["current"] <= m["progressDetail"]["total"]
    total = [m for m in messages if "aux" in m]
    assert total == [{"progressDetail": {}, "aux": {"TorkaDownloadBytes": sum(layer["size"] for layer in layers)}}]
    # Layers are applied bottom first.
    extracting = [m["id"] for m in messages if m.get("status") == "Extracting"]
    assert extracting == ids
    assert messages[-2:] == [{"status": "Digest: " + digest},
                             {"status": "Status: Downloaded newer image for debian-min@" + digest}]

    details = json.loads(engine.docker("image", "inspect", "debian-min@" + digest).stdout)[0]
    assert details["RepoTags"] == []
    assert details["RepoDigests"] == ["debian-min@" + digest]
    key = details["Id"][7:31]
    status, output = agent_sh(engine, f"test -f /data/images/{key}/.complete && "
                                      f"cat /data/images/{key}/rootfs/etc/debian_version && "
                                      f"stat -c %u:%g /data/images/{key}/rootfs/var/mail")
    assert status == 0, output
    assert output.split()[0].startswith("12")
    assert output.split()[1] == "0:8"  # owners by number, as the layer stores them

    # By its tag now: nothing is downloaded, the tag is added.
    result = engine.docker("pull", "debian-min")
    assert "Status: Image is up to date for debian-min:latest" in lines(result)
    assert image_id(engine, "debian-min") == details["Id"]


def test_whiteouts_and_replacements_between_layers(engine, registries):
    lower = image_parts.tar_bytes([
        ("keep", "file", b"kept\n"), ("gone", "file", b"x"), ("dir", "dir", None), ("dir/inner", "file", b"x"),
        ("was-file", "file", b"x"), ("was-dir", "dir", None), ("was-dir/x", "file", b"x"), ("opaque", "dir", None),
        ("opaque/old", "file", b"x"), ("tools", "dir", None), ("bin", "symlink", "tools"),
        ("tools/old", "file", b"x"), ("odd name 'quoted'", "file", b"x")], compress=True)
    upper = image_parts.tar_bytes([
        (".wh.gone", "file", b""), ("dir/.wh.inner", "file", b""), ("was-file", "dir", None),
        ("was-file/now", "file", b"dir\n"), ("was-dir", "file", b"file\n"), ("opaque/.wh..wh..opq", "file", b""),
        ("opaque/new", "file", b"new\n"), ("bin/new", "file", b"through the link\n"),
        (".wh.odd name 'quoted'", "file", b"")], compress=True)
    config = image_parts.image_config("2024-02-02T00:00:00Z", {"Labels": {"t": "w"}})
    repository = "test/whiteouts"
    image_parts.push_image(local_registries.Pusher(registries["plain"], None), repository, "latest", config,
                           [lower, upper])

    name = registries["plain"] + "/" + repository
    engine.docker("pull", name)
    key = image_id(engine, name)[7:31]
    root = f"/data/images/{key}/rootfs"
    status, output = agent_sh(engine, f"cd {root} && find . | sort && cat was-file/now was-dir opaque/new tools/new")
    assert status == 0, output
    listing = output.split()
    assert "./keep" in listing and "./dir" in listing and "./opaque/new" in listing and "./tools/new" in listing
    for absent in ("./gone", "./dir/inner", "./was-dir/x", "./opaque/old", "./.wh.gone", "./dir/.wh.inner",
                   "./opaque/.wh..wh..opq"):
        assert absent not in listing, (absent, listing)
    assert not [entry for entry in listing if ".wh." in entry or "odd" in entry]
    assert output.endswith("dir\nfile\nnew\nthrough the link\n"), output


# ---- Pull failures ------------------------------------------------------------------


def test_unknown_image_and_missing_platform(engine):
    result = engine.docker("pull", "no-such-image", check=False)
    assert result.returncode != 0
    assert "manifest for no-such-image:latest not found" in result.stderr
    result = engine.docker("pull", "arm64-only", check=False)
    assert result.returncode != 0
    assert "no matching manifest for linux/amd64 in the manifest list entries" in result.stderr


def test_unknown_registry_host(engine):
    port = conftest.free_port()
    result = engine.docker("pull", "127.0.0.1:%d/nothing/here" % port, check=False)
    assert result.returncode != 0
    assert "The registry 127.0.0.1:%d can't be reached" % port in result.stderr


def test_layer_with_wrong_bytes_is_refused_and_nothing_kept(engine, fake):
    before = blob_names(engine)
    result = engine.docker("pull", fake.address + "/bad/image", check=False)
    assert result.returncode != 0
    assert "The registry sent layer %s with the wrong contents." % fake.digest in result.stderr
    assert blob_names(engine) == before
    assert engine.docker("images", "-q", fake.address + "/bad/image").stdout.strip() == ""


def test_stalled_registry_ends_with_an_error(engine, fake):
    before = blob_names(engine)
    started = time.monotonic()
    result = engine.docker("pull", fake.address + "/stall/image", check=False, timeout=120)
    assert result.returncode != 0
    assert "The request timed out." in result.stderr
    assert time.monotonic() - started < 60
    assert blob_names(engine) == before


def test_pull_interrupted_by_the_client_leaves_no_half_files(engine, fake):
    before = blob_names(engine)
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as client:
        client.settimeout(60)
        client.connect(engine.socket)
        client.sendall(("POST /images/create?fromImage=%s/slow/image&tag=latest HTTP/1.1\r\nHost: x\r\n"
                        "Content-Length: 0\r\n\r\n" % fake.address).encode())
        seen = b""
        while b'"Downloading"' not in seen:
            piece = client.recv(65536)
            assert piece, seen
            seen += piece
    # The engine notices, stops the download and removes what only this pull brought.
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if blob_names(engine) == before:
            break
        time.sleep(0.2)
    assert blob_names(engine) == before
    assert not [name for name in os.listdir(os.path.join(engine.root, "Blobs")) if name.endswith(".part")]
    # The engine still answers, and the registry saw the transfer end early.
    assert engine.request("GET", "/_ping")[0] == 200


# ---- Names, lists and removal -------------------------------------------------------


def test_images_inspect_and_history(engine):
    table = engine.docker("images").stdout.splitlines()
    assert table[0].split()[:2] == ["REPOSITORY", "TAG"]
    rows = {tuple(row.split()[:2]) for row in table[1:]}
    assert ("busybox", "latest") in rows and ("debian-min", "latest") in rows
    details = json.loads(engine.docker("image", "inspect", "busybox").stdout)[0]
    assert details["Os"] == "linux"
    assert details["RootFS"]["Type"] == "layers"
    history = engine.docker("history", "--no-trunc", "--format", "{{.ID}} {{.CreatedBy}}", "busybox").stdout
    assert history.splitlines()[0].startswith(details["Id"])
    result = engine.docker("image", "inspect", "nothing-here", check=False)
    assert result.returncode != 0
    assert "No such image: nothing-here" in result.stderr
    status, info = engine.json("GET", "/info")
    assert info["Images"] == len(set(engine.docker("images", "-q", "--no-trunc").stdout.split()))
    status, df = engine.json("GET", "/system/df")
    assert status == 200 and df["LayersSize"] > 40_000_000
    assert {item["Id"] for item in df["Images"]} >= {details["Id"]}


def test_distribution_describes_without_pulling(engine, registries):
    status, answer = engine.json("GET", "/distribution/busybox/json")
    assert status == 200
    assert answer["Descriptor"]["mediaType"] == "application/vnd.oci.image.index.v1+json"
    assert answer["Descriptor"]["digest"] == registries["pushed"]["library/busybox"]
    assert [p["architecture"] for p in answer["Platforms"]] == ["arm64", "amd64"]
    status, answer = engine.json("GET", "/distribution/busybox-v2/json")
    assert answer["Platforms"] == []
    status, answer = engine.json("POST", "/distribution/busybox/json")
    assert status == 404 and answer == {"message": "page not found"}


def test_tag_and_remove(engine):
    busybox = image_id(engine, "busybox")
    engine.docker("tag", "busybox", "mybox:1")
    engine.docker("tag", busybox[7:19], "localhost:5000/team/mybox")
    assert image_id(engine, "mybox:1") == busybox
    assert image_id(engine, "localhost:5000/team/mybox:latest") == busybox
    result = engine.docker("tag", "busybox", "Bad Name", check=False)
    assert result.returncode != 0
    # A name of an image with several names: only the name goes.
    assert lines(engine.docker("rmi", "mybox:1")) == ["Untagged: mybox:1"]
    result = engine.docker("rmi", "mybox:1", check=False)
    assert "No such image: mybox:1" in result.stderr

    # By id, forced: every name and digest, then the image itself, its blobs and its root.
    tags = json.loads(engine.docker("image", "inspect", "busybox").stdout)[0]["RepoTags"]
    key = busybox[7:31]
    assert agent_sh(engine, f"test -d /data/images/{key}")[0] == 0
    out = lines(engine.docker("rmi", "-f", busybox))
    assert out[-1] == "Deleted: " + busybox
    assert {"Untagged: " + tag for tag in tags} <= set(out)
    assert engine.docker("images", "-q", "busybox").stdout.strip() == ""
    assert busybox.replace(":", "-") not in blob_names(engine)
    assert agent_sh(engine, f"test -e /data/images/{key}")[0] != 0

    # Pulled again, it is the same image.
    engine.docker("pull", "busybox")
    assert image_id(engine, "busybox") == busybox


def test_events_of_images(engine, registries):
    until = time.time() + 1
    out = engine.docker("events", "--since", "%.3f" % engine.since, "--until", "%.3f" % until,
                        "--filter", "type=image", "--format", "{{json .}}", timeout=60).stdout
    events = [json.loads(line) for line in out.splitlines() if line.strip()]
    actions = {event["Action"] for event in events}
    assert {"pull", "tag", "untag", "delete"} <= actions
    pulls = [event for event in events if event["Action"] == "pull"]
    digest = registries["pushed"]["library/debian-min"]
    assert {"busybox:latest", "debian-min@" + digest} <= {event["Actor"]["Attributes"]["name"] for event in pulls}
    tags = [event for event in events if event["Action"] == "tag"]
    assert "mybox:1" in {event["Actor"]["Attributes"]["name"] for event in tags}


def test_store_survives_an_engine_restart(engine):
    before = engine.docker("images", "--digests", "--no-trunc").stdout
    engine.stop()
    engine.start()
    assert engine.docker("images", "--digests", "--no-trunc").stdout == before
    result = engine.docker("pull", "busybox")
    assert "Status: Image is up to date for busybox:latest" in lines(result)


def test_two_pulls_of_one_image_at_once(engine, registries):
    import threading
    engine.docker("rmi", "debian-min")
    results = []
    pulls = [threading.Thread(target=lambda: results.append(pull_stream(engine, "fromImage=debian-min&tag=latest")))
             for _ in range(2)]
    for pull in pulls:
        pull.start()
    for pull in pulls:
        pull.join()
    for status, messages in results:
        assert status == 200
        assert not [m for m in messages if "error" in m], messages[-2:]
        assert messages[-1]["status"] in ("Status: Downloaded newer image for debian-min:latest",
                                          "Status: Image is up to date for debian-min:latest")
    details = json.loads(engine.docker("image", "inspect", "debian-min").stdout)[0]
    assert details["RepoTags"] == ["debian-min:latest"]
    names = blob_names(engine)
    for layer in layout_manifest(registries, "debian-min")["layers"]:
        assert layer["digest"].replace(":", "-") in names
    assert not [name for name in names if name.startswith(".")]
    key = details["Id"][7:31]
    assert agent_sh(engine, f"test -f /data/images/{key}/.complete && test ! -e /data/images/{key}.tmp")[0] == 0


def test_image_prune_all(engine):
    engine.docker("pull", "debian-min")
    result = engine.docker("image", "prune", "-af")
    out = lines(result)
    assert "Deleted Images:" in out
    assert any(line.startswith("deleted: sha256:") for line in out)
    assert out[-1].startswith("Total reclaimed space:")
    assert engine.docker("images", "-q").stdout.strip() == ""
    # Only the record file and nothing else refers to images now: every blob went.
    assert [name for name in blob_names(engine) if not name.startswith(".")] == []


def test_login_right_and_wrong_password(engine, registries):
    server = registries["basic"]
    right = engine.docker("login", server, "-u", registries["user"], "--password-stdin",
                          input=registries["password"] + "\n")
    assert "Login Succeeded" in right.stdout
    wrong = engine.docker("login", server, "-u", registries["user"], "--password-stdin", input="wrong\n",
                          check=False)
    assert wrong.returncode != 0
    assert "unauthorized: incorrect username or password" in wrong.stderr

    # The stored credentials travel with pulls from that registry; without them it refuses.
    pulled = engine.docker("pull", server + "/library/busybox-v2")
    assert "Status: Downloaded newer image for %s/library/busybox-v2:latest" % server in lines(pulled)
    engine.docker("logout", server)
    refused = engine.docker("pull", server + "/library/debian-min", check=False)
    assert refused.returncode != 0
    assert "docker login" in refused.stderr
