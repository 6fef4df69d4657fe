"""Several threads of one host changing one agent's memories, documents and
vectors at the same time: no change is lost and every file stays valid."""
import fcntl
import os
import threading
import time

import pytest

from norvane_mcp.orlith.embedvault import LocalEmbedvault
from norvane_mcp.orlith.recallbook import LocalRecallbook

from reliability_support import TinyClient, check_record_list, check_vector_file, run_threads as _run

THREADS = 8


def _store(root):
    store = LocalRecallbook(str(root))
    store._embedvault = LocalEmbedvault(str(root), embedding_client=TinyClient())
    return store


def test_concurrent_changes_of_one_agent_lose_nothing(tmp_path, capsys):
    store = _store(tmp_path)
    vault = store._embedvault
    agent = "shared agent"
    rounds = 12
    expected = {}        # content -> memory id, merged from every thread
    added_ids = []       # every memory id ever added (each gets a vector)
    vector_keys = set()  # vectors added directly and not deleted
    ops = [0] * THREADS  # activity records each thread causes
    docs = []

    def worker(k):
        def run():
            mine = {}  # round -> [content, memory id]
            for i in range(rounds):
                content = f"thread {k} memory {i}"
                mine[i] = [content, store.add_memory(agent, content, keywords=[f"k{k}"])]
                added_ids.append(mine[i][1])
                ops[k] += 1
                key = f"direct-{k}-{i}"
                assert vault.add_vector(agent, key, content) is not None
                vector_keys.add(key)
                if i % 3 == 2 and i - 1 in mine:
                    mine[i - 1][0] += " changed"
                    assert store.update_memory(agent, mine[i - 1][1], {"content": mine[i - 1][0]})
                    ops[k] += 1
                if i % 4 == 3:
                    assert store.delete_memory(agent, mine.pop(i - 2)[1])
                    assert vault.delete_vector(agent, f"direct-{k}-{i - 2}")
                    vector_keys.discard(f"direct-{k}-{i - 2}")
                    ops[k] += 1
                if i % 5 == 0:
                    name = f"doc-{k}-{i}.md"
                    store.add_document(agent, name, "text", folder="shared")
                    docs.append(name)
                    ops[k] += 1
            expected.update(dict(mine.values()))
        return run

    def reader():
        # Searches and lookups while the lists and the vector cache change.
        for _ in range(25):
            for hit in store.semantic_search_memory(agent, "thread memory changed", top_k=5):
                assert "semantic_score" in hit
            assert isinstance(store.search_memory(agent, "thread memory"), list)
            assert vault.get_stats(agent)["vector_count"] >= 0
            store.list_memories(agent, limit=1000)

    _run([worker(k) for k in range(THREADS)] + [reader, reader])
    capsys.readouterr()

    folder = os.path.join(store.agents_path, "shared_agent")
    memories = check_record_list(os.path.join(folder, "memories.json"), "memories")
    assert {m["content"]: m["id"] for m in memories} == expected
    assert len(memories) == len(expected)
    documents = check_record_list(os.path.join(folder, "documents.json"), "documents")
    assert sorted(d["filename"] for d in documents) == sorted(docs)
    logs = check_record_list(os.path.join(folder, "logs.json"), "logs")
    # One activity record per change.
    assert len(logs) == sum(ops)
    vectors = check_vector_file(os.path.join(folder, "vectors.json"), TinyClient.dimension)
    # Deleting a memory leaves its vector; direct deletions remove theirs.
    assert set(vectors) == set(added_ids) | vector_keys
    # A fresh index reads the same file the cache was written from.
    fresh = LocalEmbedvault(str(tmp_path), embedding_client=TinyClient())
    assert fresh._load_vectors(agent) == vault._load_vectors(agent) == vectors


def test_first_changes_of_a_new_agent_from_many_threads(tmp_path, capsys):
    """Threads that all begin with an agent that has no folder yet: making
    the folder and its default files never overwrites what another thread
    already stored."""
    store = _store(tmp_path)
    for r in range(20):
        agent = f"fresh-{r}"
        _run([lambda k=k: store.add_memory(agent, f"first words {k}") for k in range(THREADS)])
        assert store.count_memories(agent) == THREADS, f"round {r}"
        assert store.count_logs(agent) == THREADS, f"round {r}"
        assert len(store._embedvault._load_vectors(agent)) == THREADS
    capsys.readouterr()


@pytest.mark.parametrize("change", ["rewrite", "append"])
def test_readers_waiting_out_a_writer_all_score_by_the_file(tmp_path, change):
    """Searches that find the cached vectors stale and wait together for a
    writer of another index on the root: each one, whatever the others did
    to the cache meanwhile (taken the change in, dropped the entry, read the
    file again), scores by what the file holds, and none fails."""
    agent = "shared agent"
    client = TinyClient()
    vault = LocalEmbedvault(str(tmp_path), embedding_client=client)
    memories = [{"id": f"m{i}", "content": f"note {i}"} for i in range(6)]
    for m in memories:
        vault.add_vector(agent, m["id"], m["content"])
    for rnd in range(5):
        assert vault.semantic_search(agent, "note", memories, top_k=6)  # the state is cached
        other = LocalEmbedvault(str(tmp_path), embedding_client=client)
        if change == "rewrite":
            # A vector made anew replaces the whole file.
            other.delete_vector(agent, "m0")
            other.add_vector(agent, "m0", f"changed {rnd}")
        else:
            memories.append({"id": f"n{rnd}", "content": f"new {rnd}"})
            other.add_vector(agent, f"n{rnd}", f"new {rnd}")
        lock_file = os.path.join(str(tmp_path), ".locks", "vectors-shared_agent.lock")
        results, errors = [], []

        def search():
            try:
                results.append(vault.semantic_search(agent, "note", memories, top_k=len(memories)))
            except BaseException as e:  # reported below
                errors.append(e)

        # Every search sees the stale state and waits for the lock that a
        # writer holds here; then they all go on at once.
        with open(lock_file, "a+") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            threads = [threading.Thread(target=search) for _ in range(THREADS)]
            for t in threads:
                t.start()
            time.sleep(0.2)
            fcntl.flock(held, fcntl.LOCK_UN)
        for t in threads:
            t.join(60)
        assert not errors, errors
        expected = LocalEmbedvault(str(tmp_path), embedding_client=client).semantic_search(
            agent, "note", memories, top_k=len(memories))
        assert results == [expected] * THREADS, f"round {rnd}"
