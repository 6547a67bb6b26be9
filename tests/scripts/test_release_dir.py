"""scripts/release never deletes or fills a RELEASE_DIR it did not make.

The refusal comes before any build, so these cases take a moment."""

import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
RELEASE = ROOT / "scripts" / "release"


def snapshot(path):
    if path.is_file():
        return path.read_bytes()
    return {p.name: p.read_bytes() for p in sorted(path.iterdir())}


# What is at RELEASE_DIR before the run: {name: contents}, or bytes for a
# plain file in its place.
CASES = {
    "someone's folder": {"notes.txt": b"keep me\n"},
    "a file": b"not a folder\n",
    "a release plus a file it does not list": {
        "SHA256SUMS": b"0" * 64 + b"  yorlix-apm-agent_1.0.0_amd64.deb\n",
        "yorlix-apm-agent_1.0.0_amd64.deb": b"deb",
        "notes.txt": b"keep me\n",
    },
    "a SHA256SUMS of someone else's, with a hidden file": {
        "SHA256SUMS": b"0" * 64 + b"  a\n",
        "a": b"a",
        ".hidden": b"keep me\n",
    },
    # Names that are not plain names of release artifacts: the folder is
    # someone else's, and nothing it lists is removed (victim.txt sits
    # beside RELEASE_DIR, see below).
    "a SHA256SUMS naming a file outside": {
        "SHA256SUMS": b"0" * 64 + b"  yorlix-apm-agent_1.0.0_amd64.deb\n" + b"0" * 64 + b"  ../victim.txt\n",
        "yorlix-apm-agent_1.0.0_amd64.deb": b"deb",
    },
    "a SHA256SUMS naming an absolute path": {
        "SHA256SUMS": b"0" * 64 + b"  yorlix-apm-agent_1.0.0_amd64.deb\n" + b"0" * 64 + b"  {victim}\n",
        "yorlix-apm-agent_1.0.0_amd64.deb": b"deb",
    },
    "a SHA256SUMS naming the folder itself": {
        "SHA256SUMS": b"0" * 64 + b"  .\n" + b"0" * 64 + b"  ..\n",
    },
    "a SHA256SUMS naming a file that is no artifact": {
        "SHA256SUMS": b"0" * 64 + b"  notes.txt\n",
        "notes.txt": b"keep me\n",
    },
    "a SHA256SUMS naming an artifact in a folder": {
        "SHA256SUMS": b"0" * 64 + b"  sub/yorlix-apm-agent_1.0.0_amd64.deb\n",
    },
    "an empty SHA256SUMS": {"SHA256SUMS": b""},
}


@pytest.mark.parametrize("before", CASES.values(), ids=CASES.keys())
def test_a_folder_it_did_not_make_is_refused_and_left_alone(tmp_path, before):
    release_dir = tmp_path / "release"
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"keep me\n")
    if not isinstance(before, bytes):
        before = {name: content.replace(b"{victim}", bytes(victim)) for name, content in before.items()}
    if isinstance(before, bytes):
        release_dir.write_bytes(before)
    else:
        release_dir.mkdir()
        for name, content in before.items():
            (release_dir / name).write_bytes(content)
    result = subprocess.run([str(RELEASE)], capture_output=True, text=True, timeout=60,
                            env={"PATH": "/usr/bin:/bin", "RELEASE_DIR": str(release_dir),
                                 "RELEASE_WORK_DIR": str(tmp_path / "work"),
                                 "RELEASE_SYSROOT_DIR": str(tmp_path / "sysroots"),
                                 # Were the folder taken, the run would stop here
                                 # rather than build.
                                 "RELEASE_ARCHITECTURES": "none"})
    assert result.returncode == 1, result.stdout + result.stderr
    assert "exists and is not an earlier release" in result.stderr
    assert snapshot(release_dir) == (before if isinstance(before, bytes) else dict(sorted(before.items())))
    assert not (tmp_path / "work").exists() and not (tmp_path / "sysroots").exists()
    assert victim.read_bytes() == b"keep me\n"
