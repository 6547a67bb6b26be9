"""The release artifacts in RELEASE_DIR (default build/release), as an
operator receives them: the set and its checksums, the packages' metadata and
contents, the program inside each, the glibc baseline, and lintian and
rpmlint. Run by make release after scripts/release; nothing is installed."""
import gzip
import io
import os
import pathlib
import re
import subprocess
import tarfile

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
RELEASE_DIR = pathlib.Path(os.environ.get("RELEASE_DIR") or SOURCE_DIR / "build/release").resolve()
VERSION = re.search(r"project\(yorlix-apm-agent VERSION ([0-9.]+)",
                    (SOURCE_DIR / "CMakeLists.txt").read_text())[1]
SOURCE_DATE_EPOCH = int(os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
    ["git", "-C", str(SOURCE_DIR), "log", "-1", "--format=%ct"],
    capture_output=True, text=True, check=True).stdout)

# Debian's architecture name, RPM's, ELF's machine as readelf names it, the
# dynamic loader.
ARCHITECTURES = {
    "amd64": ("x86_64", "Advanced Micro Devices X86-64", "ld-linux-x86-64.so.2"),
    "arm64": ("aarch64", "AArch64", "ld-linux-aarch64.so.1"),
}
ARCHES = list(ARCHITECTURES)

# The same files below the prefix in every artifact; only zsh's folder
# differs (Debian's zsh reads packages' completion from vendor-completions).
FILES = {
    "bin/yorlix-apm-agent": 0o755,
    "share/man/man1/yorlix-apm-agent.1.gz": 0o644,
    "share/bash-completion/completions/yorlix-apm-agent": 0o644,
    "share/fish/vendor_completions.d/yorlix-apm-agent.fish": 0o644,
    "share/doc/yorlix-apm-agent/copyright": 0o644,
    "share/doc/yorlix-apm-agent/changelog.gz": 0o644,
}
ZSH = {"deb": "share/zsh/vendor-completions/_yorlix-apm-agent",
       "rpm": "share/zsh/site-functions/_yorlix-apm-agent",
       "tarball": "share/zsh/site-functions/_yorlix-apm-agent"}
COMPLETIONS = {
    "share/bash-completion/completions/yorlix-apm-agent": "yorlix-apm-agent.bash",
    "share/fish/vendor_completions.d/yorlix-apm-agent.fish": "yorlix-apm-agent.fish",
    "share/zsh/vendor-completions/_yorlix-apm-agent": "_yorlix-apm-agent",
    "share/zsh/site-functions/_yorlix-apm-agent": "_yorlix-apm-agent",
}


def deb_name(arch):
    return f"yorlix-apm-agent_{VERSION}_{arch}.deb"


def rpm_name(arch):
    return f"yorlix-apm-agent-{VERSION}-1.{ARCHITECTURES[arch][0]}.rpm"


def program_name(arch):
    return f"yorlix-apm-agent-{VERSION}-linux-{arch}"


def tarball_name(arch):
    return program_name(arch) + ".tar.gz"


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def stated_baseline():
    """The "glibc X.Y or newer" the README promises."""
    stated = set(re.findall(r"glibc ([0-9][0-9.]*) or newer", (SOURCE_DIR / "README.md").read_text()))
    assert len(stated) == 1, stated
    return stated.pop()


def version(text):
    return tuple(map(int, text.split(".")))


def newest_glibc(program):
    symbols = run(["readelf", "--dyn-syms", "--wide", str(program)], check=True).stdout
    return max(version(v) for v in re.findall(r"@GLIBC_([0-9][0-9.]*)", symbols))


@pytest.fixture(scope="module")
def unpacked(tmp_path_factory):
    """Each artifact's files, below the prefix: {(kind, arch): root}."""
    roots = {}
    for arch in ARCHES:
        root = tmp_path_factory.mktemp(f"deb-{arch}")
        run(["dpkg-deb", "-x", str(RELEASE_DIR / deb_name(arch)), str(root)], check=True)
        roots["deb", arch] = root / "usr"
        root = tmp_path_factory.mktemp(f"rpm-{arch}")
        cpio = subprocess.run(["rpm2cpio", str(RELEASE_DIR / rpm_name(arch))], capture_output=True, check=True)
        subprocess.run(["cpio", "-idm", "--quiet", "--no-absolute-filenames"], input=cpio.stdout, cwd=root,
                       check=True)
        roots["rpm", arch] = root / "usr"
        root = tmp_path_factory.mktemp(f"tarball-{arch}")
        with tarfile.open(RELEASE_DIR / tarball_name(arch)) as tar:
            tar.extractall(root)
        roots["tarball", arch] = root / tarball_name(arch).removesuffix(".tar.gz")
    return roots


