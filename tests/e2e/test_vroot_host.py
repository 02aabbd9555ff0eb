"""vroot on the host: bindings into a root, the chroot, and the VM's static
BusyBox running the command. Needs root (mount namespaces and bind mounts)
and a statically linked BusyBox, as the guest image has."""
import os
import shutil
import subprocess
import tempfile

import pytest

from test_vagent_host import find_or_build

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="vroot makes mounts: needs root")


@pytest.fixture(scope="module")
def vroot():
    work = tempfile.mkdtemp(prefix="vroot-build-")
    program = find_or_build("vroot", work)
    probe = subprocess.run([program, work, "true"], capture_output=True)
    if probe.returncode != 0:
        shutil.rmtree(work)
        pytest.skip("no static BusyBox on this machine: " + probe.stderr.decode())
    yield program
    shutil.rmtree(work, ignore_errors=True)


@pytest.fixture
def place():
    folder = tempfile.mkdtemp(prefix="vroot-")
    os.mkdir(os.path.join(folder, "root"))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def run(vroot, *args, input=None):
    return subprocess.run([vroot, *args], capture_output=True, input=input, timeout=60)


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def mounted_below(folder):
    with open("/proc/self/mountinfo") as f:
        return [line for line in f if folder in line]


def test_commands_run_in_an_empty_root(vroot, place):
    root = os.path.join(place, "root")
    write(os.path.join(root, "etc/passwd"), "root:x:0:0::/root:/bin/sh\n")
    result = run(vroot, root, "cat", "/etc/passwd")
    assert (result.returncode, result.stdout) == (0, b"root:x:0:0::/root:/bin/sh\n")
    assert not os.path.exists(os.path.join(root, "bin"))  # the tool came from outside the root


def test_bindings(vroot, place):
    root = os.path.join(place, "root")
    write(os.path.join(place, "volume/_data/sub/file"), "in volume\n")
    write(os.path.join(place, "ro/file"), "read only\n")
    write(os.path.join(place, "owner/hosts"), "127.0.0.1 localhost\n")
    result = run(vroot,
                 "-b", os.path.join(place, "volume/_data"), "sub", "/data",
                 "-r", os.path.join(place, "ro"), ".", "/srv/ro",
                 "-o", os.path.join(place, "owner/hosts"), ".", "/etc/hosts",
                 "-o", os.path.join(place, "owner/missing"), ".", "/etc/hostname",
                 root, "cat", "/data/file", "/srv/ro/file", "/etc/hosts")
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"in volume\nread only\n127.0.0.1 localhost\n"
    # Targets were made; the optional binding whose source is missing was left out.
    assert os.path.isdir(os.path.join(root, "data")) and os.path.isfile(os.path.join(root, "etc/hosts"))
    assert not os.path.exists(os.path.join(root, "etc/hostname"))
    # The mounts lived in vroot's own namespace only.
    assert mounted_below(place) == []

    denied = run(vroot, "-r", os.path.join(place, "ro"), ".", "/srv/ro", root, "touch", "/srv/ro/new")
    assert denied.returncode != 0 and not os.path.exists(os.path.join(place, "ro/new"))
    written = run(vroot, "-b", os.path.join(place, "volume/_data"), ".", "/data", root, "touch", "/data/new")
    assert written.returncode == 0 and os.path.exists(os.path.join(place, "volume/_data/new"))


def test_links_in_the_root_cannot_send_a_mount_outside(vroot, place):
    root = os.path.join(place, "root")
    outside = os.path.join(place, "outside")
    os.mkdir(outside)
    os.symlink("../../../../../../" + outside.lstrip("/"), os.path.join(root, "etc"))
    write(os.path.join(place, "owner/hosts"), "x\n")
    result = run(vroot, "-b", os.path.join(place, "owner/hosts"), ".", "/etc/hosts", root, "true")
    assert os.listdir(outside) == []
    assert result.returncode in (0, 125)


def test_a_subpath_stays_inside_its_source(vroot, place):
    root = os.path.join(place, "root")
    volume = os.path.join(place, "volume")
    secret = os.path.join(place, "secret")
    write(os.path.join(secret, "key"), "secret\n")
    os.makedirs(volume)
    os.symlink("../../../../../../" + secret.lstrip("/"), os.path.join(volume, "link"))
    result = run(vroot, "-b", volume, "link", "/mnt", root, "cat", "/mnt/key")
    assert b"secret" not in result.stdout
    assert result.returncode == 125


