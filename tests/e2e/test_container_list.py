"""Container records as a user sees them with the real docker CLI: docker create, ps and its
filters and formats, and inspect. The engine pulls busybox from a local registry (reached as
the public registry through TORKA_DOCKERHUB_MIRROR, on 127.0.0.1); containers are created and
never started, so what is checked is what the engine keeps and answers about them.

The tests of this module share one engine and build on each other in file order."""
import json
import time
import urllib.parse

import pytest

import conftest

@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine(pulls=())


# ---- docker ps and docker inspect ----------------------------------------------------

# The containers of the list tests, oldest first; creation order is what before/since and
# the list's order go by.
LISTED = [
    ("web", ["--label", "com.docker.compose.project=demo", "--label", "com.docker.compose.service=web",
             "-p", "8080:80", "--expose", "443", "-v", "demo_data:/data", "--restart", "on-failure:3"],
     ["sleep", "100"]),
    ("web2", ["--label", "com.docker.compose.project=other", "--health-cmd", "true"], []),
    ("myweb", ["--hostname", "front", "--env", "MODE=test"], ["echo", "hi there"]),
    ("db", ["--network", "none", "-v", "/var/lib/data", "--user", "1000"], []),
]


def names(result):
    return result.stdout.split()


def filters_query(filters):
    return "filters=" + urllib.parse.quote(json.dumps(filters))


def ps(engine, *args):
    return names(engine.docker("ps", "-a", "--format", "{{.Names}}", *args))


@pytest.fixture(scope="module")
def listed(engine):
    engine.docker("pull", "busybox")
    ids = {}
    for name, options, command in LISTED:
        ids[name] = engine.docker("create", "--name", name, *options, "busybox", *command).stdout.strip()
        # Creation times must differ for before/since to have an order to go by.
        time.sleep(0.01)
    return ids


def test_ps_lists_running_containers_unless_asked_for_all(engine, listed):
    assert names(engine.docker("ps", "--format", "{{.Names}}")) == []
    assert ps(engine) == ["db", "myweb", "web2", "web"]  # newest first
    quiet = engine.docker("ps", "-a", "-q", "--no-trunc").stdout.split()
    assert quiet == [listed["db"], listed["myweb"], listed["web2"], listed["web"]]
    assert ps(engine, "-n", "2") == ["db", "myweb"]
    assert ps(engine, "--latest") == ["db"]


def test_ps_table_and_format_fields(engine, listed):
    row = engine.docker("ps", "-a", "--no-trunc", "--filter", "name=^myweb$", "--format",
                        "{{.ID}}|{{.Image}}|{{.Command}}|{{.Status}}|{{.Ports}}|{{.Names}}|{{.State}}").stdout.strip()
    assert row == '%s|busybox|"echo hi there"|Created||myweb|created' % listed["myweb"]

    label = engine.docker("ps", "-a", "--filter", "name=^web$", "--format",
                          '{{.Label "com.docker.compose.project"}} {{.Networks}} {{.Mounts}}').stdout.strip()
    assert label == "demo bridge demo_data"

    table = engine.docker("ps", "-a").stdout.splitlines()
    assert table[0].split() == ["CONTAINER", "ID", "IMAGE", "COMMAND", "CREATED", "STATUS", "PORTS", "NAMES"]
    assert len(table) == 1 + len(LISTED)
    assert all("Created" in line for line in table[1:])

    as_json = [json.loads(line) for line in
               engine.docker("ps", "-a", "--format", "{{json .}}").stdout.splitlines()]
    assert [item["Names"] for item in as_json] == ["db", "myweb", "web2", "web"]
    assert as_json[0]["Networks"] == "none"