def test_exactly_the_artifacts_and_their_checksums():
    expected = {name for arch in ARCHES
                for name in (program_name(arch), deb_name(arch), rpm_name(arch), tarball_name(arch))}
    assert {p.name for p in RELEASE_DIR.iterdir()} == expected | {"SHA256SUMS"}
    sums = (RELEASE_DIR / "SHA256SUMS").read_text().splitlines()
    assert sorted(line.split("  ", 1)[1] for line in sums) == sorted(expected)
    result = run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=RELEASE_DIR)
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.parametrize("arch", ARCHES)
def test_deb_metadata(arch):
    deb = RELEASE_DIR / deb_name(arch)
    info = run(["dpkg-deb", "-I", str(deb)], check=True).stdout
    fields = dict(re.findall(r"^ (\w[\w-]*): (.*)$", info, re.MULTILINE))
    assert (fields["Package"], fields["Version"], fields["Architecture"]) == ("yorlix-apm-agent", VERSION, arch)
    depends = dict(re.fullmatch(r"(\S+) \(>= (\S+)\)", d.strip()).groups() for d in fields["Depends"].split(","))
    # The C library up to the baseline and libgcc_s (from dpkg-shlibdeps),
    # and no C++ runtime: it is linked in. libcurl, opened only for a key
    # exchange, is recommended from the oldest release the exchange works with.
    assert set(depends) == {"libc6", "libgcc-s1"}, depends
    assert version(depends["libc6"]) <= version(stated_baseline())
    assert fields["Recommends"] == "kubectl | kubernetes-client, libcurl4 (>= 7.74)"


@pytest.mark.parametrize("arch", ARCHES)
def test_rpm_metadata(arch):
    rpm = str(RELEASE_DIR / rpm_name(arch))
    rpm_arch = ARCHITECTURES[arch][0]
    info = run(["rpm", "-qp", "--qf", "%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{BUILDTIME} %{BUILDHOST}", rpm],
               check=True).stdout
    assert info == f"yorlix-apm-agent {VERSION} 1 {rpm_arch} {SOURCE_DATE_EPOCH} reproducible"
    requires = set(run(["rpm", "-qp", "--requires", rpm], check=True).stdout.split("\n"))
    assert not [r for r in requires if "libcurl" in r], requires
    # rpmbuild's automatic requirements reach the baseline and stop there.
    glibc = {version(v) for v in
             re.findall(r"^libc\.so\.6\(GLIBC_([0-9.]+)\)\(64bit\)$", "\n".join(requires), re.MULTILINE)}
    assert max(glibc) <= version(stated_baseline())
    assert not [r for r in requires if "libstdc++" in r], requires
    assert run(["rpm", "-qp", "--recommends", rpm], check=True).stdout.split() == ["kubectl", "libcurl.so.4()(64bit)"]
    # The RPM owns its files and its documentation folder, not /usr/bin or
    # the shells' folders, which belong to other packages.
    listing = run(["rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILEUSERNAME} %{FILEGROUPNAME} %{FILENAMES}\n]",
                   rpm], check=True).stdout.splitlines()
    owned = {line.split()[-1]: line.split()[:3] for line in listing}
    expected = {f"/usr/{f}" for f in [*FILES, ZSH["rpm"]]} | {"/usr/share/doc/yorlix-apm-agent"}
    assert set(owned) == expected
    assert {tuple(v[1:]) for v in owned.values()} == {("root", "root")}


