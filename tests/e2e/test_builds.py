"""Image builds with the real engine, its real VM and BuildKit in it: the docker CLI's
classic `docker build` (DOCKER_BUILDKIT=0), docker-compose and docker-py builds, the
buildx plugin on the engine's remote builder, the build cache prune, and hostile build
contexts sent over the raw API.

Base images come from the local registry that stands in for Docker Hub, or from the
engine's own store; nothing leaves the machine."""
import gzip
import io
import json
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import textwrap
import time

import pytest

import conftest
from conftest import agent_sh, unique

REPO = conftest.REPO


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


def classic(engine, *args, check=True, timeout=600, cwd=None):
    """docker build through the classic endpoint, as the CLI without buildx does it."""
    env = dict(engine.client_env(), DOCKER_BUILDKIT="0")
    result = subprocess.run(["docker", "build"] + list(args), env=env, capture_output=True, text=True,
                            timeout=timeout, cwd=cwd)
    if check and result.returncode != 0:
        raise AssertionError("docker build %s failed (%d):\n%s\n%s\n--- engine log ---\n%s" % (
            " ".join(args), result.returncode, result.stdout, result.stderr, engine.log()[-4000:]))
    return result


def context(folder, files):
    """Writes a build context: a map of relative paths to their texts."""
    os.makedirs(folder, exist_ok=True)
    for name, text in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(textwrap.dedent(text))
    return folder


def run_output(engine, image, *command):
    return engine.docker("run", "--rm", image, *command).stdout


def test_classic_build_with_its_options(engine, home_folder):
    ctx = context(os.path.join(home_folder, "ctx"), {
        "Dockerfile": """\
            # a comment, and an instruction over three lines
            FROM busybox
            ARG GREETING=hello
            LABEL stage=one
            RUN echo "$GREETING from the build" > /greeting && \\
                echo step-output-$GREETING && \\
                true
            COPY data.txt /data.txt
            COPY sub/ /sub/
            CMD ["cat", "/data.txt"]
            """,
        "data.txt": "the copied file\n",
        "sub/kept.txt": "kept\n",
        "sub/ignored.txt": "ignored\n",
        ".dockerignore": "sub/ignored.txt\n",
    })
    result = classic(engine, "-t", "built:one", "-t", "built:two", "--build-arg", "GREETING=hi",
                     "--label", "who=tests", ctx)
    out = result.stdout
    for step in ("Step 1/7 : FROM busybox", "Step 2/7 : ARG GREETING=hello", "Step 3/7 : LABEL stage=one",
                 "Step 4/7 : RUN echo", "Step 5/7 : COPY data.txt /data.txt", "Step 6/7 : COPY sub/ /sub/",
                 "Step 7/7 : CMD"):
        assert step in out, out
    assert out.index("Step 4/7") < out.index("step-output-hi") < out.index("Step 5/7"), out
    assert re.search(r"Successfully built [0-9a-f]{12}\n", out), out
    assert "Successfully tagged built:one\nSuccessfully tagged built:two" in out, out

    assert run_output(engine, "built:one") == "the copied file\n"
    assert run_output(engine, "built:two", "cat", "/greeting") == "hi from the build\n"
    listing = run_output(engine, "built:one", "ls", "/sub")
    assert listing.split() == ["kept.txt"], listing
    labels = conftest.inspect(engine, "built:one")["Config"]["Labels"]
    assert labels.get("stage") == "one" and labels.get("who") == "tests", labels
    assert conftest.image_id(engine, "built:one") == conftest.image_id(engine, "built:two")


def test_multi_stage_target_and_dockerfile_outside_the_context(engine, home_folder):
    ctx = context(os.path.join(home_folder, "ctx"), {"note.txt": "note\n"})
    other = context(os.path.join(home_folder, "elsewhere"), {"Build.df": """\
        FROM busybox AS base
        RUN echo from-base > /base.txt
        FROM busybox AS second
        RUN echo from-second > /second.txt
        FROM busybox
        COPY --from=base /base.txt /copied.txt
        COPY note.txt /note.txt
        """})
    dockerfile = os.path.join(other, "Build.df")
    classic(engine, "-f", dockerfile, "-t", "staged:all", ctx)
    assert run_output(engine, "staged:all", "cat", "/copied.txt", "/note.txt") == "from-base\nnote\n"
    classic(engine, "-f", dockerfile, "--target", "second", "-t", "staged:second", ctx)
    assert run_output(engine, "staged:second", "cat", "/second.txt") == "from-second\n"
    assert engine.docker("run", "--rm", "staged:second", "test", "-e", "/copied.txt", check=False).returncode == 1


