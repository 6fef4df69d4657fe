"""Time-bounded, seeded, structure-aware fuzzing of the JSON reading behind the
agent files, compared with the interpreter's json module:

- the reader itself (straight to objects and through the document model);
- a record list read and appended to by the memory store, whose file must
  then be exactly what json.dumps writes for the old list plus the new entry
  (or stay untouched when the old list could not be read);
- a vector file loaded by the vector index.

ORLITH_FUZZ_SECONDS sets the time of each target (default 2) and
ORLITH_FUZZ_SEED the seed; run longer by hand, for example
ORLITH_FUZZ_SECONDS=600 pytest reliability/test_reliability_fuzz.py."""
import json
import os
import pathlib
import random
import sys
import tempfile
import time

import pytest

from norvane_mcp.orlith import _corekit as ck
from norvane_mcp.orlith.embedding import create_vector
from norvane_mcp.orlith.embedvault import LocalEmbedvault
from norvane_mcp.orlith.recallbook import LocalRecallbook

from reliability_support import TinyClient

SECONDS = float(os.environ.get("ORLITH_FUZZ_SECONDS", "2"))
SEED = int(os.environ.get("ORLITH_FUZZ_SEED", "20261214"))

# ------------------------------------------------------------------ inputs

TEXT_POOL = ["a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x00", "\x1f", "\x7f", "\u00e9", "\u20ac",
             "\ud800", "\udfff", "\U0001F600", "\u2028", "\ufeff", "0", "\\u", "id", "created_at"]
NUMBERS = ["0", "-0", "1", "-1", "0.5", "1e5", "1E+5", "1e-5", "1.0e400", "-1e400", "1e-400",
           "123456789012345678901234567890", "9007199254740993", "4.9e-324", "2.2250738585072014e-308",
           "1.7976931348623157e308", "0.1", "NaN", "Infinity", "-Infinity", "1" * 4301, "1" * 4300,
           "0." + "3" * 800, "1e" + "9" * 30, "-", "01", "1.", ".5", "+1", "1e", "0x10"]
BYTES = [b"\xef\xbb\xbf", b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xe2\x82", b"\xf4\x90\x80\x80",
         b"\x00", b"\r\n", b"\\ud800", b"\\udc00\\ud800", b"\\u00e9", b"\\", b'"', b"[", b"{", b"]",
         b"}", b",", b":", b"null", b"true", b"NaN"]
ALPHABET = b'{}[],:"\\ \n\t0123456789-+.eEunaltrsfINy\x00\x1f\x7f\x80\xc3\xa9\xe2\xed\xf0\xff'


def rand_text(rnd):
    return "".join(rnd.choice(TEXT_POOL) for _ in range(rnd.randrange(0, 10)))


def rand_float(rnd):
    k = rnd.randrange(4)
    if k == 0:
        return rnd.uniform(-1, 1) * 10 ** rnd.randrange(-40, 40)
    if k == 1:
        return float(rnd.randrange(-10 ** 6, 10 ** 6))
    if k == 2:
        return rnd.choice([0.0, -0.0, 1e16, 1e-5, 1e15, 5e-324, float("inf"), float("-inf"), float("nan")])
    return rnd.random()


def rand_value(rnd, depth=0):
    k = rnd.randrange(9 if depth < 5 else 5)
    if k == 0:
        return rnd.choice([None, True, False])
    if k == 1:
        return rnd.randrange(-(2 ** 80), 2 ** 80) >> rnd.randrange(80)
    if k == 2:
        return rand_float(rnd)
    if k in (3, 4):
        return rand_text(rnd)
    if k in (5, 6):
        return [rand_value(rnd, depth + 1) for _ in range(rnd.randrange(4))]
    return {rand_text(rnd): rand_value(rnd, depth + 1) for _ in range(rnd.randrange(5))}


def rand_record(rnd):
    """A record of the store's shape, with random values in some places."""
    rec = {"id": f"{rnd.getrandbits(32):08x}", "content": rand_text(rnd), "memory_type": "episodic",
           "keywords": [rand_text(rnd) for _ in range(rnd.randrange(3))], "importance": rand_float(rnd),
           "metadata": rand_value(rnd, 3), "created_at": "2024-05-0%dT10:00:00" % rnd.randrange(1, 10)}
    for _ in range(rnd.randrange(3)):
        rec[rand_text(rnd)] = rand_value(rnd, 2)
    return rec


