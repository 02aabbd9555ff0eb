"""Clients and containers that would stall everyone else, with the real docker CLI and the
real VM: idle connections to the API socket and to the VM's docker.sock, an attached client
that stops reading, `docker logs --tail` on a long log, and connection floods through
published ports, both from the host and inside the VM, and one container holding the name
service's TCP connections.

One engine for the module (the VM boots once; busybox and debian-min come from a local
registry through TORKA_DOCKERHUB_MIRROR); each test uses names of its own."""
import functools
import os
import select
import socket
import subprocess
import time

import pytest

import conftest
from conftest import free_port, inspect, unique

# Waits of this module: the limits only keep a broken engine from hanging the run.
until = functools.partial(conftest.wait_for, timeout=300, interval=0.3)

# How long the engine gives a connection to send a whole request head.
HEAD_SECONDS = 10


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine(pulls=("busybox", "debian-min"))


def engine_threads(engine):
    return len(os.listdir("/proc/%d/task" % engine.process.pid))


def connect_api(engine):
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.connect(engine.socket)
    return peer


def ended(peer, timeout):
    """Whether the other side ends the connection within `timeout` seconds (a close, or a
    reset when it left our bytes unread)."""
    peer.settimeout(timeout)
    try:
        return peer.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def connection_states(peers, reset_at_connect=0, wait=3):
    """After `wait` seconds, how many of the connected TCP sockets were reset (with those
    reset before their connect returned), closed, or are still open with nothing to read."""
    time.sleep(wait)
    counts = {"reset": reset_at_connect, "closed": 0, "open": 0, "data": 0}
    for peer in peers:
        readable, _, _ = select.select([peer], [], [], 0)
        if not readable:
            counts["open"] += 1
            continue
        try:
            counts["closed" if peer.recv(1) == b"" else "data"] += 1
        except ConnectionResetError:
            counts["reset"] += 1
    return counts


def test_idle_connections_lock_nobody_out(engine):
    engine.docker("run", "--rm", "busybox", "true")  # the VM is up
    threads = engine_threads(engine)
    idle = [connect_api(engine) for _ in range(600)]
    try:
        version = engine.docker("version", "--format", "{{.Server.APIVersion}}", timeout=60)
        assert version.stdout.strip(), version.stderr
        ran = engine.docker("run", "--rm", "busybox", "echo", "still served", timeout=120)
        assert ran.stdout == "still served\n"
        # An idle connection costs a descriptor, not a thread.
        assert engine_threads(engine) < threads + 60, (threads, engine_threads(engine))
        # Silent connections are closed once the head time has passed.
        started = time.time()
        assert ended(idle[0], HEAD_SECONDS + 20)
        assert time.time() - started < HEAD_SECONDS + 20
        assert all(ended(peer, 5) for peer in idle[1:])
    finally:
        for peer in idle:
            peer.close()


def test_a_head_that_stops_halfway_is_closed(engine):
    partial = connect_api(engine)
    kept = connect_api(engine)
    try:
        partial.sendall(b"GET /_ping HTTP/1.1\r\nHost: docker\r\n")
        # A kept-alive connection between requests isn't closed by the head time.
        kept.sendall(b"GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n")
        kept.settimeout(30)
        assert kept.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n")
        started = time.time()
        assert ended(partial, HEAD_SECONDS + 20)
        assert HEAD_SECONDS - 1 <= time.time() - started
        kept.sendall(b"GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n")
        assert kept.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n")
    finally:
        partial.close()
        kept.close()


# Held connections to the VM's docker.sock, made inside the VM (its root has perl-base):
# 200 connections that send nothing, a mark once they are all in, then after the head time
# how many the engine has ended.
HOLD_GUEST = ('my @s; for (1 .. 200) { my $c = IO::Socket::UNIX->new(Peer => "/run/docker.sock") '
              'or die "connect: $!"; push @s, $c } open(M, ">/run/torka-held"); close(M); sleep 15; '
              'my $n = 0; for my $c (@s) { my $v = ""; vec($v, fileno($c), 1) = 1; '
              'if (select($v, undef, undef, 0) > 0 && !sysread($c, my $b, 1)) { $n++ } } '
              'open(M, ">/run/torka-ended"); print M "$n\\n"; close(M)')
PING_GUEST = ('my $c = IO::Socket::UNIX->new(Peer => "/run/docker.sock") or die "connect: $!"; '
              'print $c "GET /_ping HTTP/1.1\\r\\nHost: docker\\r\\nConnection: close\\r\\n\\r\\n"; print while <$c>')


