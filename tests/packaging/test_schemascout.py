"""The protocol-types lister: its lines, their order and its failure roads on
a small fake SDK, and one run over the real SDK. The listing runs while the
module loads, so every load happens in a child interpreter (a first load)."""
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import norvane_mcp

STAGE = str(Path(norvane_mcp.__file__).parent.parent)

# The fake SDK: file path below the folder on the search path -> source.
FAKE_SDK = {
    "mcp/__init__.py": "",
    "mcp/alpha.py": "value = 1\nclass Request: pass\n",
    # Sorted as dir() sorts: capitals, "_", lower case. "message" and
    # "send_message" hold the word only in lower case.
    "mcp/types.py": textwrap.dedent("""\
        class Message: pass
        class JSONRPCMessage: pass
        class ZMessage: pass
        _MessageBase = object
        aMessage = 1
        message = "m"
        def send_message(): pass
    """),
    "mcp/broken.py": "x = 1\nraise ValueError('broken on purpose')\n",
    # A found line, then an error from the name test itself: the line printed
    # before it stays.
    "mcp/half.py": textwrap.dedent("""\
        class Odd(str):
            def __contains__(self, item):
                raise RuntimeError("no test for " + str.__str__(self))
        def __dir__():
            return ["AMessage", Odd("BMessage"), "CMessage"]
    """),
    # A subpackage is listed before the modules inside it.
    "mcp/sub/__init__.py": "class SubMessage: pass\n",
    "mcp/sub/inner.py": "class InnerMessage: pass\nclass Other: pass\n",
    # Its import fails with an import error: listed, but not gone into.
    "mcp/nogo/__init__.py": "raise ImportError('nogo needs a missing thing')\n",
    "mcp/nogo/child.py": "class ChildMessage: pass\n",
    # Asking for all public names imports the __all__ submodules: a missing
    # one is skipped, one that raises makes the package's own import fail.
    "mcp/withall/__init__.py": "__all__ = ['missing', 'part', 'AllMessage']\nAllMessage = 1\n",
    "mcp/withall/part.py": "raise LookupError('part failed')\n",
}

FAKE_LINES = [
    "mcp.alpha",
    "mcp.broken",
    "  Error importing mcp.broken: broken on purpose",
    "mcp.half",
    "  Found AMessage in mcp.half",
    "  Error importing mcp.half: no test for BMessage",
    "mcp.nogo",
    "  Error importing mcp.nogo: nogo needs a missing thing",
    "mcp.sub",
    "  Found SubMessage in mcp.sub",
    "mcp.sub.inner",
    "  Found InnerMessage in mcp.sub.inner",
    "mcp.types",
    "  Found JSONRPCMessage in mcp.types",
    "  Found Message in mcp.types",
    "  Found ZMessage in mcp.types",
    "  Found _MessageBase in mcp.types",
    "  Found aMessage in mcp.types",
    "mcp.withall",
    "  Error importing mcp.withall: part failed",
    "mcp.withall.part",
    "  Error importing mcp.withall.part: part failed",
]

# The child loads the module and reports after a marker line: the error of a
# failed load (its kind, text and the error it was raised while handling), or
# what `after` prints.
REPORT = "\n---\n"
LOAD = f"""
import json, sys, types
REPORT = {REPORT!r}
try:
    import norvane_mcp.orlith.schemascout as scout
except BaseException as e:
    print(REPORT + json.dumps({{"error": type(e).__name__, "msg": str(e),
                               "context": type(e.__context__).__name__}}))
    raise SystemExit(0)
"""

# Wrong arguments end list_submodules with the attribute lookup's error.
AFTER_ARGUMENTS = """
out = {"names": sorted(n for n in vars(scout) if not n.startswith("__"))}
for label, arg in (("no path", types.SimpleNamespace(__name__="x")),
                   ("no name", types.SimpleNamespace(__path__=[])),
                   ("name not text", types.SimpleNamespace(__path__=[], __name__=3))):
    try:
        scout.list_submodules(arg)
    except Exception as e:
        out[label] = [type(e).__name__, str(e)]
print(REPORT + json.dumps(out))
"""


def make_tree(root, files):
    for rel, source in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(source)
    return root


def run(code, tmp_path, sdk=None, flags=()):
    """Runs code in a child interpreter that finds the package and, when
    given, the fake SDK first on its search path."""
    env = dict(os.environ)
    package_dir = STAGE
    if "-S" in flags:
        # Without site packages the real SDK is out of reach; the package is
        # offered alone (an installed package shares its folder with the SDK).
        alone = tmp_path / "package-alone"
        alone.mkdir(exist_ok=True)
        (alone / "norvane_mcp").symlink_to(Path(norvane_mcp.__file__).parent, target_is_directory=True)
        package_dir = str(alone)
    env["PYTHONPATH"] = os.pathsep.join(([str(sdk)] if sdk else []) + [package_dir])
    env.pop("PYTHONSTARTUP", None)
    return subprocess.run([sys.executable, *flags, "-c", textwrap.dedent(code)], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)


def split(stdout):
    """Listing lines and the child's report after the load."""
    listing, _, report = stdout.partition(REPORT)
    assert listing.endswith("\n")  # every line, the last one too, ends with a line feed
    return listing[:-1].split("\n"), json.loads(report) if report else None


@pytest.fixture
def fake_sdk(tmp_path):
    return make_tree(tmp_path / "sdk", FAKE_SDK)


def test_fake_sdk_lines_in_walk_order(tmp_path, fake_sdk):
    proc = run(LOAD + AFTER_ARGUMENTS, tmp_path, fake_sdk)
    assert proc.returncode == 0, proc.stderr
    lines, report = split(proc.stdout)
    assert lines == FAKE_LINES
    assert report == {
        "names": ["list_submodules", "main", "mcp", "pkgutil"],
        "no path": ["AttributeError", "'types.SimpleNamespace' object has no attribute '__path__'"],
        "no name": ["AttributeError", "'types.SimpleNamespace' object has no attribute '__name__'"],
        "name not text": ["TypeError", "unsupported operand type(s) for +: 'int' and 'str'"],
    }


