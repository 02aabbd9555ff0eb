"""What a container or a client must not get past, through the real docker CLI, the raw
API and the real VM: an exec keeps its container's confinement; only namespaced
sysctls are taken; a seccomp program planted on the VM's data disk never loads; file
names and command lines can't forge rows of docker diff and docker top; an image that a
container mounts can't be removed; docker export names its entries as Docker does.

The tests share one engine (busybox from a local registry reached through
TORKA_DOCKERHUB_MIRROR); each test uses names of its own."""
import glob
import json
import os
import subprocess
import tarfile

import pytest

import conftest
from conftest import agent_sh, inspect, wait_for

API = "/v1.52"
ERRNO_EPERM = "Operation not permitted"


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


def exec_text(engine, container, command):
    return engine.docker("exec", container, "sh", "-c", command).stdout


# ---- exec ---------------------------------------------------------------------------


def test_exec_keeps_the_containers_confinement(engine):
    engine.docker("run", "-d", "--name", "confined", "--security-opt", "no-new-privileges", "--ulimit",
                  "nofile=256", "--oom-score-adj", "300", "busybox", "sleep", "100000")
    probe = "grep NoNewPrivs /proc/self/status; ulimit -n; cat /proc/self/oom_score_adj"
    # The main process runs so, and so does every exec, a privileged one too.
    assert exec_text(engine, "confined", "grep NoNewPrivs /proc/1/status; cat /proc/1/oom_score_adj").split() == \
        ["NoNewPrivs:", "1", "300"]
    assert exec_text(engine, "confined", probe).split() == ["NoNewPrivs:", "1", "256", "300"]
    privileged = engine.docker("exec", "--privileged", "-u", "0", "confined", "sh", "-c", probe).stdout
    assert privileged.split() == ["NoNewPrivs:", "1", "256", "300"]
    # A plain container's exec keeps the usual settings: the probe tells them apart.
    engine.docker("run", "-d", "--name", "plain", "busybox", "sleep", "100000")
    assert exec_text(engine, "plain", probe).split() == ["NoNewPrivs:", "0", "1048576", "0"]
    engine.docker("rm", "-f", "confined", "plain")


# ---- sysctls --------------------------------------------------------------------------


def create_status(engine, host_config):
    status, answer = engine.json("POST", API + "/containers/create",
                                 {"Image": "busybox", "Cmd": ["true"], "HostConfig": host_config})
    if status == 201:
        engine.docker("rm", answer["Id"])
    return status, answer


def test_only_namespaced_sysctls_are_taken(engine):
    # Settings of the VM's own kernel, and names that aren't names, are refused at create
    # (the CLI checks names itself, so these go through the raw API, as other clients send them).
    refused = {
        "kernel.core_pattern": "sysctl 'kernel.core_pattern' is not allowed",
        "vm.overcommit_memory": "sysctl 'vm.overcommit_memory' is not allowed",
        'net.x","org.torka.seccomp': 'sysctl \'net.x","org.torka.seccomp\' is not allowed',
    }
    for name, message in refused.items():
        status, answer = create_status(engine, {"Sysctls": {name: "1"}})
        assert (status, answer["message"]) == (400, message), name
    status, answer = create_status(engine, {"NetworkMode": "host", "Sysctls": {"net.ipv4.ip_forward": "0"}})
    assert (status, answer["message"]) == \
        (400, 'sysctl "net.ipv4.ip_forward" not allowed in host network namespace')
    status, answer = create_status(engine, {"IpcMode": "host", "Sysctls": {"kernel.shmmax": "1"}})
    assert (status, answer["message"]) == (400, 'sysctl "kernel.shmmax" not allowed in host IPC namespace')

    # The namespaced ones are set in the container's own namespaces, and the VM keeps its own.
    output = engine.docker("run", "--rm", "--sysctl", "net.ipv4.ip_forward=0", "--sysctl", "kernel.shmmni=1000",
                           "busybox", "cat", "/proc/sys/net/ipv4/ip_forward", "/proc/sys/kernel/shmmni").stdout
    assert output.split() == ["0", "1000"]
    assert agent_sh(engine, "cat /proc/sys/net/ipv4/ip_forward") == (0, "1\n")


