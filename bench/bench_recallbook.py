"""Memory store: keyword search, add, lookups and import on an agent with
10,000 memories, against the same work done with the json module."""
import json
import pathlib
import random
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

from norvane_mcp.orlith.recallbook import LocalRecallbook  # noqa: E402

WORDS = ("coffee shop downtown meeting project deadline alice bob travel paris budget review "
         "python code deploy server morning evening weekend family dinner book music").split()


def make_memories(n, rng):
    out = []
    for i in range(n):
        text = " ".join(rng.choices(WORDS, k=rng.randint(8, 20)))
        out.append({"id": f"{i:08d}-0000-4000-8000-000000000000", "content": text,
                    "lossless_restatement": text + " (restated)", "memory_type": rng.choice(
                        ["episodic", "semantic", "procedural", "working"]),
                    "keywords": rng.sample(WORDS, 3), "persons": rng.sample(["Alice", "Bob", "Chen"], 1),
                    "entities": [], "topic": rng.choice(WORDS), "importance": rng.random(),
                    "metadata": {"source": "bench", "n": i}, "agent_id": "bench",
                    "created_at": f"2024-01-01T00:00:{i % 60:02d}.{i:06d}",
                    "updated_at": f"2024-01-01T00:00:{i % 60:02d}.{i:06d}"})
    return out


def main():
    rng = random.Random(1)
    memories = make_memories(10_000, rng)
    with tempfile.TemporaryDirectory() as tmp:
        store = LocalRecallbook(str(pathlib.Path(tmp) / "root"), enable_vectors=False)
        store._save_agent_data("bench", "memories", memories)
        path = store.agents_path / "bench" / "memories.json"
        raw = path.read_bytes()
        print(f"memories.json: {len(raw) / 1e6:.1f} MB, 10,000 memories")

        loads = best_of(lambda: json.loads(raw.decode("utf-8")), repeat=5)
        search = best_of(lambda: store.search_memory("bench", "coffee shop with alice downtown", 10), repeat=5)
        report("search_memory vs json.loads alone", search, loads, target=1)

        ref_file = pathlib.Path(tmp) / "ref.json"
        ref_file.write_bytes(raw)

        def reference_add():
            with open(ref_file, encoding="utf-8") as f:
                data = json.load(f)
            data.append(dict(memories[0], id="x"))
            with open(ref_file, "w", encoding="utf-8") as f:
                json.dump(data, f, indent=2, default=str)

        ref_add = best_of(reference_add, repeat=3)
        # Keep the agent at about 10,000 memories while measuring.
        ours_add = best_of(lambda: store.add_memory("bench", "coffee with alice", keywords=["coffee"],
                                                    persons=["Alice"], topic="coffee"), repeat=5)
        report("add_memory (object store + activity record incl.)", ours_add, ref_add, target=10)

        last_id = memories[-1]["id"]
        report("count_memories (filtered) vs json.loads", best_of(
            lambda: store.count_memories("bench", "semantic"), repeat=5), loads)
        report("get_memory_by_id (last) vs json.loads", best_of(
            lambda: store.get_memory_by_id("bench", last_id), repeat=5), loads)
        report("list_memories (50) vs json.loads", best_of(
            lambda: store.list_memories("bench", "episodic", 50), repeat=5), loads)

        to_import = make_memories(5_000, rng)

        def ours_import():
            store.import_memories("imp", {"memories": [dict(m) for m in to_import]}, "replace")

        def reference_import():
            data = []
            for m in to_import:
                data.append(dict(m, id="y", imported_at="now"))
            with open(ref_file, "w", encoding="utf-8") as f:
                json.dump(data, f, indent=2, default=str)

        report("import_memories 5,000 (one write)", best_of(ours_import, repeat=3),
               best_of(reference_import, repeat=3))

        # export_memories reads the three lists into objects: against json.loads of the same files.
        folder = store.agents_path / "imp"
        files = [(folder / f"{name}.json").read_bytes() for name in ("memories", "documents", "checkpoints")]

        def reference_export():
            return [json.loads(b.decode("utf-8")) for b in files]

        assert store.export_memories("imp")["memories"] == reference_export()[0]
        report("export_memories 5,000 vs json.loads of its files", best_of(lambda: store.export_memories("imp"), repeat=7),
               best_of(reference_export, repeat=7), target=1.5)


if __name__ == "__main__":
    main()
