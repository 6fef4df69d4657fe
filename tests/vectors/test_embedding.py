"""The embedding client's hashing embedder and the vector type (the sentence
model has its own tests in test_embedding_model.py)."""
import array
import hashlib
import math
import os
import random
import subprocess
import sys
import threading

import pytest

from norvane_mcp.orlith import embedding as emb
from norvane_mcp.orlith.embedding import (
    HAS_NUMPY,
    RemoteEmbeddingClient,
    create_vector,
    get_embedding_client,
    vector_dot,
    vector_norm,
    zeros_vector,
)


def py_dot(a, b):
    s = 0.0
    for x, y in zip(a, b):
        s = s + x * y
    return s


def py_cosine(a, b):
    d = py_dot(a, b)
    p = math.sqrt(py_dot(a, a)) * math.sqrt(py_dot(b, b))
    return 0.0 if p == 0.0 else d / p


@pytest.fixture
def client(tmp_path):
    return get_embedding_client(cache_path=str(tmp_path / ".embedding_cache"), hashing=True)


def test_module_surface():
    for name in ("get_embedding_client", "RemoteEmbeddingClient", "create_vector",
                 "zeros_vector", "vector_norm", "vector_dot", "HAS_NUMPY"):
        assert hasattr(emb, name), name
    assert HAS_NUMPY is False


def test_get_embedding_client_gives_new_clients_and_writes_nothing(tmp_path):
    cache = tmp_path / "root" / ".embedding_cache"
    a = get_embedding_client(cache_path=str(cache))
    b = get_embedding_client(cache_path=str(cache))
    assert isinstance(a, RemoteEmbeddingClient) and a is not b
    assert a.dimension == 384
    assert a._cache == {}
    a.embed("some text")
    assert list(tmp_path.iterdir()) == []
    assert RemoteEmbeddingClient().dimension == 384


def test_embed_is_normalised_lowercased_and_fills_cache(client):
    v = client.embed("The Quick Brown Fox")
    assert len(v) == 384
    assert abs(vector_norm(v) - 1.0) < 1e-12
    assert client.embed("the quick brown fox") == v
    assert set(client._cache) == {"The Quick Brown Fox", "the quick brown fox"}
    # A cached text gives back the very same object.
    assert client.embed("The Quick Brown Fox") is v


@pytest.mark.parametrize("text", ["", "   ", "!!! ... ???", "\t\n"])
def test_text_without_words_gives_zero_vector(client, text):
    v = client.embed(text)
    assert v.tolist() == [0.0] * 384
    assert client.cosine_similarity(v, client.embed("word")) == 0.0


def test_related_texts_are_closer_than_unrelated(client):
    q = client.embed("how do I parse a json configuration file")
    near = client.embed("parse the JSON config file into a map")
    far = client.embed("weather forecast for tomorrow in Lisbon")
    assert client.cosine_similarity(q, near) > client.cosine_similarity(q, far)
    assert client.cosine_similarity(q, q) == pytest.approx(1.0, abs=1e-12)


def test_unicode_and_lone_surrogates_embed(client):
    a = client.embed("Ünïcödé ΣΑΣ 東京")
    assert abs(vector_norm(a) - 1.0) < 1e-12
    assert client.embed("ünïcödé σας 東京") == a
    b = client.embed("bad \ud800 surrogate")
    assert len(b) == 384


GOLDEN_TEXT = "Alice met Bob at the café to discuss the parser refactor."
SCRIPT = f"""
import hashlib
from norvane_mcp.orlith.embedding import RemoteEmbeddingClient
v = RemoteEmbeddingClient(hashing=True).embed({GOLDEN_TEXT!r})
print(hashlib.sha256(bytes(memoryview(v))).hexdigest())
"""


