"""The registry client against real local registries (Debian's docker-registry) and a small
misbehaving one, through the torka-registry-probe program. Loopback only.

The probe is found in the build folder of the harness ($TORKA_BUILD, else build/)."""

import glob
import hashlib
import json
import os
import subprocess
import sys

import pytest

import conftest
from conftest import layout_manifest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "registry"))

import fake_registry  # noqa: E402
import registry as local_registries  # noqa: E402

MANIFEST_ACCEPT = ("application/vnd.oci.image.index.v1+json, "
                   "application/vnd.docker.distribution.manifest.list.v2+json, "
                   "application/vnd.oci.image.manifest.v1+json, "
                   "application/vnd.docker.distribution.manifest.v2+json")


def find_probe():
    candidates = [os.path.join(conftest.BUILD, "bin", "torka-registry-probe")]
    for candidate in candidates:
        if os.access(candidate, os.X_OK):
            return candidate
    pytest.fail("torka-registry-probe isn't built; set TORKA_BUILD to the build folder")


@pytest.fixture(scope="module")
def probe_program():
    return find_probe()


@pytest.fixture(scope="module")
def started():
    running = local_registries.Registries().start()
    yield running
    running.stop()


@pytest.fixture(scope="module")
def registries(started):
    return started.state


@pytest.fixture
def fake(registries):
    server = fake_registry.FakeRegistry(token_realm=registries["token_realm"])
    yield server
    server.stop()


def probe(program, *args, env=None, timeout=120):
    full_env = dict(os.environ)
    full_env.pop("TORKA_DOCKERHUB_MIRROR", None)
    full_env.pop("http_proxy", None)
    full_env.pop("https_proxy", None)
    full_env.update(env or {})
    result = subprocess.run([program, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=full_env, timeout=timeout)
    assert result.stdout, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1])


def file_digest(path):
    with open(path, "rb") as source:
        return "sha256:" + hashlib.sha256(source.read()).hexdigest()


@pytest.mark.parametrize("repository, top_type, manifest_type", [
    ("library/busybox", "application/vnd.oci.image.index.v1+json", "application/vnd.oci.image.manifest.v1+json"),
    ("library/busybox-list", "application/vnd.docker.distribution.manifest.list.v2+json",
     "application/vnd.docker.distribution.manifest.v2+json"),
    ("library/busybox-oci", "application/vnd.oci.image.manifest.v1+json",
     "application/vnd.oci.image.manifest.v1+json"),
    ("library/busybox-v2", "application/vnd.docker.distribution.manifest.v2+json",
     "application/vnd.docker.distribution.manifest.v2+json"),
])
def test_pulls_every_manifest_format(probe_program, registries, tmp_path, repository, top_type, manifest_type):
    result = probe(probe_program, "pull", f"{registries['plain']}/{repository}", str(tmp_path))
    assert result.get("status") is None, result
    assert result["top_media_type"] == top_type
    assert result["media_type"] == manifest_type
    assert result["top_digest"] == registries["pushed"][repository]
    # The amd64 image, never the arm64 entry listed first in the indexes.
    assert result["config"]["architecture"] == "amd64"
    expected_layers = [layer["digest"] for layer in layout_manifest(registries, "busybox-amd64")["layers"]]
    assert result["layers"] == expected_layers
    for digest in expected_layers:
        assert file_digest(tmp_path / digest.replace(":", "-")) == digest
    # Only finished blobs remain: no hidden .part files.
    assert sorted(result["files"]) == sorted(d.replace(":", "-") for d in expected_layers)


def test_platform_choice_and_missing_platform(probe_program, registries, tmp_path):
    arm = probe(probe_program, "--platform", "linux/arm64", "pull", f"{registries['plain']}/library/busybox",
                str(tmp_path))
    assert arm["config"]["architecture"] == "arm64"
    assert arm["config"]["variant"] == "v8"
    missing = probe(probe_program, "pull", f"{registries['plain']}/library/arm64-only", str(tmp_path / "x"))
    assert missing == {"status": 404,
                       "error": "no matching manifest for linux/amd64 in the manifest list entries"}


def test_larger_image_with_several_layers(probe_program, registries, tmp_path):
    result = probe(probe_program, "pull", f"{registries['plain']}/library/debian-min", str(tmp_path))
    assert len(result["layers"]) == 3
    total = sum(os.path.getsize(tmp_path / d.replace(":", "-")) for d in result["layers"])
    assert total > 20 * 1024 * 1024
    for digest in result["layers"]:
        assert file_digest(tmp_path / digest.replace(":", "-")) == digest


