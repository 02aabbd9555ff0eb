"""Names between containers, and network connect and disconnect, with the real docker CLI
against the real engine and its real VM.

On a user network a container finds the others by name, alias, short id and
name.network through the agent's name service at 127.0.0.11, and the addresses back to
names; a rename, disconnect or connect shows at once. Containers of two user networks
don't reach each other; an internal network has no way out; on the default bridge only
--link gives names, with Docker's link variables.

Pages are fetched with BusyBox wget. Nothing leaves the machine: every client container
names 127.0.0.1 as its own name server (--dns), so a name the table doesn't hold is
refused inside the VM instead of being asked of the world, and internal networks have no
server at all."""
import json
import re

import pytest

import conftest
from conftest import address_on, unique


# Every client's own name server: the VM's loopback, where nothing answers.
NO_UPSTREAM = ("--dns", "127.0.0.1")


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


def network(engine, *args):
    name = unique("net")
    engine.docker("network", "create", *args, name)
    return name


def server(engine, name, *args):
    """A web server that answers its own name; runs until removed."""
    engine.docker("run", "-d", "--name", name, "-e", "WHO=" + name, *args, "busybox", "sh", "-c",
                  'mkdir -p /www && echo "I am $WHO" > /www/index.html && exec httpd -f -p 80 -h /www')
    return name


def client(engine, *args):
    name = unique("client")
    engine.docker("run", "-d", "--name", name, *NO_UPSTREAM, *args, "busybox", "sleep", "3600")
    return name


def in_container(engine, name, script):
    result = engine.docker("exec", name, "sh", "-c", script, check=False, timeout=120)
    return result.returncode, result.stdout + result.stderr


def fetch(engine, name, host):
    """The page the container gets from http://host/, or None when it gets none."""
    # BusyBox's own -T crashes its static wget: timeout bounds a connection that gets no answer.
    code, output = in_container(engine, name, "timeout 10 wget -qO- http://%s/" % host)
    found = re.search(r"I am (\S+)", output)
    return found.group(1) if code == 0 and found else None


def remove(engine, *names):
    engine.docker("rm", "-f", *names, check=False)


def test_names_aliases_and_reverse_lookups_on_a_user_network(engine):
    net = network(engine)
    srv = server(engine, unique("srv"), "--network", net, "--network-alias", "web", "--hostname", "www")
    me = client(engine, "--network", net)
    try:
        srv_id = json.loads(engine.docker("inspect", srv).stdout)[0]["Id"]
        for host in (srv, srv.upper(), "web", "www", srv_id[:12], srv + "." + net, "web." + net):
            assert fetch(engine, me, host) == srv, host
        code, output = in_container(engine, me, "cat /etc/resolv.conf")
        assert "nameserver 127.0.0.11" in output
        address = address_on(engine, srv, net)
        code, output = in_container(engine, me, "nslookup %s 127.0.0.11" % address)
        assert code == 0 and (srv + "." + net) in output, output
        # A name nobody holds is refused, not answered with some address.
        assert fetch(engine, me, unique("nobody")) is None
    finally:
        remove(engine, srv, me)
        engine.docker("network", "rm", net)


def test_rename_disconnect_and_connect_show_at_once(engine):
    net = network(engine)
    old, new = unique("old"), unique("new")
    server(engine, old, "--network", net)
    me = client(engine, "--network", net)
    try:
        assert fetch(engine, me, old) == old
        engine.docker("rename", old, new)
        assert fetch(engine, me, new) == old
        assert fetch(engine, me, old) is None

        address = address_on(engine, new, net)
        engine.docker("network", "disconnect", net, new)
        assert fetch(engine, me, new) is None
        assert fetch(engine, me, address) is None

        # A running container joins again, reachable by its name and the alias it joins with.
        engine.docker("network", "connect", "--alias", "again", net, new)
        assert fetch(engine, me, new) == old
        assert fetch(engine, me, "again") == old
    finally:
        remove(engine, old, new, me)
        engine.docker("network", "rm", net)


def test_a_default_bridge_container_finds_names_once_connected_to_a_user_network(engine):
    net = network(engine)
    srv = server(engine, unique("srv"), "--network", net)
    me = client(engine)
    try:
        assert fetch(engine, me, srv) is None
        engine.docker("network", "connect", net, me)
        code, resolver = in_container(engine, me, "cat /etc/resolv.conf")
        assert "nameserver 127.0.0.11" in resolver
        assert fetch(engine, me, srv) == srv
    finally:
        remove(engine, srv, me)
        engine.docker("network", "rm", net)


def test_networks_are_apart_unless_a_container_is_on_both(engine):
    red, blue = network(engine), network(engine)
    on_red = server(engine, unique("red"), "--network", red)
    on_blue = server(engine, unique("blue"), "--network", blue)
    red_client = client(engine, "--network", red)
    both = client(engine, "--network", red)
    try:
        engine.docker("network", "connect", blue, both)
        assert fetch(engine, red_client, on_red) == on_red
        assert fetch(engine, red_client, on_blue) is None
        assert fetch(engine, red_client, address_on(engine, on_blue, blue)) is None
        assert fetch(engine, both, on_red) == on_red
        assert fetch(engine, both, on_blue) == on_blue
    finally:
        remove(engine, on_red, on_blue, red_client, both)
        engine.docker("network", "rm", red, blue)


