"""scripts/control-plane-build names its cache folder after what makes the
binaries: a changed comment reuses them, a changed build step, source or Go
release builds afresh. Checked on copies of the scripts through --dir, which
builds nothing."""

import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = "control-plane-build"
IN_ROOT = "control-plane-build-in-root"


def folder_of(scripts):
    result = subprocess.run([str(scripts / BUILD), "--dir"], capture_output=True, text=True, timeout=60,
                            env={"PATH": "/usr/bin:/bin", "CONTROL_PLANE_CACHE": "/cache"})
    assert result.returncode == 0, result.stderr
    return result.stdout


def edited(path, old, new):
    text = path.read_text()
    assert old in text
    path.write_text(text.replace(old, new, 1))


# The file changed, what in it, and whether that builds afresh.
CHANGES = {
    "a comment in the build": (BUILD, "\nset -euo pipefail\n", "\n# a new comment\nset -euo pipefail\n", False),
    "a comment and an empty line in the steps": (IN_ROOT, "\nset -euo pipefail\n",
                                                 "\n  # a new comment\n\nset -euo pipefail\n", False),
    "a step": (IN_ROOT, 'ldflags="-s -w"', 'ldflags="-s"', True),
    "the source package": (BUILD, "source_version=1.20.5+really1.20.2-1.1+deb12u1",
                           "source_version=1.20.5+really1.20.2-1.1+deb12u2", True),
    "the Go release": (BUILD, "go_package=golang-1.15-go", "go_package=golang-1.16-go", True),
}


@pytest.mark.parametrize("name, old, new, rebuilds", CHANGES.values(), ids=CHANGES.keys())
def test_the_cache_folder_changes_with_what_makes_the_binaries_only(tmp_path, name, old, new, rebuilds):
    scripts = tmp_path / "scripts"
    shutil.copytree(ROOT / "scripts", scripts)
    before = folder_of(scripts)
    assert before.startswith("/cache/kubernetes_")
    edited(scripts / name, old, new)
    assert (folder_of(scripts) != before) == rebuilds
