"""Container networks in the real VM: the agent applies a bundle's network plan
when a RUN starts and takes it down when the run ends, however it ends.

Containers run from hand-made bundles with a BusyBox root, through the agent's
RUN request as the engine sends it (torka-vm-driver, tests/e2e/fixtures). Every
address lies inside the VM: the networks' own subnets, and a stand-in for "the
world outside" made in the VM itself, a namespace behind a veth pair with no
route back to any container network, so only masqueraded traffic gets answers
from it. Nothing leaves the VM."""
import json
import os
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures"))
from vm_driver import VmDriver, b64  # noqa: E402

WORK = "/data/net-test"
ROOTFS = WORK + "/rootfs"
OUTSIDE = "198.18.0.2"  # the stand-in's address; the VM holds 198.18.0.1/24 on its side


class Network:
    def __init__(self, number, internal=False, masquerade=True, mtu=1500):
        self.number = number
        self.bridge = "br-e2enet%d" % number
        self.subnet = "172.30.%d.0/24" % number
        self.gateway = "172.30.%d.1" % number
        self.internal = internal
        self.masquerade = masquerade
        self.mtu = mtu

    def address(self, host):
        return "172.30.%d.%d" % (self.number, host)

    def mac(self, host):
        return "02:42:ac:1e:%02x:%02x" % (self.number, host)

    def bridge_line(self):
        return "bridge %s %s/24 %s %s %d %d %d" % (self.bridge, self.gateway, self.subnet, self.mac(1),
                                                   int(self.internal), int(self.masquerade), self.mtu)


ONE = Network(1, mtu=1400)
TWO = Network(2)
INTERNAL = Network(3, internal=True)
PLAIN = Network(4, masquerade=False)


def plan(run, endpoints, route=True):
    """The plan text for a run with endpoints given as (network, host number, host veth)."""
    lines = ["run " + run]
    seen = []
    for network, _, _ in endpoints:
        if network not in seen:
            seen.append(network)
            lines.append(network.bridge_line())
    for index, (network, host, veth) in enumerate(endpoints):
        lines.append("endpoint %s eth%d %s %s/24 %s %d" % (veth, index, network.mac(host), network.address(host),
                                                          network.bridge, network.mtu))
    if route and endpoints:
        lines.append("route " + endpoints[0][0].gateway)
    return "\n".join(lines) + "\n"


def sh(vm, command):
    output, status = vm.sh(command)
    assert status == 0, (command, output)
    return output


@pytest.fixture(scope="module")
def vm():
    driver = VmDriver(args=["--memory", "1024", "--cpus", "2"])
    try:
        driver.start()
        driver.must("start", 180)
        yield driver
    finally:
        driver.cleanup()


@pytest.fixture(scope="module")
def default_config(vm):
    """The runtime's default bundle configuration, and a BusyBox root for every container."""
    text = sh(vm, "set -e; mkdir -p %s/bin; cp /bin/busybox.static %s/bin/busybox; cd %s; "
                  "[ -f config.json ] || crun spec; cat config.json" % (ROOTFS, ROOTFS, WORK))
    return json.loads(text)


@pytest.fixture(scope="module")
def outside(vm):
    """A namespace standing for the world outside the VM, reached through the VM's routing."""
    sh(vm, "set -e; ip netns add e2e-outside; "
           "ip link add tkout0 type veth peer name tkout1 netns e2e-outside; "
           "ip addr add 198.18.0.1/24 dev tkout0; ip link set tkout0 up; "
           "ip -n e2e-outside addr add %s/24 dev tkout1; ip -n e2e-outside link set tkout1 up; "
           "ip -n e2e-outside link set lo up" % OUTSIDE)
    yield OUTSIDE
    vm.sh("ip link del tkout0; ip netns del e2e-outside")


def bundle(vm, default_config, run, script, plan_text, args=None):
    """A bundle whose container runs `script` under BusyBox sh (or `args`) in the namespace of `run`."""
    config = json.loads(json.dumps(default_config))
    config["process"]["terminal"] = False
    config["process"]["args"] = args or ["/bin/busybox", "sh", "-c", script]
    for kind in ("bounding", "effective", "permitted"):
        config["process"]["capabilities"][kind] = sorted(set(config["process"]["capabilities"][kind]) |
                                                         {"CAP_NET_RAW"})  # for ping
    config["root"] = {"path": ROOTFS, "readonly": True}
    config["hostname"] = run
    namespaces = [n for n in config["linux"]["namespaces"] if n["type"] != "network"]
    config["linux"]["namespaces"] = namespaces + [{"type": "network", "path": "/run/netns/" + run}]
    folder = "%s/%s" % (WORK, run)
    files = "mkdir -p %s && echo %s | base64 -d > %s/config.json" % (folder, b64(json.dumps(config)), folder)
    if plan_text is not None:
        files += " && echo %s | base64 -d > %s/network" % (b64(plan_text), folder)
    sh(vm, files)
    return folder


