"""Python-to-C++ crossings of one host call on the default road.

A crossing is one entry into a function of our modules through the
interpreter: the host's own call, and every call our C++ makes to a bound
method or property of a sibling through Python. Each entry runs one of
nanobind's function dispatchers in liborlith_native.so; gdb counts them
(breakpoints that only count) over a scenario run with 0 and with N calls,
and the difference divided by N is the figure. Beside it, counted the same
way: the texts our C++ reads out of a str (kit's to_wtf8, which every
argument check and text read goes through) and the agent folder names it
makes (text::sanitize_id), so a value that crosses more than once shows.

Needs gdb and a build with symbols, e.g.

    BUILD_DIR=.build-sym CMAKE_ARGS=-DCMAKE_BUILD_TYPE=RelWithDebInfo bash scripts/dev.sh stage
    python bench/bench_crossings.py .build-sym/stage

Without them it says so and skips.
"""
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

DISPATCHERS = ["nb_func_vectorcall_simple_0", "nb_func_vectorcall_simple_1", "nb_func_vectorcall_simple_2",
               "nb_func_vectorcall_simple", "nb_func_vectorcall_medium_pos", "nb_func_vectorcall_complex"]
# What else is counted per call: a title and the functions whose entries count.
MORE = [("texts read from a str", ["orlith::py::to_wtf8"]),
        ("folder names made", ["orlith::text::sanitize_id"])]
CALLS = 5

SCENARIOS = {
    "add_memory, vectors on": """
from norvane_mcp.orlith.recallbook import LocalRecallbook
store = LocalRecallbook(ROOT)
store.add_memory("agent", "warm-up: the first call loads the embedder")
def once(i):
    store.add_memory("agent", f"meeting {i} with Alice about the budget review")
""",
    "code question": """
from norvane_mcp.orlith_coding.chunkseek import Chunkseek
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore
store = CodingContextStore(ROOT + "/store")
vault = Chunkvault(ROOT + "/vec")
chunks = []
for k in range(20):
    h = f"{k:064x}"
    chunks.append({"name": f"load_config_{k}", "type": "function", "content": f"def load_config_{k}(path):\\n    return parse(path)",
                   "summary": "Loads the configuration", "keywords": ["config", "load"], "start_line": k * 3 + 1,
                   "end_line": k * 3 + 2, "hash_id": h, "embedding_id": h})
    vault.add_vector(AGENT, h, chunks[-1]["content"])
store.store_file_chunks(agent_id=AGENT, file_path="src/config.py", chunks=chunks, language="python", session_id="")
seek = Chunkseek(store, vault)
seek.search(AGENT, "warm-up question")
def once(i):
    seek.search(AGENT, f"how is the configuration {i} loaded from a path")
""",
}

DRIVER = """
import sys, tempfile
ROOT = tempfile.mkdtemp(prefix="crossings_")
AGENT = "agent"
{setup}
for i in range(int(sys.argv[1])):
    once(i)
"""


GDB_SCRIPT = """
import json
import gdb

for setting in ("pagination off", "breakpoint pending on", "debuginfod enabled off"):
    gdb.execute("set " + setting)
GROUPS = {groups!r}
hits = [0] * len(GROUPS)


class Count(gdb.Breakpoint):
    def __init__(self, spec, group):
        super().__init__(spec)
        self.group = group

    def stop(self):
        # A call through the procedure linkage table stops at its stub too.
        if ".plt" not in gdb.execute("info symbol $pc", to_string=True):
            hits[self.group] += 1
        return False


for group, names in enumerate(GROUPS):
    for name in names:
        Count(name, group)
gdb.execute("run")
print("HITS " + json.dumps(hits))
"""


def count(stage, script, calls):
    """Entries per group: the crossings first, then each of MORE."""
    groups = [[f"nanobind::detail::{name}" for name in DISPATCHERS]] + [names for _, names in MORE]
    commands = pathlib.Path(script).with_suffix(".gdb.py")
    commands.write_text(GDB_SCRIPT.format(groups=groups))
    gdb = ["gdb", "-q", "-batch", "-x", str(commands), "--args", sys.executable, script, str(calls)]
    env = dict(os.environ, PYTHONPATH=stage)
    out = subprocess.run(gdb, env=env, capture_output=True, text=True, timeout=600).stdout
    found = re.search(r"^HITS (.*)$", out, re.M)
    if not found:
        raise RuntimeError("gdb gave no counts:\n" + out[-2000:])
    return json.loads(found.group(1))


def main():
    if len(sys.argv) < 2 or shutil.which("gdb") is None:
        print("crossings: needs gdb and the stage path of a build with symbols (see the docstring); skipped")
        return
    stage = str(pathlib.Path(sys.argv[1]).resolve())
    with tempfile.TemporaryDirectory() as tmp:
        for title, setup in SCENARIOS.items():
            script = pathlib.Path(tmp) / "scenario.py"
            script.write_text(DRIVER.format(setup=setup))
            base = count(stage, str(script), 0)
            more = count(stage, str(script), CALLS)
            per = [(m - b) / CALLS for m, b in zip(more, base)]
            extra = "".join(f", {name} {n:.1f}" for (name, _), n in zip(MORE, per[1:]))
            print(f"{title:<28} crossings per call: {per[0]:.1f}{extra}")


if __name__ == "__main__":
    main()