@pytest.mark.parametrize("filters,expected", [
    (["name=web"], ["myweb", "web2", "web"]),
    (["name=/web"], ["myweb", "web2", "web"]),
    (["name=^web"], ["web2", "web"]),
    (["name=^web$"], ["web"]),
    (["name=^/web$"], ["web"]),
    (["name=w.b[0-9]"], ["web2"]),
    (["name=db", "name=web2"], ["db", "web2"]),
    (["status=created"], ["db", "myweb", "web2", "web"]),
    (["status=running"], []),
    (["status=exited"], []),
    (["exited=0"], []),
    (["ancestor=busybox"], ["db", "myweb", "web2", "web"]),
    (["ancestor=busybox:latest"], ["db", "myweb", "web2", "web"]),
    (["ancestor=debian"], []),
    (["network=none"], ["db"]),
    (["network=bridge"], ["myweb", "web2", "web"]),
    (["volume=demo_data"], ["web"]),
    (["volume=/data"], ["web"]),
    (["volume=/var/lib/data"], ["db"]),
    (["health=none"], ["db", "myweb", "web2", "web"]),
    (["health=healthy"], []),
    (["label=com.docker.compose.project"], ["web2", "web"]),
    (["label=com.docker.compose.project=demo"], ["web"]),
    (["label=com.docker.compose.project=demo", "label=com.docker.compose.service=db"], []),
    (["before=web2"], ["web"]),
    (["since=web2"], ["db", "myweb"]),
    (["since=web", "before=db"], ["myweb", "web2"]),
    (["is-task=false"], ["db", "myweb", "web2", "web"]),
    (["is-task=true"], []),
    (["publish=80"], ["web"]),
    (["publish=80/udp"], []),
    (["publish=8000-9000"], []),
    (["expose=443"], ["web"]),
    (["expose=80-443/tcp"], ["web"]),
    (["status=created", "network=bridge", "name=web$"], ["myweb", "web"]),
])
def test_ps_filters(engine, listed, filters, expected):
    args = []
    for value in filters:
        args += ["--filter", value]
    assert ps(engine, *args) == expected


def test_ps_filter_by_id_prefix_and_image_id(engine, listed):
    assert ps(engine, "--filter", "id=" + listed["web2"][:10]) == ["web2"]
    image = engine.docker("image", "inspect", "--format", "{{.Id}}", "busybox").stdout.strip()
    assert ps(engine, "--filter", "ancestor=" + image) == ["db", "myweb", "web2", "web"]


def test_ps_refuses_what_it_cannot_read(engine, listed):
    result = engine.docker("ps", "-a", "--filter", "before=nothing", check=False)
    assert result.returncode != 0
    assert "No such container: nothing" in result.stderr
    result = engine.docker("ps", "-a", "--filter", "is-task=maybe", check=False)
    assert result.returncode != 0
    assert "invalid filter 'is-task=maybe'" in result.stderr


def test_long_name_expressions_leave_the_engine_answering(engine, listed):
    # A name filter is a client's regular expression: one that a recursive matcher would
    # overflow its stack on, and one past the length limit, both simply match nothing.
    long_text = "w" * 200_000
    status, body = engine.json("GET", "/containers/json?all=1&" + filters_query({"name": ["(w|x)*" + long_text]}))
    assert status == 200 and body == []
    nested = "(" * 5000 + "web" + ")" * 5000
    assert ps(engine, "--filter", "name=" + nested) == []
    assert ps(engine, "--filter", "name=" + "(" * 60 + "^web" + ")" * 60) == ["web2", "web"]
    assert ps(engine, "--filter", "name=^(w|e|b)+$") == ["web"]
    assert engine.request("GET", "/_ping")[0] == 200


