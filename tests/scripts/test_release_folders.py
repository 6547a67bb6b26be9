"""The release scripts reuse or remove only the folders they made (each
carries their mark), never one reached through a symbolic link, and build
only from the pinned Debian 11 packages, in a root whose links all stay
inside it.

Every case stops before a build: a refusal comes first, and the sysroot's
packages come from a local stand-in mirror on the loopback address."""

import hashlib
import http.server
import os
import pathlib
import shutil
import subprocess
import threading

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
RELEASE = ROOT / "scripts" / "release"
SYSROOT = ROOT / "scripts" / "release-sysroot"
PINS = ROOT / "packaging" / "release-sysroot" / "debian11.pins"
MARK = ".yorlix-release-owned"


def amd64_pins():
    return [line for line in PINS.read_text().splitlines() if line and not line.startswith("#")
            and line.split()[2] == "amd64"]


def snapshot(path):
    return {str(p.relative_to(path)): p.read_bytes() for p in sorted(path.rglob("*")) if p.is_file()}


class Mirror:
    """A stand-in Debian mirror: serves `files` (pool path to bytes), 404
    for anything else, and records every path asked for."""

    def __init__(self, files):
        self.files, self.requests = files, []
        mirror = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                path = self.path.lstrip("/")
                mirror.requests.append(path)
                body = mirror.files.get(path)
                self.send_response(200 if body is not None else 404)
                self.send_header("Content-Length", str(len(body or b"")))
                self.end_headers()
                self.wfile.write(body or b"")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def mirror():
    served = Mirror({})
    yield served
    served.close()


def run(command, mirror, **variables):
    env = {"PATH": "/usr/bin:/bin", "RELEASE_SYSROOT_MIRROR": mirror.url, **variables}
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=120, env=env)


def make_folder(path, files):
    path.mkdir(parents=True)
    for name, content in files.items():
        (path / name).write_bytes(content)


# --- scripts/release-sysroot --------------------------------------------------

SOMEONES = {"notes.txt": b"keep me\n"}
# What is at DIR before the run: files and whether they are ours.
FOREIGN_SYSROOTS = {
    "someone's folder": SOMEONES,
    "a mark of another kind": {MARK: b"release-sysroot arm64\n", "notes.txt": b"keep me\n"},
    "an empty mark": {MARK: b"", "notes.txt": b"keep me\n"},
}


@pytest.mark.parametrize("before", FOREIGN_SYSROOTS.values(), ids=FOREIGN_SYSROOTS.keys())
def test_sysroot_refuses_a_folder_it_did_not_make(tmp_path, mirror, before):
    root = tmp_path / "amd64"
    make_folder(root, before)
    result = run([SYSROOT, "amd64", root], mirror)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr == (f"release-sysroot: {root} exists and was not made by release-sysroot; "
                             "choose another RELEASE_SYSROOT_DIR or remove it\n")
    assert snapshot(root) == before
    assert mirror.requests == []


def test_sysroot_makes_an_unfinished_one_of_its_own_afresh(tmp_path, mirror):
    root = tmp_path / "amd64"
    make_folder(root, {MARK: b"release-sysroot amd64\n", "half-unpacked": b"x"})
    result = run([SYSROOT, "amd64", root], mirror)
    # The stand-in mirror has nothing: the run stops at the first package,
    # after the old contents went.
    assert result.returncode == 1
    assert snapshot(root) == {MARK: b"release-sysroot amd64\n"}
    assert mirror.requests == [amd64_pins()[0].split()[4]]


def test_sysroot_keeps_a_finished_one_of_its_own_for_the_same_pins(tmp_path, mirror):
    root = tmp_path / "amd64"
    pinned = hashlib.sha256("".join(line + "\n" for line in amd64_pins()).encode()).hexdigest()
    before = {MARK: b"release-sysroot amd64\n", ".complete": pinned.encode() + b"\n", "lib": b"the root"}
    make_folder(root, before)
    result = run([SYSROOT, "amd64", root], mirror)
    assert result.returncode == 0, result.stderr
    assert snapshot(root) == before
    assert mirror.requests == []


