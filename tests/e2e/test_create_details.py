"""Details that clients read back from create and inspect and compare with Docker's: the
driver options of a volume (kept, shown and applied as a bind of a shared folder), the
refusal of an isolation other than the default, the real-time CPU members, tmpfs mounts in
Mounts, image ids passed as image references, and the HostConfig members that are always
filled, at the newest API version (the docker CLI) and at 1.38 (what Compose 1.29 speaks).

The tests share one engine with busybox pulled from a local registry standing in for
Docker Hub; each test uses names of its own."""
import json
import os

import pytest

import conftest
from conftest import image_id, inspect, unique


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


def created(engine, *args):
    """The id of a container made with `docker create <args>`."""
    return engine.docker("create", *args).stdout.strip()


def refused(engine, *args):
    """The error text of a docker command that must fail."""
    result = engine.docker(*args, check=False)
    assert result.returncode != 0, (args, result.stdout)
    return result.stderr


# ---- Volume driver options ----

def test_bind_volume_keeps_its_options_and_mounts_the_folder(engine, home_folder):
    folder = os.path.join(home_folder, "shared")
    os.makedirs(folder)
    with open(os.path.join(folder, "from-host"), "w") as stream:
        stream.write("host text\n")
    name = unique("bindvol")
    engine.docker("volume", "create", "-d", "local", "-o", "type=none", "-o", "o=bind", "-o", "device=" + folder, name)
    options = {"type": "none", "o": "bind", "device": folder}

    [volume] = json.loads(engine.docker("volume", "inspect", name).stdout)
    assert volume["Options"] == options
    status, listed = engine.json("GET", "/volumes")
    assert status == 200
    assert [v["Options"] for v in listed["Volumes"] if v["Name"] == name] == [options]
    # The CLI's own view, which Compose's comparison mirrors.
    assert json.loads(engine.docker("volume", "inspect", "--format", "{{json .Options}}", name).stdout) == options

    # The container sees the host folder itself, both ways; inspect shows the volume.
    run = engine.docker("run", "--rm", "-v", name + ":/data", "busybox", "sh", "-c",
                        "cat /data/from-host; echo container text > /data/from-container")
    assert run.stdout == "host text\n"
    with open(os.path.join(folder, "from-container")) as stream:
        assert stream.read() == "container text\n"
    holder = created(engine, "-v", name + ":/data", "busybox")
    [mount] = inspect(engine, holder)["Mounts"]
    assert (mount["Type"], mount["Name"], mount["Destination"]) == ("volume", name, "/data")
    assert mount["Source"] == "/data/volumes/%s/_data" % name

    # Removing the volume leaves the host folder and its files alone.
    engine.docker("rm", holder)
    engine.docker("volume", "rm", name)
    assert sorted(os.listdir(folder)) == ["from-container", "from-host"]


def test_bind_volume_options_from_a_mount(engine, home_folder):
    name = unique("mountvol")
    run = engine.docker("run", "--rm", "--mount",
                        "type=volume,src=%s,dst=/d,volume-opt=type=none,volume-opt=o=bind,volume-opt=device=%s"
                        % (name, home_folder), "busybox", "sh", "-c", "echo made > /d/by-mount")
    assert run.returncode == 0
    with open(os.path.join(home_folder, "by-mount")) as stream:
        assert stream.read() == "made\n"
    [volume] = json.loads(engine.docker("volume", "inspect", name).stdout)
    assert volume["Options"] == {"type": "none", "o": "bind", "device": home_folder}
    engine.docker("volume", "rm", name)


def test_volume_options_the_vm_cant_apply_are_refused(engine, home_folder):
    # A folder outside every share: the VM can't reach it, and the message says so.
    outside = refused(engine, "volume", "create", "-o", "type=none", "-o", "o=bind", "-o", "device=/etc",
                      unique("unshared"))
    assert "isn't shared with Torka's container VM" in outside
    mounted = refused(engine, "create", "--mount",
                      "type=volume,src=%s,dst=/d,volume-opt=type=none,volume-opt=o=bind,volume-opt=device=/etc"
                      % unique("unshared"), "busybox")
    assert "isn't shared with Torka's container VM" in mounted

    assert 'invalid option key: "colour"' in refused(engine, "volume", "create", "-o", "colour=red", unique("v"))
    assert 'missing required option: "device"' in refused(engine, "volume", "create", "-o", "type=none", unique("v"))
    # A file system or a network share to mount would silently be a plain folder: refused.
    assert "invalid volume options type=nfs" in refused(
        engine, "volume", "create", "-o", "type=nfs", "-o", "o=addr=127.0.0.1", "-o", "device=:/export", unique("v"))
    # None of the refused volumes exists.
    assert not [n for n in engine.docker("volume", "ls", "-q").stdout.split() if n.startswith(("unshared", "v-"))]

    # A bind volume whose folder went away is refused at the start, before anything mounts.
    gone = os.path.join(home_folder, "gone")
    os.makedirs(gone)
    name = unique("gonevol")
    engine.docker("volume", "create", "-o", "type=none", "-o", "o=bind", "-o", "device=" + gone, name)
    os.rmdir(gone)
    assert "bind source path does not exist: " + gone in refused(
        engine, "run", "--rm", "-v", name + ":/d", "busybox", "true")
    engine.docker("volume", "rm", name)


