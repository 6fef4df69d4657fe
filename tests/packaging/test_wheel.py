"""The repaired wheel (scripts/dev.sh wheel, also built by scripts/dev.sh
test): manylinux-tagged and typed, it carries the shared libraries it links
beyond the manylinux set, and installed into a new virtual environment it
runs on those copies alone."""
import json
import os
import re
import subprocess
import sys
import sysconfig
import textwrap
import zipfile
from pathlib import Path

import pytest

WHEELHOUSE = Path(os.environ.get("ORLITH_WHEELHOUSE", Path(__file__).resolve().parents[2] / "wheelhouse"))
# What a manylinux wheel may take from the system (the policies' library set).
SYSTEM_LIBRARIES = re.compile(
    r"^(libc|libm|libdl|librt|libpthread|libgcc_s|libstdc\+\+|ld-linux-x86-64)\.so(\.\d+)*$")
BUNDLED = ("libicuuc", "libicudata", "libpcre2-32", "libcrypto")
# The package's own shared library (the core, the kit, the bound code and nanobind's
# runtime), which every module links and finds by its run path.
NATIVE = "norvane_mcp/liborlith_native.so"


@pytest.fixture(scope="module")
def wheel():
    wheels = sorted(WHEELHOUSE.glob("norvane_mcp-*.whl"))
    if not wheels:
        if os.environ.get("CI"):
            pytest.fail(f"no repaired wheel in {WHEELHOUSE}")
        pytest.skip("no repaired wheel: bash scripts/dev.sh wheel")
    assert len(wheels) == 1, wheels
    return wheels[0]


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    venv = tmp_path_factory.mktemp("wheel-venv") / "venv"
    subprocess.run([sys.executable, "-m", "venv", str(venv)], check=True, timeout=300)
    python = venv / "bin" / "python"
    subprocess.run([str(python), "-m", "pip", "install", "-q", "--no-index", "--no-deps", str(wheel)],
                   check=True, timeout=300)
    site = Path(subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                               check=True, capture_output=True, text=True).stdout.strip())
    # The package's own dependencies come from the test environment (after
    # the new environment's own folder, so the package is the wheel's).
    (site / "test-dependencies.pth").write_text(sysconfig.get_path("purelib") + "\n")
    return python, site


def test_wheel_is_manylinux_and_bundles_its_libraries(wheel):
    assert re.fullmatch(r"norvane_mcp-[\w.]+-cp310-cp310-manylinux_2_\d+_x86_64\.whl", wheel.name), wheel.name
    names = zipfile.ZipFile(wheel).namelist()
    libs = [n.split("/", 1)[1] for n in names if n.startswith("norvane_mcp.libs/")]
    for lib in BUNDLED:
        assert any(x.startswith(lib + "-") for x in libs), (lib, libs)
    # One native library beside the packages, the modules in them; the test
    # kit (modules named "_...") is not shipped.
    assert NATIVE in names
    modules = [n for n in names if n.endswith(".so") and not n.startswith("norvane_mcp.libs/") and n != NATIVE]
    assert len(modules) >= 16 and all(n.count("/") == 2 for n in modules), modules
    assert not [n for n in modules if n.rsplit("/", 1)[1].startswith("_")], modules
    # Typed: py.typed and a stub beside every module.
    assert "norvane_mcp/py.typed" in names
    for so in modules:
        assert so.split(".")[0] + ".pyi" in names, so


def test_every_needed_library_is_bundled_or_a_manylinux_one(installed):
    from elftools.elf.dynamic import DynamicSection
    from elftools.elf.elffile import ELFFile

    _, site = installed
    bundled = {p.name for p in (site / "norvane_mcp.libs").iterdir()} | {Path(NATIVE).name}
    modules = sorted((site / "norvane_mcp").rglob("*.so"))
    assert len(modules) >= 17
    for path in modules + sorted((site / "norvane_mcp.libs").iterdir()):
        with path.open("rb") as f:
            dynamic = next(s for s in ELFFile(f).iter_sections() if isinstance(s, DynamicSection))
            needed = [t.needed for t in dynamic.iter_tags("DT_NEEDED")]
        for name in needed:
            assert name in bundled or SYSTEM_LIBRARIES.match(name), (path.name, name)


