"""Published ports with the real docker CLI: host listeners on loopback that relay TCP
connections and UDP datagrams into containers in the real VM.

One engine for the module (the VM boots once; busybox and debian-min come from a local
registry through TORKA_DOCKERHUB_MIRROR, plus a busybox variant whose image exposes a
port). Host ports are free ports the test finds itself; nothing listens beyond loopback."""
import json
import os
import random
import socket
import subprocess
import sys

import pytest

import conftest
from conftest import free_port, http_get, inspect, refused, wait_for

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "registry"))

import registry as local_registries  # noqa: E402

# A busybox web server: `httpd -f` serves /www, whose index page holds the given text.
WEB = "mkdir -p /www && echo %s > /www/index.html && exec httpd -f -p %d -h /www"
# A UDP echo server in the debian image (perl-base has sockets): each datagram comes back
# with "echo:" before it, to the address it came from.
UDP_ECHO = ('$s = IO::Socket::INET->new(LocalPort => %d, Proto => "udp") or die "$!"; '
            'while (defined($p = recv($s, $d, 65536, 0))) { send($s, "echo:" . $d, 0, $p) }')


def push_exposing_image(address, layout_folder, repository, exposed):
    """Pushes busybox again under `repository`, its image config exposing `exposed`."""
    layout = local_registries.Layout(layout_folder)
    pusher = local_registries.Pusher(address, layout)
    manifest = layout.document(layout.refs["busybox-amd64"]["digest"])
    config = layout.document(manifest["config"]["digest"])
    config.setdefault("config", {})["ExposedPorts"] = {key: {} for key in exposed}
    config_data = json.dumps(config).encode()
    config_digest = local_registries.sha256(config_data)
    pusher.blob(repository, config_digest, config_data)
    for layer in manifest["layers"]:
        pusher.blob(repository, layer["digest"])
    manifest = dict(manifest, config=dict(manifest["config"], digest=config_digest, size=len(config_data)))
    pusher.manifest(repository, "latest", local_registries.OCI_MANIFEST, pusher.encode(manifest))


@pytest.fixture(scope="module")
def engine(registries):
    push_exposing_image(registries["plain"], registries["layout"], "library/busybox-exposed",
                        ["7000/tcp", "7001/udp"])
    yield from conftest.hub_engine(("busybox", "busybox-exposed", "debian-min"), registries=registries)


def is_free(port):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                return False
    return True


def free_run(count):
    """`count` consecutive loopback ports that are free right now."""
    for _ in range(200):
        first = random.randint(20000, 60000 - count)
        if all(is_free(first + i) for i in range(count)):
            return first
    raise AssertionError("no %d consecutive free ports" % count)


def served(port, text, host="127.0.0.1"):
    """Waits until the container's server answers `text` through the port."""
    wait_for(lambda: http_get(port, host) == text, "%s from port %d" % (text, port), timeout=120, interval=0.3)


def port_lines(engine, name):
    return sorted(engine.docker("port", name).stdout.split("\n")[:-1])


def ps_ports(engine, name):
    """The PORTS column of `docker ps` for one container."""
    for line in engine.docker("ps", "--format", "{{.Names}}\t{{.Ports}}").stdout.splitlines():
        listed, _, ports = line.partition("\t")
        if listed == name:
            return ports
    raise AssertionError("%s isn't listed" % name)


def test_tcp_port_relays_and_closes_at_stop(engine):
    port = free_port()
    engine.docker("run", "-d", "--name", "web", "-p", "127.0.0.1:%d:80" % port, "busybox",
                  "sh", "-c", WEB % ("hello-web", 80))
    # The listener is open once the start is answered, before the server inside listens.
    with socket.create_connection(("127.0.0.1", port), timeout=10):
        pass
    served(port, "hello-web")
    # Several clients at once, each its own relay.
    bodies = [http_get(port) for _ in range(5)]
    assert bodies == ["hello-web"] * 5

    assert port_lines(engine, "web") == ["80/tcp -> 127.0.0.1:%d" % port]
    assert engine.docker("port", "web", "80").stdout.strip() == "127.0.0.1:%d" % port
    details = inspect(engine, "web")
    assert details["NetworkSettings"]["Ports"] == {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(port)}]}
    assert details["HostConfig"]["PortBindings"] == {"80/tcp": [{"HostIp": "127.0.0.1", "HostPort": str(port)}]}
    listed = ps_ports(engine, "web")
    assert listed == "127.0.0.1:%d->80/tcp" % port

    engine.docker("stop", "-t", "1", "web")
    assert refused(port)
    assert inspect(engine, "web")["NetworkSettings"]["Ports"] == {}
    # Another server may listen on the host port again (address reuse, as servers do:
    # the relays' closed connections may still wait in TIME_WAIT).
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as again:
        again.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        again.bind(("127.0.0.1", port))
        again.listen(1)

    # A start opens the listener again; so does a restart.
    engine.docker("start", "web")
    served(port, "hello-web")
    engine.docker("restart", "-t", "1", "web")
    served(port, "hello-web")
    # A kill only sends the signal; once the run ended its listener is gone.
    engine.docker("kill", "web")
    engine.docker("wait", "web")
    assert refused(port)
    engine.docker("rm", "-f", "web")