def test_volume_options_survive_an_engine_restart(make_engine, home_folder):
    first = make_engine().start()
    first.docker("volume", "create", "-o", "type=none", "-o", "o=bind,ro", "-o", "device=" + home_folder, "kept")
    assert first.stop() == 0
    second = make_engine(root=first.root).start()
    [volume] = json.loads(second.docker("volume", "inspect", "kept").stdout)
    assert volume["Options"] == {"type": "none", "o": "bind,ro", "device": home_folder}


# ---- Isolation and real-time CPU ----

def test_only_the_default_isolation_is_taken(engine):
    for value in ("hyperv", "process"):
        text = refused(engine, "run", "--rm", "--isolation=" + value, "busybox", "true")
        assert "invalid isolation (%s): linux only supports 'default'" % value in text
    status, answer = engine.json("POST", "/containers/create", {"Image": "busybox", "HostConfig": {"Isolation": "x"}})
    assert (status, answer["message"]) == (400, "invalid isolation (x): linux only supports 'default'")

    container = created(engine, "--isolation=default", "busybox")
    assert inspect(engine, container)["HostConfig"]["Isolation"] == "default"
    engine.docker("rm", container)


def test_realtime_cpu_members_read_back_and_are_refused_when_asked_for(engine):
    status, answer = engine.json("POST", "/v1.38/containers/create", {"Image": "busybox"})
    assert status == 201, answer
    status, details = engine.json("GET", "/v1.38/containers/%s/json" % answer["Id"])
    assert (details["HostConfig"]["CpuRealtimeRuntime"], details["HostConfig"]["CpuRealtimePeriod"]) == (0, 0)
    engine.docker("rm", answer["Id"])

    # The VM's kernel has no real-time group scheduling (cgroup v2): a budget is refused.
    assert "Your kernel does not support cgroup cpu real-time runtime" in refused(
        engine, "create", "--cpu-rt-runtime", "950000", "busybox")
    assert "Your kernel does not support cgroup cpu real-time period" in refused(
        engine, "create", "--cpu-rt-period", "1000000", "busybox")
    keeper = created(engine, "busybox")
    assert "Your kernel does not support cgroup cpu real-time runtime" in refused(
        engine, "update", "--cpu-rt-runtime", "950000", keeper)
    engine.docker("rm", keeper)


# ---- tmpfs in Mounts ----

def test_tmpfs_option_is_not_listed_in_mounts(engine):
    plain = created(engine, "--tmpfs", "/t", "busybox")
    details = inspect(engine, plain)
    assert details["Mounts"] == []
    assert details["HostConfig"]["Tmpfs"] == {"/t": ""}

    mounted = created(engine, "--mount", "type=tmpfs,dst=/m", "--tmpfs", "/t:size=1m", "busybox")
    details = inspect(engine, mounted)
    assert details["Mounts"] == [
        {"Type": "tmpfs", "Source": "", "Destination": "/m", "Mode": "", "RW": True, "Propagation": ""}]
    assert [c["Mounts"] for c in engine.json("GET", "/containers/json?all=1")[1] if c["Id"] == mounted] == \
        [details["Mounts"]]

    # Unlisted is still mounted.
    run = engine.docker("run", "--rm", "--tmpfs", "/t", "busybox", "grep", "-c", " /t tmpfs ", "/proc/mounts")
    assert run.stdout.strip() == "1"
    engine.docker("rm", plain, mounted)


# ---- Image ids as references ----

def test_image_ids_are_resolved_locally(engine):
    full = image_id(engine, "busybox")
    assert full.startswith("sha256:") and len(full) == 71
    for reference in (full, full[:15], full[7:19]):
        container = created(engine, reference)
        assert inspect(engine, container)["Image"] == full, reference
        engine.docker("rm", container)

    # An id no local image has is missing: nothing asks a registry for it.
    missing = "sha256:" + ("0" if not full[7:].startswith("0") else "1") * 8
    text = refused(engine, "create", missing)
    assert "No such image: " + missing in text
    assert "manifest" not in text
    status, _, body = engine.request("POST", "/images/create?fromImage=sha256&tag=" + missing[7:])
    assert status == 404 and json.loads(body)["message"] == "No such image: " + missing


# ---- HostConfig members that are always filled ----

