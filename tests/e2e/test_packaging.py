"""The Debian package, `cmake --install`, the manual page and the bash completion.

The package is built with CPack from the build tree that holds the program
under test, into a temporary directory; it is only ever unpacked with
`dpkg-deb -x`, never installed on this machine.
"""

import gzip
import io
import json
import os
import pathlib
import re
import struct
import subprocess
import tarfile

import pytest

import shell_completion

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
BINARY = os.path.abspath(os.environ.get("YORLIX_BINARY") or SOURCE_DIR / "build" / "yorlix-apm-agent")
VERSION = "1.0.0"

pytestmark = pytest.mark.skipif(not os.access(BINARY, os.X_OK), reason=f"binary not built: {BINARY}")

# Everything the package and `cmake --install` lay down, relative to the prefix,
# with the permission bits each file must have. Debian's zsh reads packaged
# completion from vendor-completions and leaves site-functions to the local
# administrator, where `cmake --install` (into /usr/local, say) puts it.
COMMON_FILES = {
    "bin/yorlix-apm-agent": 0o755,
    "share/man/man1/yorlix-apm-agent.1.gz": 0o644,
    "share/bash-completion/completions/yorlix-apm-agent": 0o644,
    "share/fish/vendor_completions.d/yorlix-apm-agent.fish": 0o644,
    "share/doc/yorlix-apm-agent/copyright": 0o644,
    "share/doc/yorlix-apm-agent/changelog.gz": 0o644,
}
ZSH_DEB = "share/zsh/vendor-completions/_yorlix-apm-agent"
ZSH_ELSEWHERE = "share/zsh/site-functions/_yorlix-apm-agent"
EXPECTED_FILES = {**COMMON_FILES, ZSH_DEB: 0o644}
INSTALLED_FILES = {**COMMON_FILES, ZSH_ELSEWHERE: 0o644}


