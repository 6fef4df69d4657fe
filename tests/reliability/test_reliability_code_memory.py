"""One file edited and ingested again and again, with a question after each
ingest, in a process of its own: what the question search keeps (terms,
converted vectors) follows what the store and the index hold now, so the
process does not grow with the number of rounds, and each round finds the
file's latest chunks."""
import os
import subprocess
import sys

import pytest

from reliability_support import TESTS

pytest.importorskip("norvane_mcp.orlith_coding.chunkseek")

ROUNDS, WARM = 600, 100

CHILD = r"""
import gc, os, sys
from norvane_mcp.orlith_coding.chunkforge import Chunkforge
from norvane_mcp.orlith_coding.chunkseek import Chunkseek
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore
from reliability_support import TinyClient

root, rounds, warm = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

vault = Chunkvault(root, embedding_client=TinyClient())
store = CodingContextStore(root)
seek = Chunkseek(store, vault)
Chunkforge(store, vault).process_file_chunks("ag", "src/keep.py", [
    {"name": f"keep_{i}", "type": "function", "content": f"def keep_{i}(): return stable_{i}()"}
    for i in range(20)], "python", "s")
# The edited file is handed to the store again each round (ingestion's last
# step; the chunk cache is left out to keep the rounds quick): its texts
# bring about 360 new identifiers each round, and its chunks new vectors,
# which replace the old ones in the index's held map.
held = vault._load_vectors("ag")
old = []
for r in range(rounds):
    chunks = [{"name": f"handler_{r}_{k}", "type": "function", "hash_id": f"{r:060x}{k:04x}",
               "content": f"def handler_{r}_{k}(req):\n" + "\n".join(
                   f"    v{r}_{k}_{i} = load_{r}_{i}(req)" for i in range(60))}
              for k in range(5)]
    for c in chunks:
        held[c["hash_id"]] = [((r * 7 + len(held) + i) % 17) / 17.0 - 0.5 for i in range(64)]
    for h in old:
        del held[h]
    old = [c["hash_id"] for c in chunks]
    store.store_file_chunks(agent_id="ag", file_path="src/app.py", chunks=chunks, language="python",
                            session_id="s")
    top = seek.search("ag", f"where is handler_{r}_3")["results"][0]
    assert top["chunk"]["name"].startswith(f"handler_{r}_"), (r, top["chunk"]["name"])
    if r == warm:
        gc.collect()
        base = rss()
gc.collect()
print(rss() - base)
"""


def test_ingest_and_ask_in_a_loop_keeps_memory_flat(tmp_path):
    tests = TESTS
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (tests, os.environ.get("PYTHONPATH")) if p))
    out = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), str(ROUNDS), str(WARM)], env=env,
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    growth = int(out.stdout.split()[-1])
    # 500 rounds of about 360 new terms and 5 new vectors each: a vocabulary
    # that kept every term grows the process by about 20 MB (and slows each
    # round), converted vectors kept for some thousand questions by 8 MB.
    assert growth < 4_000_000, f"grew by {growth / 1e6:.1f} MB over {ROUNDS - WARM} rounds"
