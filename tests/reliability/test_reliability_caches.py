"""The store keeps what its keyword search read of each memory file and uses it
again while the file is unchanged. These tests hold that cache to its file:
answers are the ones a store that never read the file gives, whoever changed
the file (this store, another store, another process, a hand edit within the
time stamps' granularity, a writer killed mid-add, a failed add that put the
file back)."""
import json
import multiprocessing
import os
import random
import threading
import time

import pytest

from norvane_mcp.orlith import blendseek
from norvane_mcp.orlith.recallbook import LocalRecallbook

from reliability_support import sigkill_rounds

AGENT = "cache agent"
FOLDER = "cache_agent"
FORK = multiprocessing.get_context("fork")

QUESTIONS = [
    ("coffee shop", 5, None),
    ("coffee shop", 50, None),
    ("the coffee shop", 3, "fact"),
    ("Ann project deadline", 10, None),
    ("what about those", 5, None),
    ("AI", 5, None),
    ("", 5, None),
    ("coffee", 0, None),
    ("coffee", -2, None),
    ("project", 5, "event"),
    ("project", 5, "nothing of this type"),
]


def _memories(n, seed=7):
    rnd = random.Random(seed)
    words = ["coffee", "shop", "project", "deadline", "garden", "Ann", "downtown", "café", "ÄRGER"]
    out = []
    for i in range(n):
        text = " ".join(rnd.choice(words) for _ in range(rnd.randrange(1, 7)))
        m = {"id": f"m{i}", "content": text, "lossless_restatement": text if i % 3 else "",
             "keywords": [rnd.choice(words) for _ in range(rnd.randrange(3))],
             "persons": ["Ann"] if i % 4 == 0 else [], "topic": rnd.choice(["", "work", "coffee"]),
             "importance": rnd.choice([0.5, 0, 1, 2.5, -1]),
             "memory_type": rnd.choice(["fact", "event"])}
        if i % 11 == 0:
            del m["topic"]
        if i % 13 == 0:
            m["score"] = "kept"
        out.append(m)
    return out


def _answers(store):
    return [store.search_memory(AGENT, q, k, t) for q, k, t in QUESTIONS]


def _fresh(root):
    return _answers(LocalRecallbook(root, enable_vectors=False))


@pytest.fixture
def root(tmp_path):
    r = str(tmp_path / "root")
    LocalRecallbook(r, enable_vectors=False)._save_agent_data(AGENT, "memories", _memories(300))
    return r


def _path(root):
    return os.path.join(root, "agents", FOLDER, "memories.json")


def test_cached_answers_equal_a_first_read(root):
    store = LocalRecallbook(root, enable_vectors=False)
    first = _answers(store)
    assert _answers(store) == first == _fresh(root)
    assert any(first)
    # Results are new maps: changing one changes neither the cache nor the file.
    first[0][0]["content"] = "changed by the caller"
    first[0][0]["keywords"].append("x")
    assert _answers(store) == _fresh(root)


@pytest.mark.parametrize("bad, error", [
    ({"id": "b", "content": 5}, None),  # a value of the wrong kind costs its key only
    ({"id": "b", "content": "coffee", "keywords": None}, None),
    ({"id": "b", "content": "coffee", "importance": "high"}, None),
    (7, AttributeError),  # an element that is no map ends the search
])
def test_a_bad_memory_answers_every_question_alike(root, capsys, bad, error):
    store = LocalRecallbook(root, enable_vectors=False)
    store.search_memory(AGENT, "coffee")
    with open(_path(root)) as f:
        data = json.load(f)
    data.insert(5, bad)
    store._save_agent_data(AGENT, "memories", data)
    capsys.readouterr()
    for _ in range(2):
        if error is None:
            cached = store.search_memory(AGENT, "coffee")
            cached_lines = capsys.readouterr().err
            assert cached == LocalRecallbook(root, enable_vectors=False).search_memory(AGENT, "coffee")
            assert capsys.readouterr().err == cached_lines and cached_lines.startswith("[Recallbook] Memory b: ")
            continue
        with pytest.raises(error) as cached:
            store.search_memory(AGENT, "coffee")
        with pytest.raises(error) as fresh:
            LocalRecallbook(root, enable_vectors=False).search_memory(AGENT, "coffee")
        assert str(cached.value) == str(fresh.value)
    # A filter that passes over the bad memory (a map of another type) still answers.
    if isinstance(bad, dict):
        assert store.search_memory(AGENT, "coffee", 5, "event") == \
            LocalRecallbook(root, enable_vectors=False).search_memory(AGENT, "coffee", 5, "event")


