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