def test_inspect_of_a_created_container(engine, listed):
    info = json.loads(engine.docker("inspect", "web").stdout)
    assert len(info) == 1
    web = info[0]
    assert web["Id"] == listed["web"]
    assert web["Name"] == "/web"
    assert web["RestartCount"] == 0
    assert web["Path"] == "sleep" and web["Args"] == ["100"]
    state = web["State"]
    assert state["Status"] == "created"
    assert state["Running"] is False and state["Paused"] is False and state["Restarting"] is False
    assert state["ExitCode"] == 0 and state["Pid"] == 0
    assert state["StartedAt"] == "0001-01-01T00:00:00Z" and state["FinishedAt"] == "0001-01-01T00:00:00Z"
    assert "Health" not in state

    config = web["Config"]
    assert config["Image"] == "busybox"
    assert config["Cmd"] == ["sleep", "100"]
    assert config["Labels"]["com.docker.compose.project"] == "demo"
    assert config["Hostname"] == listed["web"][:12]
    assert any(entry.startswith("PATH=") for entry in config["Env"])
    assert "443/tcp" in config["ExposedPorts"] and "80/tcp" in config["ExposedPorts"]

    host = web["HostConfig"]
    assert host["PortBindings"] == {"80/tcp": [{"HostIp": "", "HostPort": "8080"}]}
    assert host["RestartPolicy"] == {"Name": "on-failure", "MaximumRetryCount": 3}
    assert host["LogConfig"]["Type"] == "json-file"
    assert "TorkaAnonymousVolumes" not in host

    assert [(m["Type"], m["Name"], m["Destination"], m["RW"]) for m in web["Mounts"]] == \
        [("volume", "demo_data", "/data", True)]

    settings = web["NetworkSettings"]
    assert settings["Ports"] == {}
    assert list(settings["Networks"]) == ["bridge"]
    assert settings["Networks"]["bridge"]["IPAddress"] == ""

    # The CLI's templates read the same fields.
    line = engine.docker("inspect", "-f", "{{.State.Status}} {{.Name}} {{.RestartCount}} {{.Config.Image}} "
                                          "{{.HostConfig.RestartPolicy.Name}}", "web").stdout.strip()
    assert line == "created /web 0 busybox on-failure"


def test_inspect_merges_the_image_and_keeps_the_container_options(engine, listed):
    myweb, db, web2 = json.loads(engine.docker("container", "inspect", "myweb", "db", "web2").stdout)
    assert myweb["Config"]["Hostname"] == "front"
    assert "MODE=test" in myweb["Config"]["Env"]
    assert myweb["Args"] == ["hi there"]
    assert db["Config"]["User"] == "1000"
    assert db["HostConfig"]["NetworkMode"] == "none"
    assert list(db["NetworkSettings"]["Networks"]) == ["none"]
    anonymous = [m for m in db["Mounts"] if m["Destination"] == "/var/lib/data"]
    assert len(anonymous) == 1 and anonymous[0]["Type"] == "volume" and len(anonymous[0]["Name"]) == 64
    assert web2["Config"]["Healthcheck"]["Test"] == ["CMD-SHELL", "true"]

    result = engine.docker("inspect", "no-such-container", check=False)
    assert result.returncode != 0
    assert "No such object: no-such-container" in result.stderr


def test_inspect_answers_what_compose_reads(engine, listed):
    # docker-compose 1.29 lists a project by label and reads these members of each container.
    status, items = engine.json("GET", "/containers/json?all=1&" +
                                filters_query({"label": ["com.docker.compose.project=demo"]}))
    assert status == 200 and [item["Names"] for item in items] == [["/web"]]
    item = items[0]
    assert item["Labels"] == {"com.docker.compose.project": "demo", "com.docker.compose.service": "web"}
    assert item["State"] == "created" and item["Status"] == "Created"
    assert item["HostConfig"]["NetworkMode"] in ("bridge", "default")  # as the client sent it

    status, web = engine.json("GET", "/containers/%s/json" % listed["web"][:12])
    assert status == 200
    for key in ("Id", "Name", "State", "Config", "HostConfig", "Mounts", "NetworkSettings", "Image", "RestartCount"):
        assert key in web, key
    assert web["Image"].startswith("sha256:")
    status, body = engine.json("GET", "/containers/nothing-here/json")
    assert status == 404 and body["message"] == "No such container: nothing-here"
