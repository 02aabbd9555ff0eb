"""Health checks as a user sees them: docker run with --health-* options becomes healthy
or unhealthy, inspect shows the status with the last results, docker ps shows it and
filters by it, the events announce each change, a stop ends the checking and a restart
begins afresh, and docker-compose waits for a service to be healthy.

The tests share one engine (busybox from a local registry reached through
TORKA_DOCKERHUB_MIRROR); each test uses names of its own and removes its containers.
The VM runs under software emulation here: checks run every second, and every wait for
a status is generous, never a measure of time."""
import datetime
import functools
import json
import os
import shutil
import subprocess
import tempfile
import time

import pytest

import conftest


API = "/v1.52"


@pytest.fixture(scope="module")
def engine():
    for e in conftest.hub_engine():
        e.since = time.time()
        yield e


def state(engine, name):
    status, answer = engine.json("GET", API + "/containers/%s/json" % name)
    assert status == 200, answer
    return answer["State"]


def wait_health(engine, name, wanted, timeout=240):
    """The State.Health of the container once its status is `wanted`."""
    deadline = time.monotonic() + timeout
    health = None
    while time.monotonic() < deadline:
        health = state(engine, name).get("Health")
        if health and health["Status"] == wanted:
            return health
        time.sleep(0.5)
    raise AssertionError("%s never became %s: %s\n--- engine log ---\n%s" % (name, wanted, health, engine.log()[-3000:]))


until = functools.partial(conftest.wait_for, timeout=240, interval=0.5)


def health_events(engine, name, since):
    """The actions of the container's health events from `since` (Unix seconds) to now."""
    out = engine.docker("events", "--since", "%.3f" % since, "--until", "%.3f" % (time.time() + 1),
                        "--filter", "container=" + name, "--format", "{{json .}}", timeout=60).stdout
    events = [json.loads(line) for line in out.splitlines() if line.strip()]
    return [event["Action"] for event in events if event["Action"].startswith("health_status")]


def api_time(text):
    """An API time ("2024-01-02T03:04:05.678Z", or with more digits) as a datetime."""
    head, _, rest = text.rstrip("Z").partition(".")
    moment = datetime.datetime.strptime(head, "%Y-%m-%dT%H:%M:%S")
    return moment + datetime.timedelta(microseconds=int((rest + "000000")[:6]) if rest else 0)


def names(engine, *filters):
    args = ["ps", "-a", "--format", "{{.Names}}"]
    for value in filters:
        args += ["--filter", value]
    return set(engine.docker(*args).stdout.split())


def test_passing_check_becomes_healthy(engine):
    since = time.time()
    engine.docker("run", "-d", "--name", "fine", "--health-cmd", "true", "--health-interval", "1s",
                  "busybox", "sleep", "100000")
    engine.docker("run", "-d", "--name", "plain", "--no-healthcheck", "busybox", "sleep", "100000")
    try:
        health = wait_health(engine, "fine", "healthy")
        assert health["FailingStreak"] == 0
        last = health["Log"][-1]
        assert (last["ExitCode"], last["Output"]) == (0, "")
        assert api_time(last["Start"]) <= api_time(last["End"])
        # Checks are execs nobody sees: the container lists none.
        status, answer = engine.json("GET", API + "/containers/fine/json")
        assert not answer["ExecIDs"], answer["ExecIDs"]

        status = engine.docker("ps", "--filter", "name=fine", "--format", "{{.Status}}").stdout.strip()
        assert status.startswith("Up ") and status.endswith(" (healthy)"), status
        assert "fine" in names(engine, "health=healthy")
        assert "fine" not in names(engine, "health=unhealthy")
        assert "fine" not in names(engine, "health=none")

        # Without a check there is no health at all.
        assert "Health" not in state(engine, "plain")
        assert "plain" in names(engine, "health=none")
        assert "plain" not in names(engine, "health=healthy")
        assert "(" not in engine.docker("ps", "--filter", "name=plain", "--format", "{{.Status}}").stdout

        assert health_events(engine, "fine", since) == ["health_status: healthy"]
    finally:
        engine.docker("rm", "-f", "fine", "plain")


def test_failing_check_becomes_unhealthy_after_its_retries(engine):
    since = time.time()
    engine.docker("run", "-d", "--name", "sick", "--health-cmd", "echo bad; exit 1", "--health-interval", "1s",
                  "--health-retries", "2", "busybox", "sleep", "100000")
    try:
        health = wait_health(engine, "sick", "unhealthy")
        assert health["FailingStreak"] >= 2
        assert all((entry["ExitCode"], entry["Output"]) == (1, "bad\n") for entry in health["Log"])
        assert engine.docker("ps", "--filter", "name=sick", "--format", "{{.Status}}").stdout.strip() \
            .endswith(" (unhealthy)")
        assert "sick" in names(engine, "health=unhealthy")
        # It never was healthy: one change, from "starting" to "unhealthy".
        assert health_events(engine, "sick", since) == ["health_status: unhealthy"]
        # More failures keep the log at its last five results.
        until(lambda: len(state(engine, "sick")["Health"]["Log"]) == 5, "five results in the log")
        until(lambda: state(engine, "sick")["Health"]["FailingStreak"] > 5, "a streak past the log's length")
        assert len(state(engine, "sick")["Health"]["Log"]) == 5
    finally:
        engine.docker("rm", "-f", "sick")