def dump(rnd, value):
    """The value in one of the forms a file may have: the writers' own forms
    and others that a person or another program could leave."""
    form = rnd.randrange(6)
    if form <= 2:
        return json.dumps(value, indent=2).encode()
    if form == 3:
        return json.dumps(value).encode()
    if form == 4:
        return json.dumps(value, ensure_ascii=False, indent=rnd.choice([None, 1, 4, "\t"])).encode(
            "utf-8", "surrogatepass")
    return json.dumps(value, separators=(",", ":")).encode()


def mutate(rnd, doc, seeds):
    doc = bytearray(doc)
    for _ in range(rnd.randrange(1, 4)):
        op = rnd.randrange(9)
        pos = rnd.randrange(len(doc) + 1)
        end = min(len(doc), pos + rnd.randrange(1, 40))
        if op == 0 and doc:
            del doc[pos:end]
        elif op == 1:
            doc[pos:pos] = bytes([rnd.choice(ALPHABET)])
        elif op == 2 and doc:
            doc[min(pos, len(doc) - 1)] = rnd.choice(ALPHABET)
        elif op == 3:
            doc[pos:pos] = rnd.choice(BYTES)
        elif op == 4:
            # A number in a number's place.
            digits = [i for i, c in enumerate(doc) if chr(c) in "0123456789"]
            if digits:
                i = rnd.choice(digits)
                j = i
                while j < len(doc) and chr(doc[j]) in "0123456789.eE+-":
                    j += 1
                doc[i:j] = rnd.choice(NUMBERS).encode()
        elif op == 5:
            del doc[pos:]                                   # truncation
        elif op == 6:
            doc[pos:pos] = bytes(doc[pos:end])             # a span twice
        elif op == 7:
            other = rnd.choice(seeds)                      # splice another document
            a = rnd.randrange(len(other) + 1)
            doc[pos:end] = other[a:a + rnd.randrange(1, 80)]
        else:
            n = rnd.choice([2, 50, 900, 5000, 120_000])    # nesting
            doc[pos:pos] = b"[" * n + (b"]" * n if rnd.random() < 0.7 else b"")
    return bytes(doc)


def documents(rnd, make_seed):
    seeds = [make_seed(rnd) for _ in range(40)]
    while True:
        if rnd.random() < 0.15:
            yield rnd.choice(seeds)
        else:
            yield mutate(rnd, rnd.choice(seeds), seeds)


def run_for(seconds, fn):
    deadline = time.monotonic() + seconds
    n = 0
    while time.monotonic() < deadline:
        for _ in range(20):
            fn()
            n += 1
    return n


# ------------------------------------------------------------------ comparing

def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except RecursionError:
        return ("err", RecursionError, "")
    except Exception as e:  # noqa: BLE001 - the class and message are compared
        return ("err", type(e), str(e))


def same(a, b):
    """Equal values of the same kinds (1 vs 1.0 vs True, -0.0, NaN, key
    order), at any depth."""
    stack = [(a, b)]
    while stack:
        x, y = stack.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, float):
            if repr(x) != repr(y):
                return False
        elif isinstance(x, list):
            if len(x) != len(y):
                return False
            stack.extend(zip(x, y))
        elif isinstance(x, dict):
            if list(x) != list(y):
                return False
            stack.extend((x[k], y[k]) for k in x)
        elif x != y:
            return False
    return True


def py_loads(data):
    return json.loads(data.decode("utf-8"))


def nesting(doc):
    """Greatest depth of brackets outside strings (near enough for bad text)."""
    depth = top = 0
    in_str = esc = False
    for c in doc:
        if in_str:
            if esc:
                esc = False
            elif c == 0x5C:
                esc = True
            elif c == 0x22:
                in_str = False
        elif c == 0x22:
            in_str = True
        elif c in b"[{":
            depth += 1
            top = max(top, depth)
        elif c in b"]}":
            depth -= 1
    return top


