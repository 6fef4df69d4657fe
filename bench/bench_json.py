"""JSON writer and reader against CPython's json module.

(a) a 10,000-record memory list, written as the record lists are
    (indent=2, ensure_ascii, default=str);
(b) a vector file of 10,000 vectors of 384 floats, written compact.
"""
import json
import random
import uuid

from common import best_of, report

from norvane_mcp.orlith import _corekit as ck

WORDS = ("memory agent context vector search hybrid keyword record store meeting project plan budget "
         "review café naïve Zürich résumé 東京 данные emoji 😀 deadline launch Alice Bob Carol").split()


def make_records(n=10_000, seed=7):
    rnd = random.Random(seed)

    def text(k):
        return " ".join(rnd.choice(WORDS) for _ in range(k))

    records = []
    for i in range(n):
        stamp = f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:{(i * 7) % 60:02d}.{i % 999999:06d}"
        records.append({
            "id": str(uuid.UUID(int=rnd.getrandbits(128), version=4)),
            "content": text(rnd.randrange(12, 40)),
            "lossless_restatement": text(rnd.randrange(12, 40)),
            "memory_type": rnd.choice(["episodic", "semantic", "procedural"]),
            "keywords": [rnd.choice(WORDS) for _ in range(rnd.randrange(2, 7))],
            "persons": [rnd.choice(["Alice", "Bob", "Carol", "Dmitri"]) for _ in range(rnd.randrange(0, 3))],
            "entities": [rnd.choice(WORDS).title() for _ in range(rnd.randrange(0, 4))],
            "topic": text(2),
            "importance": round(rnd.random(), 3),
            "metadata": {"source": rnd.choice(["chat", "doc", "tool"]), "turn": i, "score": rnd.random(),
                         "tags": [text(1)]},
            "agent_id": "agent-42",
            "created_at": stamp,
            "updated_at": stamp,
        })
    return records


def make_vectors(n=10_000, dim=384, seed=11):
    rnd = random.Random(seed)
    return {str(uuid.UUID(int=rnd.getrandbits(128), version=4)): [rnd.uniform(-1, 1) for _ in range(dim)]
            for _ in range(n)}


def main():
    records = make_records()
    vectors = make_vectors()

    # (a) record list. The texts compared are dropped before timing, so both
    # sides allocate their output in the same state of the heap.
    assert ck.dumps_records(records) == json.dumps(records, indent=2, ensure_ascii=True, default=str)
    report("write records (indent=2, default=str)",
           best_of(lambda: ck.dumps_records(records)),
           best_of(lambda: json.dumps(records, indent=2, ensure_ascii=True, default=str), repeat=3), target=10)
    data = json.dumps(records, indent=2, ensure_ascii=True, default=str).encode()
    assert ck.loads(data) == json.loads(data)
    report("read records (bytes -> objects)",
           best_of(lambda: ck.loads(data)), best_of(lambda: json.loads(data.decode("utf-8"))), target=1.5)

    # (b) vector file
    assert ck.dumps_vectors(vectors) == json.dumps(vectors)
    report("write vectors (compact)",
           best_of(lambda: ck.dumps_vectors(vectors), repeat=3), best_of(lambda: json.dumps(vectors), repeat=3),
           target=5)
    vdata = json.dumps(vectors).encode()
    assert ck.loads(vdata) == json.loads(vdata)
    report("read vectors (bytes -> objects)",
           best_of(lambda: ck.loads(vdata), repeat=3), best_of(lambda: json.loads(vdata.decode("utf-8")), repeat=3),
           target=1.5)

    # The C++ document model alone.
    for name, blob, indent in (("records", data, True), ("vectors", vdata, False)):
        loaded = json.loads(blob)
        doc = ck._Document(blob)
        assert doc.write(indent) == json.dumps(loaded, indent=2 if indent else None)
        report(f"DOM parse {name} (vs json.loads)", best_of(lambda: ck._Document(blob), repeat=3),
               best_of(lambda: json.loads(blob.decode("utf-8")), repeat=3))
        report(f"DOM write {name} (vs json.dumps)", best_of(lambda: doc.write(indent), repeat=3),
               best_of(lambda: json.dumps(loaded, indent=2 if indent else None), repeat=3))


if __name__ == "__main__":
    main()
