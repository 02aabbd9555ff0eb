#!/usr/bin/python3
"""Pull benchmark: `docker pull debian-min` (three gzip layers, ~48 MB) through the engine
from a local registry, against the floor measured in the same run: the same blobs fetched
with curl, then unpacked with one tar per layer in the VM through the agent. Prints both
times, their ratio, and where the engine's time goes.

    bench/pull_bench.sh [RUNS]

Needs the engine built (TORKA_BUILD, default build/) and the guest image. Everything runs
on loopback and in the engine's own VM."""
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures", "registry"))

import conftest  # noqa: E402
import registry as local_registries  # noqa: E402
from conftest import agent_sh  # noqa: E402

IMAGE = "debian-min"


def timed_pull(engine, name):
    """Pulls through the API, noting when each message arrived (seconds from the start)."""
    connection = conftest.UnixHTTPConnection(engine.socket, timeout=900)
    start = time.monotonic()
    connection.request("POST", "/images/create?fromImage=%s&tag=latest" % name)
    response = connection.getresponse()
    messages = []
    while True:
        line = response.readline()
        if not line:
            break
        if line.strip():
            messages.append((time.monotonic() - start, json.loads(line)))
    connection.close()
    total = time.monotonic() - start
    errors = [m for _, m in messages if "error" in m]
    if errors:
        raise RuntimeError("the pull failed: %s" % errors[0]["error"])
    return total, messages


def breakdown(messages):
    """Seconds spent resolving, downloading and extracting, from the message times."""
    def first(status):
        return min((t for t, m in messages if m.get("status") == status), default=None)

    def last(status):
        return max((t for t, m in messages if m.get("status") == status), default=None)

    resolved = first("Pulling fs layer") or first("Already exists") or 0.0
    downloaded = last("Download complete") or resolved
    extract_start = first("Extracting") or downloaded
    extracted = last("Pull complete") or extract_start
    end = messages[-1][0]
    layers = {}
    for t, m in messages:
        if m.get("status") == "Extracting":
            layers[m["id"]] = [t, None]
        if m.get("status") == "Pull complete" and m.get("id") in layers:
            layers[m["id"]][1] = t
    return {
        "resolve (manifest, config, VM check)": resolved,
        "downloads (parallel, from the first layer)": downloaded - resolved,
        "extraction in the VM (first to last layer)": extracted - extract_start,
        "  of which overlapped with downloads": max(0.0, downloaded - extract_start),
        "record and answer": end - extracted,
        "per layer extraction": {k: round(v[1] - v[0], 2) for k, v in layers.items() if v[1]},
    }


def floor_once(engine, registries, blobs, scratch):
    """curl the blobs into a folder the VM sees, then one tar per layer in the VM."""
    for name in os.listdir(scratch):
        os.unlink(os.path.join(scratch, name))
    urls = []
    for digest in blobs:
        urls += ["-o", os.path.join(scratch, digest.replace(":", "-")),
                 "http://%s/v2/library/%s/blobs/%s" % (registries["plain"], IMAGE, digest)]
    start = time.monotonic()
    subprocess.run(["curl", "-sSfL"] + urls, check=True)
    fetched = time.monotonic()
    steps = ["rm -rf /data/bench-floor", "mkdir -p /data/bench-floor"]
    for digest in blobs:
        steps.append("gzip -dc < '%s' | tar -x --numeric-owner -C /data/bench-floor"
                     % os.path.join(scratch, digest.replace(":", "-")))
    status, output = agent_sh(engine, " && ".join(steps), timeout=900)
    if status != 0:
        raise RuntimeError("the floor's unpack failed: " + output)
    done = time.monotonic()
    agent_sh(engine, "rm -rf /data/bench-floor", timeout=900)
    return done - start, fetched - start, done - fetched


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    running = local_registries.Registries().start()
    registries = running.state
    engine = conftest.Engine(env={"TORKA_DOCKERHUB_MIRROR": registries["plain"]})
    try:
        engine.start()
        # Boot the VM and warm the caches with a small pull, then pull the image once.
        timed_pull(engine, "busybox")
        timed_pull(engine, IMAGE)
        layout = local_registries.Layout(registries["layout"])
        manifest = layout.document(layout.refs[IMAGE]["digest"])
        blobs = [layer["digest"] for layer in manifest["layers"]]
        scratch = tempfile.mkdtemp(prefix="floor-", dir=engine.base)

        engine_times, floor_times, last = [], [], None
        for run in range(runs):
            engine.docker("rmi", IMAGE)
            # Freed space makes the VM trim its data disk at the idle checker's next pass
            # (every 15 s): let that pass go by so that it doesn't land inside the pull.
            time.sleep(16)
            total, messages = timed_pull(engine, IMAGE)
            engine_times.append(total)
            last = breakdown(messages)
            floor_total, fetch, unpack = floor_once(engine, registries, blobs, scratch)
            floor_times.append((floor_total, fetch, unpack))
            print("run %d: engine %.2f s (layers %s), floor %.2f s (curl %.2f s + tar %.2f s)"
                  % (run + 1, total, last["per layer extraction"], floor_total, fetch, unpack), flush=True)

        engine_median = statistics.median(engine_times)
        floor_median = statistics.median(t[0] for t in floor_times)
        print()
        print("image: %s, %d layers, %.1f MB compressed" % (
            IMAGE, len(blobs), sum(layer["size"] for layer in manifest["layers"]) / 1e6))
        print("floor (curl + tar in the VM), median of %d: %.2f s  (curl %.2f s, tar %.2f s)" % (
            runs, floor_median, statistics.median(t[1] for t in floor_times),
            statistics.median(t[2] for t in floor_times)))
        print("engine (docker pull, unpacked in the VM), median of %d: %.2f s" % (runs, engine_median))
        print("where the engine's time went (last run):")
        for name, value in last.items():
            print("  %-45s %s" % (name, ("%.2f s" % value) if isinstance(value, float) else value))
        print("ratio engine / floor: %.2f (goal <= 1.3)" % (engine_median / floor_median))
    finally:
        engine.cleanup()
        running.stop()


if __name__ == "__main__":
    main()
