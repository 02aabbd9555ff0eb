"""The name service at 127.0.0.11 over TCP, with the real docker CLI against the real
engine and its real VM.

A client in a debian-min container (perl-base has sockets) writes each query as a 2-byte
length and the message, several on one connection, and reads the answers the same way:
names of the table come from the table, other names go to the container's own name
server over TCP and come back whole, however long. Nothing leaves the machine: the only
name server that answers is a perl one in another container of the test, and the other
clients have none that answers, or none at all."""
import time

import pytest

import conftest
from conftest import address_on, unique

# Sends one A query per argument on one TCP connection to 127.0.0.11:53, all at once,
# then reads the answers in turn; one line per answer: the name asked, id, rcode, the
# truncation bit, the answer count and the A addresses.
CLIENT = r'''
use IO::Socket::INET;
my $s = IO::Socket::INET->new(PeerAddr => "127.0.0.11", PeerPort => 53, Proto => "tcp", Timeout => 10)
    or die "connect: $!";
my $id = 0x4240;
my $out = "";
for my $name (@ARGV) {
    my $q = pack("n6", $id++, 0x0100, 1, 0, 0, 0);
    $q .= join("", map { chr(length $_) . $_ } split /\./, $name) . "\0" . pack("n2", 1, 1);
    $out .= pack("n", length $q) . $q;
}
print $s $out;
sub take {
    my $n = shift;
    my $b = "";
    while (length $b < $n) {
        my $r = sysread($s, $b, $n - length $b, length $b);
        die "the connection ended after " . length($b) . " of $n bytes" unless $r;
    }
    return $b;
}
for my $name (@ARGV) {
    my ($length) = unpack("n", take(2));
    my $m = take($length);
    my ($rid, $flags, $questions, $count) = unpack("n4", $m);
    my $at = 12;
    $at += 1 + ord(substr($m, $at, 1)) while ord(substr($m, $at, 1));
    $at += 5;
    my @addresses;
    for (1 .. $count) {
        my ($type, $class, $ttl, $size) = unpack("n2 N n", substr($m, $at + 2, 10));
        push @addresses, join(".", unpack("C4", substr($m, $at + 12, 4))) if $type == 1;
        $at += 12 + $size;
    }
    printf "%s id=%d rcode=%d tc=%d answers=%d %s\n", $name, $rid, $flags & 15, ($flags >> 9) & 1, $count,
        join(",", @addresses);
}
'''

# A name server over TCP only: every question gets 100 A records 10.1.0.1 ... 10.1.0.100,
# far more than a 512-byte UDP answer holds.
UPSTREAM = r'''
use IO::Socket::INET;
my $l = IO::Socket::INET->new(LocalPort => 53, Proto => "tcp", Listen => 8, ReuseAddr => 1) or die "listen: $!";
while (my $c = $l->accept) {
    while (1) {
        my $h = "";
        last unless sysread($c, $h, 2) == 2;
        my $length = unpack("n", $h);
        my $q = "";
        while (length $q < $length) { last unless sysread($c, $q, $length - length $q, length $q) }
        my $end = 12;
        $end += 1 + ord(substr($q, $end, 1)) while ord(substr($q, $end, 1));
        $end += 5;
        my $a = pack("n6", unpack("n", $q), 0x8180, 1, 100, 0, 0) . substr($q, 12, $end - 12);
        $a .= pack("n3 N n C4", 0xc00c, 1, 1, 60, 4, 10, 1, 0, $_) for 1 .. 100;
        syswrite($c, pack("n", length $a) . $a);
    }
}
'''


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine(pulls=("busybox", "debian-min"))


def wait_listening(engine, container, port):
    """Waits until a server in the container listens on its TCP port; the limit only keeps
    a broken run from hanging."""
    probe = 'exit(IO::Socket::INET->new(PeerAddr => "127.0.0.1", PeerPort => %d) ? 0 : 1)' % port
    deadline = time.time() + 120
    while time.time() < deadline:
        if engine.docker("exec", container, "perl", "-MIO::Socket::INET", "-e", probe, check=False).returncode == 0:
            return
        time.sleep(0.5)
    raise AssertionError("%s doesn't listen on port %d" % (container, port))