def test_a_taken_port_fails_the_start_and_names_it(engine):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        result = engine.docker("run", "-d", "--name", "taken", "-p", "127.0.0.1:%d:80" % port, "busybox",
                               "sleep", "1000", check=False)
        assert result.returncode != 0
        assert ("Bind for 127.0.0.1:%d failed: port is already allocated" % port) in result.stderr
        assert inspect(engine, "taken")["State"]["Running"] is False
        # With a free port the next container starts.
        other = free_port()
        engine.docker("rm", "taken")
        engine.docker("run", "-d", "--name", "taken", "-p", "127.0.0.1:%d:80" % other, "busybox",
                      "sh", "-c", WEB % ("second", 80))
        served(other, "second")
    engine.docker("rm", "-f", "taken")
    assert refused(other)


def test_free_ports_all_addresses_and_publish_all(engine):
    engine.docker("run", "-d", "--name", "picked", "-p", "127.0.0.1::80", "-p", "8080", "-P", "--expose", "81",
                  "busybox", "sh", "-c", "httpd -p 81 -h /; " + WEB % ("picked", 80))
    ports = inspect(engine, "picked")["NetworkSettings"]["Ports"]
    assert set(ports) == {"80/tcp", "81/tcp", "8080/tcp"}
    loopback = int(ports["80/tcp"][0]["HostPort"])
    assert ports["80/tcp"] == [{"HostIp": "127.0.0.1", "HostPort": str(loopback)}]
    # Without a host address a port is published for every address, on one port.
    for key in ("8080/tcp", "81/tcp"):
        entries = ports[key]
        assert [e["HostIp"] for e in entries] == ["0.0.0.0", "::"]
        assert entries[0]["HostPort"] == entries[1]["HostPort"] != "0"
    assert loopback != 0
    served(loopback, "picked")
    # The port that -P chose for the exposed 81 reaches httpd's listing of / inside.
    exposed = int(ports["81/tcp"][0]["HostPort"])
    wait_for(lambda: http_get(exposed) is not None, "the server on exposed port 81")
    lines = port_lines(engine, "picked")
    assert "80/tcp -> 127.0.0.1:%d" % loopback in lines
    assert "81/tcp -> 0.0.0.0:%d" % exposed in lines
    assert "81/tcp -> [::]:%d" % exposed in lines
    listed = ps_ports(engine, "picked")
    assert "127.0.0.1:%d->80/tcp" % loopback in listed
    assert "0.0.0.0:%d->81/tcp" % exposed in listed
    engine.docker("rm", "-f", "picked")
    assert refused(loopback) and refused(exposed)


def test_ports_the_image_exposes_with_publish_all(engine):
    engine.docker("run", "-d", "--name", "imgexp", "-P", "busybox-exposed", "sh", "-c", WEB % ("from-image", 7000))
    ports = inspect(engine, "imgexp")["NetworkSettings"]["Ports"]
    assert set(ports) == {"7000/tcp", "7001/udp"}
    tcp = int(ports["7000/tcp"][0]["HostPort"])
    assert int(ports["7001/udp"][0]["HostPort"]) > 0
    served(tcp, "from-image")
    engine.docker("rm", "-f", "imgexp")
    assert refused(tcp)