def run(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


@pytest.fixture(scope="module")
def build_dir():
    # The program sits at the top of its build tree, beside CPack's config.
    for directory in pathlib.Path(BINARY).resolve().parents:
        if (directory / "CPackConfig.cmake").is_file():
            return directory
    pytest.fail(f"no CPackConfig.cmake above {BINARY}")


@pytest.fixture(scope="module")
def arch():
    return run(["dpkg", "--print-architecture"], check=True).stdout.strip()


@pytest.fixture(scope="module")
def deb(build_dir, arch, tmp_path_factory):
    out = tmp_path_factory.mktemp("cpack")
    result = run(["cpack", "--config", str(build_dir / "CPackConfig.cmake"), "-B", str(out)])
    assert result.returncode == 0, result.stdout + result.stderr
    debs = sorted(out.glob("*.deb"))
    assert [d.name for d in debs] == [f"yorlix-apm-agent_{VERSION}_{arch}.deb"]
    return debs[0]


@pytest.fixture(scope="module")
def unpacked(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("unpacked")
    run(["dpkg-deb", "-x", str(deb), str(root)], check=True)
    return root


@pytest.fixture(scope="module")
def option_names():
    """The options as the program itself lists them on a help request."""
    result = run([BINARY, "-h"])
    assert result.returncode == 0, result.stderr
    names = re.findall(r"^  -(\S+)", result.stderr, re.MULTILINE)
    assert "gateway" in names, result.stderr
    return ["--" + name for name in names]


def control_field(deb, name):
    return run(["dpkg-deb", "-f", str(deb), name], check=True).stdout.strip()


def test_control_fields(deb, arch):
    expected = {
        "Package": "yorlix-apm-agent",
        "Version": VERSION,
        "Architecture": arch,
        "Section": "admin",
        "Recommends": "kubectl | kubernetes-client, libcurl4 (>= 7.74)",
    }
    assert {name: control_field(deb, name) for name in expected} == expected
    assert re.fullmatch(r"[^<>]+ <[^@<>\s]+@[^@<>\s]+>", control_field(deb, "Maintainer"))
    synopsis, _, extended = control_field(deb, "Description").partition("\n")
    assert synopsis and extended.strip()


def test_depends_cover_every_linked_library(deb, unpacked):
    # Dependencies come from the binary itself, so each library it links
    # (libstdc++, libc ...) needs a package in Depends.
    depends = control_field(deb, "Depends")
    dynamic = run(["readelf", "-d", str(unpacked / "usr/bin/yorlix-apm-agent")], check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", dynamic)
    assert needed
    owners = {
        "libc.so.6": "libc6",
        "libstdc++.so.6": "libstdc++6",
        "libgcc_s.so.1": "libgcc-s1",
        "libm.so.6": "libc6",
        # Named by a program with libgcc linked in (make release), whose
        # unwinder calls the loader's _dl_find_object.
        "ld-linux-x86-64.so.2": "libc6",
        "ld-linux-aarch64.so.1": "libc6",
    }
    for soname in needed:
        assert owners.get(soname, "?") in depends, (soname, depends)


def dlopen_notes(program):
    """The JSON of each systemd-style dlopen note (owner "FDO", type
    0x407c0c0a) in the program's .note.dlopen section."""
    data = program.read_bytes()
    sections = run(["readelf", "-S", "--wide", str(program)], check=True).stdout
    match = re.search(r"\.note\.dlopen\s+NOTE\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)", sections)
    assert match, sections
    offset, size = int(match[1], 16), int(match[2], 16)
    section, notes = data[offset:offset + size], []
    while section:
        name_size, desc_size, kind = struct.unpack("<III", section[:12])
        name_end = 12 + (name_size + 3) // 4 * 4
        desc_end = name_end + (desc_size + 3) // 4 * 4
        assert (section[12:12 + name_size], kind) == (b"FDO\0", 0x407C0C0A)
        notes.append(json.loads(section[name_end:name_end + desc_size].rstrip(b"\0")))
        section = section[desc_end:]
    return notes


def test_libcurl_is_recommended_not_required(deb, unpacked):
    # The program opens libcurl only for a key exchange, so dpkg-shlibdeps
    # cannot see it, and a deployment with a token never needs it: the
    # package recommends it and the binary's dlopen note calls it
    # recommended, so the package installs where libcurl is older or absent.
    program = unpacked / "usr/bin/yorlix-apm-agent"
    dynamic = run(["readelf", "-d", str(program)], check=True).stdout
    assert "libcurl" not in dynamic
    assert "libcurl" not in control_field(deb, "Depends")
    assert re.search(r"(^|, )libcurl4 \(>= 7\.74\)(,|$)", control_field(deb, "Recommends"))
    assert dlopen_notes(program) == [[{
        "feature": "token-exchange",
        "description": "HTTPS exchange of an API key pair for the gateway token",
        "priority": "recommended",
        "soname": ["libcurl.so.4"],
    }]]


def test_package_holds_exactly_the_expected_files(deb):
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], capture_output=True, check=True)
    with tarfile.open(fileobj=io.BytesIO(data.stdout)) as tar:
        members = [m for m in tar.getmembers() if m.name not in (".", "./")]
    path = {m.name: m.name.removeprefix("./").rstrip("/") for m in members}
    files = {path[m.name].removeprefix("usr/"): m.mode for m in members if not m.isdir()}
    dirs = {path[m.name] for m in members if m.isdir()}

    assert files == EXPECTED_FILES
    # No stray directories: only the parents of the files above.
    parents = {str(p) for f in EXPECTED_FILES for p in pathlib.PurePath("usr", f).parents}
    assert dirs == parents - {"."}
    assert all(m.mode == 0o755 for m in members if m.isdir())
    assert {(m.uid, m.gid) for m in members} == {(0, 0)}


def test_packaged_program_runs_stripped_and_hardened(unpacked):
    program = unpacked / "usr/bin/yorlix-apm-agent"
    result = run([str(program), "--version"])
    assert (result.returncode, result.stdout, result.stderr) == (0, f"Yorlix APM Agent v{VERSION}\n", "")
    sections = run(["readelf", "-S", "--wide", str(program)], check=True).stdout
    assert ".symtab" not in sections and ".debug_info" not in sections
    # lintian does not look for stack canaries; a binary built with them calls
    # the libc handler for a smashed frame.
    symbols = run(["readelf", "--dyn-syms", "--wide", str(program)], check=True).stdout
    assert re.search(r"\b__stack_chk_fail\b", symbols), symbols


def test_packaged_texts_match_the_sources(unpacked):
    share = unpacked / "usr/share"
    man_page = gzip.decompress((share / "man/man1/yorlix-apm-agent.1.gz").read_bytes())
    # The source page leaves the version to the build.
    source_page = (SOURCE_DIR / "docs/yorlix-apm-agent.1").read_bytes()
    assert b"@PROJECT_VERSION@" in source_page
    assert man_page == source_page.replace(b"@PROJECT_VERSION@", VERSION.encode())
    for packaged, source in [("bash-completion/completions/yorlix-apm-agent", "yorlix-apm-agent.bash"),
                             ("zsh/vendor-completions/_yorlix-apm-agent", "_yorlix-apm-agent"),
                             ("fish/vendor_completions.d/yorlix-apm-agent.fish", "yorlix-apm-agent.fish")]:
        assert (share / packaged).read_bytes() == (SOURCE_DIR / "completions" / source).read_bytes(), packaged
    changelog = gzip.decompress((share / "doc/yorlix-apm-agent/changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"yorlix-apm-agent ({VERSION}) ")


def test_lintian_finds_no_errors_warnings_or_hardening_gaps(deb):
    result = run(["lintian", "--fail-on", "error,warning", "--display-info", str(deb)])
    assert result.returncode == 0, result.stdout + result.stderr
    # Hardening tags are only informational, but each one is a build flag
    # (fortified libc calls, full RELRO, PIE ...) that the shipped program lost.
    assert "hardening-" not in result.stdout, result.stdout


def test_cmake_install_honours_prefix_and_destdir(build_dir, tmp_path):
    env = dict(os.environ, DESTDIR=str(tmp_path / "stage"))
    result = run(["cmake", "--install", str(build_dir), "--prefix", "/opt/yorlix"], env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    prefix = tmp_path / "stage/opt/yorlix"
    installed = {str(p.relative_to(prefix)): p.stat().st_mode & 0o7777 for p in prefix.rglob("*") if p.is_file()}
    assert installed == INSTALLED_FILES
    assert [p for p in tmp_path.rglob("*") if p.is_file() and prefix not in p.parents] == []


@pytest.mark.parametrize("width", ["60", "80"])
def test_manual_page_renders_without_warnings(unpacked, option_names, width):
    page = unpacked / "usr/share/man/man1/yorlix-apm-agent.1.gz"
    env = dict(os.environ, MANWIDTH=width, MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
    result = run(["man", "--warnings", "-l", str(page)], env=env)
    assert (result.returncode, result.stderr) == (0, "")
    text = result.stdout
    for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT",
                    "KUBECONFIG SEARCH ORDER", "EXIT STATUS", "EXAMPLES"]:
        assert re.search(rf"^{heading}$", text, re.MULTILINE), heading
    for name in option_names + ["--help"]:
        assert re.search(rf"^ +(-h, )?{re.escape(name)}\b", text, re.MULTILINE), name
    for needle in ["KUBECONFIG", "SUDO_USER", "SUDO_HOME", "TMPDIR", "HTTPS_PROXY", "https_proxy",
                   "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR",
                   "YORLIX_GATEWAY_TOKEN", "YORLIX_API_KEY_ID", "YORLIX_API_KEY_SECRET",
                   "kubectl delete namespace yorlix-collector-agent",
                   "/etc/kubernetes/admin.conf", "/root/.kube/config"]:
        assert needle in text, needle


COMPLETION_DRIVER = r"""
source "$1"
shift
func=$(complete -p yorlix-apm-agent | sed -n 's/.* -F \([^ ]*\) .*/\1/p')
COMP_WORDS=("$@")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$func"
printf '%s\n' "${COMPREPLY[@]}"
"""


@pytest.fixture(scope="module")
def kubeconfig_dir(tmp_path_factory):
    directory = tmp_path_factory.mktemp("kube")
    for name in ["config.yaml", "config prod.yaml", "cluster.yaml"]:
        (directory / name).write_text("")
    (directory / "conf.d").mkdir()
    return directory


@pytest.fixture(scope="module", params=["plain bash", "bash-completion"])
def complete(request, unpacked, kubeconfig_dir):
    """Runs the packaged completion function on a command line, as bash would."""
    script = unpacked / "usr/share/bash-completion/completions/yorlix-apm-agent"
    preamble = ""
    if request.param == "bash-completion":
        library = pathlib.Path("/usr/share/bash-completion/bash_completion")
        if not library.is_file():
            pytest.skip("bash-completion is not installed")
        preamble = f"source {library}\n"

    def complete(*words):
        result = run(["bash", "--norc", "--noprofile", "-c", preamble + COMPLETION_DRIVER,
                      "bash", str(script), "yorlix-apm-agent", *words], cwd=kubeconfig_dir)
        assert result.returncode == 0, result.stderr
        return {line for line in result.stdout.split("\n") if line}

    return complete


def test_completion_offers_every_option(complete, option_names):
    assert complete("") - {"--help"} == set(option_names)
    assert complete("--") == complete("")


@pytest.mark.parametrize("words, expected", [
    (["--api"], {"--api-key-id", "--api-key-secret"}),
    (["--gateway", "10.0.0.5", "--c"], {"--cluster-name"}),
    (["--version", "--k"], {"--kubeconfig"}),
    (["--gateway", ""], set()),
    (["--token", ""], set()),
    (["-ou", "x"], set()),
    (["--kubeconfig", "conf"], {"config.yaml", "config prod.yaml", "conf.d"}),
    (["-kubeconfig", "cl"], {"cluster.yaml"}),
    (["--kubeconfig", "=", "cl"], {"cluster.yaml"}),
    (["--kubeconfig", "="], {"config.yaml", "config prod.yaml", "cluster.yaml", "conf.d"}),
    (["--version", "=", ""], set()),
], ids=lambda value: " ".join(value) if isinstance(value, list) else "")
def test_completion_of_words_and_values(complete, words, expected):
    assert complete(*words) == expected


def test_bash_completion_finds_the_packaged_script(unpacked):
    library = pathlib.Path("/usr/share/bash-completion/bash_completion")
    if not library.is_file():
        pytest.skip("bash-completion is not installed")
    env = dict(os.environ, XDG_DATA_DIRS=str(unpacked / "usr/share"), BASH_COMPLETION_USER_DIR="/nonexistent")
    script = f"source {library}; __load_completion yorlix-apm-agent && complete -p yorlix-apm-agent"
    result = run(["bash", "--norc", "--noprofile", "-c", script], env=env)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip().endswith(" yorlix-apm-agent")


KUBECONFIGS = {"config.yaml", "config prod.yaml", "cluster.yaml", "conf.d"}


def joined(option, names):
    return {f"{option}={name}" for name in names}


# What zsh and fish offer at the end of a command line. Both take the options
# with one dash or two, like the program, and offer them even before a dash,
# like the bash completion.
SHELL_CASES = [
    ("--k", lambda options: {"--kubeconfig"}),
    ("-k", lambda options: {"-kubeconfig"}),
    ("--api", lambda options: {"--api-key-id", "--api-key-secret"}),
    ("--version --c", lambda options: {"--cluster-name"}),
    ("", lambda options: options),
    ("--", lambda options: options),
    ("--kubeconfig ", lambda options: KUBECONFIGS),
    ("-kubeconfig conf", lambda options: KUBECONFIGS - {"cluster.yaml"}),
    ("--kubeconfig=", lambda options: joined("--kubeconfig", KUBECONFIGS)),
    ("--kubeconfig=cl", lambda options: {"--kubeconfig=cluster.yaml"}),
    ("-kubeconfig=conf", lambda options: joined("-kubeconfig", KUBECONFIGS - {"cluster.yaml"})),
    ("--gateway ", lambda options: set()),
    ("-token ", lambda options: set()),
    ("--ou=", lambda options: set()),
]


@pytest.fixture(scope="module")
def all_options(option_names):
    return set(option_names) | {"--help"}


@pytest.mark.parametrize("line, expected", SHELL_CASES, ids=[repr(case[0]) for case in SHELL_CASES])
def test_zsh_completion(unpacked, kubeconfig_dir, all_options, line, expected):
    # The folder the package puts it in, as Debian's zsh reads it.
    functions = unpacked / "usr" / str(pathlib.PurePath(ZSH_DEB).parent)
    got = shell_completion.zsh("yorlix-apm-agent " + line, functions, kubeconfig_dir)
    assert got == expected(all_options)


@pytest.mark.parametrize("line, expected", SHELL_CASES, ids=[repr(case[0]) for case in SHELL_CASES])
def test_fish_completion(unpacked, kubeconfig_dir, all_options, tmp_path, line, expected):
    # fish finds the packaged file itself, through XDG_DATA_DIRS, as it finds
    # /usr/share/fish/vendor_completions.d.
    env = {"PATH": f"{unpacked / 'usr/bin'}:/usr/bin:/bin", "HOME": str(tmp_path), "LC_ALL": "C.UTF-8",
           "XDG_CONFIG_HOME": str(tmp_path / "config"), "XDG_DATA_DIRS": str(unpacked / "usr/share")}
    got = shell_completion.fish("yorlix-apm-agent " + line, env, kubeconfig_dir)
    assert got == expected(all_options)


@pytest.mark.parametrize("prefix, completion_file", [("/usr", ZSH_DEB), ("/usr/local", ZSH_ELSEWHERE)])
def test_zsh_reads_completion_where_it_is_installed(prefix, completion_file):
    # Debian's zsh: packages in vendor-completions, the local administrator's
    # /usr/local in site-functions. (fish's folders are checked above.)
    result = run(["zsh", "-f", "-c", "print -rl -- $fpath"])
    assert result.returncode == 0, result.stderr
    assert str(pathlib.PurePath(prefix, completion_file).parent) in result.stdout.split("\n")
