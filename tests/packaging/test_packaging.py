import importlib
import importlib.metadata
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import norvane_mcp


def test_top_level_alias_reaches_the_same_modules():
    pkg_dir = Path(norvane_mcp.__file__).parent
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(pkg_dir)!r})
        import norvane_mcp.orlith.models as a
        import orlith
        import orlith.models as b
        from orlith import models as c
        import norvane_mcp.orlith as real
        assert orlith is real, orlith
        assert a is b is c
        assert sys.modules["orlith.models"] is a
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_alias_first_then_real_name():
    pkg_dir = Path(norvane_mcp.__file__).parent
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(pkg_dir)!r})
        from orlith import models as b
        import norvane_mcp.orlith.models as a
        assert a is b
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr


def test_version_is_the_distribution_version():
    try:
        installed = importlib.metadata.version("norvane-mcp")
    except importlib.metadata.PackageNotFoundError:
        installed = None
    assert isinstance(norvane_mcp.__version__, str) and norvane_mcp.__version__
    if installed is not None:
        assert norvane_mcp.__version__ == installed


def console_program(name):
    path = shutil.which(name, path=os.path.dirname(sys.executable))
    if path is None:
        import pytest
        pytest.skip(f"{name} is not installed beside this interpreter")
    return path


def test_console_programs_answer_help_without_touching_files(tmp_path):
    for name in ("orlith-vaultprobe", "orlith-schemascout"):
        proc = subprocess.run([console_program(name), "--help"], cwd=tmp_path, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL, timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.startswith(f"usage: {name}") and proc.stderr == ""
        assert list(tmp_path.iterdir()) == []
    wrong = subprocess.run([console_program("orlith-vaultprobe"), "--nope"], cwd=tmp_path,
                           capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120)
    assert wrong.returncode == 2 and "unrecognized arguments: --nope" in wrong.stderr
    assert list(tmp_path.iterdir()) == []


def test_probe_console_program_with_closed_input_keeps_the_data(tmp_path):
    proc = subprocess.run([console_program("orlith-vaultprobe")], cwd=tmp_path, capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr and "All tests completed!" in proc.stdout
    assert proc.stdout.endswith("Clean up test data? (y/n): \n")
    assert (tmp_path / ".orlith_test_data").is_dir()
