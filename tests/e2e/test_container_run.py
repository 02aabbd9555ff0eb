"""Containers that run: docker run and the lifecycle commands with the real CLI against
the real engine, whose containers run under crun in the real VM.

One engine for the module (the VM boots once; busybox comes from a local registry
through TORKA_DOCKERHUB_MIRROR). Each test uses container names of its own. The last
test kills the engine with -9 and starts it again."""
import functools
import glob
import json
import os
import shutil
import signal
import tempfile
import time

import pytest

import conftest
from conftest import agent_sh, inspect
from vm_driver import command_lines, is_alive


VSOCK_PROBE = os.path.join(conftest.BUILD, "bin", "torka-vsock-probe")
VM_HELPERS = ("qemu-system-x86_64", "passt", "passt.avx2", "virtiofsd", "torka-vsock")


@pytest.fixture(scope="module")
def engine():
    yield from conftest.hub_engine()


def state(engine, name):
    return inspect(engine, name)["State"]


# Polls until a condition is true; the limit only keeps a broken engine from hanging the run.
wait_for = functools.partial(conftest.wait_for, timeout=120, interval=0.2)


def finished(engine, name):
    """Waits for the container's process to end; its exit code."""
    return int(engine.docker("wait", name).stdout.strip())


def logs(engine, name):
    result = engine.docker("logs", name)
    return result.stdout + result.stderr


def run_output(engine, *args):
    """Runs a detached container to its end; its exit code and output."""
    name = args[args.index("--name") + 1]
    engine.docker("run", "-d", *args)
    return finished(engine, name), logs(engine, name)


def helper_processes(engine):
    """The VM helpers (QEMU, passt, virtiofsd, torka-vsock) whose command line names this
    engine's runtime folder: pid -> program name."""
    return {pid: program for pid, program, words in command_lines()
            if program in VM_HELPERS and engine.sockdir.encode() in b" ".join(words)}


def test_run_prints_and_passes_the_exit_code(engine):
    result = engine.docker("run", "--rm", "busybox", "echo", "hi")
    assert result.stdout == "hi\n"
    failed = engine.docker("run", "--name", "exit3", "busybox", "sh", "-c", "exit 3", check=False)
    assert failed.returncode == 3
    assert state(engine, "exit3")["ExitCode"] == 3
    # --rm leaves nothing behind; the container without it stays, exited.
    assert engine.docker("ps", "-a", "--format", "{{.Names}}").stdout.split() == ["exit3"]
    engine.docker("rm", "exit3")


@pytest.mark.parametrize("program, code", [("nosuch", 127), ("/etc/passwd", 126)])
def test_a_program_that_cannot_run_gives_the_shells_exit_code(engine, program, code):
    failed = engine.docker("run", "--rm", "busybox", program, check=False)
    assert failed.returncode == code, failed.stderr
    assert program in failed.stderr


def test_gpus_are_refused_not_silently_left_out(engine):
    refused = engine.docker("run", "--rm", "--gpus", "all", "busybox", "true", check=False)
    assert refused.returncode == 125
    assert 'could not select device driver "" with capabilities: [[gpu]]' in refused.stderr


def test_process_options_reach_the_process(engine):
    code, output = run_output(
        engine, "--name", "opts", "-e", "GREETING=hello", "-w", "/tmp", "-u", "1000:1000", "--hostname", "box",
        "--entrypoint", "/bin/sh", "busybox", "-c", 'echo "$GREETING"; pwd; id -u; id -g; hostname; cat /etc/hostname')
    assert code == 0
    assert output.split() == ["hello", "/tmp", "1000", "1000", "box", "box"]
    # A user name is looked up in the image's own /etc/passwd; an unknown one fails the start.
    code, output = run_output(engine, "--name", "named-user", "-u", "nobody", "busybox", "id", "-un")
    assert (code, output.strip()) == (0, "nobody")
    unknown = engine.docker("run", "-d", "--name", "no-user", "-u", "nosuchuser", "busybox", "true", check=False)
    assert unknown.returncode != 0
    assert "unable to find user nosuchuser: no matching entries in passwd file" in unknown.stderr
    assert state(engine, "no-user")["ExitCode"] == 128
    engine.docker("rm", "opts", "named-user", "no-user")


def test_read_only_root_tmpfs_and_capabilities(engine):
    code, output = run_output(
        engine, "--name", "locked", "--read-only", "--tmpfs", "/scratch", "--cap-drop", "chown", "busybox", "sh", "-c",
        "touch /file 2>/dev/null && echo root-writable; touch /scratch/file && echo tmpfs-writable; "
        "chown 1 /scratch/file 2>/dev/null || echo no-chown; grep -c ' /scratch tmpfs ' /proc/mounts")
    assert code == 0
    assert output.split() == ["tmpfs-writable", "no-chown", "1"]
    engine.docker("rm", "locked")