def output_of(frames, kind="stdout"):
    return "".join(f["data"] for f in frames if f["kind"] == kind)


def exit_of(frames):
    assert frames and frames[-1]["kind"] == "exited", frames
    return frames[-1]["number"]


def leftovers(vm):
    """The test's namespaces and veths still in the VM."""
    names = sh(vm, "ip netns list; ip -o link show").split()
    return sorted({n.split("@")[0].rstrip(":") for n in names if n.startswith(("e2e-net", "vhe2e"))})


def probe(address):
    return "busybox ping -c 1 -W 3 %s >/dev/null 2>&1 && echo reached %s || echo missed %s; " % (
        address, address, address)


def test_containers_of_one_network_reach_each_other_and_nothing_else(vm, default_config, outside):
    # A waits on its input while the others probe it.
    a = bundle(vm, default_config, "e2e-net-a", "busybox cat; echo a ends", plan("e2e-net-a", [(ONE, 2, "vhe2e-a")]))
    assert vm.must("run-start e2e-net-a " + a)["started"]

    # While A runs: its namespace, its veth on the bridge, the bridge's address and MTU.
    assert "e2e-net-a" in sh(vm, "ip netns list")
    assert "master %s" % ONE.bridge in sh(vm, "ip -o link show vhe2e-a")
    bridge = sh(vm, "ip -o link show %s; ip -o addr show %s" % (ONE.bridge, ONE.bridge))
    assert "mtu 1400" in bridge and ONE.mac(1) in bridge and "inet %s/24" % ONE.gateway in bridge

    # B on the same network: its interface as the plan says, and A answers.
    b = bundle(vm, default_config, "e2e-net-b",
               "busybox ip -o link show lo; busybox ip -o link show eth0; busybox ip -o addr show eth0; "
               "busybox ip route; " + probe(ONE.address(2)) + probe(outside),
               plan("e2e-net-b", [(ONE, 3, "vhe2e-b")]))
    frames = vm.run("e2e-net-b", b)
    seen = output_of(frames)
    assert exit_of(frames) == 0, frames
    assert "lo: <LOOPBACK,UP" in seen
    assert "eth0@" in seen and "mtu 1400" in seen and "link/ether %s" % ONE.mac(3) in seen
    assert "inet %s/24" % ONE.address(3) in seen
    assert "default via %s dev eth0" % ONE.gateway in seen
    assert "reached %s" % ONE.address(2) in seen
    # Masqueraded: the stand-in has no route back to the network, yet it answers.
    assert "reached %s" % outside in seen

    # Containers of other networks: their own gateway answers, A never does, and only a
    # network that masquerades and isn't internal gets answers from outside.
    for network, gets_out in ((TWO, True), (INTERNAL, False), (PLAIN, False)):
        run = "e2e-net-%d" % network.number
        folder = bundle(vm, default_config, run, probe(network.gateway) + probe(ONE.address(2)) + probe(outside),
                        plan(run, [(network, 2, "vhe2e-%d" % network.number)]))
        frames = vm.run(run, folder)
        seen = output_of(frames)
        assert exit_of(frames) == 0, frames
        assert "reached %s" % network.gateway in seen, (run, seen)
        assert "missed %s" % ONE.address(2) in seen, (run, seen)
        assert ("reached %s" if gets_out else "missed %s") % outside in seen, (run, seen)

    # A is still reachable after all that, and ends normally.
    frames = vm.must("run-finish e2e-net-a")["frames"]
    assert exit_of(frames) == 0 and "a ends" in output_of(frames)

    # Every run took its namespace and veth pair with it; the bridges stay for the next runs.
    assert leftovers(vm) == []
    bridges = sh(vm, "ip -o link show type bridge")
    for network in (ONE, TWO, INTERNAL, PLAIN):
        assert network.bridge in bridges