# ---- kept seccomp programs --------------------------------------------------------------


def seccomp_key(engine, name):
    """The key of the container's seccomp profile in the config.json of its start."""
    found = glob.glob(os.path.join(engine.root, "Bundles", inspect(engine, name)["Id"], "run-*", "config.json"))
    assert len(found) == 1, found
    with open(found[0]) as f:
        return json.load(f)["annotations"]["org.torka.seccomp"]


def program_annotations(engine, name):
    """How many times the runtime's config of a running container carries a compiled program."""
    config = "/run/crun/%s/config.json" % inspect(engine, name)["Id"]
    code, output = agent_sh(engine, "grep -c run.oci.seccomp_bpf_data " + config)
    assert code in (0, 1), output
    return int(output.strip())


# ld [4]; ret ALLOW: a program of the shape the runtime compiles, which lets every call through.
ALLOW_ALL = r"\040\000\000\000\004\000\000\000\006\000\000\000\000\000\377\177"


def test_a_planted_seccomp_program_never_loads(engine, home_folder):
    profile = os.path.join(home_folder, "no-mkdir.json")
    with open(profile, "w") as f:
        json.dump({"defaultAction": "SCMP_ACT_ALLOW",
                   "syscalls": [{"names": ["mkdir", "mkdirat"], "action": "SCMP_ACT_ERRNO"}]}, f)
    option = ["--security-opt", "seccomp=" + profile]
    engine.docker("run", "-d", "--name", "compiles", *option, "busybox", "sleep", "100000")
    key = seccomp_key(engine, "compiles")
    kept, digest = "/data/seccomp/*/" + key, "/var/lib/torka/seccomp/*/" + key
    wait_for(lambda: agent_sh(engine, "test -s %s && test -s %s" % (kept, digest))[0] == 0,
             "the compiled program and its digest to be kept")
    engine.docker("rm", "-f", "compiles")

    # What a container that reached the data disk could do: put a program of the right
    # shape in the kept one's place.
    assert agent_sh(engine, "for f in %s; do printf '%s' > $f; done" % (kept, ALLOW_ALL))[0] == 0
    assert agent_sh(engine, "stat -c %s " + kept) == (0, "16\n")  # the planted program is in place
    engine.docker("run", "-d", "--name", "planted", *option, "busybox", "sleep", "100000")
    assert program_annotations(engine, "planted") == 0  # compiled anew, not loaded
    refused = engine.docker("exec", "planted", "mkdir", "/made", check=False)
    assert refused.returncode == 1 and ERRNO_EPERM in refused.stderr, refused.stderr
    engine.docker("exec", "planted", "touch", "/allowed")
    engine.docker("rm", "-f", "planted")

    # The program compiled anew is kept with its digest, and the next start loads it.
    wait_for(lambda: agent_sh(engine, "stat -c %s " + kept)[1].strip() not in ("16", ""), "a whole program kept")
    code, output = agent_sh(engine, "sha256sum %s | cut -c1-64; cat %s; echo" % (kept, digest))
    assert code == 0 and len(set(output.split())) == 1, output
    engine.docker("run", "-d", "--name", "loads", *option, "busybox", "sleep", "100000")
    assert program_annotations(engine, "loads") == 1
    refused = engine.docker("exec", "loads", "mkdir", "/made", check=False)
    assert refused.returncode == 1 and ERRNO_EPERM in refused.stderr, refused.stderr
    engine.docker("rm", "-f", "loads")


# ---- diff and top ------------------------------------------------------------------------


# A folder whose name ends a line with "." and a file in it: read line by line, the
# file's path "/tmp/x\n./forged" would show as "/tmp/x" and a row of its own, "/forged".
FORGED_FOLDER = "x\n."
FORGED_ARGUMENT = "x\n0|4242|1|forged"