def test_idle_connections_to_the_vms_socket_lock_no_container_out(engine):
    engine.docker("run", "--rm", "busybox", "true")  # the VM is up
    conftest.agent_sh(engine, "rm -f /run/torka-held /run/torka-ended")
    code, output = conftest.agent_sh(
        engine, "setsid perl -MIO::Socket::UNIX -e '%s' </dev/null >/dev/null 2>&1 &" % HOLD_GUEST)
    assert code == 0, output
    until(lambda: conftest.agent_sh(engine, "test -e /run/torka-held")[0] == 0, "the held connections")
    # More idle connections than the VM's socket serves requests at once: a request still
    # gets through.
    code, answer = conftest.agent_sh(engine, "perl -MIO::Socket::UNIX -e '%s'" % PING_GUEST)
    assert code == 0 and answer.startswith("HTTP/1.1 200 OK"), answer
    # And the engine ended the idle ones after the head time.
    until(lambda: conftest.agent_sh(engine, "test -e /run/torka-ended")[0] == 0, "the count of ended connections")
    code, count = conftest.agent_sh(engine, "cat /run/torka-ended")
    assert count.strip() == "200", count


def test_a_client_that_stops_reading_holds_up_neither_stop_nor_the_log(engine):
    name = unique("talker")
    lines = 1000000
    engine.docker("create", "--name", name, "busybox", "sh", "-c",
                  "seq 1 %d; echo done-printing; exec sleep 1000" % lines)
    attached = connect_api(engine)
    try:
        # A raw attach whose client reads the head and then nothing more (as a docker attach
        # stopped with Ctrl-Z).
        attached.sendall(("POST /containers/%s/attach?stream=1&stdout=1&stderr=1 HTTP/1.1\r\n"
                          "Host: docker\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n" % name).encode())
        head = b""
        attached.settimeout(60)
        while b"\r\n\r\n" not in head:
            piece = attached.recv(1)
            assert piece, head
            head += piece
        assert head.startswith(b"HTTP/1.1 101 UPGRADED"), head
        time.sleep(1)
        engine.docker("start", name)
        # The log takes everything although the client stopped reading long before.
        until(lambda: engine.docker("logs", "--tail", "1", name).stdout == "done-printing\n", "the whole log")
        started = time.time()
        stopped = engine.docker("stop", "-t", "1", name, check=False, timeout=120)
        assert stopped.returncode == 0, stopped.stderr
        assert time.time() - started < 30
        assert inspect(engine, name)["State"]["Status"] == "exited"
        # The log is whole: every line, in order.
        logs = subprocess.run(["docker", "logs", name], env=engine.client_env(), capture_output=True, timeout=300)
        printed = logs.stdout.split(b"\n")
        assert len(printed) == lines + 2, len(printed)  # the lines, done-printing, and the end
        assert printed[0] == b"1" and printed[lines - 1] == str(lines).encode() and printed[lines] == b"done-printing"
        # --tail finds the last lines of the long log.
        tail = engine.docker("logs", "--tail", "3", name).stdout
        assert tail == "%d\n%d\ndone-printing\n" % (lines - 1, lines)
        assert engine.docker("logs", "--tail", "0", name).stdout == ""
        # The client that didn't read was let go: what reached it ends.
        attached.settimeout(30)
        while attached.recv(1 << 20):
            pass
    finally:
        attached.close()
        engine.docker("rm", "-f", name, check=False)


# Busybox web servers on ports 80, 81 and 82: each connection gets a process of its own
# that waits for a request.
WEB = ("mkdir -p /www && echo %s > /www/index.html && httpd -p 81 -h /www && httpd -p 82 -h /www && "
       "exec httpd -f -p 80 -h /www")
# Inside the VM: ARGV[0] connections to the VM's relays of the published ports that follow,
# in turn; then, while they are held, the threads of the agent (PID 1) and how many
# connections were reset (a reset can come before the connect returns), closed, or are
# still open.
FLOOD_GUEST = ('my ($n, @ports) = @ARGV; my @s; my %n = (reset => 0, closed => 0, open => 0); '
               'for my $i (1 .. $n) { my $c = IO::Socket::INET->new(PeerAddr => "127.0.0.1", '
               'PeerPort => $ports[$i % @ports]); if (!$c) { die "connect: $!" unless $!{ECONNRESET}; '
               '$n{reset}++; next } push @s, $c } sleep 3; '
               'opendir(D, "/proc/1/task"); my $t = grep { /^[0-9]+$/ } readdir(D); '
               'for my $c (@s) { my $v = ""; '
               'vec($v, fileno($c), 1) = 1; if (select($v, undef, undef, 0) > 0) { '
               'my $r = sysread($c, my $b, 1); $n{defined $r ? "closed" : "reset"}++ } else { $n{open}++ } } '
               'print "$t $n{reset} $n{closed} $n{open}\\n"')


