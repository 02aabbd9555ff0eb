"""docker network with the real CLI against the real engine: create, ls, inspect, rm
and prune, the predefined networks, address assignment, and networks that survive a
restart and a kill -9. None of this needs the container VM."""
import ipaddress
import json
import os
import signal
import threading
import urllib.parse
import uuid

import pytest

POOL_EXHAUSTED = ("could not find an available, non-overlapping IPv4 address pool among the defaults to assign "
                  "to the network: remove networks you don't use (docker network prune)")


def unique(prefix):
    return "%s-%s" % (prefix, uuid.uuid4().hex[:8])


def inspect(engine, *names):
    return json.loads(engine.docker("network", "inspect", *names).stdout)


def ls_names(engine, *filters):
    args = ["network", "ls", "--format", "{{.Name}}"]
    for f in filters:
        args += ["--filter", f]
    return engine.docker(*args).stdout.split()


def config_of(network):
    return network["IPAM"]["Config"]


def test_create_inspect_and_remove(engine):
    auto, given, internal = unique("auto"), unique("given"), unique("internal")
    auto_id = engine.docker("network", "create", auto).stdout.strip()
    engine.docker("network", "create", "--subnet", "10.9.0.0/24", "--gateway", "10.9.0.1", given)
    engine.docker("network", "create", "--internal", "--label", "tier=db", "--label", "team=core",
                  "-o", "com.docker.network.driver.mtu=1400", internal)

    a, g, i = inspect(engine, auto, given, internal)
    assert a["Id"] == auto_id and len(auto_id) == 64
    assert a["Driver"] == "bridge" and a["Scope"] == "local" and a["Internal"] is False
    subnet = ipaddress.ip_network(config_of(a)[0]["Subnet"])
    assert config_of(a)[0]["Gateway"] == str(subnet.network_address + 1)
    assert not subnet.overlaps(ipaddress.ip_network("172.17.0.0/16"))
    assert a["Containers"] == {} and a["Labels"] == {}

    assert config_of(g) == [{"Subnet": "10.9.0.0/24", "Gateway": "10.9.0.1"}]
    assert i["Internal"] is True
    assert i["Labels"] == {"tier": "db", "team": "core"}
    assert i["Options"] == {"com.docker.network.driver.mtu": "1400"}
    assert ipaddress.ip_network(config_of(i)[0]["Subnet"]) != subnet

    # A given subnet that overlaps another network is refused with Docker's message.
    result = engine.docker("network", "create", "--subnet", "10.9.0.128/25", unique("clash"), check=False)
    assert result.returncode != 0
    assert "invalid pool request: Pool overlaps with other one on this address space (10.9.0.0/24)" in result.stderr
    result = engine.docker("network", "create", "--subnet", "10.8.0.0/24", "--gateway", "10.7.0.1",
                           unique("gw"), check=False)
    assert "no matching subnet for gateway 10.7.0.1" in result.stderr

    # By a unique id prefix, as the CLI user types it.
    engine.docker("network", "rm", auto_id[:12], given, internal)
    left = ls_names(engine)
    assert auto not in left and given not in left and internal not in left
    result = engine.docker("network", "inspect", auto, check=False)
    assert result.returncode != 0 and ("network %s not found" % auto) in result.stderr
    # The freed subnet can be given again.
    engine.docker("network", "create", "--subnet", "10.9.0.0/24", given)
    engine.docker("network", "rm", given)


def test_list_filters(engine):
    web, db = unique("web"), unique("db")
    web_id = engine.docker("network", "create", "--label", "tier=web", web).stdout.strip()
    engine.docker("network", "create", "--label", "tier=db", db)
    try:
        assert ls_names(engine, "label=tier=web") == [web]
        assert sorted(ls_names(engine, "label=tier")) == sorted([web, db])
        assert ls_names(engine, "name=" + web) == [web]
        assert ls_names(engine, "id=" + web_id[:10]) == [web]
        assert sorted(ls_names(engine, "type=builtin")) == ["bridge", "host", "none"]
        custom = ls_names(engine, "type=custom")
        assert web in custom and db in custom and "bridge" not in custom
        assert ls_names(engine, "driver=null") == ["none"]
        ids = engine.docker("network", "ls", "-q", "--no-trunc", "--filter", "name=" + db).stdout.split()
        assert len(ids) == 1 and len(ids[0]) == 64
    finally:
        engine.docker("network", "rm", web, db)