def test_sysroot_makes_one_again_when_the_pins_changed(tmp_path, mirror):
    root = tmp_path / "amd64"
    make_folder(root, {MARK: b"release-sysroot amd64\n", ".complete": b"0" * 64 + b"\n", "lib": b"old"})
    result = run([SYSROOT, "amd64", root], mirror)
    assert result.returncode == 1
    assert snapshot(root) == {MARK: b"release-sysroot amd64\n"}


@pytest.mark.parametrize("served", ["other bytes", "nothing"])
def test_sysroot_stops_at_a_package_that_does_not_match_its_pin(tmp_path, mirror, served):
    # The first package, wrong or missing: its pin names it.
    name, version, _arch, sha256, path = amd64_pins()[0].split()
    if served == "other bytes":
        mirror.files[path] = b"not the pinned package\n"
        got = hashlib.sha256(b"not the pinned package\n").hexdigest()
        expected = (f"release-sysroot: amd64: {name} {version} from {mirror.url}/{path} has SHA-256 {got}, "
                    f"pinned {sha256}; the release is built only from the pinned bytes\n")
    else:
        expected = (f"release-sysroot: amd64: cannot fetch {name} {version} ({mirror.url}/{path}); "
                    "if the mirror no longer serves Debian 11, set RELEASE_SYSROOT_MIRROR to one that does "
                    "(see \"Releases\" in the README)\n")
    root = tmp_path / "amd64"
    result = run([SYSROOT, "amd64", root], mirror)
    assert result.returncode == 1
    assert result.stderr.endswith(expected), result.stderr
    # Nothing was unpacked, and the root is not taken for a finished one.
    assert snapshot(root) == {MARK: b"release-sysroot amd64\n"}


# --- links in the sysroot -------------------------------------------------------

def make_deb(folder, name, files, links):
    """A .deb of package `name` holding `files` (path: bytes) and `links`
    (path: target), made with dpkg-deb."""
    tree = folder / name
    for path, content in files.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        (tree / path).write_bytes(content)
    for path, target in links.items():
        (tree / path).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, tree / path)
    (tree / "DEBIAN").mkdir(parents=True)
    (tree / "DEBIAN" / "control").write_text(f"Package: {name}\nVersion: 1.0\nArchitecture: amd64\n"
                                             "Maintainer: nobody <nobody@example.invalid>\n"
                                             "Description: test package\n")
    deb = folder / f"{name}_1.0_amd64.deb"
    subprocess.run(["dpkg-deb", "--root-owner-group", "--build", str(tree), str(deb)],
                   check=True, capture_output=True)
    return deb.read_bytes()


@pytest.fixture
def pinned_sysroot(tmp_path, mirror):
    """release-sysroot in a copy of scripts/ whose pins name one package,
    made of `files` and `links` and served by the stand-in mirror; returns
    the finished run and its root."""
    def run_with(files, links):
        tree = tmp_path / "tree"
        shutil.copytree(ROOT / "scripts", tree / "scripts")
        data = make_deb(tmp_path / "debs", "libc6-dev", files, links)
        path = "pool/main/g/glibc/libc6-dev_1.0_amd64.deb"
        mirror.files[path] = data
        pins = tree / "packaging" / "release-sysroot" / "debian11.pins"
        pins.parent.mkdir(parents=True)
        pins.write_text(f"libc6-dev 1.0 amd64 {hashlib.sha256(data).hexdigest()} {path}\n")
        root = tmp_path / "sysroot"
        return run([tree / "scripts" / "release-sysroot", "amd64", root], mirror), root
    return run_with