def test_failing_run_exits_with_its_code(engine, home_folder):
    ctx = context(os.path.join(home_folder, "ctx"), {"Dockerfile": "FROM busybox\nRUN exit 3\n"})
    result = classic(engine, "-t", "fails:1", ctx, check=False)
    assert result.returncode == 3, (result.returncode, result.stdout, result.stderr)
    assert "The command '/bin/sh -c exit 3' returned a non-zero code: 3" in result.stdout + result.stderr


def test_quiet_no_cache_and_pull(engine, home_folder):
    ctx = context(os.path.join(home_folder, "ctx"), {
        "Dockerfile": "FROM busybox\nRUN echo marker-$(cat /proc/sys/kernel/random/uuid)\n"})
    quiet = classic(engine, "-q", "-t", "quiet:1", ctx)
    assert re.fullmatch(r"sha256:[0-9a-f]{64}\n", quiet.stdout), quiet.stdout
    assert quiet.stdout.strip() == conftest.image_id(engine, "quiet:1")

    ran = re.compile(r"^marker-[0-9a-f]{8}-", re.M)  # the RUN's own output, not its Step line
    cached = classic(engine, "-t", "quiet:2", ctx)
    assert not ran.search(cached.stdout), cached.stdout
    fresh = classic(engine, "--no-cache", "-t", "quiet:3", ctx)
    assert ran.search(fresh.stdout), fresh.stdout
    pulled = classic(engine, "--pull", "-t", "quiet:4", ctx)
    assert "Successfully tagged quiet:4" in pulled.stdout


def test_build_from_an_image_only_this_engine_has(engine, home_folder):
    engine.docker("run", "--name", "maker", "busybox", "sh", "-c", "echo made-here > /made.txt")
    engine.docker("commit", "maker", "localonly:1")
    engine.docker("rm", "maker")
    ctx = context(os.path.join(home_folder, "ctx"), {"Dockerfile": "FROM localonly:1\nRUN cat /made.txt\n"})
    classic(engine, "-t", "fromlocal:1", ctx)
    assert run_output(engine, "fromlocal:1", "cat", "/made.txt") == "made-here\n"


def test_docker_py_and_compose_builds(engine, home_folder):
    import docker
    ctx = context(os.path.join(home_folder, "ctx"), {
        "Dockerfile": "FROM busybox\nCOPY hello.txt /hello.txt\nCMD [\"cat\", \"/hello.txt\"]\n",
        "hello.txt": "built by a client library\n",
        "docker-compose.yml": "version: \"2.4\"\nservices:\n  app:\n    build: .\n    image: composed:1\n",
    })
    client = docker.DockerClient(base_url="unix://" + engine.socket, version="1.43")
    try:
        image, logs = client.images.build(path=ctx, tag="pybuilt:1", rm=True)
        assert any("Successfully built" in item.get("stream", "") for item in logs)
        assert client.containers.run("pybuilt:1", remove=True) == b"built by a client library\n"
    finally:
        client.close()

    for cli_build in ("1", "0"):
        env = dict(engine.client_env(), DOCKER_BUILDKIT="0", COMPOSE_DOCKER_CLI_BUILD=cli_build)
        engine.docker("rmi", "-f", "composed:1", check=False)
        result = subprocess.run(["docker-compose", "build"], env=env, cwd=ctx, capture_output=True, text=True,
                                timeout=600)
        assert result.returncode == 0, (cli_build, result.stdout, result.stderr)
        assert run_output(engine, "composed:1") == "built by a client library\n"


def tar_of(members):
    """A tar made of (TarInfo fields, data) pairs, for contexts no client would send."""
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w") as archive:
        for fields, data in members:
            info = tarfile.TarInfo(fields["name"])
            for key, value in fields.items():
                setattr(info, key, value)
            if data is not None:
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
            else:
                archive.addfile(info)
    return buffer.getvalue()


DOCKERFILE = ({"name": "Dockerfile"}, b"FROM busybox\n")


