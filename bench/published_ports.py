#!/usr/bin/python3
"""Published ports: what the host listener and its relay cost, against the agent's own
relay into the same container service without the host listener, in one run.

Parts (--only, comma-separated; all by default):

  throughput  GET of a --mib MiB file from a busybox httpd in a container: through
              its published port on 127.0.0.1 against the same GET sent over the
              agent's PROXY to the container's address (the VM's socket device,
              CONNECT 1024 then "PROXY <address> 80"). Pairs run in turn, A B A B
              ...; the ratio is published speed / floor speed, pair by pair.
              Goal >= 0.9.
  connections new connections per second, each a GET of a small page, one after the
              other for --seconds: published port against PROXY. Goal >= 0.9.
  udp         round trips per second of one-datagram requests to a UDP echo server
              (perl in the debian-min image): the published UDP port against the
              agent's "UDP <address> <port>" with its 2-byte length records.

  bench/published_ports.sh [--runs N] [--only PARTS] [--mib N] [--seconds S]

Needs the engine built (TORKA_BUILD, default build/) and the guest image. The
images come from the local registry fixture of the end-to-end tests through
TORKA_DOCKERHUB_MIRROR; everything runs on loopback and in the engine's VM.
"""
import argparse
import glob
import json
import os
import socket
import statistics
import struct
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))
sys.path.insert(0, os.path.join(REPO, "tests", "fixtures", "registry"))

import conftest  # noqa: E402
import registry as local_registries  # noqa: E402

VM_SIZE = ["--memory", "2048", "--cpus", "2"]
UDP_ECHO = ('$s = IO::Socket::INET->new(LocalPort => 5000, Proto => "udp") or die "$!"; '
            'while (defined($p = recv($s, $d, 65536, 0))) { send($s, $d, 0, $p) }')


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def agent_connection(engine, line):
    """A connection to the VM's agent through its socket device, the request line sent."""
    sockets = glob.glob(os.path.join(engine.sockdir, "torka", "containers-*", "vsock.sock"))
    if not sockets:
        raise RuntimeError("the VM isn't running")
    peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    peer.settimeout(120)
    peer.connect(sockets[0])
    peer.sendall(b"CONNECT 1024\n")
    reply = b""
    while not reply.endswith(b"\n"):
        piece = peer.recv(1)
        if not piece:
            raise RuntimeError("the socket device closed")
        reply += piece
    if not reply.startswith(b"OK"):
        raise RuntimeError("the socket device said %r" % reply)
    peer.sendall(line.encode() + b"\n")
    return peer


def get(connection, path):
    """Sends GET `path` on a connected stream and reads the answer to its end; its size."""
    with connection:
        connection.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        size = 0
        while True:
            piece = connection.recv(1 << 20)
            if not piece:
                break
            size += len(piece)
    return size


def published(port):
    connection = socket.create_connection(("127.0.0.1", port), timeout=120)
    return connection


def spread(values, unit):
    return "%.2f %s (%.2f to %.2f, median of %d)" % (statistics.median(values), unit, min(values), max(values),
                                                     len(values))


def pairs(runs, measure_published, measure_floor):
    """Runs the two measures in turn; the medians and the pair-by-pair ratios."""
    ours, floor, ratios = [], [], []
    for _ in range(runs):
        a = measure_published()
        b = measure_floor()
        ours.append(a)
        floor.append(b)
        ratios.append(a / b)
    return ours, floor, ratios


def wait_for_server(check):
    deadline = time.time() + 180
    while time.time() < deadline:
        try:
            if check():
                return
        except OSError:
            pass
        time.sleep(0.3)
    raise RuntimeError("the server in the container didn't answer")


def bench_throughput(engine, address, port, args):
    expected = args.mib << 20

    def speed(connect):
        start = time.monotonic()
        size = get(connect(), "/blob")
        elapsed = time.monotonic() - start
        if size < expected:
            raise RuntimeError("a GET read %d bytes, fewer than the file's %d" % (size, expected))
        return expected / (1 << 20) / elapsed

    ours, floor, ratios = pairs(args.runs, lambda: speed(lambda: published(port)),
                                lambda: speed(lambda: agent_connection(engine, "PROXY %s 80" % address)))
    print("throughput, %d MiB GET" % args.mib)
    print("  published port: " + spread(ours, "MiB/s"))
    print("  agent PROXY:    " + spread(floor, "MiB/s"))
    print("  ratio:          " + spread(ratios, "x") + "   goal >= 0.9")


