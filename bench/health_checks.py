#!/usr/bin/python3
"""The processor cost of health checks: N running containers with a 1-second check
(`--health-cmd true --health-interval 1s`) watched for S seconds, against the same N
containers without a check in the same engine and VM.

Printed: the engine's processor time and that of the VM's QEMU over the watch, each as
a share of one core, for both sets and the difference per check.

  bench/health_checks.sh [--containers N] [--seconds S]

Needs the engine built (TORKA_BUILD, default build/) and the guest image. busybox comes
from the local registry fixture of the end-to-end tests through TORKA_DOCKERHUB_MIRROR;
everything runs on loopback and in the engine's VM, on a temporary engine folder under
$HOME/.torka-tests.
"""
import argparse
import concurrent.futures
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures", "registry"))

import conftest  # noqa: E402
import registry as local_registries  # noqa: E402


def cpu_seconds(pid):
    """User plus system processor seconds of a process and its reaped children."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(value) for value in fields[11:15]) / os.sysconf("SC_CLK_TCK")


def qemu_pids(engine):
    """The QEMU processes of the engine's VM (their command lines name its files)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if words and os.path.basename(words[0]).startswith(b"qemu-system") and \
                any(engine.base.encode() in word for word in words):
            found.append(int(name))
    return found


def watch(engine, seconds):
    """Shares of one core used by the engine and by its QEMU over `seconds`."""
    pids = [engine.process.pid] + qemu_pids(engine)
    before = [cpu_seconds(pid) for pid in pids]
    time.sleep(seconds)
    after = [cpu_seconds(pid) for pid in pids]
    used = [(b - a) / seconds for a, b in zip(before, after)]
    return used[0], sum(used[1:])


def run_set(engine, prefix, count, extra):
    def start(number):
        engine.docker("run", "-d", "--name", "%s-%d" % (prefix, number), *extra, "busybox", "sleep", "86400")

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for future in [pool.submit(start, n) for n in range(count)]:
            future.result()
    running = engine.docker("ps", "-q", "--filter", "name=%s-" % prefix).stdout.split()
    if len(running) != count:
        raise RuntimeError("%d of %d containers run" % (len(running), count))
    return running


def checks_done(engine, names):
    """How many checks the containers' logs show as passed (at most five each)."""
    total = 0
    for name in names:
        state = json.loads(engine.docker("inspect", name).stdout)[0]["State"]
        total += sum(1 for entry in state.get("Health", {}).get("Log", []) if entry["ExitCode"] == 0)
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--containers", type=int, default=20, help="running containers (default 20)")
    parser.add_argument("--seconds", type=int, default=60, help="seconds each set is watched (default 60)")
    args = parser.parse_args()
    if not os.access(conftest.BINARY, os.X_OK) or not conftest.guest_image_folder():
        print("health_checks: needs %s and the guest image (scripts/setup.sh)" % conftest.BINARY)
        return 1

    registries = local_registries.Registries().start()
    engine = conftest.Engine(env={"TORKA_DOCKERHUB_MIRROR": registries.state["plain"]})
    try:
        engine.start()
        engine.docker("pull", "busybox")
        plain = run_set(engine, "bench-plain", args.containers, [])
        time.sleep(5)  # let the starts' work settle
        engine_plain, vm_plain = watch(engine, args.seconds)
        engine.docker("rm", "-f", *plain, timeout=600)

        checked = run_set(engine, "bench-health", args.containers,
                          ["--health-cmd", "true", "--health-interval", "1s"])
        time.sleep(5)
        engine_checked, vm_checked = watch(engine, args.seconds)
        healthy = engine.docker("ps", "-q", "--filter", "name=bench-health-", "--filter", "health=healthy").stdout.split()
        passed = checks_done(engine, checked)
        engine.docker("rm", "-f", *checked, timeout=600)

        print("%d containers without a check: engine %.2f %% of one core, VM %.1f %% over %d s" % (
            args.containers, engine_plain * 100, vm_plain * 100, args.seconds))
        print("%d containers with 1-second checks: engine %.2f %% of one core, VM %.1f %% over %d s; "
              "%d healthy, %d passed checks in their logs" % (
                  args.containers, engine_checked * 100, vm_checked * 100, args.seconds, len(healthy), passed))
        print("cost of the checks: engine %+.2f %% of one core, VM %+.1f %%" % (
            (engine_checked - engine_plain) * 100, (vm_checked - vm_plain) * 100), flush=True)
    finally:
        engine.cleanup()
        registries.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