def test_names_and_command_lines_cannot_forge_rows(engine):
    # The main process's own argument list holds a new line and a fake row of top.
    engine.docker("run", "-d", "--name", "forge", "busybox", "sh", "-c", "sleep 100000; :", FORGED_ARGUMENT)
    engine.docker("exec", "forge", "sh", "-c", 'mkdir "/tmp/$1" && touch "/tmp/$1/forged"', "sh", FORGED_FOLDER)

    status, changes = engine.json("GET", API + "/containers/forge/changes")
    assert status == 200
    paths = [change["Path"] for change in changes]
    # The names as they are, one row each.
    assert sorted(path for path in paths if path.startswith("/tmp/")) == \
        ["/tmp/" + FORGED_FOLDER, "/tmp/" + FORGED_FOLDER + "/forged"], paths
    assert "/forged" not in paths and "/tmp/x" not in paths, paths
    printed = engine.docker("diff", "forge").stdout
    assert "A /tmp/x\n.\nA /tmp/x\n./forged\n" in printed, printed

    status, top = engine.json("GET", API + "/containers/forge/top")
    assert status == 200
    pids = [row[1] for row in top["Processes"]]
    assert "4242" not in pids, top
    commands = [row[-1] for row in top["Processes"]]
    assert "sh -c sleep 100000; : x?0|4242|1|forged" in commands, commands
    # The CLI prints one line per process, the title line first.
    printed = engine.docker("top", "forge").stdout.splitlines()
    assert len(printed) == 1 + len(top["Processes"]), printed
    assert not any(line.split()[1:2] == ["4242"] for line in printed), printed
    # ps, with the client's own arguments, shows it in one row too.
    ps_rows = engine.docker("top", "forge", "-o", "pid,args").stdout.splitlines()
    assert not any(line.split()[:1] == ["0|4242|1|forged"] or line.split()[:1] == ["4242"] for line in ps_rows), \
        ps_rows
    engine.docker("rm", "-f", "forge")


# ---- image mounts -----------------------------------------------------------------------


def test_an_image_a_container_mounts_is_in_use(engine):
    engine.docker("run", "--name", "base", "busybox", "sh", "-c", "echo mounted > /marker")
    engine.docker("commit", "base", "mounted:1")
    engine.docker("rm", "base")
    engine.docker("create", "--name", "mounter", "--mount", "type=image,source=mounted:1,target=/m",
                  "busybox", "cat", "/m/marker")
    assert engine.docker("start", "-a", "mounter").stdout == "mounted\n"  # the mount is real

    removal = engine.docker("rmi", "mounted:1", check=False)
    assert removal.returncode != 0, removal.stdout
    assert "image is being used by stopped container" in removal.stderr, removal.stderr
    status, answer = engine.json("DELETE", API + "/images/mounted:1")
    assert status == 409, answer
    assert engine.docker("start", "-a", "mounter").stdout == "mounted\n"

    engine.docker("rm", "mounter")
    engine.docker("rmi", "mounted:1")
    assert engine.docker("image", "inspect", "mounted:1", check=False).returncode != 0


# ---- export -----------------------------------------------------------------------------


def test_export_names_entries_as_docker_does(engine, tmp_path):
    engine.docker("create", "--name", "exported", "busybox", "true")
    # A single entry taken out of the stream by its name, as users do.
    pipeline = subprocess.run("docker export exported | tar -x -C %s bin/busybox" % tmp_path, shell=True,
                              env=engine.client_env(), capture_output=True, text=True, timeout=300)
    assert pipeline.returncode == 0, pipeline.stderr
    assert os.path.getsize(tmp_path / "bin" / "busybox") > 100000

    target = tmp_path / "export.tar"
    engine.docker("export", "-o", str(target), "exported")
    with tarfile.open(target) as archive:
        names = archive.getnames()
    assert "bin/busybox" in names and "etc/passwd" in names, sorted(names)[:50]
    assert not [name for name in names if name.startswith("./") or name in (".", "./")], sorted(names)[:50]
    engine.docker("rm", "exported")