def test_hostile_contexts_change_nothing_outside(engine, home_folder):
    outside = os.path.join(home_folder, "outside")
    os.makedirs(outside)
    planted = os.path.join(outside, "planted")
    with open(os.path.join(home_folder, "secret"), "w") as f:
        f.write("secret text\n")
    cases = [
        ("dot-dot", [DOCKERFILE, ({"name": "../../../escaped"}, b"x")]),
        ("absolute", [DOCKERFILE, ({"name": planted}, b"x")]),
        ("link then file", [DOCKERFILE, ({"name": "lnk", "type": tarfile.SYMTYPE, "linkname": outside}, None),
                            ({"name": "lnk/planted"}, b"x")]),
        ("hard link out", [DOCKERFILE, ({"name": "hard", "type": tarfile.LNKTYPE,
                                         "linkname": "../" * 12 + os.path.join(home_folder, "secret")[1:]}, None)]),
        ("hard link to an absolute path", [DOCKERFILE, ({"name": "hard", "type": tarfile.LNKTYPE,
                                                         "linkname": os.path.join(home_folder, "secret")}, None)]),
        ("device node", [DOCKERFILE, ({"name": "dev", "type": tarfile.CHRTYPE, "devmajor": 1, "devminor": 3},
                                      None)]),
    ]
    for what, members in cases:
        status, _, data = engine.request("POST", "/v1.43/build?t=hostile:1", body=tar_of(members),
                                         headers={"Content-Type": "application/x-tar"}, timeout=120)
        assert status == 400, (what, status, data)
        assert os.listdir(outside) == [], (what, os.listdir(outside))
    assert not os.path.exists(os.path.join(os.path.dirname(engine.root), "escaped"))
    with open(os.path.join(home_folder, "secret")) as f:
        assert f.read() == "secret text\n"

    # A Dockerfile named outside the context is refused without showing any file.
    status, _, data = engine.request("POST", "/v1.43/build?dockerfile=../../../../../../etc/passwd",
                                     body=tar_of([DOCKERFILE]), headers={"Content-Type": "application/x-tar"})
    assert status == 400 and b"Cannot locate specified Dockerfile" in data, (status, data)
    assert b"root:" not in data

    # A huge Dockerfile in a small gzip context is refused at once.
    huge = io.BytesIO()
    with gzip.GzipFile(fileobj=huge, mode="wb", compresslevel=9) as packed:
        info = tarfile.TarInfo("Dockerfile")
        info.size = 64 * 1024 * 1024
        header = info.tobuf(tarfile.USTAR_FORMAT)
        packed.write(header)
        line = b"RUN true\n" * 7281 + b"#" * 7  # 65536 bytes
        for _ in range(info.size // len(line)):
            packed.write(line)
        packed.write(b"\0" * 1024)
    started = time.time()
    status, _, data = engine.request("POST", "/v1.43/build", body=huge.getvalue(),
                                     headers={"Content-Type": "application/x-tar"}, timeout=120)
    assert status == 400 and b"Dockerfile" in data, (status, data)
    assert time.time() - started < 20


def peak_memory_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_a_large_context_streams_through(engine, home_folder):
    ctx = context(os.path.join(home_folder, "ctx"), {"Dockerfile": "FROM busybox\nCOPY big /big\n"})
    with open(os.path.join(ctx, "big"), "wb") as f:
        for _ in range(100):
            f.write(os.urandom(1024 * 1024))
    before = peak_memory_kib(engine.process.pid)
    classic(engine, "-t", "bigctx:1", ctx)
    grown = peak_memory_kib(engine.process.pid) - before
    assert grown < 32 * 1024, "the engine's peak memory grew by %d KiB" % grown
    assert run_output(engine, "bigctx:1", "stat", "-c", "%s", "/big") == "104857600\n"


# ---- buildx on the engine's remote builder -------------------------------------------

def buildx_env(engine, folder):
    """A docker config folder of the test's own with the buildx plugin in it."""
    with open(os.path.join(conftest.BUILD, "buildx-plugin")) as f:
        plugin = f.read().strip()
    assert os.access(plugin, os.X_OK), "the buildx plugin isn't built (scripts/test.sh builds it)"
    config = os.path.join(folder, "docker-config")
    os.makedirs(os.path.join(config, "cli-plugins"), exist_ok=True)
    shutil.copy(plugin, os.path.join(config, "cli-plugins", "docker-buildx"))
    return dict(engine.client_env(), DOCKER_CONFIG=config)


def buildx(env, *args, check=True, timeout=600):
    result = subprocess.run(["docker", "buildx"] + list(args), env=env, capture_output=True, text=True,
                            timeout=timeout)
    if check and result.returncode != 0:
        raise AssertionError("docker buildx %s failed (%d):\n%s\n%s" % (
            " ".join(args), result.returncode, result.stdout, result.stderr))
    return result


def test_buildx_remote_builder(engine, home_folder):
    env = buildx_env(engine, home_folder)
    relay = os.path.join(os.path.dirname(engine.socket), "buildkit.sock")
    assert os.stat(relay).st_mode & 0o777 == 0o600

    ctx = context(os.path.join(home_folder, "ctx"), {"Dockerfile": "FROM busybox\nRUN echo remote > /r.txt\n"})
    # The default builder (the engine itself) can't take build sessions: it says which
    # command adds the remote builder.
    refused = buildx(env, "build", ctx, check=False)
    assert refused.returncode != 0
    assert "docker buildx create" in refused.stdout + refused.stderr, refused.stderr

    name = unique("torka")
    buildx(env, "create", "--name", name, "--driver", "remote", "unix://" + relay)
    try:
        buildx(env, "build", "--builder", name, "--load", "-t", "remote:1", ctx)
        assert run_output(engine, "remote:1", "cat", "/r.txt") == "remote\n"

        # FROM an image only this engine has, through the local registry service.
        engine.docker("run", "--name", "maker2", "busybox", "sh", "-c", "echo only-here > /only.txt")
        engine.docker("commit", "maker2", "localonly:remote")
        engine.docker("rm", "maker2")
        ctx2 = context(os.path.join(home_folder, "ctx2"), {"Dockerfile": "FROM localonly:remote\nRUN cat /only.txt\n"})
        buildx(env, "build", "--builder", name, "--load", "-t", "remote:2", ctx2)
        assert run_output(engine, "remote:2", "cat", "/only.txt") == "only-here\n"

        ctx3 = context(os.path.join(home_folder, "ctx3"), {"Dockerfile": "FROM busybox\nRUN exit 7\n"})
        failed = buildx(env, "build", "--builder", name, "--load", ctx3, check=False)
        assert failed.returncode != 0
        assert "did not complete successfully: exit code: 7" in failed.stderr, failed.stderr
    finally:
        buildx(env, "rm", name, check=False)


def test_builder_prune_reclaims_space(engine, home_folder):
    ctx = context(os.path.join(home_folder, "ctx"), {"Dockerfile": "FROM busybox\nRUN head -c 3000000 /dev/urandom > /blob\n"})
    classic(engine, "-t", "prunable:1", ctx)
    status, before = agent_sh(engine, "buildctl --addr unix:///run/buildkit/buildkitd.sock du | tail -n 1")
    assert status == 0, before
    result = engine.docker("builder", "prune", "-f")
    match = re.search(r"Total reclaimed space:\s*([0-9.]+)\s*([kMG]?B)", result.stdout)
    assert match, result.stdout
    assert float(match.group(1)) > 0, result.stdout
    status, after = agent_sh(engine, "buildctl --addr unix:///run/buildkit/buildkitd.sock du | tail -n 1")
    assert status == 0 and after != before, (before, after)


def test_the_registry_mirror_lends_no_api_to_host_network_containers(engine):
    # BuildKit's mirror port lies in the VM's own network namespace, which --network host
    # containers share: it answers registry reads only.
    def ask(request):
        script = "printf '%s' | nc 127.0.0.1 1236" % request
        return engine.docker("run", "--rm", "--network", "host", "busybox", "sh", "-c", script).stdout
    assert ask(r"GET /v1.43/containers/json HTTP/1.0\r\n\r\n").startswith("HTTP/1.1 403")
    assert ask(r"POST /v1.43/containers/create HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}").startswith("HTTP/1.1 403")
    answer = ask(r"GET /v2/library/busybox/manifests/latest?ns=docker.io HTTP/1.0\r\n"
                 r"Accept: application/vnd.oci.image.index.v1+json\r\n\r\n")
    assert answer.startswith("HTTP/1.1 200") and "Docker-Content-Digest: sha256:" in answer, answer


def test_a_client_that_goes_away_cancels_its_build(engine):
    import socket as sockets
    tar = tar_of([({"name": "Dockerfile"}, b"FROM busybox\nRUN echo started-sleeping && sleep 120\n")])
    with sockets.socket(sockets.AF_UNIX, sockets.SOCK_STREAM) as client:
        client.settimeout(300)
        client.connect(engine.socket)
        client.sendall(b"POST /v1.43/build?t=cancelled:1 HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-tar\r\n"
                       b"Content-Length: %d\r\n\r\n" % len(tar) + tar)
        seen = b""
        while b"started-sleeping" not in seen:
            piece = client.recv(65536)
            assert piece, seen
            seen += piece
    transfers = os.path.join(engine.root, "Transfers")

    def ended():
        status, _ = agent_sh(engine, "pidof buildctl || pgrep -f 'sleep 12[0]'")
        return status != 0 and not [n for n in os.listdir(transfers) if n.startswith("build-")]
    conftest.wait_for(ended, "the build to end with its client", timeout=60)
    assert engine.docker("image", "inspect", "cancelled:1", check=False).returncode != 0