@pytest.mark.parametrize("args, status", [
    (["ROOT", "test", "-e", "/nothing"], 1),          # the command's own status
    (["ROOT", "no-such-tool"], 127),
    (["/no/such/root", "true"], 125),                 # vroot's own failures
    (["-b", "/no/such/source", ".", "/x", "ROOT", "true"], 125),
    (["-b", "/tmp", "."], 125),
    (["ROOT"], 125),
    ([], 125),
])
def test_exit_statuses(vroot, place, args, status):
    root = os.path.join(place, "root")
    result = run(vroot, *[root if a == "ROOT" else a for a in args])
    assert result.returncode == status, result.stderr
    if status == 125:
        assert result.stderr.startswith(b"vroot: ")


def root_with_a_marking_program(place):
    """A root whose own program /bin/mark leaves /marked behind when it runs."""
    root = os.path.join(place, "root")
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    shutil.copy("/bin/busybox", os.path.join(root, "bin/sh"))
    write(os.path.join(root, "bin/mark"), "#!/bin/sh\necho ran > /marked\n")
    os.chmod(os.path.join(root, "bin/mark"), 0o755)
    return root


@pytest.mark.parametrize("command, busybox", [
    (["/bin/mark"], None),            # a path names a program of the root
    (["mark"], "/no/such/busybox"),   # no static BusyBox: nothing to run the tool with
    (["sh", "-c", "true"], "/no/such/busybox"),
])
def test_programs_of_the_root_never_run(vroot, place, command, busybox):
    root = root_with_a_marking_program(place)
    env = dict(os.environ, PATH="/bin")
    if busybox:
        env["TORKA_VROOT_BUSYBOX"] = busybox
    result = subprocess.run([vroot, root, *command], capture_output=True, env=env, timeout=60)
    assert result.returncode == 125, result.stderr
    assert result.stderr.startswith(b"vroot: ")
    assert not os.path.exists(os.path.join(root, "marked"))


def test_find_delete_runs_built_in_without_busybox(vroot, place):
    root = os.path.join(place, "root")
    write(os.path.join(root, "gone/file"), "x")
    env = dict(os.environ, TORKA_VROOT_BUSYBOX="/no/such/busybox")
    result = subprocess.run([vroot, root, "find", "/gone", "-delete"], capture_output=True, env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert os.listdir(root) == []


def test_find_delete_below_a_folder(vroot, place):
    root = os.path.join(place, "root")
    outside = os.path.join(place, "outside")
    write(os.path.join(outside, "keep"), "keep\n")
    write(os.path.join(root, "opaque/a/b/c"), "x")
    write(os.path.join(root, "opaque/d"), "x")
    os.symlink(outside, os.path.join(root, "opaque/link"))
    result = run(vroot, root, "find", "/opaque", "-mindepth", "1", "-delete")
    assert result.returncode == 0, result.stderr
    assert os.listdir(os.path.join(root, "opaque")) == []
    assert os.listdir(outside) == ["keep"]  # links are removed, never followed


def test_find_delete_non_folders_only(vroot, place):
    root = os.path.join(place, "root")
    write(os.path.join(root, "f1"), "x")
    write(os.path.join(root, "d1/inner"), "x")
    os.symlink("/d1", os.path.join(root, "l1"))
    result = run(vroot, root, "find", "/f1", "/d1", "/l1", "/missing", "-maxdepth", "0", "!", "-type", "d", "-delete")
    assert result.returncode == 1 and b"/missing" in result.stderr
    assert sorted(os.listdir(root)) == ["d1"]
    assert os.listdir(os.path.join(root, "d1")) == ["inner"]


def test_tar_round_trip_keeps_owners(vroot, place):
    source, target = os.path.join(place, "root"), os.path.join(place, "copy")
    os.mkdir(target)
    write(os.path.join(source, "usr/share/file"), "content\n")
    os.chown(os.path.join(source, "usr/share/file"), 1234, 5678)
    os.symlink("share/file", os.path.join(source, "usr/link"))
    archive = run(vroot, source, "tar", "-c", "--numeric-owner", "-C", "/", ".")
    assert archive.returncode == 0, archive.stderr
    unpacked = run(vroot, target, "tar", "-x", "--numeric-owner", "-C", "/", input=archive.stdout)
    assert unpacked.returncode == 0, unpacked.stderr
    st = os.stat(os.path.join(target, "usr/share/file"))
    assert (st.st_uid, st.st_gid) == (1234, 5678)
    assert os.readlink(os.path.join(target, "usr/link")) == "share/file"
    stat = run(vroot, target, "stat", "-c", "%s|%F", "/usr/link")
    assert stat.stdout == b"10|symbolic link\n"
