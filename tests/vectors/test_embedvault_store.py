"""The memory store's vector-backed operations end to end, over the real vector
index and the default embedding client."""
import json

import pytest

from norvane_mcp.orlith.embedding import RemoteEmbeddingClient
from norvane_mcp.orlith.embedvault import get_embedvault
from norvane_mcp.orlith.recallbook import LocalRecallbook


@pytest.fixture
def store(tmp_path, fresh_vector_objects):
    # The process-wide retriever keeps the index it was made over: both go.
    return LocalRecallbook(str(tmp_path / "data"))


def vectors(store, agent):
    return json.loads((store.root_path / "agents" / agent / "vectors.json").read_text())


TEXTS = [
    "Alice likes the coffee shop downtown",
    "The quarterly revenue report is due Friday",
    "Bob fixed the memory leak in the parser",
]


def test_added_memories_are_embedded_and_searched_semantically(store, capsys):
    ids = [store.add_memory("agent", t) for t in TEXTS]
    err = capsys.readouterr().err.splitlines()
    assert err[0] == "[Recallbook] Vector store initialized (singleton)"
    index = store.embedvault
    assert index is get_embedvault() and index.root_path == store.root_path
    assert type(index.embedding_client) is RemoteEmbeddingClient
    assert list(vectors(store, "agent")) == ids

    results = store.semantic_search_memory("agent", "coffee shop downtown", top_k=2)
    assert 1 <= len(results) <= 2 and results[0]["id"] == ids[0]
    assert all(r["semantic_score"] >= 0.0 for r in results)
    client = index.embedding_client
    q = client.embed("coffee shop downtown")
    assert results[0]["semantic_score"] == client.cosine_similarity(q, index.get_vector("agent", ids[0]))
    assert list(results[0])[-1] == "semantic_score" and results[0]["content"] == TEXTS[0]
    assert len(results[0]) == 14
    # The type filter is applied before the index sees the memories.
    assert store.semantic_search_memory("agent", "coffee", memory_type="procedural") == []


def test_ensure_memory_vectors_and_stats(store, capsys):
    store.enable_vectors = False
    ids = [store.add_memory("agent", t) for t in TEXTS]
    empty = store.add_memory("agent", "")
    assert store.ensure_memory_vectors("agent") == 0  # vectors off
    store.enable_vectors = True
    capsys.readouterr()
    assert store.ensure_memory_vectors("agent") == 3
    assert "[Embedvault] Added 3 vectors for agent" in capsys.readouterr().err.splitlines()
    assert store.ensure_memory_vectors("agent") == 0
    assert list(vectors(store, "agent")) == ids and empty not in vectors(store, "agent")
    stats = store.get_vector_stats("agent")
    assert list(stats) == ["agent_id", "vector_count", "dimension", "cache_size"]
    assert stats["vector_count"] == 3 and stats["dimension"] == 384 and stats["cache_size"] >= 3


def test_stats_with_vectors_disabled(tmp_path):
    store = LocalRecallbook(str(tmp_path / "d"), enable_vectors=False)
    assert store.get_vector_stats("agent") == {"error": "Vectors not enabled"}


def test_deleted_agent_vectors_do_not_come_back(store):
    old = store.add_memory("agent", "first life of this agent")
    assert store.delete_agent("agent") is True
    new = store.add_memory("agent", "second life")
    assert list(vectors(store, "agent")) == [new]
    assert old not in store.embedvault._load_vectors("agent")


def test_hybrid_search_memory_through_the_index(store):
    ids = [store.add_memory("agent", t) for t in TEXTS]
    results = store.hybrid_search_memory("agent", "revenue report", top_k=2)
    assert results and results[0]["id"] == ids[1]
    assert {"hybrid_score", "semantic_score", "keyword_score"} <= set(results[0])


def test_first_search_after_an_import_embeds_in_one_batch(store):
    store.import_memories("agent", {"memories": [{"id": f"x{i}", "content": t} for i, t in enumerate(TEXTS)]})
    store.import_memories("twin", {"memories": [{"id": f"x{i}", "content": t} for i, t in enumerate(TEXTS)]})
    index = store.embedvault
    batches = []

    class Recording(RemoteEmbeddingClient):
        def embed_batch(self, texts):
            batches.append(list(texts))
            return super().embed_batch(texts)

    index.embedding_client = Recording(cache_path=None)
    results = store.hybrid_search_memory("agent", "revenue report", top_k=2)
    assert results[0]["content"] == TEXTS[1] and batches == [TEXTS]
    # What the batch road stores for the same memories.
    assert store.ensure_memory_vectors("twin") == 3
    assert list(vectors(store, "agent").values()) == list(vectors(store, "twin").values())
    assert list(vectors(store, "agent")) == [m["id"] for m in store._load_agent_data("agent", "memories")]


@pytest.mark.parametrize("updates, text", [
    ({"lossless_restatement": "Quarterly budget numbers"}, "Quarterly budget numbers"),
    ({"lossless_restatement": "", "content": "Lunch with Chen"}, "Lunch with Chen"),
    ({"content": "changed, but the restatement is the embedded text"}, None),
    ({"topic": "coffee", "lossless_restatement": TEXTS[0]}, None),
])
def test_update_memory_embeds_a_changed_text_again(store, updates, text):
    ids = [store.add_memory("agent", t) for t in TEXTS]
    before = vectors(store, "agent")
    assert store.update_memory("agent", ids[0], updates) is True
    after = vectors(store, "agent")
    assert list(after) == ids and {k: after[k] for k in ids[1:]} == {k: before[k] for k in ids[1:]}
    client = store.embedvault.embedding_client
    assert after[ids[0]] == (client.embed(text).tolist() if text else before[ids[0]])


@pytest.mark.parametrize("edit, said", [
    ({"importance": "very"}, '"importance" should be a number, not str'),
    ({"keywords": 5, "topic": None},
     '"keywords" should be a list of str, not int; "topic" should be str, not NoneType'),
])
def test_a_hand_edited_value_of_the_wrong_kind_costs_only_that_memory(store, capsys, edit, said):
    ids = [store.add_memory("agent", t) for t in TEXTS]
    path = store.root_path / "agents" / "agent" / "memories.json"
    memories = json.loads(path.read_text())
    memories[0].update(edit)
    path.write_text(json.dumps(memories, indent=2))
    store.blendseek  # bound first: its own line is not the one looked for
    capsys.readouterr()
    line = f"[Recallbook] Memory {ids[0]}: {said}; " + (
        "scored without it" if said.count("should") == 1 else "scored without them")
    for search, score_key in ((store.hybrid_search_memory, "hybrid_score"), (store.search_memory, "score")):
        results = search("agent", "coffee shop downtown")
        assert results and all(score_key in r for r in results), search
        assert ids[0] in [r["id"] for r in results]
        assert capsys.readouterr().err.splitlines() == [line], search