def bench_connections(engine, address, port, args):
    def rate(connect):
        count = 0
        end = time.monotonic() + args.seconds
        start = time.monotonic()
        while time.monotonic() < end:
            if get(connect(), "/index.html") == 0:
                raise RuntimeError("an empty answer")
            count += 1
        return count / (time.monotonic() - start)

    ours, floor, ratios = pairs(args.runs, lambda: rate(lambda: published(port)),
                                lambda: rate(lambda: agent_connection(engine, "PROXY %s 80" % address)))
    print("new connections, one GET each, %d s per figure" % args.seconds)
    print("  published port: " + spread(ours, "/s"))
    print("  agent PROXY:    " + spread(floor, "/s"))
    print("  ratio:          " + spread(ratios, "x") + "   goal >= 0.9")


def bench_udp(engine, address, port, args):
    payload = b"x" * 64

    def published_rate():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.settimeout(10)
            peer.connect(("127.0.0.1", port))
            count, start = 0, time.monotonic()
            end = start + args.seconds
            while time.monotonic() < end:
                peer.send(payload)
                if peer.recv(65536) != payload:
                    raise RuntimeError("a wrong echo")
                count += 1
            return count / (time.monotonic() - start)

    def floor_rate():
        with agent_connection(engine, "UDP %s 5000" % address) as relay:
            record = struct.pack(">H", len(payload)) + payload
            count, start = 0, time.monotonic()
            end = start + args.seconds
            while time.monotonic() < end:
                relay.sendall(record)
                data = b""
                while len(data) < len(record):
                    piece = relay.recv(65536)
                    if not piece:
                        raise RuntimeError("the agent's UDP relay ended")
                    data += piece
                if data != record:
                    raise RuntimeError("a wrong echo")
                count += 1
            return count / (time.monotonic() - start)

    # The first datagrams may come before the server listens.
    def echoed():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
            peer.settimeout(1)
            peer.sendto(payload, ("127.0.0.1", port))
            try:
                return peer.recvfrom(65536)[0] == payload
            except socket.timeout:
                return False

    wait_for_server(echoed)
    ours, floor, ratios = pairs(args.runs, published_rate, floor_rate)
    print("UDP round trips, 64-byte datagrams, %d s per figure" % args.seconds)
    print("  published port: " + spread(ours, "/s"))
    print("  agent UDP:      " + spread(floor, "/s"))
    print("  ratio:          " + spread(ratios, "x"))


def container_address(engine, name):
    details = json.loads(engine.docker("inspect", name).stdout)[0]
    return next(iter(details["NetworkSettings"]["Networks"].values()))["IPAddress"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="counted pairs of each part (default 5)")
    parser.add_argument("--only", default="throughput,connections,udp")
    parser.add_argument("--mib", type=int, default=64, help="size of the file of the throughput GET (default 64)")
    parser.add_argument("--seconds", type=int, default=5, help="seconds of each rate figure (default 5)")
    args = parser.parse_args()
    parts = args.only.split(",")
    if not conftest.guest_image_folder():
        sys.exit("the guest image isn't built (run scripts/setup.sh)")

    registries = local_registries.Registries().start()
    engine = conftest.Engine(env={"TORKA_DOCKERHUB_MIRROR": registries.state["plain"]}, args=VM_SIZE)
    try:
        engine.start()
        if {"throughput", "connections"} & set(parts):
            engine.docker("pull", "busybox")
            port = free_port()
            engine.docker("run", "-d", "--name", "bench-web", "-p", "127.0.0.1:%d:80" % port, "busybox", "sh", "-c",
                          "mkdir -p /www && echo hi > /www/index.html && "
                          "dd if=/dev/zero of=/www/blob bs=1M count=%d 2>/dev/null && "
                          "exec httpd -f -p 80 -h /www" % args.mib)
            wait_for_server(lambda: get(published(port), "/blob") >= args.mib << 20)
            address = container_address(engine, "bench-web")
            # One untimed GET each way first: both paths warm.
            get(agent_connection(engine, "PROXY %s 80" % address), "/index.html")
            if "throughput" in parts:
                bench_throughput(engine, address, port, args)
            if "connections" in parts:
                bench_connections(engine, address, port, args)
        if "udp" in parts:
            engine.docker("pull", "debian-min")
            port = free_port(socket.SOCK_DGRAM)
            engine.docker("run", "-d", "--name", "bench-udp", "-p", "127.0.0.1:%d:5000/udp" % port, "debian-min",
                          "perl", "-MIO::Socket::INET", "-e", UDP_ECHO)
            bench_udp(engine, container_address(engine, "bench-udp"), port, args)
    finally:
        engine.cleanup()
        registries.stop()


if __name__ == "__main__":
    main()