# Runs in the new environment, its library path holding only the wheel's
# libraries: a store with its searches (ICU text rules, PCRE2 regexes), a
# file's chunks with their SHA-256 ids (libcrypto) and a question; then the
# shared libraries mapped into the process.
CHILD = """
import json, sys, tempfile
from norvane_mcp.orlith.recallbook import LocalRecallbook
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.chunkforge import Chunkforge
from norvane_mcp.orlith_coding.chunkseek import Chunkseek
from norvane_mcp.orlith_coding.coding_store import CodingContextStore
root = tempfile.mkdtemp()
book = LocalRecallbook(root_path=root + "/mem", enable_vectors=True)
book.add_memory("a", "Ärger über Straßenbahn", keywords=["Straße"])
found = book.search_memory("a", "STRASSENBAHN ärger")
hybrid = book.hybrid_search_memory("a", "Straßenbahn", top_k=1)
store = CodingContextStore(root + "/code")
vault = Chunkvault(root + "/vec")
Chunkforge(store, vault).process_file_chunks("a", "app.py", [
    {"name": "load_config", "type": "function", "content": "def load_config(path):\\n    return open(path).read()",
     "summary": "Reads the configuration file", "keywords": ["config"], "start_line": 1, "end_line": 2}])
hits = Chunkseek(store, vault).search("a", "where is the configuration read?")
maps = sorted({line.split()[-1] for line in open("/proc/self/maps") if ".so" in line})
print(json.dumps({"found": len(found), "hybrid": len(hybrid), "hits": hits, "maps": maps}, default=str))
"""


def system_copies():
    """The system's ICU, PCRE2 and OpenSSL library files (symbolic links
    resolved)."""
    found = set()
    for folder in ("/lib", "/usr/lib", "/lib64", "/usr/lib64", "/usr/local/lib"):
        for path in Path(folder).rglob("lib*.so*") if Path(folder).is_dir() else ():
            if re.match(r"lib(icu\w+|pcre2-\w+|crypto|ssl)\.so", path.name) and path.exists():
                found.add(str(path.resolve()))
    return sorted(found)


def hidden(command, libs):
    """command in a private mount namespace where every system copy of the
    libraries reads as an empty file, so the loader cannot use one; None
    where this machine allows no such namespace."""
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"], capture_output=True)
    if probe.returncode != 0:
        return None
    # mount itself loads PCRE2's 8-bit library: that one is hidden last.
    libs = sorted(libs, key=lambda lib: "libpcre2-8." in lib)
    mounts = " && ".join(f"mount --bind /dev/null '{lib}'" for lib in libs)
    return ["unshare", "-m", "--propagation", "private", "sh", "-c", mounts + ' && exec "$@"', "sh", *command]


def test_installed_wheel_runs_on_its_own_libraries(installed, tmp_path):
    python, site = installed
    libs = site / "norvane_mcp.libs"
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": str(tmp_path), "LD_LIBRARY_PATH": str(libs)}
    command = [str(python), "-c", textwrap.dedent(CHILD)]
    copies = system_copies()
    wrapped = hidden(command, copies) if copies else None
    proc = subprocess.run(wrapped or command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    assert out["found"] == 1 and out["hybrid"] == 1, out
    assert [r["chunk"]["name"] for r in out["hits"]["results"]] == ["load_config"], out["hits"]
    ours = [m for m in out["maps"] if re.search(r"/lib(icu|pcre2|crypto)", m)]
    for lib in BUNDLED:
        assert any(Path(m).name.startswith(lib + "-") for m in ours), (lib, ours)
    # Nothing of the system's copies is loaded beside the bundled ones.
    assert all(Path(m).parent == libs for m in ours), ours
    # One copy of the native library, the wheel's.
    assert [m for m in out["maps"] if "orlith_native" in m] == [str(site / NATIVE)], out["maps"]
    if wrapped is None:
        pytest.skip("no private mount namespace here: ran with the system's libraries in place")