def test_devices_of_the_vm(engine):
    # The VM's nodes, under their own names or others, with the VM's major and minor.
    result = engine.docker("run", "--rm", "--device", "/dev/fuse", "--device", "/dev/net/tun:/dev/tunnel",
                           "--device", "/dev/zero:/dev/nothing:r", "busybox", "sh", "-c",
                           "stat -c '%n %t:%T %F' /dev/fuse /dev/tunnel /dev/nothing; "
                           "head -c 3 /dev/nothing | od -An -tx1")
    assert result.stdout.split("\n")[:4] == [
        "/dev/fuse a:e5 character special file", "/dev/tunnel a:c8 character special file",
        "/dev/nothing 1:5 character special file", " 00 00 00"], result.stdout
    # Docker's messages for a node that isn't there or isn't a device.
    for device, reason in (("/dev/nosuch", "no such file or directory"), ("/etc/hostname", "not a device node")):
        failed = engine.docker("run", "--rm", "--device", device, "busybox", "true", check=False)
        assert failed.returncode != 0
        assert 'error gathering device information while adding custom device "%s": %s' % (device, reason) \
            in failed.stderr


def test_network_modes_and_the_hosts_file(engine):
    code, output = run_output(engine, "--name", "net-none", "--network", "none", "busybox", "ls", "/sys/class/net")
    assert (code, output.split()) == (0, ["lo"])

    code, output = run_output(engine, "--name", "net-bridge", "busybox", "sh", "-c",
                              "ls /sys/class/net; cat /etc/hosts; ip -4 -o addr show eth0")
    assert code == 0
    assert "eth0" in output.split() and "lo" in output.split()
    lines = [line.split("\t") for line in output.splitlines() if "\t" in line]
    names = {name: address for address, names in lines for name in names.split()}
    address = output.split("inet ")[1].split("/")[0]
    assert address.startswith("172.17.")
    assert names[inspect(engine, "net-bridge")["Id"][:12]] == address
    # The host and its gateway by the names the Docker ecosystem uses, at the uplink's gateway.
    gateway = names["host.docker.internal"]
    assert names["gateway.docker.internal"] == gateway and gateway != address

    code, output = run_output(engine, "--name", "net-host", "--network", "host", "busybox", "ls", "/sys/class/net")
    assert code == 0
    # The VM's own namespace: its uplink and the default network's bridge, no container veth.
    assert "eth0" in output.split() and any(name.startswith("br-") for name in output.split())
    engine.docker("rm", "net-none", "net-bridge", "net-host")


def test_limits_show_in_the_cgroup_and_change_live(engine):
    engine.docker("run", "-d", "--name", "limited", "-m", "64m", "--pids-limit", "50", "busybox", "sh", "-c",
                  "while true; do echo $(cat /sys/fs/cgroup/memory.max /sys/fs/cgroup/pids.max); sleep 0.5; done")
    wait_for(lambda: "67108864 50" in logs(engine, "limited"), "the first limits")
    engine.docker("update", "-m", "128m", "--memory-swap", "256m", "--pids-limit", "40", "limited")
    wait_for(lambda: "134217728 40" in logs(engine, "limited"), "the updated limits")
    # Limits the runtime refuses: the answer says so.
    refused = engine.docker("update", "--cpuset-cpus", "63", "limited", check=False)
    assert refused.returncode != 0
    assert "couldn't take them" in refused.stderr and "cpuset" in refused.stderr
    engine.docker("rm", "-f", "limited")


def test_stop_kill_pause_restart_wait_and_forced_removal(engine):
    engine.docker("run", "-d", "--name", "life", "busybox", "sleep", "1000")
    assert state(engine, "life")["Running"] is True

    engine.docker("pause", "life")
    assert state(engine, "life")["Status"] == "paused"
    engine.docker("unpause", "life")
    assert state(engine, "life")["Status"] == "running"

    # sleep is the container's init and ignores TERM: the stop kills it after the grace time.
    engine.docker("stop", "-t", "1", "life")
    assert state(engine, "life")["Status"] == "exited" and state(engine, "life")["ExitCode"] == 137
    again = engine.docker("stop", "life", check=False)  # 304: nothing to stop, not an error
    assert again.returncode == 0

    engine.docker("start", "life")
    engine.docker("kill", "-s", "SIGKILL", "life")
    # The kill answers once the container has ended: a script's next command sees it exited.
    assert (state(engine, "life")["Status"], state(engine, "life")["ExitCode"]) == ("exited", 137)
    kill_stopped = engine.docker("kill", "life", check=False)
    assert kill_stopped.returncode != 0 and "is not running" in kill_stopped.stderr

    engine.docker("start", "life")
    first_start = state(engine, "life")["StartedAt"]
    engine.docker("restart", "-t", "0", "life")
    after = state(engine, "life")
    assert after["Running"] is True and after["StartedAt"] != first_start

    refused = engine.docker("rm", "life", check=False)
    assert refused.returncode != 0 and 'cannot remove container "/life": container is running' in refused.stderr
    engine.docker("rm", "-f", "life")
    assert "life" not in engine.docker("ps", "-a", "--format", "{{.Names}}").stdout.split()


