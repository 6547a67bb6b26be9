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
}


@pytest.mark.parametrize("before", CASES.values(), ids=CASES.keys())
def test_a_folder_it_did_not_make_is_refused_and_left_alone(tmp_path, before):
    release_dir = tmp_path / "release"
    if isinstance(before, bytes):
        release_dir.write_bytes(before)
    else:
        release_dir.mkdir()
        for name, content in before.items():
            (release_dir / name).write_bytes(content)
    result = subprocess.run([str(RELEASE)], capture_output=True, text=True, timeout=60,
                            env={"PATH": "/usr/bin:/bin", "RELEASE_DIR": str(release_dir),
                                 "RELEASE_WORK_DIR": str(tmp_path / "work"),
                                 "RELEASE_SYSROOT_DIR": str(tmp_path / "sysroots")})
    assert result.returncode == 1, result.stdout + result.stderr
    assert "exists and is not an earlier release" in result.stderr
    assert snapshot(release_dir) == (before if isinstance(before, bytes) else dict(sorted(before.items())))
    assert not (tmp_path / "work").exists() and not (tmp_path / "sysroots").exists()
