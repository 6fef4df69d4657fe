"""Memory folder view: listing a memory folder and the per-folder counts of an
agent with 10,000 memories, against one json.loads of its memories file."""
import json
import pathlib
import random
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402
from bench_recallbook import make_memories  # noqa: E402

from norvane_mcp.orlith.folderview import LocalFolderview  # noqa: E402
from norvane_mcp.orlith.recallbook import LocalRecallbook  # noqa: E402


def main():
    rng = random.Random(7)
    memories = make_memories(10_000, rng)
    with tempfile.TemporaryDirectory() as tmp:
        store = LocalRecallbook(str(pathlib.Path(tmp) / "root"), enable_vectors=False)
        store._save_agent_data("bench", "memories", memories)
        raw = (store.agents_path / "bench" / "memories.json").read_bytes()
        print(f"memories.json: {len(raw) / 1e6:.1f} MB, 10,000 memories")
        view = LocalFolderview(store)
        loads = best_of(lambda: json.loads(raw.decode("utf-8")), repeat=7)
        assert len(view.list_dir("bench", "context/episodic")) == 100
        report("list_dir context/episodic vs json.loads", best_of(
            lambda: view.list_dir("bench", "context/episodic"), repeat=7), loads, target=1)
        report("get_stats vs json.loads", best_of(lambda: view.get_stats("bench"), repeat=7), loads, target=1)
        path = view.list_dir("bench", "context/episodic")[50]["path"]
        report("read_file (one memory) vs json.loads", best_of(
            lambda: view.read_file("bench", path), repeat=5), loads)


if __name__ == "__main__":
    main()