def test_wait_answers_when_the_process_ends(engine):
    engine.docker("run", "-d", "--name", "waited", "busybox", "sh", "-c", "sleep 2; exit 7")
    assert finished(engine, "waited") == 7
    assert state(engine, "waited")["Status"] == "exited"
    engine.docker("rm", "waited")


def test_restart_on_failure_twice_then_exited(engine):
    engine.docker("run", "-d", "--name", "flaky", "--restart", "on-failure:2", "busybox", "sh", "-c",
                  "echo attempt; exit 1")

    def settled():
        details = inspect(engine, "flaky")
        return details["State"]["Status"] == "exited" and details["RestartCount"] == 2

    wait_for(settled, "two restarts")
    assert logs(engine, "flaky").split() == ["attempt"] * 3
    time.sleep(2)  # nothing more comes
    details = inspect(engine, "flaky")
    assert (details["State"]["Status"], details["State"]["ExitCode"], details["RestartCount"]) == ("exited", 1, 2)
    engine.docker("rm", "flaky")


def test_binds(engine, home_folder):
    denied = engine.docker("run", "--rm", "-v", "/etc:/x", "busybox", "true", check=False)
    assert denied.returncode != 0
    assert "Mounts denied: the path /etc isn't shared with Torka's container VM" in denied.stderr

    with open(os.path.join(home_folder, "in.txt"), "w") as f:
        f.write("from the host\n")
    code, output = run_output(engine, "--name", "bound", "-v", home_folder + ":/shared", "busybox", "sh", "-c",
                              "cat /shared/in.txt; echo from the container > /shared/out.txt")
    assert (code, output) == (0, "from the host\n")
    with open(os.path.join(home_folder, "out.txt")) as f:
        assert f.read() == "from the container\n"
    engine.docker("rm", "bound")


def test_a_bind_reaching_the_engine_folders_shows_them_empty(engine):
    """The engine folder and the VM's sockets give root in the VM. A bind inside the
    engine folder, or one that holds the sockets' folder, keeps working with them covered
    by empty folders. (A bind that holds the engine folder is refused: see test_escapes.)"""
    tmp = os.path.realpath("/tmp")
    # The engine's runtime folder: the sockets of the VM's devices.
    sockets = os.path.join(os.path.realpath(engine.sockdir), "torka")
    assert os.path.dirname(os.path.dirname(sockets)) == tmp and os.listdir(sockets)
    beside = tempfile.mkdtemp(prefix="torka-beside-", dir=tmp)
    try:
        code, output = run_output(
            engine, "--name", "hiding", "-v", tmp + ":/t:ro", "-v", os.path.join(engine.root, "Bundles") + ":/b:ro",
            "busybox", "sh", "-c",
            "ls -A /t/%s | wc -l; ls -A /b | wc -l; ls /t" % os.path.relpath(sockets, tmp))
        assert code == 0, output
        lines = output.split()
        assert lines[:2] == ["0", "0"], output
        assert os.path.basename(beside) in lines  # the rest of the bound folder is there
        assert os.listdir(os.path.join(engine.root, "Bundles"))  # the covered folder isn't empty
    finally:
        os.rmdir(beside)
    engine.docker("rm", "hiding")


@pytest.mark.parametrize("options", [[], ["--privileged"], ["--security-opt", "seccomp=unconfined"]])
def test_no_container_opens_a_vsock_socket(engine, home_folder, options):
    assert os.path.exists(VSOCK_PROBE), "build the torka-vsock-probe target"
    shutil.copy(VSOCK_PROBE, os.path.join(home_folder, "probe"))
    name = "vsock" + str(len(options))
    code, output = run_output(engine, "--name", name, "-v", home_folder + ":/probe:ro", *options, "busybox",
                              "/probe/probe")
    assert code == 0, output
    for line in output.splitlines():
        label, result = line.split()
        assert result in ("EPERM", "EAFNOSUPPORT"), line
    engine.docker("rm", name)


def seccomp_key(engine, name):
    """The key of the container's seccomp profile in the config.json of its start."""
    found = glob.glob(os.path.join(engine.root, "Bundles", inspect(engine, name)["Id"], "run-*", "config.json"))
    assert len(found) == 1, found
    with open(found[0]) as f:
        return json.load(f)["annotations"]["org.torka.seccomp"]