def test_manifest_by_digest_and_unknown_tag(probe_program, registries):
    plain = registries["plain"]
    digest = registries["pushed"]["library/busybox-v2"]
    by_digest = probe(probe_program, "manifest", f"{plain}/library/busybox-v2@{digest}")
    assert by_digest["digest"] == digest
    unknown = probe(probe_program, "manifest", f"{plain}/library/busybox-v2:nope")
    assert unknown == {"status": 404, "error": f"manifest for {plain}/library/busybox-v2:nope not found: "
                                                "manifest unknown"}
    nothing = probe(probe_program, "manifest", f"{plain}/library/never-pushed")
    assert nothing["status"] == 404


@pytest.mark.parametrize("user, password_ok, expected", [
    (None, False, (401, "pull access denied for {r}/library/busybox-v2: the registry needs an account; "
                        "docker login {r} first")),
    ("torka", False, (404, "pull access denied for {r}/library/busybox-v2, repository does not exist or may "
                           "require 'docker login'")),
    ("torka", True, None),
])
def test_basic_sign_in(probe_program, registries, tmp_path, user, password_ok, expected):
    address = registries["basic"]
    args = []
    if user:
        args = ["--user", user, "--password", registries["password"] if password_ok else "wrong"]
    result = probe(probe_program, *args, "pull", f"{address}/library/busybox-v2", str(tmp_path))
    if expected is None:
        assert result["config"]["architecture"] == "amd64"
        assert len(result["files"]) == 1
    else:
        status, message = expected
        assert result == {"status": status, "error": message.format(r=address)}


@pytest.mark.parametrize("user", ["torka", "torka-access"])
def test_bearer_sign_in(probe_program, registries, tmp_path, user):
    # "torka-access" gets a token answer holding only access_token.
    result = probe(probe_program, "--user", user, "--password", registries["password"], "pull",
                   f"{registries['token']}/library/busybox-list", str(tmp_path))
    assert result["config"]["architecture"] == "amd64", result
    assert result["top_digest"] == registries["pushed"]["library/busybox-list"]


def test_bearer_refusals(probe_program, registries, tmp_path):
    address = registries["token"]
    anonymous = probe(probe_program, "pull", f"{address}/library/busybox", str(tmp_path))
    assert anonymous == {"status": 401, "error": f"The registry refused the sign-in for {address}/library/busybox."}
    wrong = probe(probe_program, "--user", "torka", "--password", "wrong", "manifest", f"{address}/library/busybox")
    assert wrong["status"] == 401


def test_bearer_challenge_without_scope(probe_program, started, registries, fake, tmp_path):
    result = probe(probe_program, "--user", "torka", "--password", registries["password"], "blob",
                   f"{fake.address}/bearer/thing", fake.digest, str(tmp_path / "blob"))
    assert result.get("status") is None, result
    assert file_digest(tmp_path / "blob") == fake.digest
    assert started.token_service.last_scopes == ["repository:bearer/thing:pull"]
    blob_requests = [r for r in fake.requests if "/blobs/" in r["path"]]
    assert "Authorization" not in blob_requests[0]["headers"]
    assert blob_requests[1]["headers"]["Authorization"].startswith("Bearer ")


def test_login(probe_program, registries):
    for address in (registries["basic"], "http://" + registries["basic"]):
        ok = probe(probe_program, "--user", "torka", "--password", registries["password"], "login", address)
        assert ok == {"Status": "Login Succeeded", "IdentityToken": ""}
    refused = probe(probe_program, "--user", "torka", "--password", "wrong", "login", registries["basic"])
    assert refused == {"status": 401, "error": f"Get \"https://{registries['basic']}/v2/\": unauthorized: "
                                               "incorrect username or password"}
    token = probe(probe_program, "--user", "torka", "--password", registries["password"], "login",
                  registries["token"])
    assert token["Status"] == "Login Succeeded"


def test_mirror_for_the_default_registry(probe_program, registries, tmp_path):
    mirror = {"TORKA_DOCKERHUB_MIRROR": registries["plain"]}
    result = probe(probe_program, "manifest", "busybox", env=mirror)
    assert result["base_address"] == "http://" + registries["plain"]
    assert result["digest"] == registries["pushed"]["library/busybox"]
    pulled = probe(probe_program, "pull", "busybox-v2:latest", str(tmp_path), env=mirror)
    assert pulled["config"]["architecture"] == "amd64"
    # Other registries are untouched by the mirror.
    other = probe(probe_program, "manifest", f"{registries['plain']}/library/busybox-oci", env=mirror)
    assert other["base_address"] == "http://" + registries["plain"]


def test_copy_uploads_blobs_and_puts_the_manifest(probe_program, registries, tmp_path):
    plain = registries["plain"]
    copied = probe(probe_program, "copy", f"{plain}/library/busybox-oci", f"{plain}/copies/busybox:1", str(tmp_path))
    assert copied["digest"] == registries["pushed"]["library/busybox-oci"]
    assert len(copied["uploaded"]) == 2  # config and the one layer
    again = probe(probe_program, "copy", f"{plain}/library/busybox-oci", f"{plain}/copies/busybox:2",
                  str(tmp_path))
    assert again["uploaded"] == []
    pulled = probe(probe_program, "pull", f"{plain}/copies/busybox:1", str(tmp_path / "back"))
    assert pulled["manifest_digest"] == copied["digest"]


