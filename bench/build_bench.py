#!/usr/bin/python3
"""Image builds: the engine's classic docker build against buildctl in its VM.

Both are measured in the same run, on the same BuildKit daemon.

The build: a 3-step Dockerfile (FROM busybox, a small RUN, COPY of a file) in a folder of
the home folder, which the VM sees at the same path.

  nocache  `docker build --no-cache -t ... CONTEXT` (the docker CLI, DOCKER_BUILDKIT=0):
           the engine receives the context, runs BuildKit in its VM, streams BuildKit's
           output as the classic builder's lines, loads the image archive BuildKit wrote
           and tags it. The floor: `buildctl build` of the same context with the same
           options (the Dockerfile frontend, the same base image as an OCI layout, as the
           engine hands BuildKit an image it has, --no-cache), writing the same docker
           image archive to a file in the home folder, run in the VM through the agent's
           SH over the VM's socket device, past the engine and its API. Goal <= 1.15.
  cached   the same two commands again without --no-cache: every step comes from
           BuildKit's cache (the floor's output is checked for it). Goal <= 1.2.

Before the counted runs, one build through the engine (it starts buildkitd) and --warmup
builds of each (the base image in BuildKit's store); then the pairs run in turn,
A B A B ..., and the ratio is taken pair by pair. Each figure is printed as its median (with its spread), then the ratio. Last,
where the time of the engine's cached build goes: the same build as one API request
(and its part before the answer starts), BuildKit's readiness check in the VM, docker
load of the floor's archive and the docker CLI's own start-up.

  bench/build_bench.sh [--runs N] [--warmup N] [--only nocache,cached]

Needs the engine built (TORKA_BUILD, default build/) and the guest image. busybox
comes from the local registry fixture of the end-to-end tests through
TORKA_DOCKERHUB_MIRROR; everything runs on loopback and in the engine's VM. The engine
and the build context live in temporary folders under $HOME/.torka-tests, removed at
the end however the run ends.
"""
import argparse
import io
import json
import os
import shlex
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

# container_run puts the end-to-end harness (conftest) on the path; its printing of
# figures and ratios is reused here.
from container_run import print_ratio, spread  # noqa: E402
import conftest  # noqa: E402
import registry as local_registries  # noqa: E402  (container_run put its folder on the path)
from conftest import agent_sh  # noqa: E402

DAEMON = "unix:///run/buildkit/buildkitd.sock"
ENGINE_TAG = "bench-built:engine"
FLOOR_NAME = "docker.io/library/bench-floor:latest"
DOCKERFILE = "FROM busybox\nRUN echo built-by-the-benchmark > /built.txt\nCOPY data.txt /data.txt\n"
# The base image as the fixture's layout holds it for an x86-64 machine: the engine pulls
# the same manifest from the local registry and hands BuildKit that digest.
BASE_REF = "busybox-amd64"


class Stopped(Exception):
    """A signal ended the run; raised so that every cleanup below still runs."""


def stop_on_signal(signum, _frame):
    # Once: a second signal must not cut the cleanups short.
    for other in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(other, signal.SIG_IGN)
    raise Stopped("stopped by signal %d" % signum)


def timed(action):
    start = time.monotonic()
    action()
    return time.monotonic() - start


def base_layout(registries, folder):
    """An OCI image layout of busybox in `folder`, as the engine writes one for a base
    image it has: the manifest, its config and layers, and an index naming the manifest.
    Its manifest digest."""
    source = local_registries.Layout(registries["layout"])
    entry = source.refs[BASE_REF]
    manifest = source.document(entry["digest"])
    blobs = os.path.join(folder, "blobs", "sha256")
    os.makedirs(blobs)
    for digest in [entry["digest"], manifest["config"]["digest"]] + [layer["digest"] for layer in manifest["layers"]]:
        shutil.copyfile(os.path.join(source.folder, "blobs", "sha256", digest[7:]), os.path.join(blobs, digest[7:]))
    index = {"schemaVersion": 2, "mediaType": "application/vnd.oci.image.index.v1+json",
             "manifests": [{"mediaType": entry["mediaType"], "digest": entry["digest"], "size": entry["size"]}]}
    with open(os.path.join(folder, "index.json"), "w") as f:
        json.dump(index, f)
    with open(os.path.join(folder, "oci-layout"), "w") as f:
        f.write('{"imageLayoutVersion":"1.0.0"}')
    return entry["digest"]


