import importlib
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
        import norvane_mcp.orlith._corekit as a
        import orlith
        import orlith._corekit as b
        from orlith import _corekit as c
        import norvane_mcp.orlith as real
        assert orlith is real, orlith
        assert a is b is c
        assert sys.modules["orlith._corekit"] is a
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
        from orlith import _corekit as b
        import norvane_mcp.orlith._corekit as a
        assert a is b
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