def _same_size_rewrite(path, keep_times):
    """Rewrites the file in place with the same length (one memory's text
    changed), optionally putting its old times back."""
    st = os.stat(path)
    with open(path, "rb") as f:
        data = f.read()
    new = data.replace(b"garden", b"zzzzzz")
    assert new != data and len(new) == len(data)
    with open(path, "r+b") as f:
        f.write(new)
    if keep_times:
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns))


@pytest.mark.parametrize("how", ["other store", "other process", "hand, same size and times",
                                 "hand, same size, old times"])
def test_a_change_between_two_questions_is_seen(root, how):
    store = LocalRecallbook(root, enable_vectors=False)
    path = _path(root)
    if how == "hand, same size, old times":
        past = time.time() - 60
        os.utime(path, (past, past))
    assert store.search_memory(AGENT, "zzzzzz") == []
    if how == "other store":
        LocalRecallbook(root, enable_vectors=False).add_memory(AGENT, "zzzzzz was added")
    elif how == "other process":
        p = FORK.Process(target=lambda: LocalRecallbook(root, enable_vectors=False)
                         .add_memory(AGENT, "zzzzzz was added"))
        p.start()
        p.join()
        assert p.exitcode == 0
    else:
        _same_size_rewrite(path, keep_times=True)
    got = store.search_memory(AGENT, "zzzzzz")
    assert got and got == LocalRecallbook(root, enable_vectors=False).search_memory(AGENT, "zzzzzz")
    assert _answers(store) == _fresh(root)


def test_a_failed_add_leaves_the_cache_with_the_restored_file(root):
    store = LocalRecallbook(root, enable_vectors=False)
    before = _answers(store)

    class BrokenDag:
        def __getattr__(self, name):
            raise RuntimeError("object store down")

    store.dag = BrokenDag()
    with pytest.raises(RuntimeError):
        store.add_memory(AGENT, "coffee shop added then taken back")
    assert _answers(store) == before == _fresh(root)


def _killed_adder(root, say, seed):
    store = LocalRecallbook(root, enable_vectors=False)
    n = 0
    say("ready")
    while True:
        n += 1
        store.add_memory(AGENT, f"coffee shop killed writer {n}", keywords=["coffee"])


def test_a_writer_killed_mid_add_leaves_no_stale_answer(root):
    store = LocalRecallbook(root, enable_vectors=False)
    rnd = random.Random(3)
    _answers(store)
    for _ in sigkill_rounds(_killed_adder, root, 6, rnd, pause=lambda rnd: rnd.uniform(0.0, 0.05)):
        assert _answers(store) == _fresh(root)


def test_threads_searching_while_one_adds(root):
    store = LocalRecallbook(root, enable_vectors=False)
    adds = 30
    errors, seen = [], []
    done = threading.Event()

    def searcher():
        last = 0
        try:
            while not done.is_set():
                n = len(store.search_memory(AGENT, "qqqqqq", 10 ** 6))
                assert n >= last, (n, last)
                last = n
            seen.append(len(store.search_memory(AGENT, "qqqqqq", 10 ** 6)))
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=searcher) for _ in range(3)]
    for t in threads:
        t.start()
    writer = LocalRecallbook(root, enable_vectors=False)
    for i in range(adds):
        writer.add_memory(AGENT, f"qqqqqq number {i}")
    done.set()
    for t in threads:
        t.join()
    assert not errors, errors
    assert seen == [adds] * 3
    assert _answers(store) == _fresh(root)


# ---- the vector road: the store hands its own index the kept scan --------------

from norvane_mcp.orlith.embedding import RemoteEmbeddingClient  # noqa: E402
from norvane_mcp.orlith.embedvault import LocalEmbedvault  # noqa: E402

from reliability_support import TinyClient  # noqa: E402


class HostVault(LocalEmbedvault):
    """A host's own index type: the store hands it the list of maps."""


class RecordingClient(TinyClient):
    def __init__(self, calls):
        super().__init__()
        self.calls = calls

    def embed(self, text):
        self.calls.append(text)
        return super().embed(text)


