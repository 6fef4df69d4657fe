"""Python-to-C++ crossings of one host call on the default road.

A crossing is one entry into a function of our modules through the
interpreter: the host's own call, and every call our C++ makes to a bound
method or property of a sibling through Python. Each entry runs one of
nanobind's function dispatchers in liborlith_native.so; gdb counts them
(breakpoints that only count) over a scenario run with 0 and with N calls,
and the difference divided by N is the figure.

Needs gdb and a build with symbols, e.g.

    BUILD_DIR=.build-sym CMAKE_ARGS=-DCMAKE_BUILD_TYPE=RelWithDebInfo bash scripts/dev.sh stage
    python bench/bench_crossings.py .build-sym/stage

Without them it says so and skips.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

DISPATCHERS = ["nb_func_vectorcall_simple_0", "nb_func_vectorcall_simple_1", "nb_func_vectorcall_simple_2",
               "nb_func_vectorcall_simple", "nb_func_vectorcall_medium_pos", "nb_func_vectorcall_complex"]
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


def count(stage, script, calls):
    commands = pathlib.Path(script).with_suffix(".gdb")
    lines = ["set pagination off", "set breakpoint pending on", "set debuginfod enabled off"]
    for name in DISPATCHERS:
        lines += [f"break nanobind::detail::{name}", "commands", "silent", "continue", "end"]
    lines += ["run", "info breakpoints"]
    commands.write_text("\n".join(lines) + "\n")
    gdb = ["gdb", "-q", "-batch", "-x", str(commands), "--args", sys.executable, script, str(calls)]
    env = dict(os.environ, PYTHONPATH=stage)
    out = subprocess.run(gdb, env=env, capture_output=True, text=True, timeout=600).stdout
    return sum(int(n) for n in re.findall(r"breakpoint already hit (\d+) time", out))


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
            print(f"{title:<28} crossings per call: {(more - base) / CALLS:.1f}")


if __name__ == "__main__":
    main()