def test_embedding_is_identical_across_processes(client):
    here = hashlib.sha256(bytes(memoryview(client.embed(GOLDEN_TEXT)))).hexdigest()
    outs = set()
    for seed in ("0", "1", "random"):
        env = dict(os.environ, PYTHONHASHSEED=seed,
                   PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
        r = subprocess.run([sys.executable, "-c", SCRIPT], capture_output=True, text=True, env=env)
        assert r.returncode == 0, r.stderr
        outs.add(r.stdout.strip())
    assert outs == {here}


def test_embedding_matches_pinned_value(client):
    # Pins the feature hashing itself: stored vectors must stay comparable with
    # the vectors of later versions.
    v = client.embed(GOLDEN_TEXT)
    assert hashlib.sha256(bytes(memoryview(v))).hexdigest() == GOLDEN_SHA256


GOLDEN_SHA256 = "f958d5d572938854e454c1e7c2d438ba8bb88af4577f15ed16f61520a49284b0"


@pytest.mark.parametrize("hashing", [True, False], ids=["hashing", "model"])
def test_embed_batch_equals_single_embeds_in_order(tmp_path, hashing):
    texts = ["alpha beta", "Gamma", "", "alpha beta", "delta epsilon zeta", "ΣΑΣ"]
    batch_client = get_embedding_client(cache_path=str(tmp_path), hashing=hashing)
    single_client = get_embedding_client(cache_path=str(tmp_path), hashing=hashing)
    batch = batch_client.embed_batch(texts)
    assert len(batch) == len(texts)
    for t, v in zip(texts, batch):
        if hashing:
            assert bytes(memoryview(v)) == bytes(memoryview(single_client.embed(t)))
        else:
            # The model runs a batch padded to its longest text: the same
            # vector up to the float rounding of the padded run.
            assert v.tolist() == pytest.approx(single_client.embed(t).tolist(), abs=1e-6)
    assert batch[0] is batch[3]
    assert list(batch_client._cache) == ["alpha beta", "Gamma", "", "delta epsilon zeta", "ΣΑΣ"]
    assert batch_client.embed_batch([]) == []
    assert batch_client.embed_batch(("Gamma",))[0] is batch[1]


@pytest.mark.parametrize("hashing", [True, False], ids=["hashing", "model"])
def test_cache_keeps_only_texts_within_its_byte_bound(tmp_path, hashing):
    # The bound counts the str's own bytes: 1, 2 or 4 per character.
    fits = ["a" * 8192, "é" * 8192, "ħ" * 4096, "😀" * 2048]
    too_long = ["a" * 8193, "ħ" * 4097, "😀" * 2049, "word " * 200_000]
    c = get_embedding_client(cache_path=str(tmp_path), hashing=hashing)
    for text in fits:
        assert c.embed(text) is c.embed(text)
    for text in too_long:
        first = c.embed(text)
        again = c.embed(text)
        assert first is not again and bytes(memoryview(first)) == bytes(memoryview(again))
    assert list(c._cache) == fits
    # A batch: the long text's places share one vector, the short text is
    # cached, and nothing of the long one is kept.
    long = "long text " * 100_000
    vectors = c.embed_batch([long, "short", long, "a" * 8192])
    assert vectors[0] is vectors[2] and vectors[3] is c._cache["a" * 8192]
    assert bytes(memoryview(vectors[0])) == bytes(memoryview(c.embed(long)))
    assert vectors[1] is c._cache["short"] and long not in c._cache
    # (a hit is made the newest when the batch is checked, before the new ones)
    assert list(c._cache)[-2:] == ["a" * 8192, "short"]


@pytest.mark.parametrize("call, exc", [
    (lambda c: c.embed(None), TypeError),
    (lambda c: c.embed(b"bytes"), TypeError),
    (lambda c: c.embed(3), TypeError),
    (lambda c: c.embed_batch("abc"), TypeError),
    (lambda c: c.embed_batch(None), TypeError),
    (lambda c: c.embed_batch(["ok", 1]), TypeError),
    (lambda c: c.cosine_similarity([1.0, 2.0], [1.0]), ValueError),
    (lambda c: c.cosine_similarity("ab", [1.0, 2.0]), TypeError),
    (lambda c: c.cosine_similarity([1.0, "x"], [1.0, 2.0]), TypeError),
    (lambda c: c.cosine_similarity(None, [1.0]), TypeError),
])
def test_bad_arguments_raise_and_cache_nothing(client, call, exc):
    with pytest.raises(exc):
        call(client)
    assert client._cache == {}


class ToList:
    def __init__(self, values):
        self.values = values

    def tolist(self):
        return list(self.values)


def test_cosine_equals_python_reference_bit_for_bit(client):
    rng = random.Random(7)
    for n in (1, 2, 3, 17, 384):
        for _ in range(20):
            a = [rng.uniform(-1, 1) * 10 ** rng.randint(-5, 5) for _ in range(n)]
            b = [rng.uniform(-1, 1) for _ in range(n)]
            ref = py_cosine(a, b)
            for fa in (a, tuple(a), create_vector(a), ToList(a), array.array("d", a)):
                got = client.cosine_similarity(fa, b)
                assert type(got) is float
                assert got == ref
    assert vector_dot(a, b) == py_dot(a, b)
    assert vector_norm(a) == math.sqrt(py_dot(a, a))


def test_cosine_of_embeddings_equals_reference(client):
    a = client.embed("vector index bit identical")
    b = client.embed("identical bits in the index")
    assert client.cosine_similarity(a, b) == py_cosine(a.tolist(), b.tolist())


@pytest.mark.parametrize("a, b", [([0.0, 0.0], [1.0, 2.0]), ([], []), ([0.0], [0.0])])
def test_cosine_zero_norm_is_zero(client, a, b):
    assert client.cosine_similarity(a, b) == 0.0


def test_vector_protocol():
    v = create_vector([1, 2.5, -3.0, 1e-05])
    assert len(v) == 4
    assert v.tolist() == [1.0, 2.5, -3.0, 1e-05]
    assert all(type(x) is float for x in v.tolist())
    assert list(v) == v.tolist()
    assert [type(x) for x in v] == [float] * 4
    assert v[0] == 1.0 and v[-1] == 1e-05 and type(v[0]) is float
    assert v[1:3] == [2.5, -3.0] and isinstance(v[1:3], type(v))
    assert v[::-1].tolist() == [1e-05, -3.0, 2.5, 1.0]
    with pytest.raises(IndexError):
        v[4]
    with pytest.raises(IndexError):
        v[-5]
    with pytest.raises(TypeError):
        v["a"]
    assert v == [1.0, 2.5, -3.0, 1e-05] and v == (1, 2.5, -3, 1e-05)
    assert v == create_vector(v) and v != create_vector([1.0])
    assert v != "abcd" and v != None  # noqa: E711
    assert repr(v) == "Vector([1.0, 2.5, -3.0, 1e-05])"
    with pytest.raises(TypeError):
        hash(v)
    m = memoryview(v)
    assert m.format == "d" and m.itemsize == 8 and m.shape == (4,) and m.readonly
    assert m.tolist() == v.tolist()
    assert array.array("d", bytes(m)).tolist() == v.tolist()
    empty = create_vector([])
    assert len(empty) == 0 and empty.tolist() == [] and not empty
    assert memoryview(empty).shape == (0,)


def test_vector_is_read_only_buffer():
    v = create_vector([1.0, 2.0])
    import ctypes
    with pytest.raises((TypeError, BufferError)):
        (ctypes.c_double * 2).from_buffer(v)


@pytest.mark.parametrize("values, expected", [
    ([1, 2, 3], [1.0, 2.0, 3.0]),
    ((1.5, 2.5), [1.5, 2.5]),
    (array.array("d", [0.25, 0.5]), [0.25, 0.5]),
    (array.array("f", [0.25, 0.5]), [0.25, 0.5]),
    (ToList([3, 4]), [3.0, 4.0]),
    (iter([1.0, 2.0]), [1.0, 2.0]),
    ([True, 2], [1.0, 2.0]),
])
def test_create_vector_accepts_number_sequences(values, expected):
    v = create_vector(values)
    assert v.tolist() == expected
    assert all(type(x) is float for x in v.tolist())


@pytest.mark.parametrize("values", ["abc", b"abc", None, 3, [1, "2"], [None], [[1.0]]])
def test_create_vector_rejects_non_numbers(values):
    with pytest.raises(TypeError):
        create_vector(values)


def test_create_vector_keeps_big_and_special_values():
    v = create_vector([float("inf"), -0.0, 2 ** 60])
    assert v.tolist()[0] == float("inf")
    assert math.copysign(1.0, v[1]) == -1.0
    assert v[2] == float(2 ** 60)
    with pytest.raises(OverflowError):
        create_vector([10 ** 400])


def test_zeros_vector():
    assert zeros_vector(3).tolist() == [0.0, 0.0, 0.0]
    assert zeros_vector(2.9).tolist() == [0.0, 0.0]
    assert len(zeros_vector(0)) == 0
    with pytest.raises(ValueError):
        zeros_vector(-1)
    with pytest.raises(TypeError):
        zeros_vector("3")


@pytest.mark.parametrize("hashing, count", [(True, 300), (False, 40)], ids=["hashing", "model"])
def test_concurrent_batches_agree(tmp_path, hashing, count):
    # The model: one per process, shared by the clients of every thread.
    texts = [f"document number {i} about topic {i % 7}" for i in range(count)]
    expected = [v.tolist() for v in get_embedding_client(cache_path=str(tmp_path), hashing=hashing).embed_batch(texts)]
    results = [None] * 4

    def work(k):
        c = get_embedding_client(cache_path=str(tmp_path), hashing=hashing)
        results[k] = [v.tolist() for v in c.embed_batch(texts)]

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results)