def _vector_files(folder, odd, client):
    memories = _memories(60, seed=11)
    # A memory whose id is no text has no text either: nothing to embed for it.
    memories[3]["content"] = memories[3]["lossless_restatement"] = ""
    text = json.dumps(memories, indent=2)
    items = [json.dumps(m) for m in memories]
    # Ids that are no texts, empty or missing; a repeated "id" key (the last counts).
    items[3] = items[3].replace('"id": "m3"', '"id": 3', 1)
    items[4] = items[4].replace('"id": "m4"', '"id": ""', 1)
    items[5] = items[5].replace('"id": "m5", ', "", 1)
    items[6] = items[6].replace('"id": "m6"', '"id": "m6", "id": "m6 again"', 1)
    if odd:
        items.insert(9, "17")
    text = "[\n" + ",\n".join(items) + "\n]"
    os.makedirs(folder)
    with open(os.path.join(folder, "memories.json"), "w") as f:
        f.write(text)
    # Vectors for two thirds of them; auto_embed makes the others on the way.
    vectors = {m["id"]: list(client.embed(m["content"] or "-")) for m in memories[::3] + memories[1::3]}
    with open(os.path.join(folder, "vectors.json"), "w") as f:
        f.write(json.dumps(vectors))


def _outcome(fn):
    try:
        return fn()
    except Exception as e:  # compared as kind and text
        return (type(e).__name__, str(e))


class HostRetriever(blendseek.Blendseek):
    """A host's own retriever type: the store hands it the list of maps."""


# Which of the package's objects the store meets: both its own (the whole
# road in C++), its own retriever over a host's index, a host's retriever.
SETUPS = {"own": (blendseek.Blendseek, LocalEmbedvault), "host index": (blendseek.Blendseek, HostVault),
          "host retriever": (HostRetriever, LocalEmbedvault)}


@pytest.mark.parametrize("odd", [False, True], ids=["maps", "a non-map element"])
@pytest.mark.parametrize("client", ["own", "host"])
@pytest.mark.parametrize("search", ["semantic", "hybrid", "hybrid with reflection"])
def test_vector_searches_alike_on_every_road(tmp_path, client, odd, search, capsys):
    runs = {}
    for name, (retriever_type, vault_type) in SETUPS.items():
        root = str(tmp_path / name.replace(" ", "_"))
        calls = []
        c = RemoteEmbeddingClient(cache_path=None) if client == "own" else RecordingClient(calls)
        _vector_files(os.path.join(root, "agents", FOLDER), odd, c)
        calls.clear()
        store = LocalRecallbook(root)
        store._embedvault = vault = vault_type(root, embedding_client=c)
        store._blendseek = retriever_type(
            embedvault=vault, config=blendseek.RetrievalConfig(enable_reflection=search.endswith("reflection")))
        op = store.semantic_search_memory if search == "semantic" else store.hybrid_search_memory
        answers = [_outcome(lambda: op(AGENT, q, k, t)) for q, k, t in QUESTIONS + [("garden Ann", 100, None)]]
        again = [_outcome(lambda: op(AGENT, q, k, t)) for q, k, t in QUESTIONS[:3]]
        with open(os.path.join(root, "agents", FOLDER, "vectors.json"), "rb") as f:
            vectors = f.read()
        runs[name] = (answers, again, vectors, calls, capsys.readouterr().err)
    assert runs["own"] == runs["host index"] == runs["host retriever"]
    assert any(isinstance(a, list) and a for a in runs["own"][0]) != odd
    assert ("search failed" in runs["own"][4]) == odd


# ---- another store's adds, read from the file's end -------------------------------

def _rchar():
    with open("/proc/self/io") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("rchar:"))


def test_another_store_s_adds_are_read_from_the_file_s_end(tmp_path):
    root = str(tmp_path / "root")
    LocalRecallbook(root, enable_vectors=False)._save_agent_data(AGENT, "memories", _memories(5000))
    size = os.path.getsize(_path(root))
    time.sleep(0.1)  # past a clock tick of the file's making
    a, b = (LocalRecallbook(root, enable_vectors=False) for _ in range(2))
    # Each store has read the list once.
    b.search_memory(AGENT, "coffee")
    a.add_memory(AGENT, "first of a")
    b.add_memory(AGENT, "first of b")
    for i in range(3):
        a.add_memory(AGENT, f"zzzz{i} from a")
        start = _rchar()
        got = b.search_memory(AGENT, f"zzzz{i}")
        b.add_memory(AGENT, f"yyyy{i} from b")
        assert _rchar() - start < size // 4, "the whole list was read again"
        assert [m["content"] for m in got] == [f"zzzz{i} from a"]
    assert got == LocalRecallbook(root, enable_vectors=False).search_memory(AGENT, "zzzz2")
    contents = [m["content"] for m in json.loads(open(_path(root), encoding="utf-8").read())]
    assert contents[-8:] == ["first of a", "first of b", "zzzz0 from a", "yyyy0 from b", "zzzz1 from a",
                             "yyyy1 from b", "zzzz2 from a", "yyyy2 from b"]
    assert len(contents) == 5008
