"""Shared set-up of the Python tests (run from this folder: python -m pytest -q).

Where a test goes: the first of these that fits. reliability/ when it
attacks the system (kills, full disks, hostile files, fuzzing, racing
threads and processes), whichever family it attacks; packaging/ when it
checks what a user installs and runs (package layout, wheel, README,
docstrings and stubs, the console programs); otherwise the folder of the
source family it checks, as src/bound/<family> and src/engine/<family>
name them: memory/ (the memory store, the folder view, the probe), vectors/
(the embedding client and model, the vector index, the retriever),
objstore/ (the object store), code/ (norvane_mcp.orlith_coding); core/ when
it checks what every family stands on (the core and the kit through the test
kit, JSON, the record classes). Helpers shared by several
files are *_support.py modules in this folder (pytest.ini puts it on the
path: import them by name, never from another test file); a fixture shared
by the files of one folder lives in that folder's conftest.py, one shared
across folders in this file. The C++ tests of the core are in cpp/ (ctest).
"""
import sys

import pytest


@pytest.fixture
def fresh_vector_objects():
    """The vector index and the retriever are process-wide and keep the root
    of the first store that used them: the test starts and ends without them.
    Only modules already imported are reset (a test may check what loads)."""
    def reset():
        for mod, fn in (("norvane_mcp.orlith.blendseek", "reset_retriever"),
                        ("norvane_mcp.orlith.embedvault", "reset_embedvault")):
            m = sys.modules.get(mod)
            if m is not None and hasattr(m, fn):
                getattr(m, fn)()
    reset()
    yield
    reset()