def test_an_internal_network_has_no_way_out(engine):
    net = network(engine, "--internal")
    srv = server(engine, unique("inside"), "--network", net)
    # A published port elsewhere: the VM relays it, but not to an internal network.
    port = conftest.free_port()
    published = server(engine, unique("published"), "-p", "127.0.0.1:%d:80" % port)
    name = unique("client")
    # No --dns here: an internal network's containers have no name server but the table.
    engine.docker("run", "-d", "--name", name, "--network", net, "busybox", "sleep", "3600")
    try:
        assert fetch(engine, name, srv) == srv
        code, routes = in_container(engine, name, "ip route")
        assert "default" not in routes
        # The host alias stands for the VM's gateway, which an internal network can't reach;
        # its own gateway answers pings but leads to no service of the VM.
        code, output = in_container(engine, name, "nc -w 3 host.docker.internal 80 </dev/null; echo status $?")
        assert "status 0" not in output
        gateway = json.loads(engine.docker("network", "inspect", net).stdout)[0]["IPAM"]["Config"][0]["Gateway"]
        code, output = in_container(engine, name, "ping -c 1 -W 5 %s >/dev/null && echo pinged" % gateway)
        assert "pinged" in output, output
        assert fetch(engine, name, "%s:%d" % (gateway, port)) is None
        # Unknown names are denied at once, without asking anyone.
        code, output = in_container(engine, name, "nslookup %s 127.0.0.11" % unique("outside"))
        assert code != 0 and "NXDOMAIN" in output, output
    finally:
        remove(engine, srv, published, name)
        engine.docker("network", "rm", net)


def test_links_on_the_default_bridge(engine):
    target = server(engine, unique("linked"), "--expose", "80", "-e", "COLOUR=blue")
    unlinked = server(engine, unique("unlinked"))
    name = unique("linker")
    try:
        engine.docker("run", "-d", "--name", name, *NO_UPSTREAM, "--link", target + ":db", "busybox", "sleep", "3600")
        address = address_on(engine, target, "bridge")
        # The main process's environment, and an exec's, which carries the same variables.
        code, env = in_container(engine, name, "tr '\\0' '\\n' < /proc/1/environ")
        variables = dict(line.split("=", 1) for line in env.splitlines() if "=" in line)
        code, exec_env = in_container(engine, name, "env")
        exec_variables = dict(line.split("=", 1) for line in exec_env.splitlines() if "=" in line)
        assert {k: v for k, v in exec_variables.items() if k.startswith("DB_")} == \
            {k: v for k, v in variables.items() if k.startswith("DB_")}
        assert variables["DB_PORT"] == "tcp://%s:80" % address
        assert variables["DB_PORT_80_TCP"] == "tcp://%s:80" % address
        assert variables["DB_PORT_80_TCP_ADDR"] == address
        assert variables["DB_PORT_80_TCP_PORT"] == "80"
        assert variables["DB_PORT_80_TCP_PROTO"] == "tcp"
        assert variables["DB_NAME"] == "/%s/db" % name
        assert variables["DB_ENV_COLOUR"] == "blue"
        assert variables["DB_ENV_WHO"] == target
        assert "DB_ENV_PATH" not in variables
        code, hosts = in_container(engine, name, "cat /etc/hosts")
        assert re.search(r"^%s\tdb \w{12} %s$" % (re.escape(address), re.escape(target)), hosts, re.M), hosts
        assert fetch(engine, name, "db") == target
        assert fetch(engine, name, target) == target
        # The default bridge has no names of its own: only the link's.
        assert unlinked not in hosts
        assert fetch(engine, name, unlinked) is None
        code, resolver = in_container(engine, name, "cat /etc/resolv.conf")
        assert "127.0.0.11" not in resolver
        # A link to a container that doesn't run fails the start with Docker's message.
        engine.docker("stop", "-t", "1", target)
        failed = engine.docker("run", "--rm", "--link", target + ":db", "busybox", "true", check=False)
        assert failed.returncode != 0
        assert "Cannot link to a non running container: /%s AS " % target in failed.stderr
    finally:
        remove(engine, target, unlinked, name)


def test_a_network_name_with_white_space(engine):
    # Docker takes such names; containers on the network find each other by name, and the
    # names qualified with the network's name are left out of the table.
    net = "test " + unique("01")
    engine.docker("network", "create", net)
    srv = server(engine, unique("srv"), "--network", net)
    me = client(engine, "--network", net)
    try:
        assert fetch(engine, me, srv) == srv
        members = [m["Name"] for m in json.loads(engine.docker("network", "inspect", net).stdout)[0]["Containers"].values()]
        assert sorted(members) == sorted([srv, me])
        assert json.loads(engine.docker("inspect", me).stdout)[0]["HostConfig"]["NetworkMode"] == net
    finally:
        remove(engine, srv, me)
        engine.docker("network", "rm", net)
