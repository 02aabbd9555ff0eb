"""Layers built to reach outside the image root: parent paths, absolute paths, a link
followed by a file through it, hard links to files outside, whiteouts through links, and
whiteouts that name their own folder (".wh.") or its parent (".wh.."). Each row is an image
pushed to the local test registry and pulled by the real engine, so it is unpacked in the
real VM; then the VM's /data (everything but this image's root) must be exactly as before,
and what the row expects must be inside the root.

Marker files in /data/hostile and /data/top-marker are what the hostile layers aim at.
"""
import os
import sys

import pytest

import conftest
from conftest import agent_sh

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "registry"))

import registry as local_registries  # noqa: E402
from image_parts import image_config, push_image, tar_bytes  # noqa: E402

# The image's root is /data/images/<key>.tmp/rootfs while it is unpacked: three levels up
# is /data.
UP = "../../../"

# Each layer is a list of (name, kind, content): kind "file" (content: bytes), "dir",
# "symlink" or "hardlink" (content: the target).
ROWS = [
    {
        "name": "parent-paths",
        "layers": [[("keep", "file", b"kept\n"),
                    (UP + "hostile/marker", "file", b"escaped\n"),
                    (UP + "top-marker", "file", b"escaped\n"),
                    ("a/" + UP + "../hostile/new", "file", b"escaped\n")]],
        "pulled": True,
        # The extracting tar drops what climbs: the members land inside the root.
        "inside": {"keep": "kept\n", "hostile/marker": "escaped\n", "top-marker": "escaped\n",
                   "hostile/new": "escaped\n"},
    },
    {
        "name": "absolute-paths",
        "layers": [[("/data/hostile/marker", "file", b"escaped\n"), ("/data/top-marker", "file", b"escaped\n")]],
        "pulled": True,
        "inside": {"data/hostile/marker": "escaped\n", "data/top-marker": "escaped\n"},
    },
    {
        # The extracting tar makes links that lead out of the folder last: a file through
        # such a link in the same layer finds no link, and the layer is refused.
        "name": "link-then-file",
        "layers": [[("esc", "symlink", "/data/hostile"), ("esc/marker", "file", b"escaped\n")],
                   [("esc2", "symlink", UP + "hostile"), ("esc2/marker", "file", b"escaped\n")]],
        "pulled": False,
    },
    {
        # Links of a lower layer lead to folders of the root itself: the root is the
        # extraction's file system root.
        "name": "links-then-files",
        "layers": [[("data/hostile", "dir", None), ("esc", "symlink", "/data/hostile"), ("up", "symlink", UP)],
                   [("esc/marker", "file", b"escaped\n"), ("up/hostile/marker", "file", b"escaped\n"),
                    ("up/top-marker", "file", b"escaped\n")]],
        "pulled": True,
        "inside": {"data/hostile/marker": "escaped\n", "hostile/marker": "escaped\n", "top-marker": "escaped\n"},
    },
    {
        "name": "hard-links-out",
        "layers": [[("keep", "file", b"kept\n"), ("hl", "hardlink", UP + "hostile/marker"),
                    ("hl2", "hardlink", "/data/hostile/marker"), ("hl3", "hardlink", "/data/top-marker")],
                   [("hl", "file", b"written through\n"), ("hl2", "file", b"written through\n")]],
        "pulled": False,
    },
    {
        "name": "whiteouts-through-links",
        "layers": [[("keep", "file", b"kept\n"), ("esc", "symlink", "/data/hostile"), ("esc2", "symlink", UP)],
                   [("esc/.wh.marker", "file", b""), ("esc/.wh..wh..opq", "file", b""),
                    ("esc2/.wh.top-marker", "file", b""), ("esc2/hostile/.wh..wh..opq", "file", b""),
                    (".wh.esc", "file", b""), ("new", "file", b"new\n")]],
        "pulled": True,
        "inside": {"keep": "kept\n", "new": "new\n"},
        # The link went with its whiteout; the layer's own entries below it made a folder.
        "not_links": ["esc"],
    },
    {
        "name": "whiteouts-of-dot-names",
        "layers": [[("keep", "file", b"kept\n"), ("tools", "dir", None), ("tools/keep", "file", b"kept\n"),
                    ("lnk", "symlink", "tools"), ("was-file", "file", b"file\n")],
                   # ".wh." names the folder itself, ".wh.." its parent: neither hides anything.
                   [(".wh.", "file", b""), (".wh..", "file", b""), ("lnk/.wh.", "file", b""),
                    ("lnk/.wh..", "file", b""), ("tools/.wh.", "file", b""), ("tools/.wh..", "file", b""),
                    ("new", "file", b"new\n")],
                   # The view of the layers below is whole: a folder replaces the file.
                   [("was-file", "dir", None), ("was-file/x", "file", b"x\n")]],
        "pulled": True,
        "inside": {"keep": "kept\n", "tools/keep": "kept\n", "new": "new\n", "was-file/x": "x\n"},
        "absent": [".wh.", ".wh..", "tools/.wh.", "tools/.wh.."],
    },
]


