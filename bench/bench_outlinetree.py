"""Outline tree build over 5,000 chunks, against the same algorithm in plain
Python: once with names in sorted order (the symbol index becomes a chain,
so insertion is quadratic in the number of symbols), once with random names
(a tree of logarithmic depth).

The plain-Python builder (outline_model.py) walks the index in loops: the recursive form
stops with RecursionError on a chain deeper than the recursion limit, so it
cannot build the sorted case at all."""
import pathlib
import random
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402
from outline_model import PyContextTreeBuilder  # noqa: E402

from norvane_mcp.orlith_coding.outlinetree import ContextTreeBuilder  # noqa: E402

N_CHUNKS = 5_000


# ---- inputs ----------------------------------------------------------------

VOCAB = [f"{a}{b}" for a in ("get", "set", "load", "save", "parse", "read", "write", "build")
         for b in ("", "_user", "_file", "_config", "_cache", "_node", "_tree", "_index")]


def make_chunks(sorted_names, seed=5):
    rng = random.Random(seed)
    names = [f"func_{i:05d}" for i in range(N_CHUNKS)]
    if not sorted_names:
        rng.shuffle(names)
    chunks = []
    for i, name in enumerate(names):
        body = f"def {name}(x):\n    \"\"\"Handle {name}.\"\"\"\n    return x + {i}\n"
        chunks.append({
            "name": name, "type": "function", "content": body,
            "summary": "" if i % 2 else f"Handles {name}",
            "keywords": rng.sample(VOCAB, 3), "start_line": 4 * i + 1, "end_line": 4 * i + 3,
        })
    return chunks


def main():
    for label, sorted_names in (("sorted names (chain)", True), ("random names", False)):
        chunks = make_chunks(sorted_names)
        ours = ContextTreeBuilder().build(chunks, "src/mod.py")
        theirs = PyContextTreeBuilder().build(chunks, "src/mod.py")
        assert list(ours["index"]) == list(theirs["index"]), "index order differs"
        assert [n["content"] for n in ours["tree"]["children"]] == \
            [n["content"] for n in theirs["tree"]["children"]]
        t_ours = best_of(lambda: ContextTreeBuilder().build(chunks, "src/mod.py"), repeat=5)
        t_py = best_of(lambda: PyContextTreeBuilder().build(chunks, "src/mod.py"), repeat=3)
        report(f"build, {N_CHUNKS} chunks, {label}", t_ours, t_py)


if __name__ == "__main__":
    main()
