"""scripts/common, the pieces several scripts share: the version they put
in artifact names, and the traps through which an interrupted run still
removes what it made (here a bare root of scripts/debian-root)."""

import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_version_is_the_project_s():
    project = re.search(r"^project\(yorlix-apm-agent VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    result = subprocess.run(["bash", "-c", 'source "$1/scripts/common"; project_version "$1"', "bash", str(ROOT)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout == project.group(1) + "\n", result.stderr


@pytest.mark.parametrize("signal, status", [("INT", 130), ("TERM", 143), ("HUP", 129)])
def test_a_signal_ends_the_run_through_its_clean_up(tmp_path, signal, status):
    # The signal comes while the root exists; the run ends with the status a
    # shell gives that signal, and the root is gone.
    script = ('tool=check; source "$1/scripts/debian-root"; root=$(mktemp -d "$2/root.XXXXXX"); '
              'echo "$root"; kill -s "$3" $$; echo "not ended"')
    result = subprocess.run(["bash", "-c", script, "bash", str(ROOT), str(tmp_path), signal],
                            capture_output=True, text=True, timeout=60, env={"PATH": "/usr/bin:/bin"})
    root = result.stdout.splitlines()[0]
    assert result.returncode == status, result.stdout + result.stderr
    assert result.stdout == f"{root}\ncheck: removed {root}\n"
    assert list(tmp_path.iterdir()) == []