class Floor:
    """buildctl build of the benchmark's context straight in the VM, through the agent."""

    def __init__(self, engine, context, layout, digest, archive):
        self.engine = engine
        self.archive = archive
        # The options the engine gives buildctl for this build.
        self.words = ["buildctl", "--addr", DAEMON, "build", "--progress", "plain", "--frontend", "dockerfile.v0",
                      "--opt", "filename=Dockerfile", "--local", "context=" + context,
                      "--local", "dockerfile=" + context,
                      "--oci-layout", "local1=" + layout, "--opt", "context:busybox=oci-layout://local1@" + digest,
                      "--output", "type=docker,\"name=%s\",dest=%s" % (FLOOR_NAME, archive)]

    def command(self, no_cache):
        return " ".join(shlex.quote(word) for word in self.words + (["--no-cache"] if no_cache else []))

    def build(self, no_cache, keep=False):
        """Seconds of one build, from the agent's request to the end of its answer. A build
        without --no-cache must come from BuildKit's cache (its RUN and COPY reported
        CACHED); the archive is removed unless `keep`."""
        line = self.command(no_cache) + " 2>&1 </dev/null"
        start = time.monotonic()
        status, output = agent_sh(self.engine, line, timeout=600)
        seconds = time.monotonic() - start
        if status != 0 or not os.path.exists(self.archive) or not os.path.getsize(self.archive):
            raise RuntimeError("the floor's buildctl build failed (%d):\n%s" % (status, output[-3000:]))
        if not no_cache and output.count("CACHED") < 2:
            raise RuntimeError("the floor's build without --no-cache wasn't cached:\n" + output[-3000:])
        if not keep:
            os.unlink(self.archive)
        return seconds


def engine_build(engine, context, no_cache):
    """Seconds of the docker CLI's classic build, from its start to its exit."""
    env = dict(engine.client_env(), DOCKER_BUILDKIT="0")
    args = ["docker", "build"] + (["--no-cache"] if no_cache else []) + ["-t", ENGINE_TAG, context]
    start = time.monotonic()
    result = subprocess.run(args, env=env, capture_output=True, text=True, timeout=600)
    seconds = time.monotonic() - start
    if result.returncode != 0 or "Successfully tagged " + ENGINE_TAG not in result.stdout:
        raise RuntimeError("docker build failed (%d):\n%s\n%s\n--- engine log ---\n%s" % (
            result.returncode, result.stdout[-3000:], result.stderr[-2000:], engine.log()[-3000:]))
    return seconds


def pairs(a, b, warmup, runs):
    """`warmup` uncounted runs of each, then a and b in turn; their seconds and the
    ratios a/b pair by pair."""
    for _ in range(warmup):
        a()
        b()
    a_times, b_times = [], []
    for _ in range(runs):
        a_times.append(a())
        b_times.append(b())
    return a_times, b_times, [x / y for x, y in zip(a_times, b_times)]


def in_vm_seconds(engine, line):
    """Seconds of a shell line in the VM by the VM's own clock, through the agent."""
    status, output = agent_sh(engine, "a=$(cut -d ' ' -f 1 /proc/uptime); %s >/dev/null 2>&1; s=$?; "
                              "b=$(cut -d ' ' -f 1 /proc/uptime); echo UPTIME $s $a $b" % line)
    words = output[output.rindex("UPTIME"):].split() if status == 0 and "UPTIME" in output else []
    if len(words) != 4 or words[1] != "0":
        raise RuntimeError("%s failed in the VM: %s" % (line, output[-2000:]))
    return float(words[3]) - float(words[2])


def api_build(engine, context):
    """A cached build as one API request without the CLI: the seconds until the engine's
    answer starts (the context unpacked, the base image's layout written, BuildKit
    checked) and until it ends."""
    packed = io.BytesIO()
    with tarfile.open(fileobj=packed, mode="w") as archive:
        for name in sorted(os.listdir(context)):
            archive.add(os.path.join(context, name), name)
    connection = conftest.UnixHTTPConnection(engine.socket, timeout=600)
    try:
        start = time.monotonic()
        connection.request("POST", "/v1.43/build?t=" + ENGINE_TAG, body=packed.getvalue(),
                           headers={"Content-Type": "application/x-tar"})
        answer = connection.getresponse()
        started = time.monotonic() - start
        data = answer.read()
        ended = time.monotonic() - start
    finally:
        connection.close()
    if answer.status != 200 or b"Successfully tagged " + ENGINE_TAG.encode() not in data:
        raise RuntimeError("the build request failed (%d): %s" % (answer.status, data[-2000:]))
    return started, ended


