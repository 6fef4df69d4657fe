"""The README's quick start runs as written: every ```python block, in
order, each in its own interpreter, in one empty folder."""
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.S | re.M)


def test_readme_has_the_quick_start_blocks():
    assert len(BLOCKS) >= 3


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("readme")


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_block_runs(folder, index):
    proc = subprocess.run([sys.executable, "-c", BLOCKS[index]], cwd=folder, env=dict(os.environ),
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, f"block {index + 1}:\n{BLOCKS[index]}\n{proc.stderr}"
    assert proc.stdout.strip(), f"block {index + 1} printed nothing"


def test_readme_blocks_pass_the_type_checker(tmp_path):
    """The quick start checks clean with mypy --strict against the installed
    package's stubs: every name it uses is declared, with its types."""
    pytest.importorskip("mypy", reason="mypy is not installed beside this interpreter")
    import norvane_mcp

    files = []
    for i, block in enumerate(BLOCKS, 1):
        f = tmp_path / f"quick_start_{i}.py"
        f.write_text(block, encoding="utf-8")
        files.append(str(f))
    # And what the stubs must refuse: objects that cannot fill a role.
    (tmp_path / "wrong.py").write_text(
        "from pathlib import Path\n"
        "from norvane_mcp.orlith.folderview import LocalFolderview\n"
        "from norvane_mcp.orlith.recallbook import LocalRecallbook\n"
        "from norvane_mcp.orlith_coding.chunkforge import Chunkforge\n"
        "Chunkforge('not a store', 42)\n"
        "LocalFolderview(object())\n"
        "LocalRecallbook(root_path=Path('.'))\n", encoding="utf-8")
    files.append(str(tmp_path / "wrong.py"))
    env = dict(os.environ)
    # A staged tree (not installed) is found through MYPYPATH; installed
    # packages are found beside the interpreter.
    root = Path(norvane_mcp.__file__).resolve().parent.parent
    if root.name != "site-packages":
        env["MYPYPATH"] = str(root)
    proc = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary",
                           "--cache-dir", str(tmp_path / ".mypy_cache"), *files],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    errors = [line for line in proc.stdout.splitlines() if ": error: " in line]
    assert [e.split(": error: ")[0].rsplit("/", 1)[-1] for e in errors] == [
        "wrong.py:5", "wrong.py:5", "wrong.py:6"], proc.stdout + proc.stderr