# --- the embedder written out in Python ------------------------------------------

_FNV_OFF, _FNV_PRIME, _MASK = 0xcbf29ce484222325, 0x100000001b3, (1 << 64) - 1


def _fnv(data):
    h = _FNV_OFF
    for c in data:
        h = ((h ^ c) * _FNV_PRIME) & _MASK
    return h


def _mix(z):
    z ^= z >> 30
    z = (z * 0xbf58476d1ce4e5b9) & _MASK
    z ^= z >> 27
    z = (z * 0x94d049bb133111eb) & _MASK
    return z ^ (z >> 31)


def reference_embed(text):
    acc = [0.0] * 384

    def feature(tag, a, b, weight):
        data = tag.encode() + b":" + a.encode("utf-8", "surrogatepass")
        if b:
            data += b" " + b.encode("utf-8", "surrogatepass")
        h = _mix(_fnv(data))
        acc[h % 384] = acc[h % 384] + (-1.0 if h >> 63 else 1.0) * weight

    words = "".join(ch if ch.isalnum() else " " for ch in text.lower()).split()
    prev = None
    for w in words:
        feature("w", w, "", 1.0)
        padded = "<" + w + ">"
        for i in range(len(padded) - 2):
            feature("c", padded[i:i + 3], "", 0.5)
        if prev is not None:
            feature("b", prev, w, 0.7)
        prev = w
    s = 0.0
    for x in acc:
        s = s + x * x
    n = math.sqrt(s)
    return [x / n for x in acc] if n != 0.0 and math.isfinite(n) else acc


@pytest.mark.parametrize("text", [
    GOLDEN_TEXT,
    "a",
    "The Quick Brown Fox jumps over the lazy dog " * 20,
    "def parse_config(path): return json.loads(open(path).read())",
    "Ünïcödé ΣΑΣ 東京 ½ ٣ x²",
    "",
])
def test_embedding_equals_the_written_out_algorithm(client, text):
    assert client.embed(text).tolist() == reference_embed(text)


def test_list_changed_during_conversion_is_read_safely(client):
    values = []

    class Sneaky:
        def __float__(self):
            values.clear()
            return 2.0

    values.extend([1.0, Sneaky(), 3.0, 4.0])
    # The list shrinks under the reader: what was read before stays, nothing crashes.
    assert create_vector(values).tolist() == [1.0, 2.0]
    texts = ["a b", "c d"]

    class Growing(list):
        pass

    assert len(client.embed_batch(Growing(texts))) == 2