def test_predefined_networks(engine):
    networks = {n["Name"]: n for n in inspect(engine, "bridge", "host", "none")}
    assert networks["bridge"]["Id"] == "b" * 64
    assert config_of(networks["bridge"]) == [{"Subnet": "172.17.0.0/16", "Gateway": "172.17.0.1"}]
    assert networks["host"]["Driver"] == "host" and config_of(networks["host"]) == []
    assert networks["none"]["Driver"] == "null"

    for name in ("bridge", "host", "none"):
        result = engine.docker("network", "rm", name, check=False)
        assert result.returncode != 0
        assert "%s is a pre-defined network and cannot be removed" % name in result.stderr
        result = engine.docker("network", "create", name, check=False)
        assert result.returncode != 0
        assert "network with name %s already exists" % name in result.stderr
    result = engine.docker("network", "create", "-d", "host", unique("host"), check=False)
    assert 'only one instance of "host" network is allowed' in result.stderr
    result = engine.docker("network", "create", "-d", "null", unique("none"), check=False)
    assert 'only one instance of "none" network is allowed' in result.stderr
    result = engine.docker("network", "create", "--subnet", "172.17.5.0/24", unique("x"), check=False)
    assert "Pool overlaps with other one on this address space (172.17.0.0/16)" in result.stderr
    # Pruning never touches them.
    engine.docker("network", "prune", "-f")
    assert {"bridge", "host", "none"} <= set(ls_names(engine))


def test_duplicate_names_and_unsafe_names(engine):
    name = unique("dup")
    engine.docker("network", "create", name)
    try:
        result = engine.docker("network", "create", name, check=False)
        assert "network with name %s already exists" % name in result.stderr
    finally:
        engine.docker("network", "rm", name)

    # Control characters are refused; white space is taken, as Docker takes it.
    for bad in ("line\nbreak", "tab\tname", "nul\u0000x", "esc\u001bx"):
        status, answer = engine.json("POST", "/networks/create", {"Name": bad})
        assert status == 400, bad
        assert "can't hold control characters" in answer["message"]
    assert all("break" not in n for n in ls_names(engine))
    for spaced in ("two words", "nbsp\u00a0x"):
        status, answer = engine.json("POST", "/networks/create", {"Name": spaced})
        assert status == 201, (spaced, answer)
        assert inspect(engine, answer["Id"])[0]["Name"] == spaced
        engine.docker("network", "rm", spaced)
    status, answer = engine.json("POST", "/networks/create", {})
    assert (status, answer["message"]) == (400, "network name is required")


def test_raw_api_answers(engine):
    name = unique("api")
    status, answer = engine.json("POST", "/networks/create", {"Name": name, "EnableIPv6": True})
    assert status == 201
    assert answer["Warning"] == "Torka's container networks have IPv4 only for now: this network has no IPv6 addresses."
    status, again = engine.json("POST", "/networks/create", {"Name": name, "CheckDuplicate": False})
    assert (status, again) == (201, {"Id": answer["Id"], "Warning": ""})
    status, answer = engine.json("POST", "/networks/create", {"Name": unique("ov"), "Driver": "overlay"})
    assert status == 503 and "not a swarm manager" in answer["message"]
    status, answer = engine.json("POST", "/networks/create", {"Name": unique("pl"), "Driver": "weave"})
    assert (status, answer["message"]) == (404, "could not find plugin weave in v1 plugin registry: plugin not found")
    status, answer = engine.json("GET", "/v1.45/networks/" + name)
    assert status == 200 and answer["Name"] == name
    status, answer = engine.json("GET", "/networks/no-such-network")
    assert (status, answer["message"]) == (404, "network no-such-network not found")
    filters = urllib.parse.quote(json.dumps({"dangling": ["true"]}))
    status, answer = engine.json("POST", "/networks/prune?filters=" + filters)
    assert (status, answer["message"]) == (400, "invalid filter 'dangling'")
    assert engine.request("DELETE", "/networks/" + name)[0] == 204
    assert engine.request("DELETE", "/networks/" + name)[0] == 404


def test_prune_by_label(engine):
    keep, drop1, drop2 = unique("keep"), unique("drop"), unique("drop")
    engine.docker("network", "create", "--label", "keep=yes", keep)
    engine.docker("network", "create", "--label", "scratch", drop1)
    engine.docker("network", "create", "--label", "scratch", drop2)
    result = engine.docker("network", "prune", "-f", "--filter", "label=scratch")
    assert drop1 in result.stdout and drop2 in result.stdout and keep not in result.stdout
    left = ls_names(engine)
    assert keep in left and drop1 not in left and drop2 not in left
    result = engine.docker("network", "prune", "-f", "--filter", "until=1h")  # made just now: kept
    assert keep in ls_names(engine)
    engine.docker("network", "prune", "-f", "--filter", "label!=scratch")
    assert keep not in ls_names(engine)