def test_port_ranges(engine):
    first = free_run(3)
    script = "; ".join("mkdir -p /w%d && echo port%d > /w%d/index.html && httpd -p %d -h /w%d" % (p, p, p, p, p)
                       for p in (9000, 9001, 9002))
    engine.docker("run", "-d", "--name", "ranged", "-p", "127.0.0.1:%d-%d:9000-9002" % (first, first + 2),
                  "busybox", "sh", "-c", script + "; exec sleep 100000")
    for i, container_port in enumerate((9000, 9001, 9002)):
        served(first + i, "port%d" % container_port)
    assert port_lines(engine, "ranged") == ["%d/tcp -> 127.0.0.1:%d" % (9000 + i, first + i) for i in range(3)]
    engine.docker("rm", "-f", "ranged")

    # A host range for one container port takes the first free port of the range; with
    # every port taken the start fails naming the range.
    first = free_run(3)
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.bind(("127.0.0.1", first))
        holder.listen(1)
        engine.docker("run", "-d", "--name", "inrange", "-p", "127.0.0.1:%d-%d:80" % (first, first + 2),
                      "busybox", "sh", "-c", WEB % ("in-range", 80))
        assert engine.docker("port", "inrange", "80").stdout.strip() == "127.0.0.1:%d" % (first + 1)
        served(first + 1, "in-range")
        result = engine.docker("run", "-d", "--name", "norange", "-p", "127.0.0.1:%d-%d:80" % (first, first + 1),
                               "busybox", "sleep", "100", check=False)
        assert result.returncode != 0
        assert ("Bind for 127.0.0.1:%d-%d failed: port is already allocated" % (first, first + 1)) in result.stderr
    engine.docker("rm", "-f", "inrange", "norange")


def test_udp_datagrams_come_back_to_each_peer(engine):
    port = free_port(socket.SOCK_DGRAM)
    engine.docker("run", "-d", "--name", "udpecho", "-p", "127.0.0.1:%d:5000/udp" % port, "debian-min",
                  "perl", "-MIO::Socket::INET", "-e", UDP_ECHO % 5000)
    assert port_lines(engine, "udpecho") == ["5000/udp -> 127.0.0.1:%d" % port]
    peers = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    try:
        for peer in peers:
            peer.settimeout(1)

        def echoed(peer, text):
            # UDP may lose the first datagrams while the server inside starts: send again.
            peer.sendto(text, ("127.0.0.1", port))
            try:
                data, _ = peer.recvfrom(65536)
            except socket.timeout:
                return False
            return data == b"echo:" + text

        wait_for(lambda: echoed(peers[0], b"one"), "the UDP echo")
        # A second peer has a relay of its own; each answer goes to its own peer.
        wait_for(lambda: echoed(peers[1], b"two"), "the UDP echo of a second peer")
        assert wait_for(lambda: echoed(peers[0], b"x" * 8000), "a large datagram")
        # Datagrams keep their boundaries.
        for text in (b"a", b"bb", b"ccc"):
            peers[0].sendto(text, ("127.0.0.1", port))
        peers[0].settimeout(30)
        assert [peers[0].recvfrom(65536)[0] for _ in range(3)] == [b"echo:a", b"echo:bb", b"echo:ccc"]
    finally:
        for peer in peers:
            peer.close()
    engine.docker("stop", "-t", "1", "udpecho")
    # The UDP port is free again once the container stopped.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as again:
        again.bind(("127.0.0.1", port))
    engine.docker("rm", "udpecho")


def test_restart_policy_brings_the_ports_back(engine):
    port = free_port()
    # The server ends after a while and fails; the policy starts it again on the same port.
    engine.docker("run", "-d", "--name", "policy", "--restart", "on-failure", "-p", "127.0.0.1:%d:80" % port,
                  "busybox", "sh", "-c",
                  "mkdir -p /www && echo policy > /www/index.html && timeout 15 httpd -f -p 80 -h /www; exit 3")
    served(port, "policy")
    wait_for(lambda: inspect(engine, "policy")["RestartCount"] >= 1, "a restart by the policy", timeout=300)
    served(port, "policy")
    assert engine.docker("port", "policy", "80").stdout.strip() == "127.0.0.1:%d" % port
    engine.docker("rm", "-f", "policy")
    assert refused(port)


def test_host_network_mode_listens_at_the_exposed_ports(engine):
    # In "host" mode the container shares the VM's network: its exposed ports listen on
    # the host at their own numbers, relayed to the VM's loopback.
    port = free_port()
    engine.docker("run", "-d", "--name", "hostmode", "--network", "host", "--expose", str(port), "busybox",
                  "sh", "-c", WEB % ("host-mode", port))
    served(port, "host-mode")
    engine.docker("rm", "-f", "hostmode")
    assert refused(port)
    # Such a port is taken when it can be: a port another program holds doesn't fail the start.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as holder:
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the relays' TIME_WAIT
        holder.bind(("127.0.0.1", port))
        holder.listen(1)
        engine.docker("run", "-d", "--name", "hostmode", "--network", "host", "--expose", str(port), "busybox",
                      "sleep", "100000")
        assert inspect(engine, "hostmode")["State"]["Running"] is True
    engine.docker("rm", "-f", "hostmode")