def test_a_profile_is_compiled_once_and_its_program_still_filters(engine, home_folder):
    """The runtime compiles a seccomp profile at its first start; later starts with the
    same profile load the program kept in the VM, which refuses what the profile
    refuses. A kept program that isn't whole is compiled anew."""
    profile = os.path.join(home_folder, "no-mkdir.json")
    with open(profile, "w") as f:
        json.dump({"defaultAction": "SCMP_ACT_ALLOW",
                   "syscalls": [{"names": ["mkdir", "mkdirat"], "action": "SCMP_ACT_ERRNO"}]}, f)
    option = ["--security-opt", "seccomp=" + profile]
    code, output = run_output(engine, "--name", "compiles", *option, "busybox", "mkdir", "/made")
    assert code == 1 and "Operation not permitted" in output, output
    key = seccomp_key(engine, "compiles")
    kept = "/data/seccomp/*/" + key
    wait_for(lambda: agent_sh(engine, "test -s " + kept)[0] == 0, "the compiled program to be kept")

    engine.docker("run", "-d", "--name", "loads", *option, "busybox", "sleep", "300")
    assert seccomp_key(engine, "loads") == key
    runtime_config = "/run/crun/%s/config.json" % inspect(engine, "loads")["Id"]
    assert agent_sh(engine, "grep -c run.oci.seccomp_bpf_data " + runtime_config) == (0, "1\n")
    refused = engine.docker("exec", "loads", "mkdir", "/made", check=False)
    assert refused.returncode == 1 and "Operation not permitted" in refused.stderr, refused.stderr
    engine.docker("exec", "loads", "touch", "/allowed")
    assert "Seccomp:\t2" in engine.docker("exec", "loads", "cat", "/proc/1/status").stdout
    engine.docker("rm", "-f", "loads")

    # A damaged program: the next start compiles the profile again and keeps the new one.
    assert agent_sh(engine, "for f in %s; do printf 'not a program' > $f; done" % kept)[0] == 0
    code, output = run_output(engine, "--name", "compiles-again", *option, "busybox", "mkdir", "/made")
    assert code == 1 and "Operation not permitted" in output, output
    runs = engine.docker("run", "--rm", *option, "busybox", "sh", "-c", "mkdir /made || echo refused", check=False)
    assert runs.stdout == "refused\n", runs.stderr
    wait_for(lambda: agent_sh(engine, "stat -c %s " + kept)[1].strip() not in ("13", ""), "a whole program kept")
    engine.docker("rm", "compiles", "compiles-again")


def test_vm_stop_ends_running_containers_without_restart(engine):
    engine.docker("run", "-d", "--name", "vm-gone", "--restart", "always", "busybox", "sleep", "1000")
    qemu = [pid for pid, program in helper_processes(engine).items() if program == "qemu-system-x86_64"]
    assert len(qemu) == 1
    os.kill(qemu[0], signal.SIGKILL)
    wait_for(lambda: state(engine, "vm-gone")["Status"] == "exited", "the container to end with its VM")
    details = inspect(engine, "vm-gone")
    assert details["State"]["ExitCode"] == 255
    time.sleep(2)  # no restart follows while the VM is down
    assert inspect(engine, "vm-gone")["State"]["Status"] == "exited"
    # The next start brings the VM back.
    engine.docker("start", "vm-gone")
    assert state(engine, "vm-gone")["Running"] is True
    engine.docker("rm", "-f", "vm-gone")


def test_engine_killed_with_running_containers(engine):
    engine.docker("run", "-d", "--name", "plain", "busybox", "sleep", "1000")
    engine.docker("run", "-d", "--name", "always", "--restart", "always", "busybox", "sleep", "1000")
    ids = {name: inspect(engine, name)["Id"] for name in ("plain", "always")}
    helpers = helper_processes(engine)
    assert "qemu-system-x86_64" in helpers.values()

    engine.stop(signal.SIGKILL)
    engine.output.close()
    engine.start()

    # The records came back; the plain container ended with the VM, the other runs again.
    assert inspect(engine, "plain")["Id"] == ids["plain"]
    plain = state(engine, "plain")
    assert (plain["Status"], plain["ExitCode"]) == ("exited", 255)
    wait_for(lambda: state(engine, "always")["Running"], "the restart policy to start the container", timeout=240)
    assert inspect(engine, "always")["Id"] == ids["always"]
    # Nothing of the killed engine's VM is left.
    wait_for(lambda: not any(is_alive(pid) for pid in helpers), "the old VM's helpers to end", timeout=60)
    engine.docker("rm", "-f", "plain", "always")
