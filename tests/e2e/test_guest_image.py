"""Boots the guest image (kernel + root disk) in QEMU the way the engine does,
but with software emulation and without the vhost devices, and checks that
the kernel mounts the root disk, runs user space and offers what the
container engine's guest relies on."""
import os
import shutil
import subprocess
import tempfile
import time

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_SCRIPT = os.path.join(REPO, "guest", "build-image.sh")
QEMU = shutil.which("qemu-system-x86_64")
BOOT_TIMEOUT = 180

# Kernel command line of the engine, with a BusyBox shell as init instead of the
# agent; a panic reboots at once, which with -no-reboot ends QEMU.
CMDLINE = "console=hvc0 root=/dev/vda rw rootfstype=ext4 init=/bin/busybox.static quiet loglevel=3 panic=-1"

# Opens the console once its device exists: writing to /dev/hvc0 before the
# driver made the node would only create a plain file.
OPEN_CONSOLE = (
    "export PATH=/usr/sbin:/usr/bin:/sbin:/bin; "
    "i=0; while [ ! -c /dev/hvc0 ] && [ $i -lt 500 ]; do /bin/busybox.static usleep 10000; i=$((i+1)); done; "
    "exec >/dev/hvc0 2>&1; "
)

# Each check runs in the booted guest and prints "CHECK <name> ok" when it holds.
CHECKS = {
    "root-is-ext4-rw": "grep -q '^/dev/root / ext4 rw' /proc/mounts",
    "devtmpfs-mounted": "grep -q '^devtmpfs /dev devtmpfs' /proc/mounts",
    "filesystems": "for f in ext4 overlay fuse virtiofs tmpfs cgroup2 devtmpfs proc sysfs devpts; "
                   "do grep -qw $f /proc/filesystems || exit 1; done",
    "cgroup2-controllers": "mkdir -p /sys/fs/cgroup && mount -t cgroup2 none /sys/fs/cgroup && "
                           "for c in cpuset cpu io memory pids; do "
                           "grep -qw $c /sys/fs/cgroup/cgroup.controllers || exit 1; done",
    "namespaces": "for n in uts ipc user pid net mnt cgroup; do [ -e /proc/self/ns/$n ] || exit 1; done",
    "seccomp": "grep -q '^Seccomp:' /proc/self/status",
    "vsock": "grep -q AF_VSOCK /proc/net/protocols",
    "block-devices": "[ -b /dev/vda ] && [ -b /dev/vdb ] && [ -c /dev/loop-control ]",
    "virtio-rng": "[ -c /dev/hwrng ] && grep -q virtio /sys/class/misc/hw_random/rng_current",
    "virtio-balloon": "[ -e /sys/bus/virtio/drivers/virtio_balloon ] && "
                      "ls /sys/bus/virtio/drivers/virtio_balloon | grep -q virtio",
    "virtio-net": "[ -e /sys/class/net/eth0 ]",
    "fuse-device": "[ -c /dev/fuse ]",
    "tun-device": "[ -c /dev/net/tun ]",
    "bridge-and-veth": "ip link add tb0 type bridge && ip link add tv0 type veth peer name tv1 && "
                       "ip link set tv0 master tb0 && ip link set tb0 up",
    "netns": "ip netns add probe && ip netns exec probe ip link set lo up",
    "iptables-nat": "iptables -t nat -A POSTROUTING -s 10.9.0.0/16 ! -o tb0 -j MASQUERADE && "
                    "iptables -t nat -A PREROUTING -m addrtype --dst-type LOCAL -p tcp --dport 80 "
                    "-j DNAT --to-destination 10.9.0.2:80 && "
                    "iptables -A FORWARD -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT && "
                    "iptables -t nat -A OUTPUT -p tcp --dport 81 -j REDIRECT --to-ports 82 && "
                    "iptables -t nat -S | grep -q MASQUERADE",
    "iptables-legacy-nat": "iptables-legacy -t nat -A POSTROUTING -s 10.8.0.0/16 -j MASQUERADE && "
                           "iptables-legacy -t filter -A FORWARD -m conntrack --ctstate ESTABLISHED -j ACCEPT && "
                           "iptables-legacy -t nat -S | grep -q MASQUERADE",
    "bridge-netfilter": "[ -e /proc/sys/net/bridge/bridge-nf-call-iptables ]",
    "overlay-mount": "mkdir -p /tmp/o && mount -t tmpfs none /tmp/o && "
                     "mkdir -p /tmp/o/l /tmp/o/u /tmp/o/w /tmp/o/m && echo x > /tmp/o/l/f && "
                     "mount -t overlay none -o lowerdir=/tmp/o/l,upperdir=/tmp/o/u,workdir=/tmp/o/w /tmp/o/m && "
                     "grep -q x /tmp/o/m/f",
    "crun": "crun --version | grep -q crun",
    # A whole container: namespaces, pivot_root, cgroup v2 with the BPF device filter.
    "crun-runs-a-container": r"""mountpoint -q /sys/fs/cgroup || mount -t cgroup2 none /sys/fs/cgroup; """
                             r"""mkdir -p /tmp/b/rootfs/bin && cp /bin/busybox.static /tmp/b/rootfs/bin/busybox && """
                             r"""cd /tmp/b && crun spec && """
                             r"""sed -i -e 's/"terminal": true/"terminal": false/' """
                             r"""-e 's|"sh"|"/bin/busybox", "echo", "container-ran"|' config.json && """
                             r"""crun run probe | grep -q container-ran""",
    "guest-programs": "[ -x /sbin/vagent ] && [ -x /usr/bin/vroot ] && [ -x /bin/busybox.static ] && "
                      "[ -x /sbin/tini-static ]",
    "static-tools": "/bin/busybox.static true && /sbin/tini-static --version | grep -q tini",
    "tools": "for t in sh mount umount mountpoint find awk xargs setsid timeout kill pidof readlink du wc "
             "sync tar gzip zstd fstrim mkfs.ext4 iptables-restore ip pgrep; do "
             "command -v $t >/dev/null || { echo missing $t; exit 1; }; done",
    "mkfs-with-dir": "mkdir -p /tmp/d/x && truncate -s 64M /tmp/i && mkfs.ext4 -q -d /tmp/d /tmp/i",
    "layout": "[ -d /data ] && [ -d /home ] && [ -d /run ] && [ -w /etc/resolv.conf ] && "
              "grep -q localhost /etc/hosts",
}