def test_upload_follows_a_post_redirect_as_get(probe_program, fake, tmp_path):
    # The 302 of the upload start turns the POST into a GET without body, and no
    # Authorization goes to the redirect target.
    result = probe(probe_program, "copy", f"{fake.address}/good/x", f"{fake.address}/redirect-post/y",
                   str(tmp_path))
    assert result["status"] == 500, result
    posts = [r for r in fake.requests if r["path"].startswith("/v2/redirect-post/") and r["method"] == "POST"]
    assert posts
    followed = [r for r in fake.requests if r["path"] == "/v2/good/blobs/uploads/"]
    assert followed and followed[0]["method"] == "GET"


def test_manifest_requests_accept_every_type(probe_program, fake):
    probe(probe_program, "manifest", f"{fake.address}/good/x:1")
    manifest_requests = [r for r in fake.requests if "/manifests/" in r["path"]]
    assert manifest_requests[0]["headers"]["Accept"] == MANIFEST_ACCEPT
    assert manifest_requests[0]["headers"]["User-Agent"] == "Torka/29.0.0-torka"


def test_requests_of_one_operation_share_a_connection(probe_program, fake, tmp_path):
    result = probe(probe_program, "pull", f"{fake.address}/good/x", str(tmp_path))
    assert result.get("status") is None, result
    assert [r["path"].split("/")[4] for r in fake.requests] == ["manifests", "blobs"]
    assert len({r["client_port"] for r in fake.requests}) == 1


def test_manifest_with_the_wrong_contents(probe_program, fake):
    digest = "sha256:" + "0" * 64
    result = probe(probe_program, "manifest", f"{fake.address}/badmanifest/x@{digest}")
    assert result == {"status": 500, "error": f"The registry sent {digest} with the wrong contents."}


def test_blob_with_the_wrong_contents_is_refused(probe_program, fake, tmp_path):
    result = probe(probe_program, "blob", f"{fake.address}/bad/x", fake.digest, str(tmp_path / "blob"))
    assert result == {"status": 500, "error": f"The registry sent layer {fake.digest} with the wrong contents.",
                      "files": []}


def test_redirects(probe_program, fake, tmp_path):
    good = probe(probe_program, "blob", f"{fake.address}/redirect/x", fake.digest, str(tmp_path / "blob"))
    assert good.get("status") is None, good
    assert file_digest(tmp_path / "blob") == fake.digest
    followed = [r for r in fake.requests if r["path"].startswith("/v2/good/")]
    assert followed and "Authorization" not in followed[0]["headers"]

    # A Location that isn't a web address is not followed: the redirect answer ends it.
    ftp = probe(probe_program, "blob", f"{fake.address}/redirect-ftp/x", fake.digest, str(tmp_path / "b2"))
    assert ftp["status"] == 500
    assert ftp["error"] == f"The registry answered 302 for {fake.address}/redirect-ftp/x:latest."
    assert ftp["files"] == ["blob"]

    loop = probe(probe_program, "blob", f"{fake.address}/redirect-loop/x", fake.digest, str(tmp_path / "b3"))
    assert loop["error"] == f"The registry answered 302 for {fake.address}/redirect-loop/x:latest."
    assert len([r for r in fake.requests if r["path"].startswith("/v2/redirect-loop/")]) == 51


def test_stalled_transfer_is_cancelled(probe_program, fake, tmp_path):
    result = probe(probe_program, "--stall-ms", "1500", "blob", f"{fake.address}/stall/x", fake.digest,
                   str(tmp_path / "blob"), timeout=60)
    assert result == {"status": 500,
                      "error": f"The registry {fake.address} can't be reached: The request timed out.",
                      "files": []}


def test_slow_transfer_is_not_a_stall(probe_program, fake, tmp_path):
    result = probe(probe_program, "--stall-ms", "1500", "blob", f"{fake.address}/slow/x", fake.digest,
                   str(tmp_path / "blob"), timeout=60)
    assert result.get("status") is None, result
    assert result["received"] > 0
    assert file_digest(tmp_path / "blob") == fake.digest


def test_stopped_download_leaves_nothing(probe_program, fake, tmp_path):
    result = probe(probe_program, "--stop-after-bytes", "1048576", "blob", f"{fake.address}/slow/x", fake.digest,
                   str(tmp_path / "blob"), timeout=60)
    assert result == {"status": 499, "error": f"The download of {fake.digest} was stopped.", "files": []}


def test_unreachable_registry(probe_program, tmp_path):
    port = local_registries.free_port()
    result = probe(probe_program, "manifest", f"127.0.0.1:{port}/x")
    assert result["status"] == 500
    assert result["error"].startswith(f"The registry 127.0.0.1:{port} can't be reached: ")
