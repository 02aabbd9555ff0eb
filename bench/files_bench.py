#!/usr/bin/python3
"""Files in and out of the engine: `docker cp` into a container and `docker push` to a
local plain registry, against floors measured in the same run, with the engine's peak
resident memory during each (sampled every 20 ms; it must stay far below the file size,
since both stream and never hold a whole file).

  cp    `docker cp FILE box:/cp-data` of a file of random bytes (--mib, 256 MiB by
        default) into a running busybox container, against the floor: the same bytes
        written straight to the VM's share (a host `cp` of the file into a folder of the
        home folder, which the VM shares at the same path) and copied from the share into
        the container's root by the VM's agent (BusyBox dd into the mounted overlay), the
        least a copy into the container has to move. Pairs run in turn, the ratio is taken
        pair by pair. Goal <= 1.3.
  push  `docker push 127.0.0.1:PORT/bench/files:1` of an image holding that file (made
        once with `docker commit` of the container) to a fresh, empty plain registry,
        against uploading the same blobs (config and layers, from the engine's Blobs
        folder) and the same manifest with curl to another fresh registry. Goal <= 1.3.

  bench/files_bench.sh [--runs N] [--mib N] [--only cp,push]

Needs the engine built (TORKA_BUILD, default build/) and the guest image. busybox comes
from the local registry fixture of the end-to-end tests through TORKA_DOCKERHUB_MIRROR;
the registries are Debian's docker-registry on 127.0.0.1 (the same fixture); everything
runs on loopback. The engine runs on a temporary folder under $HOME/.torka-tests."""
import argparse
import json
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures", "registry"))

import conftest  # noqa: E402
import registry as local_registries  # noqa: E402
from conftest import agent_sh  # noqa: E402
from container_run import in_turn, print_ratio, spread  # noqa: E402
from image_archives import PeakMemory  # noqa: E402

BOX = "bench-files"
MANIFEST_TYPES = ", ".join([local_registries.OCI_MANIFEST, local_registries.DOCKER_MANIFEST])


def mib(kib):
    return "%.1f MiB" % (kib / 1024)


class Watched:
    """Times actions and keeps the engine's peak resident memory over all of them."""

    def __init__(self, engine):
        self.engine = engine
        self.peak = 0

    def __call__(self, action):
        start = time.monotonic()
        with PeakMemory(self.engine.process.pid) as memory:
            action()
        self.peak = max(self.peak, memory.peak)
        return time.monotonic() - start


def vm(engine, line, timeout=1800):
    status, output = agent_sh(engine, line, timeout=timeout)
    if status != 0:
        raise RuntimeError("in the VM, %r failed (%d): %s" % (line, status, output))
    return output


def make_file(path, size_mib):
    with open(path, "wb") as f:
        for _ in range(size_mib):
            f.write(os.urandom(1 << 20))


# ---- cp --------------------------------------------------------------------

def bench_cp(engine, source, size_mib, scratch, runs):
    box_id = engine.docker("inspect", "--format", "{{.Id}}", BOX).stdout.strip()
    # The container's root as the VM mounts it (the overlay of the image and its upper folder).
    rootfs = "/data/containers/%s/rootfs" % box_id
    vm(engine, "test -d %s/etc" % shlex.quote(rootfs))
    share_copy = os.path.join(scratch, "share-data")
    watched = Watched(engine)

    def settle():
        # Earlier copies' dirty pages and cached share reads stay out of the next one.
        vm(engine, "rm -f %s/cp-data %s/floor-data; sync; echo 3 > /proc/sys/vm/drop_caches"
           % (shlex.quote(rootfs), shlex.quote(rootfs)))
        if os.path.exists(share_copy):
            os.unlink(share_copy)
        subprocess.run(["sync"], check=True)

    def with_cp():
        settle()
        seconds = watched(lambda: engine.docker("cp", source, BOX + ":/cp-data", timeout=1800))
        # The copy landed whole: its size in the container's root.
        size = vm(engine, "busybox.static stat -c %%s %s/cp-data" % shlex.quote(rootfs)).strip()
        if size != str(size_mib << 20):
            raise RuntimeError("docker cp left %s bytes, not %d" % (size, size_mib << 20))
        return seconds

    def floor():
        settle()
        start = time.monotonic()
        subprocess.run(["cp", source, share_copy], check=True)
        vm(engine, "busybox.static dd if=%s of=%s/floor-data bs=1M 2>&1"
           % (shlex.quote(share_copy), shlex.quote(rootfs)))
        return time.monotonic() - start

    cp_times, floor_times, ratios = in_turn(with_cp, floor, runs)
    print("docker cp of %d MiB into a container: %s" % (size_mib, spread(cp_times)))
    print("floor, cp to the VM's share + the agent's dd into the container's root: %s" % spread(floor_times))
    print_ratio("docker cp / floor", ratios, "<= 1.3")
    settle()
    return watched.peak


# ---- push ------------------------------------------------------------------

class FreshRegistry:
    """An empty plain docker-registry on 127.0.0.1 with its own storage."""

    def __init__(self, scratch, name):
        self.folder = tempfile.mkdtemp(prefix="registry-%s-" % name, dir=scratch)
        self.process = local_registries.RegistryProcess(self.folder, name, os.path.join(self.folder, "storage"))
        self.address = self.process.address

    def close(self):
        self.process.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def registry_manifest(address, repository, reference):
    pusher = local_registries.Pusher(address, None)
    status, headers, data = pusher.request("GET", "/v2/%s/manifests/%s" % (repository, reference), None,
                                           {"Accept": MANIFEST_TYPES})
    if status != 200:
        raise RuntimeError("the registry has no manifest %s:%s (%d)" % (repository, reference, status))
    return headers["Content-Type"].split(";")[0], data