def check_same(doc, ours, theirs):
    if RecursionError in (ours[1], theirs[1]) and nesting(doc) > sys.getrecursionlimit() - 300:
        # json.loads fails at a depth that depends on how deep its caller's
        # stack already is; near the limit either error is right.
        return
    assert ours[0] == theirs[0], (doc[:300], ours, theirs)
    if ours[0] == "ok":
        assert same(ours[1], theirs[1]), doc[:300]
    else:
        assert ours[1:] == theirs[1:], (doc[:300], ours, theirs)


# ------------------------------------------------------------------ targets

def test_fuzz_json_reader():
    rnd = random.Random(SEED)
    gen = documents(rnd, lambda r: dump(r, rand_value(r)))

    def one():
        doc = next(gen)
        theirs = outcome(py_loads, doc)
        check_same(doc, outcome(ck.loads, doc), theirs)
        check_same(doc, outcome(ck.dom_loads, doc), theirs)

    n = run_for(SECONDS, one)
    print(f"json reader: {n} documents")


@pytest.fixture
def fast_folder(tmp_path):
    """A folder in memory where there is one (every save is flushed to disk)."""
    if not os.path.isdir("/dev/shm"):
        yield tmp_path
        return
    with tempfile.TemporaryDirectory(dir="/dev/shm") as d:
        yield pathlib.Path(d)


def test_fuzz_record_list_read_and_append(fast_folder):
    rnd = random.Random(SEED + 1)
    gen = documents(rnd, lambda r: dump(r, [rand_record(r) for _ in range(r.randrange(4))]))
    store = LocalRecallbook(str(fast_folder), enable_vectors=False)
    agent = "fuzz"
    store.count_memories(agent)
    path = fast_folder / "agents" / agent / "memories.json"

    def one():
        doc = next(gen)
        path.write_bytes(doc)
        theirs = outcome(py_loads, doc)
        ours = outcome(store._load_agent_data, agent, "memories")
        if theirs[0] == "ok" and not isinstance(theirs[1], (list, type(None))):
            assert ours[:2] == ("err", TypeError), doc[:300]
        else:
            check_same(doc, ours, theirs)
        added = outcome(store.add_memory, agent, "fuzz entry")
        after = path.read_bytes()
        if theirs[0] == "ok" and isinstance(theirs[1], list):
            assert added[0] == "ok", (doc[:300], added)
            new = json.loads(after.decode("utf-8"))
            assert new[-1]["content"] == "fuzz entry"
            # Byte for byte what reading, appending and writing the whole
            # list gives.
            want = json.dumps(theirs[1] + [new[-1]], indent=2, ensure_ascii=True, default=str)
            assert after.decode("ascii") == want, doc[:300]
        else:
            assert added[0] == "err" and after == doc, (doc[:300], added)

    n = run_for(SECONDS, one)
    print(f"record lists: {n} documents")


def test_fuzz_vector_file_load(tmp_path, capsys):
    rnd = random.Random(SEED + 2)

    def seed(r):
        dim = r.randrange(0, 6)
        vecs = {rand_text(r) or "k": [rand_float(r) for _ in range(dim)] for _ in range(r.randrange(4))}
        return (json.dumps(vecs) if r.random() < 0.7 else json.dumps(vecs, indent=r.choice([1, 2]))).encode()

    gen = documents(rnd, seed)
    vault = LocalEmbedvault(str(tmp_path), embedding_client=TinyClient())
    path = tmp_path / "agents" / "v" / "vectors.json"
    path.parent.mkdir(parents=True)

    def expected(doc):
        theirs = outcome(py_loads, doc)
        if theirs[0] != "ok" or not isinstance(theirs[1], dict):
            return None
        try:
            for vec in theirs[1].values():
                create_vector(vec)
        except Exception:  # noqa: BLE001 - any refusal makes the file unreadable
            return None
        return theirs[1]

    def one():
        doc = next(gen)
        path.write_bytes(doc)
        vault._vector_cache.clear()
        want = expected(doc)
        got = vault._load_vectors("v")
        err = capsys.readouterr().err
        if want is None:
            assert got == {} and err.startswith("[Embedvault] Failed to load vectors: "), doc[:300]
        else:
            assert same(got, want) and err == "", doc[:300]

    n = run_for(SECONDS, one)
    print(f"vector files: {n} documents")
