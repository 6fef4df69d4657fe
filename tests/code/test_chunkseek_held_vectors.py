"""The question search over vectors that a host changes in place in the
index's held map: every kind of change is seen on the next question, whether
the list's elements were made one after another or lie scattered."""
import random
from array import array

import pytest

from chunkseek_support import FixedClient, Seek, model_of, model_search
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore

DIM = 300
CHUNKS = 12


# Every vector has one large element (at BIG), so that each change below
# moves its scores well beyond the rounding to three places.
BIG = 3


def vector(rng):
    v = [rng.uniform(-1, 1) for _ in range(DIM)]
    v[BIG] = 30.0
    return v


def breaks(v):
    """How often the step between the addresses of neighbouring elements changes."""
    ids = [id(x) for x in v]
    return sum(1 for i in range(2, len(ids)) if ids[i] - ids[i - 1] != ids[i - 1] - ids[i - 2])


def made_in_a_row(tmp_path, rng, hash_ids):
    """Lists whose elements were made one after another (as a reader makes
    them), so that their addresses lie at a fixed distance but for a few
    jumps."""
    vault = Chunkvault(str(tmp_path / "vec"), FixedClient())
    keep = [float(i) for i in range(20000)]  # takes up the free places among older objects
    for h in hash_ids:
        values = array("d", vector(rng))
        for _ in range(100):
            v = list(values)
            keep.append(v)
            if breaks(v) <= 16:
                break
        else:
            pytest.skip("no list with its elements in a row")
        vault.add_vector_raw("ag", h, v)
    return vault


def scattered(tmp_path, rng, hash_ids):
    """Lists whose elements come from a shuffled pool."""
    vault = Chunkvault(str(tmp_path / "vec"), FixedClient())
    pool = [x for _ in hash_ids for x in vector(rng)]
    rng.shuffle(pool)
    for k, h in enumerate(hash_ids):
        v = pool[k * DIM:(k + 1) * DIM]
        v[BIG] = 30.0
        vault.add_vector_raw("ag", h, v)
    return vault


def set_item(i):
    def change(v, rng):
        v[i] = rng.choice([-40.0, 40.0])
    return change


def equal_value_other_object(v, rng):
    v[DIM // 2] = float(repr(v[DIM // 2]))


def swap(v, rng):
    v[BIG], v[DIM - 4] = v[DIM - 4], v[BIG]


def append(v, rng):
    v.append(40.0)


def pop(v, rng):
    v.pop(BIG)


def replace_whole(v, rng):
    v[:] = [-x for x in v]


def rotate(v, rng):
    v[:] = v[1:] + v[:1]


CHANGES = [set_item(0), set_item(1), set_item(DIM // 2), set_item(125), set_item(126), set_item(DIM - 1),
           equal_value_other_object, swap, append, pop, replace_whole, rotate]


@pytest.mark.parametrize("layout", [made_in_a_row, scattered])
@pytest.mark.parametrize("change", CHANGES)
def test_changes_in_place_are_seen(tmp_path, layout, change):
    rng = random.Random(5)
    chunks = [{"name": f"f{i}", "type": "function", "content": "", "summary": "", "keywords": [],
               "start_line": 0, "end_line": 0, "hash_id": f"{i:02d}" + "0" * 62} for i in range(CHUNKS)]
    store = CodingContextStore(str(tmp_path / "store"))
    store.store_file_chunks(agent_id="ag", file_path="pkg/a.py", chunks=chunks, language="python",
                            session_id="")
    vault = layout(tmp_path, rng, [c["hash_id"] for c in chunks])
    qvec = [rng.uniform(-1, 1) for _ in range(DIM)]
    seek = Seek(store, vault, FixedClient(qvec))
    contexts = store._load_agent_data("ag", "file_contexts")
    held = vault._load_vectors("ag")

    def check():
        got = seek._hybrid_search_chunks("ag", "zq", 100, 1.0)
        assert model_of(got) == model_search("zq", contexts, held, qvec, 100, 1.0)

    check()
    check()  # converted vectors reused
    for c in chunks[::3]:
        change(held[c["hash_id"]], rng)
        check()
