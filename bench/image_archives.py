#!/usr/bin/python3
"""Image archives: `docker save` and `docker load` through the engine against floors
measured in the same run, with the engine's peak resident memory during each.

  save  `docker save IMAGE -o file` against `tar -cf` of the same blob files (the config
        and the layers, read from the engine's Blobs folder). Goal <= 1.2. The same
        save through the API with curl is timed too: on a small image the docker CLI's
        own start-up is a large part of the time.
  load  `docker load -i file` of that archive (after `docker rmi`) against
        `docker pull IMAGE` of the same image from the local registry (after `docker
        rmi`). Goal <= 1.

  bench/image_archives.sh [--runs N] [--image NAME | --megabytes N]

With --megabytes the image is made for the run: busybox with one more layer of N MB
of incompressible data, pushed to the local registry as "library/archive-bench".

Needs the engine built (TORKA_BUILD, default build/) and the guest image. The image
comes from the local registry fixture of the end-to-end tests through
TORKA_DOCKERHUB_MIRROR; everything runs on loopback. The engine runs on a temporary
folder under $HOME/.torka-tests."""
import argparse
import gzip
import io
import json
import os
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures", "registry"))

import conftest  # noqa: E402
import registry as local_registries  # noqa: E402


class PeakMemory:
    """Samples a process's resident memory every 20 ms while it is in use."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0
        self.running = False

    def rss_kib(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def __enter__(self):
        self.peak = self.rss_kib()
        self.running = True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()
        return self

    def sample(self):
        while self.running:
            self.peak = max(self.peak, self.rss_kib())
            time.sleep(0.02)

    def __exit__(self, *args):
        self.running = False
        self.thread.join()


def push_big_image(registries, megabytes, repository="library/archive-bench"):
    """busybox plus one layer holding `megabytes` MB of random bytes (gzip can't shrink
    them), pushed as `repository`:latest; its name for docker."""
    layout = local_registries.Layout(registries.state["layout"])
    pusher = local_registries.Pusher(registries.state["plain"], layout)
    manifest = layout.document(layout.refs["busybox-amd64"]["digest"])
    config = layout.document(manifest["config"]["digest"])
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w") as layer:
        entry = tarfile.TarInfo("data/random.bin")
        entry.size = megabytes * 1000 * 1000
        layer.addfile(entry, io.BytesIO(os.urandom(entry.size)))
    raw = raw.getvalue()
    compressed = gzip.compress(raw, compresslevel=1)
    layer_digest = local_registries.sha256(compressed)
    config["rootfs"]["diff_ids"].append(local_registries.sha256(raw))
    config.setdefault("history", []).append({"created_by": "archive benchmark data"})
    config_data = json.dumps(config).encode()
    config_digest = local_registries.sha256(config_data)
    pusher.blob(repository, config_digest, config_data)
    for layer in manifest["layers"]:
        pusher.blob(repository, layer["digest"])
    pusher.blob(repository, layer_digest, compressed)
    layers = manifest["layers"] + [{"mediaType": "application/vnd.oci.image.layer.v1.tar+gzip",
                                    "digest": layer_digest, "size": len(compressed)}]
    manifest = dict(manifest, config=dict(manifest["config"], digest=config_digest, size=len(config_data)),
                    layers=layers)
    pusher.manifest(repository, "latest", local_registries.OCI_MANIFEST, pusher.encode(manifest))
    return repository.split("/", 1)[1]


def timed(engine, *args):
    start = time.monotonic()
    with PeakMemory(engine.process.pid) as memory:
        engine.docker(*args, timeout=1800)
    return time.monotonic() - start, memory.peak


def timed_command(command):
    start = time.monotonic()
    subprocess.run(command, check=True)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--image", default="debian-min")
    parser.add_argument("--megabytes", type=int, default=0)
    options = parser.parse_args()

    running = local_registries.Registries().start()
    engine = conftest.Engine(env={"TORKA_DOCKERHUB_MIRROR": running.state["plain"]})
    try:
        if options.megabytes:
            options.image = push_big_image(running, options.megabytes)
        engine.start()
        engine.docker("pull", options.image, timeout=1800)
        scratch = tempfile.mkdtemp(prefix="archives-", dir=engine.base)
        archive = os.path.join(scratch, "image.tar")
        floor_archive = os.path.join(scratch, "floor.tar")
        blobs_folder = os.path.join(engine.root, "Blobs")
        # A first save names the files the archive holds: the floor tars the same blobs.
        engine.docker("save", options.image, "-o", archive, timeout=1800)
        with tarfile.open(archive) as saved:
            manifest = json.load(saved.extractfile("manifest.json"))[0]
        blob_files = ["sha256-" + name.split("/")[-1] for name in [manifest["Config"]] + manifest["Layers"]]

        saves, api_saves, floors, loads, pulls = [], [], [], [], []
        memory = {"save": 0, "load": 0, "pull": 0}
        for run in range(options.runs):
            for path in (archive, floor_archive):
                if os.path.exists(path):
                    os.unlink(path)
            subprocess.run(["sync"], check=True)
            seconds, peak = timed(engine, "save", options.image, "-o", archive)
            saves.append(seconds)
            memory["save"] = max(memory["save"], peak)
            floors.append(timed_command(["tar", "-cf", floor_archive, "-C", blobs_folder] + blob_files))
            os.unlink(archive)
            api_saves.append(timed_command(["curl", "-sSf", "--unix-socket", engine.socket, "-o", archive,
                                            "http://localhost/images/get?names=" + options.image]))

            engine.docker("rmi", options.image)
            seconds, peak = timed(engine, "load", "-q", "-i", archive)
            loads.append(seconds)
            memory["load"] = max(memory["load"], peak)
            engine.docker("rmi", options.image)
            # Freed space makes the VM trim its data disk at the idle checker's next pass:
            # let that pass go by so that it doesn't land inside the pull.
            time.sleep(16)
            seconds, peak = timed(engine, "pull", options.image)
            pulls.append(seconds)
            memory["pull"] = max(memory["pull"], peak)
            print("run %d: save %.2f s (API %.2f s), tar %.2f s, load %.2f s, pull %.2f s"
                  % (run + 1, saves[-1], api_saves[-1], floors[-1], loads[-1], pulls[-1]), flush=True)

        size = os.path.getsize(archive)
        print()
        print("image: %s, archive %.1f MB" % (options.image, size / 1e6))
        print("docker save %.2f s against tar of the blobs %.2f s: ratio %.2f (goal <= 1.2)"
              % (statistics.median(saves), statistics.median(floors),
                 statistics.median(saves) / statistics.median(floors)))
        print("save through the API (curl) %.2f s: ratio %.2f" % (
            statistics.median(api_saves), statistics.median(api_saves) / statistics.median(floors)))
        print("docker load %.2f s against docker pull %.2f s: ratio %.2f (goal <= 1)"
              % (statistics.median(loads), statistics.median(pulls),
                 statistics.median(loads) / statistics.median(pulls)))
        for name, kib in memory.items():
            print("peak engine memory during %s: %.1f MiB" % (name, kib / 1024))
    finally:
        engine.cleanup()
        running.stop()


if __name__ == "__main__":
    main()