def test_a_network_change_adds_and_removes_an_endpoint_of_a_running_container(vm, default_config):
    folder = bundle(vm, default_config, "e2e-net-c", "busybox cat; busybox ip -o addr", plan("e2e-net-c", [(ONE, 4, "vhe2e-c")]))
    assert vm.must("run-start e2e-net-c " + folder)["started"]
    change = "%s\nendpoint vhe2e-c2 eth1 %s %s/24 %s %d\n" % (TWO.bridge_line(), TWO.mac(4), TWO.address(4),
                                                             TWO.bridge, TWO.mtu)
    answer = vm.must("send %s %s" % (b64("NET e2e-net-c"), b64(change)))
    assert answer["status"] == 0, answer
    assert "inet %s/24" % TWO.address(4) in sh(vm, "ip -n e2e-net-c -o addr show eth1")
    assert "master %s" % TWO.bridge in sh(vm, "ip -o link show vhe2e-c2")

    # Only the run's own endpoints can be taken away.
    answer = vm.must("send %s %s" % (b64("NET e2e-net-c"), b64("unendpoint tkout0\n")))
    assert answer["status"] == 1 and "isn't an endpoint of the run" in answer["output"]
    answer = vm.must("send %s %s" % (b64("NET e2e-net-c"), b64("unendpoint vhe2e-c2\nnoroute\n")))
    assert answer["status"] == 0, answer

    frames = vm.must("run-finish e2e-net-c")["frames"]
    seen = output_of(frames)
    assert exit_of(frames) == 0 and "inet %s/24" % ONE.address(4) in seen and TWO.address(4) not in seen
    assert leftovers(vm) == []


def test_a_run_that_fails_or_is_refused_leaves_no_network(vm, default_config):
    # The runtime fails: the program doesn't exist in the root.
    folder = bundle(vm, default_config, "e2e-net-f", "", plan("e2e-net-f", [(ONE, 5, "vhe2e-f")]), args=["/bin/missing"])
    frames = vm.run("e2e-net-f", folder)
    assert exit_of(frames) != 0
    assert leftovers(vm) == []

    # The plan breaks halfway: the second endpoint's multicast MAC can't be brought up.
    bad = plan("e2e-net-g", [(ONE, 6, "vhe2e-g"), (TWO, 6, "vhe2e-g2")]).replace(TWO.mac(6), "03:00:00:00:00:01")
    folder = bundle(vm, default_config, "e2e-net-g", "echo never", bad)
    frames = vm.run("e2e-net-g", folder)
    assert [f["kind"] for f in frames] == ["stderr", "exited"] and exit_of(frames) == 1
    assert output_of(frames, "stderr").startswith("The container's network couldn't be set up in the VM: ")
    assert leftovers(vm) == []

    # Malformed plans never reach a command.
    for text, reason in [
        ("run e2e-net-h\nendpoint vhe2e-h eth0 02:42:zz:00:00:01 172.30.1.9/24 %s 1500\n" % ONE.bridge,
         "line 2: endpoint: bad MAC address"),
        ("run e2e-net-h\nendpoint vhe2e-h eth0 02:42:ac:1e:01:09 172.30.1.9/24 eth0 1500\n",
         "names the bridge eth0, which no plan made"),
        ("run ../h\n", "bad run name"),
    ]:
        folder = bundle(vm, default_config, "e2e-net-h", "echo never", text)
        frames = vm.run("e2e-net-h", folder)
        assert [f["kind"] for f in frames] == ["stderr", "exited"] and exit_of(frames) == 1
        assert reason in output_of(frames, "stderr")
    assert leftovers(vm) == []
    assert "vhe2e" not in sh(vm, "ip -o link show")


def test_the_network_outlives_a_dropped_connection_until_the_container_ends(vm, default_config):
    folder = bundle(vm, default_config, "e2e-net-d", "exec busybox sleep 600", plan("e2e-net-d", [(ONE, 7, "vhe2e-d")]))
    assert vm.must("run-start e2e-net-d " + folder)["started"]
    vm.must("run-drop e2e-net-d")
    # The engine went away, the container didn't: its network stays (a moment for the agent
    # to notice the dropped connection first).
    time.sleep(1)
    assert '"running"' in sh(vm, "crun state e2e-net-d")
    assert leftovers(vm) == ["e2e-net-d", "vhe2e-d"]
    sh(vm, "crun kill e2e-net-d KILL")
    deadline = time.monotonic() + 60
    while leftovers(vm) and time.monotonic() < deadline:
        time.sleep(0.5)
    assert leftovers(vm) == []