def where_the_time_goes(engine, floor, context, runs):
    """Pieces of the engine's cached build, timed on their own: the build as one API
    request without the CLI and its part before the answer starts, BuildKit's readiness
    check, the load of an archive like BuildKit's and the CLI's own cost."""
    builds = [api_build(engine, context) for _ in range(runs)]
    checks = [in_vm_seconds(engine, "buildctl --addr %s debug workers" % DAEMON) for _ in range(runs)]
    floor.build(False, keep=True)
    loads = [timed(lambda: engine.docker("load", "-i", floor.archive)) for _ in range(runs)]
    os.unlink(floor.archive)
    versions = [timed(lambda: engine.docker("version")) for _ in range(runs)]
    rows = [("the cached build as one API request, without the CLI", [end for _, end in builds]),
            ("  of which until the engine's answer starts", [started for started, _ in builds]),
            ("buildctl debug workers in the VM (BuildKit's readiness)", checks),
            ("docker load of the floor's archive (the CLI included)", loads),
            ("docker version (the CLI's start-up and one request)", versions)]
    print("where the time goes, medians of %d:" % runs)
    for name, values in rows:
        print("  %-58s %.2f s" % (name, statistics.median(values)))
    sys.stdout.flush()


def bench(engine, floor, context, parts, warmup, runs):
    if "nocache" in parts:
        a, b, ratios = pairs(lambda: engine_build(engine, context, True), lambda: floor.build(True), warmup, runs)
        print("docker build --no-cache (classic, 3 steps): %s" % spread(a))
        print("floor, buildctl build --no-cache in the VM through the agent: %s" % spread(b))
        print_ratio("docker build --no-cache / buildctl", ratios, "<= 1.15")
    if "cached" in parts:
        a, b, ratios = pairs(lambda: engine_build(engine, context, False), lambda: floor.build(False), 1, runs)
        print("docker build, every step cached: %s" % spread(a))
        print("floor, buildctl build, every step cached: %s" % spread(b))
        print_ratio("cached docker build / cached buildctl", ratios, "<= 1.2")
    where_the_time_goes(engine, floor, context, runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="counted pairs of each part (default 5)")
    parser.add_argument("--warmup", type=int, default=2, help="uncounted builds of each first (default 2)")
    parser.add_argument("--only", default="nocache,cached")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    unknown = parts - {"nocache", "cached"}
    if unknown:
        parser.error("unknown parts: " + ", ".join(sorted(unknown)))
    if args.runs < 1 or args.warmup < 1:
        parser.error("--runs and --warmup take 1 or more")
    if not os.access(conftest.BINARY, os.X_OK) or not conftest.guest_image_folder():
        print("build_bench: needs %s and the guest image (scripts/setup.sh)" % conftest.BINARY)
        return 1
    # A signal ends the run through the cleanups below: the engine and its VM stop, the
    # registries stop, the temporary folders go.
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop_on_signal)

    folder = tempfile.mkdtemp(prefix="bench-build-", dir=os.path.join(conftest.HOME, ".torka-tests"))
    try:
        context = os.path.join(folder, "context")
        os.makedirs(context)
        with open(os.path.join(context, "Dockerfile"), "w") as f:
            f.write(DOCKERFILE)
        with open(os.path.join(context, "data.txt"), "w") as f:
            f.write("a file the build copies\n")
        with conftest.running_registries() as running:
            layout = os.path.join(folder, "layout")
            digest = base_layout(running.state, layout)
            # Made here rather than by conftest.hub_engine, so that an engine that fails to
            # start is cleaned up too.
            engine = conftest.Engine(env={"TORKA_DOCKERHUB_MIRROR": running.state["plain"]})
            try:
                engine.start()
                engine.docker("pull", "busybox")
                # One build through the engine starts buildkitd in the VM; the floor needs it.
                engine_build(engine, context, True)
                floor = Floor(engine, context, layout, digest, os.path.join(folder, "floor.tar"))
                print("floor command: " + floor.command(True), flush=True)
                bench(engine, floor, context, parts, args.warmup, args.runs)
                shown = engine.docker("run", "--rm", ENGINE_TAG, "cat", "/built.txt", "/data.txt").stdout
                if shown != "built-by-the-benchmark\na file the build copies\n":
                    raise RuntimeError("the engine's image holds something else: %r" % shown)
            finally:
                engine.cleanup()
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