def test_ambiguous_id_prefix_removes_nothing(make_engine):
    engine = make_engine()
    os.makedirs(engine.root, exist_ok=True)
    records = [{"Id": "abc1" + "0" * 60, "Name": "first", "Created": "2024-01-01T00:00:00Z",
                "Subnet": "10.1.0.0/16", "Gateway": "10.1.0.1"},
               {"Id": "abc2" + "0" * 60, "Name": "second", "Created": "2024-01-02T00:00:00Z"}]
    with open(os.path.join(engine.root, "state.json"), "w") as f:
        json.dump({"QuietRestart": False, "containers": [], "networks": records, "volumes": []}, f)
    engine.start()

    result = engine.docker("network", "rm", "abc", check=False)
    assert result.returncode != 0
    assert "network abc is ambiguous (2 matches)" in result.stderr
    assert {"first", "second"} <= set(ls_names(engine))
    # The record without addresses got a pool of its own at start.
    second = inspect(engine, "second")[0]
    assert config_of(second) == [{"Subnet": "172.18.0.0/16", "Gateway": "172.18.0.1"}]
    engine.docker("network", "rm", "abc2")
    assert "second" not in ls_names(engine) and "first" in ls_names(engine)


def test_forty_networks_in_a_row(make_engine):
    """The default pools hold 30 networks beside bridge: every one made gets a subnet of
    its own, and the ones past the pools are refused with a message that says what to do."""
    engine = make_engine().start()
    made, refused = [], []
    for n in range(40):
        result = engine.docker("network", "create", "n%02d" % n, check=False)
        (made if result.returncode == 0 else refused).append((n, result))
    subnets = [config_of(network)[0]["Subnet"] for network in inspect(engine, *["n%02d" % n for n, _ in made])]
    assert len(made) == 30, [r.stderr for _, r in refused]
    assert len(set(subnets)) == 30
    parsed = [ipaddress.ip_network(s) for s in subnets] + [ipaddress.ip_network("172.17.0.0/16")]
    assert not any(a.overlaps(b) for i, a in enumerate(parsed) for b in parsed[i + 1:])
    assert all(POOL_EXHAUSTED in r.stderr for _, r in refused)
    # Given subnets don't depend on the pools.
    for n in range(30, 40):
        engine.docker("network", "create", "--subnet", "10.40.%d.0/24" % n, "n%02d" % n)
    assert len(ls_names(engine, "type=custom")) == 40
    # A pruned network's pool is free again.
    engine.docker("network", "rm", "n05")
    engine.docker("network", "create", "again")
    assert config_of(inspect(engine, "again")[0])[0]["Subnet"] == subnets[5]


def test_concurrent_creates_get_distinct_subnets(make_engine):
    engine = make_engine().start()
    answers = []

    def create(n):
        answers.append(engine.json("POST", "/networks/create", {"Name": "p%02d" % n}))

    threads = [threading.Thread(target=create, args=(n,)) for n in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert [status for status, _ in answers] == [201] * 24
    subnets = [config_of(n)[0]["Subnet"] for n in inspect(engine, *["p%02d" % n for n in range(24)])]
    assert len(set(subnets)) == 24


@pytest.mark.parametrize("how", [signal.SIGTERM, signal.SIGKILL])
def test_networks_survive_the_engine_ending(make_engine, how):
    first = make_engine().start()
    first.docker("network", "create", "--label", "kept=1", "-o", "com.docker.network.driver.mtu=1400", "one")
    first.docker("network", "create", "--subnet", "10.9.0.0/24", "--gateway", "10.9.0.254", "--ip-range",
                 "10.9.0.128/25", "two")
    first.docker("network", "create", "three")
    first.docker("network", "rm", "three")
    before = inspect(first, "one", "two")
    first.stop(how)

    second = make_engine(root=first.root).start()
    after = inspect(second, "one", "two")
    assert after == before
    assert "three" not in ls_names(second)
    assert config_of(after[1]) == [{"Subnet": "10.9.0.0/24", "IPRange": "10.9.0.128/25", "Gateway": "10.9.0.254"}]
    # New networks steer clear of the restored ones.
    second.docker("network", "create", "four")
    taken = {config_of(n)[0]["Subnet"] for n in after}
    assert config_of(inspect(second, "four")[0])[0]["Subnet"] not in taken
    with open(os.path.join(second.root, "state.json")) as f:
        names = [record["Name"] for record in json.load(f)["networks"]]
    assert names == ["one", "two", "four"]