def curl(*args):
    return subprocess.run(["curl", "-sSf", "--noproxy", "*"] + list(args), check=True, capture_output=True,
                          text=True).stdout


def curl_push(address, repository, blobs, media_type, manifest):
    """Uploads each blob file (POST for a session, then one PUT of the whole file with its
    digest) and puts the manifest, all with curl."""
    base = "http://%s/v2/%s" % (address, repository)
    for digest, path in blobs:
        headers = curl("-X", "POST", "-D", "-", "-o", "/dev/null", base + "/blobs/uploads/")
        location = next(line.split(":", 1)[1].strip() for line in headers.splitlines()
                        if line.lower().startswith("location:"))
        if location.startswith("/"):
            location = "http://" + address + location
        location += ("&" if "?" in location else "?") + "digest=" + digest
        curl("-X", "PUT", "-H", "Expect:", "-H", "Content-Type: application/octet-stream", "-T", path,
             "-o", "/dev/null", location)
    subprocess.run(["curl", "-sSf", "--noproxy", "*", "-X", "PUT", "-H", "Content-Type: " + media_type,
                    "--data-binary", "@-", "-o", "/dev/null", base + "/manifests/1"], input=manifest, check=True)


def bench_push(engine, image, scratch, runs):
    blobs_folder = os.path.join(engine.root, "Blobs")
    watched = Watched(engine)
    push_times, floor_times = [], []
    sizes = None
    for run in range(runs + 1):  # the first pair warms up
        subprocess.run(["sync"], check=True)
        target = FreshRegistry(scratch, "push")
        floor_registry = FreshRegistry(scratch, "curl")
        try:
            reference = "%s/bench/files:1" % target.address
            engine.docker("tag", image, reference)
            seconds = watched(lambda: engine.docker("push", reference, timeout=1800))
            media_type, manifest = registry_manifest(target.address, "bench/files", "1")
            document = json.loads(manifest)
            digests = [document["config"]["digest"]] + [layer["digest"] for layer in document["layers"]]
            blobs = [(d, os.path.join(blobs_folder, d.replace(":", "-"))) for d in digests]
            for _, path in blobs:
                if not os.path.isfile(path):
                    raise RuntimeError("no blob file " + path)
            sizes = [os.path.getsize(path) for _, path in blobs]
            start = time.monotonic()
            curl_push(floor_registry.address, "bench/files", blobs, media_type, manifest)
            floor_seconds = time.monotonic() - start
            if registry_manifest(floor_registry.address, "bench/files", "1")[1] != manifest:
                raise RuntimeError("the curl upload's manifest differs")
            engine.docker("rmi", reference)
        finally:
            target.close()
            floor_registry.close()
        if run > 0:
            push_times.append(seconds)
            floor_times.append(floor_seconds)
    ratios = [p / f for p, f in zip(push_times, floor_times)]
    print("image pushed: %d blobs, %.1f MiB" % (len(sizes), sum(sizes) / 1048576))
    print("docker push to an empty local registry: %s" % spread(push_times))
    print("floor, the same blobs and manifest uploaded with curl: %s" % spread(floor_times))
    print_ratio("docker push / curl", ratios, "<= 1.3")
    return watched.peak


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=3, help="counted pairs of each part (default 3)")
    parser.add_argument("--mib", type=int, default=256, help="size of the copied file (default 256)")
    parser.add_argument("--only", default="cp,push")
    args = parser.parse_args()
    parts = set(args.only.split(","))
    if parts - {"cp", "push"}:
        parser.error("unknown parts: " + ", ".join(sorted(parts - {"cp", "push"})))
    if not os.access(conftest.BINARY, os.X_OK) or not conftest.guest_image_folder():
        print("files_bench: needs %s and the guest image (scripts/setup.sh)" % conftest.BINARY)
        return 1

    hub = conftest.hub_engine()
    engine = next(hub)
    try:
        # In the home folder: the VM's share, where the engine's transfer files lie too.
        scratch = tempfile.mkdtemp(prefix="files-", dir=engine.base)
        source = os.path.join(scratch, "data")
        make_file(source, args.mib)
        engine.docker("run", "-d", "--name", BOX, "busybox", "sleep", "86400")
        idle = PeakMemory(engine.process.pid).rss_kib()
        memory = {}
        if "cp" in parts:
            memory["docker cp"] = bench_cp(engine, source, args.mib, scratch, args.runs)
        if "push" in parts:
            engine.docker("cp", source, BOX + ":/cp-data", timeout=1800)
            engine.docker("commit", BOX, "bench/files:1", timeout=1800)
            memory["docker push"] = bench_push(engine, "bench/files:1", scratch, args.runs)
        print("engine resident memory before: %s; file size %d MiB" % (mib(idle), args.mib))
        for name, kib in memory.items():
            print("peak engine memory during %s: %s (%s above the engine before, %.1f %% of the file)" % (
                name, mib(kib), mib(kib - idle), 100.0 * (kib - idle) / 1024 / args.mib))
    finally:
        hub.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
