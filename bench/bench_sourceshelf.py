"""Code folder view: listing "files", one language folder, the statistics and
stats/overview.json for an agent with 1,000 cached files, against json.loads
of that agent's file-context file (the package's own store: its C++ road;
a store asked through Python: the Python road)."""
import json
import pathlib
import random
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from common import best_of, report  # noqa: E402

from norvane_mcp.orlith_coding.coding_store import CodingContextStore  # noqa: E402
from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf  # noqa: E402

LANGUAGES = ["python", "typescript", "go", "rust", "java", "cpp", "ruby", "markdown"]
WORDS = "parse load save index query vector token chunk cache store render client server route".split()


class PythonRoadStore(CodingContextStore):
    def _load_agent_data(self, agent_id, kind):
        return super()._load_agent_data(agent_id, kind)


def make_contexts(n, rng):
    out = []
    for i in range(n):
        lang = rng.choice(LANGUAGES)
        lines = [f"def {rng.choice(WORDS)}_{j}(x):\n    return x + {j}" for j in range(rng.randint(10, 40))]
        content = "\n".join(lines)
        chunks = [{"name": f"f{j}", "type": "function", "content": lines[j], "summary": "does " + rng.choice(WORDS),
                   "keywords": rng.sample(WORDS, 3), "start_line": 2 * j + 1, "end_line": 2 * j + 2,
                   "hash_id": f"{i:032x}{j:032x}", "embedding_id": f"{i:032x}{j:032x}"} for j in range(5)]
        out.append({"id": f"{i:08x}-1111-4222-8333-444455556666", "file_name": f"mod_{i}.py",
                    "file_path": f"src/pkg{i % 20}/mod_{i}.py", "language": lang, "content": content,
                    "content_hash": f"{i:064x}", "line_count": content.count("\n") + 1, "size_bytes": len(content),
                    "token_estimate": len(content) // 4, "access_count": i % 7,
                    "created_at": "2024-05-01T10:00:00.000001", "last_accessed_at": "2024-05-02T10:00:00.000001",
                    "keywords": rng.sample(WORDS, 4), "chunks": chunks})
    return out


def main():
    rng = random.Random(7)
    with tempfile.TemporaryDirectory() as tmp:
        store = CodingContextStore(str(pathlib.Path(tmp) / "store"))
        store.store_file_context(agent_id="bench", file_path="seed.py", content="x", language="python",
                                 session_id="s", keywords=[], content_summary="")
        path = next(pathlib.Path(tmp).rglob("file_contexts.json"))
        path.write_text(json.dumps(make_contexts(1000, rng), indent=2), encoding="utf-8")
        raw = path.read_bytes()
        print(f"file_contexts.json: {len(raw) / 1e6:.1f} MB, 1,000 cached files")
        loads = best_of(lambda: json.loads(raw.decode("utf-8")), repeat=7)

        for label, shelf in (("own store", Sourceshelf(store)),
                             ("store through Python", Sourceshelf(PythonRoadStore(str(pathlib.Path(tmp) / "store"))))):
            shelf.list_dir("bench", "files")  # the store's first read of the file
            report(f"list_dir files ({label})", best_of(lambda: shelf.list_dir("bench", "files"), 7), loads, 1)
            report(f"list_dir files/python ({label})",
                   best_of(lambda: shelf.list_dir("bench", "files/python"), 7), loads, 1)
            report(f"get_stats ({label})", best_of(lambda: shelf.get_stats("bench"), 7), loads, 1)
            report(f"read stats/overview.json ({label})",
                   best_of(lambda: shelf.read_file("bench", "stats/overview.json"), 7), loads, 1)


if __name__ == "__main__":
    main()
