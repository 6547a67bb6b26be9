"""scripts/check-folders: the folder graph of docs/DESIGN.md holds for src/."""

import pathlib
import subprocess
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CHECK = ROOT / "scripts" / "check-folders"


def check(design, src):
    return subprocess.run(["/usr/bin/python3", str(CHECK), str(design), str(src)],
                          capture_output=True, text=True, timeout=60)


def test_the_tree_follows_its_own_graph():
    result = check(ROOT / "docs" / "DESIGN.md", ROOT / "src")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


# A small tree: top ──► middle ──► bottom, and top ──► side.
GRAPH = """\
# Design

```folder-graph
top ──► middle, side
middle ──► bottom
```
"""
FILES = {
    "top/a.cpp": '#include "top/a.h"\n#include "middle/m.h"\n#include "bottom/b.h"\n#include "side/s.h"\n',
    "top/a.h": "#pragma once\n#include <string>\n",
    "top/CMakeLists.txt": "target_link_libraries(yorlix_top PRIVATE yorlix_middle yorlix_side)\n",
    "middle/m.h": '#pragma once\n#include "bottom/b.h"\n#include <bottom/b.h>\n',
    # Not below src/: a system header, even where its first part is a folder's name.
    "bottom/b.cc": "#include <top/ioctl.h>\n#include <sys/wait.h>\n",
    "middle/CMakeLists.txt": "target_link_libraries(yorlix_middle\n  PUBLIC yorlix_bottom)\n",
    "side/s.h": "#pragma once\n",
    "bottom/b.h": "#pragma once\n",
}


def make_tree(tmp_path, graph=GRAPH, **changes):
    (tmp_path / "DESIGN.md").write_text(graph)
    for name, text in {**FILES, **changes}.items():
        path = tmp_path / "src" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return tmp_path / "DESIGN.md", tmp_path / "src"


def test_includes_and_links_down_the_graph_pass(tmp_path):
    result = check(*make_tree(tmp_path))
    assert (result.returncode, result.stdout) == (0, "")


@pytest.mark.parametrize("changes, finding", [
    pytest.param({"bottom/b.cpp": '#include "bottom/b.h"\n#include "top/a.h"\n'},
                 "src/bottom/b.cpp:2: bottom includes top/a.h; it may include nothing else",
                 id="upward include"),
    pytest.param({"middle/m.cpp": '  #  include "side/s.h"\n'},
                 "src/middle/m.cpp:1: middle includes side/s.h; it may include bottom",
                 id="sideways include"),
    pytest.param({"side/s.cpp": '#include "s.h"\n'},
                 'src/side/s.cpp:1: "s.h" names no folder of src/',
                 id="include not by its path below src"),
    pytest.param({"bottom/CMakeLists.txt": "target_link_libraries(yorlix_bottom PUBLIC yorlix_middle)\n"},
                 "src/bottom/CMakeLists.txt: yorlix_bottom links yorlix_middle; it may link nothing else",
                 id="upward link"),
    pytest.param({"middle/m.hpp": "#pragma once\n#include <side/s.h>\n"},
                 "src/middle/m.hpp:2: middle includes side/s.h; it may include bottom",
                 id="sideways include in angle brackets"),
    pytest.param({"bottom/b.cc": '#include "bottom/b.h"\n#include "bottom/../middle/m.h"\n'},
                 "src/bottom/b.cc:2: bottom includes bottom/../middle/m.h; it may include nothing else",
                 id="upward include from a .cc file, through .."),
    pytest.param({"CMakeLists.txt": "add_subdirectory(bottom)\n"
                                    "TARGET_LINK_LIBRARIES(yorlix_bottom\n  PUBLIC $<LINK_ONLY:yorlix_top>)\n"},
                 "src/CMakeLists.txt: yorlix_bottom links yorlix_top; it may link nothing else",
                 id="upward link from the top CMake file"),
    pytest.param({"middle/CMakeLists.txt": "add_library(middle_extra STATIC x.cpp)\n"
                                           "target_link_libraries(middle_extra PRIVATE yorlix_side)\n"},
                 "src/middle/CMakeLists.txt: middle_extra links yorlix_side; it may link bottom",
                 id="sideways link of another target in a folder"),
    pytest.param({"extra/x.h": "#pragma once\n"},
                 "src/extra: not in the folder graph of",
                 id="folder missing from the graph"),
])
def test_a_finding_fails_the_check(tmp_path, changes, finding):
    design, src = make_tree(tmp_path, **changes)
    result = check(design, src)
    assert result.returncode == 1
    assert finding in result.stdout.replace(str(tmp_path) + "/", "")


def test_a_cycle_or_an_unreadable_graph_fails(tmp_path):
    cyclic = GRAPH.replace("middle ──► bottom", "middle ──► bottom\nbottom ──► top")
    result = check(*make_tree(tmp_path, graph=cyclic))
    assert result.returncode == 1
    assert "the folder graph has a cycle through bottom" in result.stdout

    garbled = GRAPH.replace("middle ──► bottom", "middle uses bottom")
    result = check(*make_tree(tmp_path, graph=garbled))
    assert result.returncode == 1
    assert "not a folder-graph line: 'middle uses bottom'" in result.stderr