def test_start_period_holds_failures_back(engine):
    engine.docker("run", "-d", "--name", "warming", "--health-cmd", "exit 1", "--health-interval", "1s",
                  "--health-retries", "1", "--health-start-period", "1h", "--health-start-interval", "1s",
                  "busybox", "sleep", "100000")
    try:
        until(lambda: len(state(engine, "warming")["Health"]["Log"]) >= 3, "three checks in the start period")
        health = state(engine, "warming")["Health"]
        assert (health["Status"], health["FailingStreak"]) == ("starting", 0)
        assert engine.docker("ps", "--filter", "name=warming", "--format", "{{.Status}}").stdout.strip() \
            .endswith(" (health: starting)")
        assert "warming" in names(engine, "health=starting")
    finally:
        engine.docker("rm", "-f", "warming")


def test_check_output_is_capped_and_slow_checks_time_out(engine):
    engine.docker("run", "-d", "--name", "talky", "--health-cmd", "yes abcdefg | head -c 10000",
                  "--health-interval", "1s", "busybox", "sleep", "100000")
    engine.docker("run", "-d", "--name", "slow", "--health-cmd", "sleep 61", "--health-interval", "1s",
                  "--health-timeout", "2s", "--health-retries", "3", "busybox", "sleep", "100000")
    try:
        health = wait_health(engine, "talky", "healthy")
        output = health["Log"][-1]["Output"]
        assert len(output) == 4096 and output.startswith("abcdefg\nabcdefg\n")

        health = wait_health(engine, "slow", "unhealthy")
        assert all((entry["ExitCode"], entry["Output"]) == (-1, "Health check exceeded timeout (2s)")
                   for entry in health["Log"])
        # Each timed-out check's process was killed: the three that failed are gone, at
        # most the one under way now is left.
        left = engine.docker("exec", "slow", "sh", "-c", "ps | grep -c '[s]leep 61' || true").stdout.strip()
        assert int(left) <= 1, left
    finally:
        engine.docker("rm", "-f", "talky", "slow")


def test_stop_ends_the_checks_and_a_restart_begins_afresh(engine):
    engine.docker("run", "-d", "--name", "cycle", "--health-cmd", "true", "--health-interval", "1s",
                  "busybox", "sleep", "100000")
    try:
        wait_health(engine, "cycle", "healthy")
        engine.docker("stop", "-t", "1", "cycle")
        stopped = state(engine, "cycle")
        assert stopped["Health"]["Status"] == "healthy"  # the last status stays visible
        time.sleep(4)
        assert state(engine, "cycle")["Health"]["Log"] == stopped["Health"]["Log"]  # no more checks

        since = time.time()
        engine.docker("start", "cycle")
        health = wait_health(engine, "cycle", "healthy")
        started = api_time(state(engine, "cycle")["StartedAt"])
        # The log holds only checks of this run, and the status went through "starting" again.
        assert all(api_time(entry["Start"]) >= started - datetime.timedelta(milliseconds=1)
                   for entry in health["Log"])
        assert health_events(engine, "cycle", since) == ["health_status: healthy"]

        since = time.time()
        engine.docker("restart", "-t", "1", "cycle")
        wait_health(engine, "cycle", "healthy")
        assert health_events(engine, "cycle", since) == ["health_status: healthy"]
    finally:
        engine.docker("rm", "-f", "cycle")


def test_compose_waits_for_a_healthy_service(engine):
    folder = tempfile.mkdtemp(prefix="health-compose", dir=os.path.join(conftest.HOME, ".torka-tests"))
    env = engine.client_env()
    try:
        with open(os.path.join(folder, "docker-compose.yml"), "w") as f:
            f.write("""version: "2.4"
services:
  db:
    image: busybox
    command: ["sh", "-c", "sleep 5; touch /tmp/ready; exec sleep 100000"]
    healthcheck:
      test: ["CMD", "test", "-e", "/tmp/ready"]
      interval: 1s
      retries: 1000
  app:
    image: busybox
    command: ["sleep", "100000"]
    depends_on:
      db:
        condition: service_healthy
""")
        since = time.time()
        result = subprocess.run(["docker-compose", "--ansi", "never", "-p", "waits", "up", "-d"], cwd=folder,
                                env=env, capture_output=True, text=True, timeout=900)
        assert result.returncode == 0, result.stdout + result.stderr + engine.log()[-3000:]
        assert state(engine, "waits_db_1")["Health"]["Status"] == "healthy"
        assert state(engine, "waits_app_1")["Running"]
        # The app started only after the db had become healthy.
        out = engine.docker("events", "--since", "%.3f" % since, "--until", "%.3f" % (time.time() + 1),
                            "--filter", "type=container", "--format", "{{json .}}", timeout=60).stdout
        events = [json.loads(line) for line in out.splitlines() if line.strip()]
        order = [(event["Actor"]["Attributes"].get("name"), event["Action"]) for event in events]
        healthy = order.index(("waits_db_1", "health_status: healthy"))
        assert order.index(("waits_app_1", "start")) > healthy, order
    finally:
        subprocess.run(["docker-compose", "-p", "waits", "down", "-t", "1"], cwd=folder, env=env,
                       capture_output=True, timeout=300)
        shutil.rmtree(folder, ignore_errors=True)