@pytest.mark.parametrize("extra, tail, outcome", [
    # The walk itself imports the subpackage; an error other than an import
    # error ends the listing (the guarded import reported it first) and the
    # load fails with it. Nothing after it is walked.
    ({"mcp/zz/__init__.py": "raise RuntimeError('walk stops here')\n", "mcp/zz_after.py": ""},
     ["mcp.zz", "  Error importing mcp.zz: walk stops here"],
     {"error": "RuntimeError", "msg": "walk stops here", "context": "NoneType"}),
    # An exit request is not of the ordinary error family: no error line.
    ({"mcp/zz.py": "raise SystemExit('leaving')\n", "mcp/zz_after.py": ""},
     ["mcp.zz"], {"error": "SystemExit", "msg": "leaving", "context": "NoneType"}),
    # An error whose text cannot be made ends the load while it is handled.
    ({"mcp/zz.py": "class E(Exception):\n    def __str__(self):\n        raise KeyError('text')\nraise E()\n"},
     ["mcp.zz"], {"error": "KeyError", "msg": "'text'", "context": "E"}),
])
def test_errors_outside_the_guard_fail_the_load_after_the_lines(tmp_path, fake_sdk, extra, tail, outcome):
    make_tree(fake_sdk, extra)
    proc = run(LOAD, tmp_path, fake_sdk)
    assert proc.returncode == 0, proc.stderr
    lines, report = split(proc.stdout)
    assert lines == FAKE_LINES[:FAKE_LINES.index("mcp.withall.part") + 2] + tail
    assert report == outcome


@pytest.mark.parametrize("files, flags, missing", [
    ({}, ["-S"], "mcp"),  # no site packages, so not even the real SDK
    ({"mcp/__init__.py": "", "mcp/alpha.py": "class AMessage: pass\n"}, [], "mcp.types"),
])
def test_missing_sdk_fails_the_load_with_the_extra_to_install(tmp_path, files, flags, missing):
    sdk = make_tree(tmp_path / "sdk", files) if files else None
    proc = run(LOAD, tmp_path, sdk, flags)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == REPORT + json.dumps(
        {"error": "ModuleNotFoundError",
         "msg": f"No module named '{missing}': the protocol-types lister needs the protocol SDK; "
                "install it with: pip install 'norvane-mcp[lister]'",
         "context": "ModuleNotFoundError"}) + "\n"
    # The error keeps the missing module's name (the console program reads it).
    (tmp_path / "again").mkdir()
    named = run("try:\n    import norvane_mcp.orlith.schemascout\n"
                "except ModuleNotFoundError as e:\n    print(e.name, type(e.__cause__).__name__)",
                tmp_path / "again", sdk, flags)
    assert named.stdout == f"{missing} ModuleNotFoundError\n", named.stderr


def test_console_entry_and_main_program(tmp_path, fake_sdk):
    """The console entry's call (`from ... import main; sys.exit(main())`)
    lists once; so does loading the shared library as the main program."""
    entry = run("import sys\nfrom norvane_mcp.orlith.schemascout import main\nsys.exit(main())",
                tmp_path, fake_sdk)
    main_program = run("""
        import glob, importlib.util
        from pathlib import Path
        import norvane_mcp
        so = glob.glob(str(Path(norvane_mcp.__file__).parent / "orlith" / "schemascout*.so"))[0]
        spec = importlib.util.spec_from_file_location("__main__", so)
        spec.loader.exec_module(importlib.util.module_from_spec(spec))
    """, tmp_path, fake_sdk)
    for proc in (entry, main_program):
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == "\n".join(FAKE_LINES) + "\n"


def test_real_sdk_lists_the_message_types_of_mcp_types(tmp_path):
    import mcp.types as sdk_types

    expected = [f"  Found {n} in mcp.types" for n in dir(sdk_types) if "Message" in n]
    assert expected  # the protocol's message types are there to find
    proc = run("import norvane_mcp.orlith.schemascout", tmp_path)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    start = lines.index("mcp.types") + 1
    end = next((i for i in range(start, len(lines)) if not lines[i].startswith("  ")), len(lines))
    assert lines[start:end] == expected
    for line in lines:
        assert line.startswith(("mcp.", "  Found ", "  Error importing ")), line


def test_console_program_help_and_missing_sdk(tmp_path, fake_sdk):
    """--help answers with the usage and lists nothing; without the SDK the
    console program says in one line what to install and exits 1."""
    entry = "import sys\nfrom norvane_mcp._console import schemascout\nsys.exit(schemascout({args}))"
    helped = run(entry.format(args="['--help']"), tmp_path, fake_sdk)
    assert helped.returncode == 0, helped.stderr
    assert helped.stdout.startswith("usage: orlith-schemascout") and "mcp." not in helped.stdout
    # The install command stays whole on one line, to copy.
    assert "  pip install 'norvane-mcp[lister]'" in helped.stdout.splitlines()
    listed = run(entry.format(args="[]"), tmp_path, fake_sdk)
    assert listed.returncode == 0, listed.stderr
    assert listed.stdout == "\n".join(FAKE_LINES) + "\n"
    missing = run(entry.format(args="[]"), tmp_path, None, ("-S",))
    assert (missing.returncode, missing.stdout) == (1, "")
    assert missing.stderr.splitlines() == [
        "orlith-schemascout: the protocol SDK (package mcp) is not installed; "
        "install it with: pip install 'norvane-mcp[lister]'"]