LIBC = "lib/x86_64-linux-gnu/libc.so.6"
# Many links in several folders that reach the library through the chain:
# whatever order find lists them in, some come before the links they go
# through.
THROUGH_LIB64 = {f"{folder}/libc.so": "/lib64/libc.so.6" for folder in
                 ("usr/lib", "a", "m", "z", "usr/a", "usr/z", "opt/lib", "srv", "var/lib", "home")}
# The root's links, and where each named one must lead inside the root.
CHAINS = {
    "lib64 to an absolute library folder": (
        {"lib64": "/lib/x86_64-linux-gnu", **THROUGH_LIB64},
        {path: LIBC for path in THROUGH_LIB64}),
    "a chain of absolute folder links": (
        {"lib64": "/l1", "l1": "/l2", "l2": "/lib/x86_64-linux-gnu", **THROUGH_LIB64},
        {path: LIBC for path in THROUGH_LIB64}),
    "a relative link on the way, and up and down again": (
        {"usr/lib/x86_64-linux-gnu": "../../lib/x86_64-linux-gnu",
         "usr/lib/libc.so": "/usr/lib/x86_64-linux-gnu/libc.so.6",
         "usr/lib/up.so": "/usr/../lib/./x86_64-linux-gnu//libc.so.6"},
        {"usr/lib/libc.so": LIBC, "usr/lib/up.so": LIBC}),
}


@pytest.mark.parametrize("links, leads_to", CHAINS.values(), ids=CHAINS.keys())
def test_sysroot_links_lead_where_their_chain_ends_inside_the_root(pinned_sysroot, links, leads_to):
    result, root = pinned_sysroot({LIBC: b"the root's libc\n"}, links)
    assert result.returncode == 0, result.stdout + result.stderr
    for path, target in links.items():
        now = os.readlink(root / path)
        assert not now.startswith("/"), f"{path} -> {now}"
        if not target.startswith("/"):
            assert now == target  # a relative link stays as it was
        # Followed on this machine, as the linker does, it stays inside.
        assert pathlib.Path(os.path.realpath(root / path)).is_relative_to(root), f"{path} -> {now}"
    for path, expected in leads_to.items():
        assert os.path.realpath(root / path) == str(root / expected), path
        assert (root / path).read_bytes() == b"the root's libc\n"
    assert (root / ".complete").exists()


# The root's links, and the ones the stop may name (either of a circle).
LEADING_OUT = {
    "a relative link above the root": ({"usr/lib/libc.so": "../../../outside/libc.so.6"}, ["usr/lib/libc.so"]),
    "an absolute link above the root": ({"usr/lib/libc.so": "/../outside/libc.so.6"}, ["usr/lib/libc.so"]),
    "an absolute chain through a link above the root": (
        {"usr/lib/libc.so": "/lib64/libc.so.6", "lib64": "/lib/../../outside"}, ["lib64", "usr/lib/libc.so"]),
    "a circle": ({"lib64": "/lib32", "lib32": "/lib64/"}, ["lib64", "lib32"]),
}


@pytest.mark.parametrize("links, named", LEADING_OUT.values(), ids=LEADING_OUT.keys())
def test_sysroot_stops_at_a_link_that_leads_out(pinned_sysroot, tmp_path, links, named):
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "libc.so.6").write_bytes(b"this machine's libc\n")
    result, root = pinned_sysroot({LIBC: b"the root's libc\n"}, links)
    assert result.returncode == 1, result.stdout + result.stderr
    messages = [f"release-sysroot: amd64: the link {root / link} (to {links[link]}) leads out of {root} "
                "or round in a circle; the release is built only from what the root holds\n" for link in named]
    assert any(result.stderr.endswith(message) for message in messages), result.stderr
    # Not taken for a finished root by the next run.
    assert not (root / ".complete").exists()


# --- scripts/release's work folders -------------------------------------------