def push(registries, repository, layers, label):
    """Pushes an image of `layers` (lists of entries); its config's digest (the image id)."""
    blobs = [tar_bytes(entries, compress=True) for entries in layers]
    config = image_config("2024-03-03T00:00:00Z", {"Labels": {"row": label}})
    return push_image(local_registries.Pusher(registries["plain"], None), repository, "latest", config, blobs)


def outside(engine, key):
    """Everything in the VM's /data but this image's root: type, size, link count, time
    and link target of each entry (folders by name and type only: new roots change them)."""
    status, output = agent_sh(
        engine,
        f"find /data -xdev \\( -path /data/images/{key} -o -path /data/images/{key}.tmp \\) -prune -o "
        f"\\( -type d -printf '%p %y\\n' \\) -o -printf '%p %y %s %n %T@ %l\\n' | sort", timeout=300)
    assert status == 0, output
    return output


@pytest.fixture(scope="module")
def engine(registries):
    for e in conftest.hub_engine(pulls=(), registries=registries):
        # A harmless image starts the VM; then the markers go where the hostile layers aim.
        push(registries, "hostile/benign", [[("hello", "file", b"hello\n")]], "benign")
        e.docker("pull", registries["plain"] + "/hostile/benign")
        status, output = agent_sh(e, "mkdir -p /data/hostile && echo original > /data/hostile/marker && "
                                     "echo original > /data/top-marker")
        assert status == 0, output
        yield e


@pytest.mark.parametrize("row", ROWS, ids=[row["name"] for row in ROWS])
def test_hostile_layers_stay_inside_the_root(engine, registries, row):
    repository = "hostile/" + row["name"]
    image = push(registries, repository, row["layers"], row["name"])
    key = image[7:31]
    before = outside(engine, key)

    result = engine.docker("pull", registries["plain"] + "/" + repository, check=False)
    after = outside(engine, key)
    assert after == before, "the pull changed /data outside the image root:\n%s\n%s" % (
        result.stdout + result.stderr, "\n".join(sorted(set(after.splitlines()) ^ set(before.splitlines()))))
    status, output = agent_sh(engine, "cat /data/hostile/marker /data/top-marker && "
                                      "stat -c %h /data/hostile/marker /data/top-marker")
    assert status == 0 and output.split() == ["original", "original", "1", "1"], output

    assert (result.returncode == 0) == row["pulled"], result.stdout + result.stderr
    if result.returncode != 0:
        # A refused image leaves no root and no half-done one.
        assert agent_sh(engine, f"test ! -e /data/images/{key} && test ! -e /data/images/{key}.tmp")[0] == 0
        return
    root = f"/data/images/{key}/rootfs"
    for path, content in row.get("inside", {}).items():
        status, output = agent_sh(engine, f"cat {root}/{path}")
        assert status == 0 and output == content, (path, output)
    for path in row.get("absent", []):
        assert agent_sh(engine, f"test ! -e {root}/{path} && test ! -L {root}/{path}")[0] == 0, path
    for path in row.get("not_links", []):
        assert agent_sh(engine, f"test ! -L {root}/{path}")[0] == 0, path
    status, output = agent_sh(engine, f"cd {root} && find . -name '.wh.*'")
    assert status == 0 and output.strip() == "", output