def test_compose_project_publishes_a_port(engine, home_folder):
    port = free_port()
    with open(os.path.join(home_folder, "docker-compose.yml"), "w") as f:
        f.write("""version: "3.7"
services:
  web:
    image: busybox
    command: ["sh", "-c", "echo composed > /www/index.html && exec httpd -f -p 80 -h /www"]
    ports: ["127.0.0.1:%d:80"]
    volumes: ["pages:/www"]
  worker:
    image: busybox
    command: ["sh", "-c", "echo worker-up && exec sleep 100000"]
    depends_on: [web]
volumes:
  pages: {}
""" % port)
    env = dict(os.environ, DOCKER_HOST="unix://" + engine.socket, DOCKER_CONFIG=engine.docker_config)

    def compose(*args):
        result = subprocess.run(["docker-compose", "-p", "portsproj"] + list(args), cwd=home_folder, env=env,
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr + engine.log()[-3000:]
        return result.stdout

    compose("up", "-d")
    served(port, "composed")
    listed = compose("ps")
    assert "portsproj_web_1" in listed and "127.0.0.1:%d->80/tcp" % port in listed
    assert "portsproj_worker_1" in listed
    assert compose("port", "web", "80").strip() == "127.0.0.1:%d" % port
    assert compose("exec", "-T", "web", "cat", "/www/index.html").strip() == "composed"
    wait_for(lambda: "worker-up" in compose("logs", "worker"), "the worker's log")
    compose("down", "-v")
    assert refused(port)
    left = engine.docker("ps", "-a", "--filter", "label=com.docker.compose.project=portsproj",
                         "--format", "{{.Names}}").stdout.split()
    assert left == []
    assert "portsproj_default" not in engine.docker("network", "ls", "--format", "{{.Name}}").stdout.split()
    assert "portsproj_pages" not in engine.docker("volume", "ls", "--format", "{{.Name}}").stdout.split()


def test_ports_come_back_when_the_engine_starts_the_container_again(engine):
    """Last in the module: it restarts the engine (and so the VM)."""
    port = free_port()
    engine.docker("run", "-d", "--name", "always", "--restart", "always", "-p", "127.0.0.1:%d:80" % port,
                  "busybox", "sh", "-c", WEB % ("always", 80))
    served(port, "always")
    engine.stop()
    assert refused(port)
    # The new engine process boots a new VM and starts the container by its policy, with
    # its listener on the same host port.
    engine.start()
    served(port, "always")
    assert engine.docker("port", "always", "80").stdout.strip() == "127.0.0.1:%d" % port
    engine.docker("rm", "-f", "always")
    assert refused(port)


def test_a_container_reaches_a_published_port_through_the_host_alias(engine):
    # From inside the VM each is "the host's port", reached through host.docker.internal:
    # on loopback, on every address, and on a host address the host's loopback isn't
    # (127.0.0.2), which only the redirection inside the VM reaches.
    names = {"aliased-lo": "127.0.0.1", "aliased-any": "", "aliased-other": "127.0.0.2"}
    ports = {}
    try:
        for name, address in names.items():
            ports[name] = free_port()
            binding = "%s:%d:80" % (address, ports[name]) if address else "%d:80" % ports[name]
            engine.docker("run", "-d", "--name", name, "-p", binding, "busybox", "sh", "-c", WEB % (name, 80))
            served(ports[name], name, host=address or "127.0.0.1")
        for name, port in ports.items():
            fetched = engine.docker("run", "--rm", "busybox", "wget", "-q", "-O", "-",
                                    "http://host.docker.internal:%d/" % port, check=False, timeout=120)
            assert fetched.stdout.strip() == name, fetched.stderr
        # The redirections go with the containers.
        code, rules = conftest.agent_sh(engine, "iptables -t nat -S TORKA-HOST")
        assert all("--dport %d " % port in rules for port in ports.values()), rules
        engine.docker("rm", "-f", *names)
        code, rules = conftest.agent_sh(engine, "iptables -t nat -S TORKA-HOST")
        assert not any("--dport %d " % port in rules for port in ports.values()), rules
    finally:
        engine.docker("rm", "-f", *names, check=False)


# A TCP server in the debian image that reads each connection to its end, then says who
# it is and how many bytes came: it answers only when the client's half close reached it.
COUNTER = ('$l = IO::Socket::INET->new(LocalPort => %d, Listen => 8, ReuseAddr => 1) or die "$!"; '
           'while ($c = $l->accept) { $n = 0; while ($r = sysread($c, $b, 65536)) { $n += $r } '
           'syswrite($c, "%s got $n bytes\\n"); close($c) }')
# Clients for perl -MIO::Socket::INET, given an address and a port: 100000 bytes, a half
# close and whatever comes back; one datagram (sent again until an answer comes) and its answer.
SEND_ALL = ('$s = IO::Socket::INET->new(PeerAddr => $ARGV[0], PeerPort => $ARGV[1], Timeout => 10) or die "$!"; '
            'syswrite($s, "x" x 100000); shutdown($s, 1); local $/; print <$s>')
PING = ('$s = IO::Socket::INET->new(PeerAddr => $ARGV[0], PeerPort => $ARGV[1], Proto => "udp") or die "$!"; '
        'for (1 .. 30) { send($s, "ping", 0); $r = ""; '
        'eval { local $SIG{ALRM} = sub { die }; alarm 2; recv($s, $r, 65536, 0); alarm 0 }; '
        'if ($r ne "") { print $r; exit 0 } } exit 1')


def test_the_vm_relays_each_published_port_to_its_container(engine):
    # Inside the VM a published host port listens too: from the VM itself and from any
    # container at its network's gateway, it reaches the publishing container (this is
    # where connections to the host alias are redirected). The relays go with the run.
    tcp, udp = free_port(), free_port(socket.SOCK_DGRAM)
    counter, echo, second = "relayed-tcp", "relayed-udp", "relayed-tcp-2"

    def in_vm(script, address, port):
        return conftest.agent_sh(engine, "perl -MIO::Socket::INET -e '%s' %s %d" % (script, address, port))

    def from_container(script, address, port):
        result = engine.docker("run", "--rm", "debian-min", "perl", "-MIO::Socket::INET", "-e", script,
                               address, str(port), check=False, timeout=120)
        return result.returncode, result.stdout

    def counted_by(name):
        return (0, "%s got 100000 bytes\n" % name)

    try:
        engine.docker("run", "-d", "--name", counter, "-p", "127.0.0.1:%d:7000" % tcp, "debian-min",
                      "perl", "-MIO::Socket::INET", "-e", COUNTER % (7000, counter))
        engine.docker("run", "-d", "--name", echo, "-p", "127.0.0.1:%d:5000/udp" % udp, "debian-min",
                      "perl", "-MIO::Socket::INET", "-e", UDP_ECHO % 5000)
        gateway = inspect(engine, counter)["NetworkSettings"]["Networks"]["bridge"]["Gateway"]
        # Both directions of TCP, the client's half close passed on to the server.
        wait_for(lambda: in_vm(SEND_ALL, "127.0.0.1", tcp) == counted_by(counter), "the relay from the VM")
        assert from_container(SEND_ALL, gateway, tcp) == counted_by(counter)
        # UDP: the answer comes back from the address the client wrote to (the client's
        # socket is connected to it and takes nothing else).
        assert from_container(PING, gateway, udp) == (0, "echo:ping")
        assert in_vm(PING, "127.0.0.1", udp) == (0, "echo:ping")

        # Another container publishing the same host port (on another host address) finds
        # it relayed already: the first keeps it, also when the second goes.
        engine.docker("run", "-d", "--name", second, "-p", "127.0.0.2:%d:7000" % tcp, "debian-min",
                      "perl", "-MIO::Socket::INET", "-e", COUNTER % (7000, second))
        assert in_vm(SEND_ALL, "127.0.0.1", tcp) == counted_by(counter)
        engine.docker("rm", "-f", second)
        assert in_vm(SEND_ALL, "127.0.0.1", tcp) == counted_by(counter)
    finally:
        engine.docker("rm", "-f", counter, echo, second, check=False)
    # With the containers gone their host ports no longer listen in the VM.
    code, output = in_vm('exit(IO::Socket::INET->new(PeerAddr => $ARGV[0], PeerPort => $ARGV[1]) ? 0 : 3)',
                         "127.0.0.1", tcp)
    assert code == 3, output