# Which folder holds someone's files, and the variable the message names.
FOREIGN_WORK = {
    "work folder": ("work", "RELEASE_WORK_DIR", {}),
    "sysroot folder": ("sysroots", "RELEASE_SYSROOT_DIR", {"work": "release-work"}),
    "staging folder": ("work/staging", "RELEASE_WORK_DIR", {"work": "release-work"}),
    "an architecture's build tree": ("work/amd64", "RELEASE_WORK_DIR",
                                     {"work": "release-work", "sysroots": "release-sysroots"}),
}


@pytest.mark.parametrize("foreign, variable, ours", FOREIGN_WORK.values(), ids=FOREIGN_WORK.keys())
def test_release_refuses_work_folders_it_did_not_make(tmp_path, mirror, foreign, variable, ours):
    for folder, kind in ours.items():
        make_folder(tmp_path / folder, {MARK: kind.encode() + b"\n"})
    make_folder(tmp_path / foreign, SOMEONES)
    before = snapshot(tmp_path)
    result = run([RELEASE], mirror, RELEASE_DIR=tmp_path / "release", RELEASE_WORK_DIR=tmp_path / "work",
                 RELEASE_SYSROOT_DIR=tmp_path / "sysroots", RELEASE_ARCHITECTURES="amd64")
    assert result.returncode == 1, result.stdout + result.stderr
    assert (f"release: {tmp_path / foreign} exists and was not made by release; "
            f"choose another {variable} or remove it\n") in result.stderr
    # Marks may have been added to the missing folders; nothing else changed.
    after = {name: content for name, content in snapshot(tmp_path).items() if not name.endswith(MARK)}
    assert after == {name: content for name, content in before.items() if not name.endswith(MARK)}
    assert mirror.requests == [] and not (tmp_path / "release").exists()


def everything(path):
    """Every entry below `path`: a file's bytes, None for a folder."""
    return {str(p.relative_to(path)): None if p.is_dir() else p.read_bytes() for p in sorted(path.rglob("*"))}


# A folder the scripts would mark, reached through a symbolic link to
# `elsewhere`: someone else's folder, empty (which a script would take and
# mark) or carrying the mark the folder would have (which it would reuse).
# Per case: the link's place, RELEASE_WORK_DIR's and RELEASE_SYSROOT_DIR's
# (below tmp_path), the folder refused, the folders already ours, and the
# refusing script with the variable it names and the mark's kind.
LINKED = {
    "the work folder is a link": ("work", "work", "sysroots", "work", {},
                                  "release", "RELEASE_WORK_DIR", "release-work"),
    "the work folder is below a link": ("top", "top/work", "sysroots", "top/work", {},
                                        "release", "RELEASE_WORK_DIR", "release-work"),
    "the sysroots' folder is a link": ("sysroots", "work", "sysroots", "sysroots", {"work": "release-work"},
                                       "release", "RELEASE_SYSROOT_DIR", "release-sysroots"),
    "the sysroots' folder is below a link": ("top", "work", "top/sysroots", "top/sysroots", {"work": "release-work"},
                                             "release", "RELEASE_SYSROOT_DIR", "release-sysroots"),
    "the staging folder is a link": ("work/staging", "work", "sysroots", "work/staging", {"work": "release-work"},
                                     "release", "RELEASE_WORK_DIR", "release-staging"),
    "an architecture's sysroot is a link": (
        "sysroots/amd64", "work", "sysroots", "sysroots/amd64", {"work": "release-work", "sysroots": "release-sysroots"},
        "release-sysroot", "RELEASE_SYSROOT_DIR", "release-sysroot amd64"),
}