@pytest.mark.parametrize("kind", ["deb", "rpm", "tarball"])
@pytest.mark.parametrize("arch", ARCHES)
def test_artifact_files_and_texts(unpacked, kind, arch):
    root = unpacked[kind, arch]
    found = {str(p.relative_to(root)): p.stat().st_mode & 0o7777 for p in root.rglob("*") if p.is_file()}
    expected = {**FILES, ZSH[kind]: 0o644}
    if kind == "tarball":
        # The README sits at the top, beside bin/ and share/.
        root = root.parent / root.name
        expected = {**expected, "README": 0o644}
    assert found == expected
    for packaged, source in COMPLETIONS.items():
        if packaged in found:
            assert (root / packaged).read_bytes() == (SOURCE_DIR / "completions" / source).read_bytes()
    page = gzip.decompress((root / "share/man/man1/yorlix-apm-agent.1.gz").read_bytes())
    assert f'"{VERSION}"'.encode() in page or VERSION.encode() in page


@pytest.mark.parametrize("arch", ARCHES)
def test_tarball_layout_is_fixed(arch):
    # Owner, time stamp and order come from the release, not from whoever
    # built it or when.
    top = tarball_name(arch).removesuffix(".tar.gz")
    with tarfile.open(RELEASE_DIR / tarball_name(arch)) as tar:
        members = tar.getmembers()
    assert all(m.name == top or m.name.startswith(top + "/") for m in members)
    assert [m.name for m in members] == sorted(m.name for m in members)
    assert {(m.uid, m.gid, m.uname, m.gname) for m in members} == {(0, 0, "", "")}
    assert {m.mtime for m in members} == {SOURCE_DATE_EPOCH}
    assert all(m.mode == 0o755 for m in members if m.isdir())
    readme = next(m for m in members if m.name == f"{top}/README")
    with tarfile.open(RELEASE_DIR / tarball_name(arch)) as tar:
        text = tar.extractfile(readme).read().decode()
    assert f"glibc {stated_baseline()} or newer" in text
    assert f"sha256sum -c" in text and tarball_name(arch) in text


@pytest.mark.parametrize("arch", ARCHES)
def test_program_is_the_same_everywhere_and_built_for_release(unpacked, arch):
    programs = {kind: (unpacked[kind, arch] / "bin/yorlix-apm-agent").read_bytes() for kind in ZSH}
    programs["alone"] = (RELEASE_DIR / program_name(arch)).read_bytes()
    assert len(set(programs.values())) == 1, "the artifacts hold different programs"
    assert (RELEASE_DIR / program_name(arch)).stat().st_mode & 0o777 == 0o755
    program = unpacked["deb", arch] / "bin/yorlix-apm-agent"
    _, machine, loader = ARCHITECTURES[arch]
    header = run(["readelf", "-h", "-d", "-S", "--dyn-syms", "--wide", str(program)], check=True).stdout
    assert re.search(rf"Machine:\s+{re.escape(machine)}", header)
    assert re.search(r"Type:\s+DYN", header), "not a position-independent executable"
    # Only the C library (before glibc 2.34 in several parts) and libgcc_s:
    # libstdc++ is linked in, libcurl is opened on demand.
    needed = set(re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", header))
    glibc_parts = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", loader}
    assert needed <= glibc_parts | {"libgcc_s.so.1"} and "libc.so.6" in needed, needed
    assert ".symtab" not in header and ".debug_info" not in header, "not stripped"
    # Stack canaries, fortified libc calls, full RELRO.
    assert "__stack_chk_fail" in header
    assert re.search(r"\b__\w+_chk@", header), "no fortified libc call"
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", header) and "GNU_RELRO" in run(
        ["readelf", "-l", "--wide", str(program)], check=True).stdout


@pytest.mark.parametrize("arch", ARCHES)
def test_glibc_baseline_is_within_the_one_the_readme_states(unpacked, arch):
    assert newest_glibc(unpacked["deb", arch] / "bin/yorlix-apm-agent") <= version(stated_baseline())


def test_lintian_is_clean():
    debs = [str(RELEASE_DIR / deb_name(arch)) for arch in ARCHES]
    result = run(["lintian", "--fail-on", "error,warning", "--display-info", *debs])
    assert result.returncode == 0, result.stdout + result.stderr
    assert "hardening-" not in result.stdout, result.stdout


def test_rpmlint_is_clean():
    rpms = [str(RELEASE_DIR / rpm_name(arch)) for arch in ARCHES]
    config = SOURCE_DIR / "packaging/rpm/rpmlint.toml"
    result = run(["rpmlint", "--config", str(config), *rpms])
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"\b0 errors, 0 warnings\b", result.stdout), result.stdout