def test_connection_floods_through_published_ports_are_bounded(engine):
    name = unique("flooded")
    port, second, third = free_port(), free_port(), free_port()
    engine.docker("run", "-d", "--name", name, "-p", "127.0.0.1:%d:80" % port, "-p", "127.0.0.1:%d:81" % second,
                  "-p", "127.0.0.1:%d:82" % third, "busybox", "sh", "-c", WEB % name)
    try:
        until(lambda: conftest.http_get(port) == name, "the web server")
        # From the host: a published port relays 256 connections at once; more are reset at
        # once instead of each taking a thread of the engine and one of the agent.
        peers = []
        try:
            reset_at_connect = 0
            for _ in range(300):
                try:
                    peers.append(socket.create_connection(("127.0.0.1", port), timeout=30))
                except ConnectionResetError:
                    reset_at_connect += 1
            counts = connection_states(peers, reset_at_connect)
            # (A relay that ended early, "closed", lets one more in.)
            assert counts["open"] <= 256 and counts["reset"] >= 300 - 256 - counts["closed"], counts
            # Everyone else is still served.
            assert engine.docker("exec", name, "echo", "exec works", timeout=120).stdout == "exec works\n"
            assert engine.docker("run", "--rm", "busybox", "echo", "run works", timeout=120).stdout == "run works\n"
        finally:
            for peer in peers:
                peer.close()
        # The slots come back: the port serves again.
        until(lambda: conftest.http_get(port) == name, "the web server again")

        # Inside the VM: the agent's relays of the ports (where connections to the host alias
        # land) have the same bound per port, and one per container over all its ports, so
        # the agent, the VM's init, keeps its threads.
        _, before = conftest.agent_sh(engine, "ls /proc/1/task | wc -l")
        for count, ports, bound in ((400, [port], 256), (600, [port, second, third], 512)):
            code, output = conftest.agent_sh(
                engine, "perl -MIO::Socket::INET -e '%s' %d %s" % (FLOOD_GUEST, count, " ".join(map(str, ports))),
                timeout=300)
            assert code == 0, output
            threads, reset, closed, still_open = (int(word) for word in output.split())
            assert still_open <= bound and reset >= count - bound - closed, (ports, output)
            assert threads <= int(before) + bound + 16, (before, output)
            assert engine.docker("exec", name, "echo", "exec works", timeout=120).stdout == "exec works\n"
    finally:
        engine.docker("rm", "-f", name, check=False)


# A container that holds as many TCP connections to its name service as it may have (and a
# few more, which the service closes), asking for `ARGV[0]` on each every two seconds so that
# none of them goes idle; it notes how many it opened once they are all in.
DNS_HOG = r"""
use IO::Socket::INET;
$SIG{PIPE} = "IGNORE";
my @s;
for (1 .. 70) {
    my $c = IO::Socket::INET->new(PeerAddr => "127.0.0.11", PeerPort => 53, Proto => "tcp", Timeout => 10) or last;
    push @s, $c;
}
my $q = pack("n6", 1, 0x0100, 1, 0, 0, 0) . join("", map { chr(length $_) . $_ } split /\./, $ARGV[0]) . "\0"
    . pack("n2", 1, 1);
for my $round (1 .. 60) {
    print $_ pack("n", length $q) . $q for @s;
    if ($round == 2) { open(M, ">/tmp/held"); print M scalar(@s), "\n"; close(M) }
    sleep 2;
    for my $c (@s) { my $b; sysread($c, $b, 65536) if $c->opened }
}
"""
# One query over a fresh TCP connection: the answer's rcode and count of A records.
DNS_ASK = r"""
use IO::Socket::INET;
my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.11", PeerPort => 53, Proto => "tcp", Timeout => 10)
    or die "connect: $!";
my $q = pack("n6", 7, 0x0100, 1, 0, 0, 0) . join("", map { chr(length $_) . $_ } split /\./, $ARGV[0]) . "\0"
    . pack("n2", 1, 1);
print $s pack("n", length $q) . $q;
my $b = "";
while (length $b < 2 || length $b < 2 + unpack("n", $b)) {
    sysread($s, $b, 65536, length $b) or die "the connection ended after " . length($b) . " bytes";
}
my ($id, $flags, $questions, $count) = unpack("n4", substr($b, 2));
print "rcode=", $flags & 15, " answers=$count\n";
"""


def test_one_containers_dns_connections_leave_anothers_alone(engine):
    net = unique("net")
    hog, client = unique("hog"), unique("asker")
    engine.docker("network", "create", net)
    try:
        for name in (hog, client):
            engine.docker("run", "-d", "--name", name, "--network", net, "debian-min", "sleep", "3600")
        engine.docker("exec", "-d", hog, "perl", "-e", DNS_HOG, client)
        until(lambda: engine.docker("exec", hog, "cat", "/tmp/held", check=False).stdout.strip() == "70",
              "the name service connections of one container")
        # The other container's query over TCP is answered although the first holds as many
        # connections as one container may.
        asked = engine.docker("exec", client, "perl", "-e", DNS_ASK, hog, check=False, timeout=120)
        assert asked.returncode == 0 and asked.stdout == "rcode=0 answers=1\n", asked.stdout + asked.stderr
    finally:
        engine.docker("rm", "-f", hog, client, check=False)
        engine.docker("network", "rm", net, check=False)