@pytest.mark.parametrize("marked", [False, True], ids=["empty", "with our mark"])
@pytest.mark.parametrize("link, work, sysroots, refused, ours, tool, variable, kind", LINKED.values(), ids=LINKED.keys())
def test_release_refuses_a_folder_reached_through_a_link(tmp_path, mirror, link, work, sysroots, refused, ours,
                                                         tool, variable, kind, marked):
    for name, mark in ours.items():
        make_folder(tmp_path / name, {MARK: mark.encode() + b"\n"})
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (tmp_path / link).symlink_to(elsewhere)
    target = (tmp_path / refused).resolve()
    target.mkdir(parents=True, exist_ok=True)
    if marked:
        (target / MARK).write_text(kind + "\n")
    before = everything(elsewhere)
    result = run([RELEASE], mirror, RELEASE_DIR=tmp_path / "release", RELEASE_WORK_DIR=tmp_path / work,
                 RELEASE_SYSROOT_DIR=tmp_path / sysroots, RELEASE_ARCHITECTURES="amd64")
    assert result.returncode == 1, result.stdout + result.stderr
    assert (f"{tool}: {tmp_path / refused} exists and was not made by {tool}; "
            f"choose another {variable} or remove it\n") in result.stderr
    assert everything(elsewhere) == before
    assert mirror.requests == [] and not (tmp_path / "release").exists()


@pytest.mark.parametrize("link, folder", [("amd64", "amd64"), ("top", "top/amd64")], ids=["a link", "below a link"])
def test_sysroot_refuses_a_folder_reached_through_a_link(tmp_path, mirror, link, folder):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (tmp_path / link).symlink_to(elsewhere)
    result = run([SYSROOT, "amd64", tmp_path / folder], mirror)
    assert result.returncode == 1, result.stdout + result.stderr
    assert result.stderr == (f"release-sysroot: {tmp_path / folder} exists and was not made by release-sysroot; "
                             "choose another RELEASE_SYSROOT_DIR or remove it\n")
    assert list(elsewhere.iterdir()) == [] and mirror.requests == []


@pytest.mark.parametrize("link, cache", [("cache", "cache"), ("top", "top/cache")], ids=["a link", "below a link"])
def test_debian_root_refuses_a_cache_reached_through_a_link(tmp_path, link, cache):
    elsewhere, roots = tmp_path / "elsewhere", tmp_path / "roots"
    elsewhere.mkdir()
    roots.mkdir()
    (tmp_path / link).symlink_to(elsewhere)
    script = 'tool=compat-check; source "$1/scripts/debian-root"; make_debian_root bookworm "$2"'
    result = subprocess.run(["bash", "-c", script, "bash", str(ROOT), str(roots)], capture_output=True, text=True,
                            timeout=60, env={"PATH": "/usr/bin:/bin", "DEBIAN_ROOTS_CACHE": str(tmp_path / cache)})
    assert result.returncode == 1, result.stdout + result.stderr
    assert (f"compat-check: {tmp_path / cache} exists and was not made by compat-check; "
            "choose another DEBIAN_ROOTS_CACHE or remove it\n") in result.stderr
    assert list(elsewhere.iterdir()) == [] and list(roots.iterdir()) == []


# --- scripts/debian-root's cache of pristine roots ------------------------------

def test_debian_root_refuses_a_cache_it_did_not_make(tmp_path):
    cache, roots = tmp_path / "cache", tmp_path / "roots"
    make_folder(cache, SOMEONES)
    roots.mkdir()
    script = 'tool=compat-check; source "$1/scripts/debian-root"; make_debian_root bookworm "$2"'
    result = subprocess.run(["bash", "-c", script, "bash", str(ROOT), str(roots)], capture_output=True, text=True,
                            timeout=60, env={"PATH": "/usr/bin:/bin", "DEBIAN_ROOTS_CACHE": str(cache)})
    assert result.returncode == 1, result.stdout + result.stderr
    assert (f"compat-check: {cache} exists and was not made by compat-check; "
            "choose another DEBIAN_ROOTS_CACHE or remove it\n") in result.stderr
    # Refused before debootstrap; the fresh root it had begun is gone again.
    assert snapshot(cache) == SOMEONES and list(roots.iterdir()) == []