def build_image():
    """The folder holding vmlinuz and root.ext4: given, or built (cached) by the recipe."""
    given = os.environ.get("TORKA_TEST_VM_FILES")
    if given:
        return given
    if os.geteuid() != 0:
        pytest.skip("building the guest image needs root")
    out = subprocess.run([BUILD_SCRIPT], stdout=subprocess.PIPE, check=True, timeout=3600)
    return out.stdout.decode().strip().splitlines()[-1]


@pytest.fixture(scope="module")
def image():
    if QEMU is None:
        pytest.skip("qemu-system-x86_64 is not installed")
    folder = build_image()
    for name in ("vmlinuz", "root.ext4"):
        assert os.path.isfile(os.path.join(folder, name)), name
    return folder


class Boot:
    """One boot of the image on a private copy of its root disk."""

    def __init__(self, image, workdir):
        self.image = image
        self.workdir = workdir
        self.root = os.path.join(workdir, "root.ext4")
        self.data = os.path.join(workdir, "data.img")
        self.console = os.path.join(workdir, "console.log")
        subprocess.run(["cp", "--sparse=always", os.path.join(image, "root.ext4"), self.root], check=True)
        with open(self.data, "wb") as f:
            f.truncate(1 << 30)

    def put_file(self, guest_path, text):
        """Writes a file into the root disk copy (before boot)."""
        local = os.path.join(self.workdir, "put-" + os.path.basename(guest_path))
        with open(local, "w") as f:
            f.write(text)
        subprocess.run(["debugfs", "-w", "-R", f"write {local} {guest_path}", self.root],
                       check=True, capture_output=True)

    def arguments(self, append):
        memory = 1024
        return [
            QEMU,
            "-machine", "q35,accel=tcg", "-cpu", "max",
            "-smp", "2", "-m", f"{memory}M",
            "-object", f"memory-backend-memfd,id=mem,size={memory}M,share=on", "-machine", "memory-backend=mem",
            "-nodefaults", "-no-user-config", "-display", "none", "-serial", "none", "-monitor", "none",
            "-kernel", os.path.join(self.image, "vmlinuz"), "-append", append,
            "-drive", f"file={self.root},format=raw,if=none,id=root,discard=unmap",
            "-device", "virtio-blk-pci,drive=root",
            "-drive", f"file={self.data},format=raw,if=none,id=data,discard=unmap,detect-zeroes=unmap",
            "-device", "virtio-blk-pci,drive=data",
            # A network card with no way out: the guest sees a NIC, nothing leaves.
            "-netdev", "user,id=net0,restrict=on", "-device", "virtio-net-pci,netdev=net0",
            "-device", "virtio-serial-pci",
            "-chardev", f"file,id=console0,path={self.console}", "-device", "virtconsole,chardev=console0",
            "-device", "virtio-rng-pci", "-device", "virtio-balloon-pci,free-page-reporting=on",
            "-no-reboot",
        ]

    def run(self, append, marker, timeout=BOOT_TIMEOUT):
        """Boots until the guest powers off; returns (exit status, console text, seconds to marker)."""
        started = time.monotonic()
        qemu = subprocess.Popen(self.arguments(append), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seen = None
        try:
            while qemu.poll() is None and time.monotonic() - started < timeout:
                if seen is None and os.path.exists(self.console):
                    with open(self.console, errors="replace") as f:
                        if marker in f.read():
                            seen = time.monotonic() - started
                time.sleep(0.02)
        finally:
            if qemu.poll() is None:
                qemu.kill()
            _, errors = qemu.communicate()
        with open(self.console, errors="replace") if os.path.exists(self.console) else open(os.devnull) as f:
            console = f.read()
        if seen is None and marker in console:
            seen = time.monotonic() - started
        return qemu.returncode, console + errors.decode(errors="replace"), seen


@pytest.fixture
def boot(image):
    with tempfile.TemporaryDirectory(prefix="torka-guest-") as workdir:
        yield Boot(image, workdir)


def test_kernel_boots_root_disk_to_userspace_and_powers_off(boot):
    append = CMDLINE + ' -- sh -c "' + OPEN_CONSOLE + 'echo BOOT-OK; /bin/busybox.static poweroff -f"'
    status, console, seconds = boot.run(append, "BOOT-OK")
    assert "BOOT-OK" in console, console
    # QEMU ends by itself: the guest's ACPI power-off works.
    assert status == 0, console
    print(f"boot to userspace under TCG: {seconds:.2f} s")


@pytest.fixture(scope="module")
def probe_results(image):
    with tempfile.TemporaryDirectory(prefix="torka-guest-") as workdir:
        vm = Boot(image, workdir)
        # BusyBox's shell prefers its own applets, so it only opens the console
        # and mounts; the checks run under the system's /bin/sh with its tools.
        vm.put_file("/probe.sh", OPEN_CONSOLE + "mount -t proc proc /proc; mount -t sysfs sysfs /sys; "
                    "mount -t tmpfs tmpfs /run; mount -t tmpfs tmpfs /tmp; /bin/sh /probe-checks.sh; "
                    "echo PROBE-DONE; sync; /bin/busybox.static poweroff -f\n")
        lines = ["export PATH=/usr/sbin:/usr/bin:/sbin:/bin"]
        for name, check in CHECKS.items():
            lines.append(f"if ( {check} ) >/tmp/out 2>&1; then echo 'CHECK {name} ok'; "
                         f"else echo 'CHECK {name} failed'; cat /tmp/out; fi")
        vm.put_file("/probe-checks.sh", "\n".join(lines) + "\n")
        status, console, _ = vm.run(CMDLINE + " -- sh /probe.sh", "PROBE-DONE")
        assert "PROBE-DONE" in console, console
        return console


@pytest.mark.parametrize("name", sorted(CHECKS))
def test_guest_offers(probe_results, name):
    assert f"CHECK {name} ok" in probe_results, probe_results


def elf_interpreter(data):
    """The program interpreter an ELF64 file asks for, or None for a static program."""
    assert data[:4] == b"\x7fELF" and data[4] == 2, "not an ELF64 file"
    phoff = int.from_bytes(data[0x20:0x28], "little")
    phentsize = int.from_bytes(data[0x36:0x38], "little")
    phnum = int.from_bytes(data[0x38:0x3a], "little")
    for i in range(phnum):
        entry = data[phoff + i * phentsize:phoff + (i + 1) * phentsize]
        if int.from_bytes(entry[0:4], "little") == 3:  # PT_INTERP
            offset = int.from_bytes(entry[8:16], "little")
            size = int.from_bytes(entry[32:40], "little")
            return data[offset:offset + size].rstrip(b"\0").decode()
    return None


@pytest.mark.parametrize("path", ["/usr/sbin/vagent", "/usr/bin/vroot"])
def test_our_programs_are_static(image, path):
    """The agent runs before anything is set up and vroot runs inside any root: neither may need a loader."""
    with tempfile.TemporaryDirectory() as workdir:
        local = os.path.join(workdir, "program")
        subprocess.run(["debugfs", "-R", f"dump {path} {local}", os.path.join(image, "root.ext4")],
                       capture_output=True, check=True)
        with open(local, "rb") as f:
            assert elf_interpreter(f.read()) is None
