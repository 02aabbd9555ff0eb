"""docker push with the real docker CLI to the local registries of the fixtures: plain HTTP,
Basic sign-in and Bearer tokens. Every registry listens on 127.0.0.1; the engine reaches the
default registry through TORKA_DOCKERHUB_MIRROR, the plain one.

The tests share one engine (the VM boots once) and build on each other in file order."""
import json
import os
import sys

import pytest

import conftest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "registry"))

import registry as local_registries  # noqa: E402


@pytest.fixture(scope="module")
def engine(registries):
    yield from conftest.hub_engine(registries=registries, pull_timeout=600)


def push_lines(engine, reference, check=True):
    result = engine.docker("push", reference, check=check, timeout=600)
    return result, result.stdout + result.stderr


def closing_digest(output, tag):
    for line in output.splitlines():
        if line.startswith(tag + ": digest: "):
            return line.split()[2]
    raise AssertionError("no digest line for %s in:\n%s" % (tag, output))


def registry_manifest(address, repository, reference, auth=None):
    pusher = local_registries.Pusher(address, None)
    headers = {"Accept": "application/vnd.oci.image.manifest.v1+json"}
    status, answer_headers, data = pusher.request("GET", f"/v2/{repository}/manifests/{reference}", None, headers)
    return status, answer_headers, data


def test_push_to_plain_registry_then_pull_back(engine, registries):
    plain = registries["plain"]
    target = f"{plain}/mine/box:1"
    engine.docker("tag", "busybox", target)
    result, output = push_lines(engine, target)
    assert f"The push refers to repository [{plain}/mine/box]" in output
    assert "Pushed" in output, output
    digest = closing_digest(output, "1")

    # The registry holds exactly the manifest the engine reported, an OCI manifest of the
    # image's layers and config.
    status, headers, data = registry_manifest(plain, "mine/box", "1")
    assert status == 200
    manifest = json.loads(data)
    assert manifest["mediaType"] == "application/vnd.oci.image.manifest.v1+json"
    image = json.loads(engine.docker("image", "inspect", target).stdout)[0]
    assert manifest["config"]["digest"] == image["Id"]
    assert [layer["mediaType"] for layer in manifest["layers"]] == \
        ["application/vnd.oci.image.layer.v1.tar+gzip"] * len(manifest["layers"])
    assert headers["Docker-Content-Digest"] == digest
    assert f"{plain}/mine/box@{digest}" in image["RepoDigests"]

    # The same push again uploads nothing: every layer is already there.
    _, again = push_lines(engine, target)
    assert "Pushed" not in again and "Pushing" not in again, again
    assert "Layer already exists" in again
    assert closing_digest(again, "1") == digest

    engine.docker("rmi", target)
    pulled = engine.docker("pull", target, timeout=600).stdout
    assert f"Digest: {digest}" in pulled
    assert engine.docker("run", "--rm", target, "echo", "pushed and back").stdout.strip() == "pushed and back"


def test_second_repository_mounts_the_layers(engine, registries):
    plain = registries["plain"]
    target = f"{plain}/other/box:2"
    engine.docker("tag", "busybox", target)
    _, output = push_lines(engine, target)
    # The layers are in mine/box of the same registry since the first push: mounted, not sent.
    assert "Mounted from mine/box" in output, output
    assert "Pushing" not in output, output
    digest = closing_digest(output, "2")
    status, _, _ = registry_manifest(plain, "other/box", digest)
    assert status == 200


def test_push_of_missing_tag_names_the_repository(engine, registries):
    plain = registries["plain"]
    result, output = push_lines(engine, f"{plain}/mine/nothing:9", check=False)
    assert result.returncode != 0
    assert f"An image does not exist locally with the tag: {plain}/mine/nothing" in output


@pytest.mark.parametrize("kind", ["basic", "token"])
def test_push_with_sign_in(engine, registries, kind):
    state = registries
    address = state[kind]
    target = f"{address}/signed/{kind}box:1"
    engine.docker("tag", "busybox", target)

    refused, output = push_lines(engine, target, check=False)
    assert refused.returncode != 0
    assert any(text in output for text in ("docker login", "denied", "refused the sign-in")), output

    engine.docker("login", address, "-u", state["user"], "--password-stdin", input=state["password"])
    try:
        _, output = push_lines(engine, target)
        digest = closing_digest(output, "1")
        # A second repository of the same registry gets the layers by a mount, which with
        # tokens needs pull access to the source repository as well.
        second = f"{address}/signed/{kind}copy:1"
        engine.docker("tag", "busybox", second)
        _, copied = push_lines(engine, second)
        assert f"Mounted from signed/{kind}box" in copied, copied
        assert closing_digest(copied, "1") == digest

        engine.docker("rmi", target, second)
        pulled = engine.docker("pull", target, timeout=600).stdout
        assert f"Digest: {digest}" in pulled
    finally:
        engine.docker("logout", address, check=False)