# Every HostConfig member Docker shows for a container that set nothing, with the kind of
# value and the value read back: "list" members may be null or empty (the CLI sends empty
# lists, Compose's client sends nothing); "optional" limits are null or the "unset" value a
# client sent (the CLI sends MemorySwappiness -1, PidsLimit 0, OomKillDisable false); "one
# of" texts are kept as the client sent them; the others must equal the value given, of
# the same JSON type.
ALWAYS_FILLED = [
    ("Binds", "list", None),
    ("ContainerIDFile", "text", ""),
    ("LogConfig", "object", {"Type": "json-file", "Config": {}}),
    ("NetworkMode", "one of", ("bridge", "default")),
    ("PortBindings", "object", {}),
    ("RestartPolicy", "object", {"Name": "no", "MaximumRetryCount": 0}),
    ("AutoRemove", "flag", False),
    ("VolumeDriver", "text", ""),
    ("VolumesFrom", "list", None),
    ("ConsoleSize", "list", [0, 0]),
    ("CapAdd", "list", None),
    ("CapDrop", "list", None),
    ("CgroupnsMode", "text", "private"),
    ("Dns", "list", None),
    ("DnsOptions", "list", None),
    ("DnsSearch", "list", None),
    ("ExtraHosts", "list", None),
    ("GroupAdd", "list", None),
    ("IpcMode", "text", "private"),
    ("Cgroup", "text", ""),
    ("Links", "list", None),
    ("OomScoreAdj", "number", 0),
    ("PidMode", "text", ""),
    ("Privileged", "flag", False),
    ("PublishAllPorts", "flag", False),
    ("ReadonlyRootfs", "flag", False),
    ("SecurityOpt", "list", None),
    ("UTSMode", "text", ""),
    ("UsernsMode", "text", ""),
    ("ShmSize", "number", 67108864),
    ("Runtime", "text", "runc"),
    ("Isolation", "text", ""),
    ("CpuShares", "number", 0),
    ("Memory", "number", 0),
    ("NanoCpus", "number", 0),
    ("CgroupParent", "text", ""),
    ("BlkioWeight", "number", 0),
    ("BlkioWeightDevice", "list", None),
    ("BlkioDeviceReadBps", "list", None),
    ("BlkioDeviceWriteBps", "list", None),
    ("BlkioDeviceReadIOps", "list", None),
    ("BlkioDeviceWriteIOps", "list", None),
    ("CpuPeriod", "number", 0),
    ("CpuQuota", "number", 0),
    ("CpuRealtimePeriod", "number", 0),
    ("CpuRealtimeRuntime", "number", 0),
    ("CpusetCpus", "text", ""),
    ("CpusetMems", "text", ""),
    ("Devices", "list", None),
    ("DeviceCgroupRules", "list", None),
    ("DeviceRequests", "list", None),
    ("MemoryReservation", "number", 0),
    ("MemorySwap", "number", 0),
    ("MemorySwappiness", "optional", None),
    ("OomKillDisable", "optional", None),
    ("PidsLimit", "optional", None),
    ("Ulimits", "list", None),
    ("CpuCount", "number", 0),
    ("CpuPercent", "number", 0),
    ("IOMaximumIOps", "number", 0),
    ("IOMaximumBandwidth", "number", 0),
    ("MaskedPaths", "paths", None),
    ("ReadonlyPaths", "paths", None),
]


def check_filled(host, how):
    wrong = []
    for member, kind, value in ALWAYS_FILLED:
        if member not in host:
            wrong.append("%s missing" % member)
            continue
        got = host[member]
        if kind == "list":
            good = got == value if value is not None else got in (None, [])
        elif kind == "optional":
            good = got is None or (type(got) in (int, bool) and got in (False, 0, -1))
        elif kind == "one of":
            good = got in value
        elif kind == "paths":
            good = isinstance(got, list) and got and all(isinstance(p, str) and p.startswith("/") for p in got)
        else:
            good = got == value and type(got) is type(value)
        if not good:
            wrong.append("%s: %r" % (member, got))
    assert not wrong, "%s: %s" % (how, wrong)


def test_plain_create_fills_every_always_filled_member(engine):
    cli = created(engine, "busybox")
    check_filled(inspect(engine, cli)["HostConfig"], "docker create (newest API)")

    # What Compose 1.29's client sends at 1.38: only the image and what the file set.
    status, answer = engine.json("POST", "/v1.38/containers/create", {"Image": "busybox", "HostConfig": {}})
    assert status == 201, answer
    status, details = engine.json("GET", "/v1.38/containers/%s/json" % answer["Id"])
    check_filled(details["HostConfig"], "create at 1.38")
    # Read again at the newest version: the same config, member by member.
    status, newest = engine.json("GET", "/containers/%s/json" % answer["Id"])
    assert newest["HostConfig"] == details["HostConfig"]
    # A client that sent null for a text reads back its empty value, as Docker decodes it.
    status, answer_null = engine.json("POST", "/v1.38/containers/create",
                                      {"Image": "busybox", "HostConfig": {"PidMode": None, "IpcMode": None}})
    status, with_nulls = engine.json("GET", "/v1.38/containers/%s/json" % answer_null["Id"])
    assert (with_nulls["HostConfig"]["PidMode"], with_nulls["HostConfig"]["IpcMode"]) == ("", "private")
    engine.docker("rm", cli, answer["Id"], answer_null["Id"])