def ask_over_tcp(engine, client, *names):
    """The answers a container gets over one TCP connection, by the name asked."""
    result = engine.docker("exec", client, "perl", "-e", CLIENT, *names, check=False, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    answers = {}
    for line in result.stdout.splitlines():
        name, rest = line.split(" ", 1)
        fields = dict(word.split("=") for word in rest.split(" ") if "=" in word)
        addresses = rest.split(" ")[4] if len(rest.split(" ")) > 4 else ""
        answers[name] = {"rcode": int(fields["rcode"]), "tc": int(fields["tc"]), "answers": int(fields["answers"]),
                         "addresses": [a for a in addresses.split(",") if a], "id": int(fields["id"])}
    assert list(answers) == list(dict.fromkeys(names)), result.stdout
    return answers


def test_tcp_queries_get_table_names_and_whole_forwarded_answers(engine):
    net = unique("net")
    engine.docker("network", "create", net)
    srv, upstream, client = unique("srv"), unique("upstream"), unique("client")
    try:
        engine.docker("run", "-d", "--name", srv, "--network", net, "busybox", "sleep", "3600")
        # The name server runs on the default bridge: on a user network the name service
        # holds port 53 of every address in the container.
        engine.docker("run", "-d", "--name", upstream, "debian-min", "perl", "-e", UPSTREAM)
        wait_listening(engine, upstream, 53)
        # The client's own name server is the perl one: names the table doesn't hold go there.
        engine.docker("run", "-d", "--name", client, "--network", net, "--dns", address_on(engine, upstream, "bridge"),
                      "debian-min", "sleep", "3600")
        answers = ask_over_tcp(engine, client, srv, "big.example", srv + "." + net)
        # Three queries on one connection, answered in turn.
        assert [a["id"] for a in answers.values()] == [0x4240, 0x4241, 0x4242]
        for name in (srv, srv + "." + net):
            assert answers[name]["rcode"] == 0
            assert answers[name]["addresses"] == [address_on(engine, srv, net)]
        # The forwarded answer holds all 100 records, not cut and not marked truncated.
        big = answers["big.example"]
        assert (big["rcode"], big["tc"], big["answers"]) == (0, 0, 100)
        assert big["addresses"] == ["10.1.0.%d" % i for i in range(1, 101)]
    finally:
        engine.docker("rm", "-f", srv, upstream, client, check=False)
        engine.docker("network", "rm", net, check=False)


def test_unknown_names_over_tcp_get_the_failure_answers(engine):
    """An internal network has no name server at all: NXDOMAIN at once. A client whose
    own name server doesn't answer (the VM's loopback) gets SERVFAIL, as over UDP."""
    internal, plain = unique("internal"), unique("plain")
    engine.docker("network", "create", "--internal", internal)
    engine.docker("network", "create", plain)
    cases = [
        (unique("shut"), ("--network", internal), 3),
        (unique("deaf"), ("--network", plain, "--dns", "127.0.0.1"), 2),
    ]
    try:
        for client, args, _ in cases:
            engine.docker("run", "-d", "--name", client, *args, "debian-min", "sleep", "3600")
        for client, args, rcode in cases:
            nobody = unique("nobody")
            answers = ask_over_tcp(engine, client, nobody, client)
            assert (answers[nobody]["rcode"], answers[nobody]["answers"]) == (rcode, 0), client
            # The connection goes on after a failure: the container's own name follows.
            assert answers[client]["rcode"] == 0 and len(answers[client]["addresses"]) == 1, client
    finally:
        engine.docker("rm", "-f", *[c[0] for c in cases], check=False)
        engine.docker("network", "rm", internal, plain, check=False)
