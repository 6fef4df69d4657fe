"""Vectors of one embedder are never compared with another's query vectors:
each vectors.json has its embedder recorded beside it (a hidden file), and a
file made by another embedder than the client's counts as holding no vectors,
so the memory index embeds its memories again at the next search and the
chunk index its chunks at the next question or ingestion, with one line
saying so. A client that names no model keeps the vectors as they are.
A writer killed at any point of a change that replaces the record leaves the
old pair, the new pair or a record that names no embedder for sure, which
every named reader counts as another embedder's.

ORLITH_EMBEDDER_KILLS sets the number of random kills (default 40)."""
import json
import logging
import os
import random
import shutil
import subprocess
import sys

import pytest

from norvane_mcp.orlith.embedding import RemoteEmbeddingClient
from norvane_mcp.orlith.embedvault import LocalEmbedvault
from norvane_mcp.orlith_coding.chunkforge import Chunkforge
from norvane_mcp.orlith_coding.chunkseek import Chunkseek
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from norvane_mcp.orlith_coding.coding_store import CodingContextStore

from reliability_support import TESTS, TinyClient, sigkill_rounds

AGENT = "agent-1"
MODEL = "all-MiniLM-L6-v2"

# Three memories and three questions that share no word with the memory they
# ask about: only the sentence model's vectors find each.
MEMORIES = [
    {"id": "m-dog", "content": "My puppy loves chasing tennis balls in the garden."},
    {"id": "m-bank", "content": "The quarterly invoice was paid by wire transfer."},
    {"id": "m-rain", "content": "A thunderstorm flooded the basement last night."},
]
QUESTIONS = {"m-dog": "what does the young canine enjoy playing with",
             "m-bank": "how was the bill settled with money",
             "m-rain": "heavy weather caused water damage downstairs"}


def sidecar(folder):
    return os.path.join(folder, ".vectors.json.embedder")


class Named(TinyClient):
    """A host's client that names its model (or names none: model None)."""

    def __init__(self, model, salt=""):
        super().__init__()
        if model is not None:
            self.model = model
        self.salt = salt

    def embed(self, text):
        return super().embed(self.salt + text)


@pytest.fixture(scope="module")
def model_client():
    client = RemoteEmbeddingClient()
    if client.model != MODEL:
        pytest.skip("the sentence model cannot run here")
    return client


def test_memory_vectors_of_the_hashing_fallback_are_embedded_again_by_the_model(tmp_path, model_client, capsys):
    root = str(tmp_path)
    fallback = LocalEmbedvault(root, embedding_client=RemoteEmbeddingClient(hashing=True))
    for m in MEMORIES:
        fallback.add_vector(AGENT, m["id"], m["content"])
    folder = os.path.join(root, "agents", AGENT)
    assert open(sidecar(folder)).read() == "hashing"
    capsys.readouterr()

    vault = LocalEmbedvault(root, embedding_client=model_client)
    answers = {mid: vault.semantic_search(AGENT, q, [dict(m) for m in MEMORIES], top_k=1)[0]["id"]
               for mid, q in QUESTIONS.items()}
    assert answers == {mid: mid for mid in QUESTIONS}
    err = capsys.readouterr().err
    assert err.count("were made by hashing, not " + MODEL) == 1
    # The file now holds the model's vectors only, recorded as the model's.
    on_disk = json.load(open(os.path.join(folder, "vectors.json")))
    assert list(on_disk) == [m["id"] for m in MEMORIES]
    assert on_disk["m-dog"] == list(model_client.embed(MEMORIES[0]["content"]))
    assert open(sidecar(folder)).read() == MODEL
    # A fresh index of the model reads them as they are, and says nothing.
    again = LocalEmbedvault(root, embedding_client=model_client)
    assert again.get_stats(AGENT)["vector_count"] == 3
    assert "Embedvault" not in capsys.readouterr().err


@pytest.mark.parametrize("writer, reader, embedded_again", [
    ("hashing", "tiny-v2", True),     # another embedder: never compared
    ("tiny-v2", "tiny-v2", False),    # the same: kept
    (None, "tiny-v2", False),         # written by a client naming none: as before
    ("hashing", None, False),         # read by a client naming none: as before
])
def test_memory_vectors_count_as_missing_only_when_made_by_another_named_embedder(
        tmp_path, capsys, writer, reader, embedded_again):
    root = str(tmp_path)
    first = LocalEmbedvault(root, embedding_client=Named(writer, salt="old:"))
    first.add_vector(AGENT, "m-1", "alpha beta")
    folder = os.path.join(root, "agents", AGENT)
    assert os.path.exists(sidecar(folder)) == (writer is not None)
    assert sorted(os.listdir(os.path.join(root, "agents"))) == [AGENT]

    client = Named(reader)
    vault = LocalEmbedvault(root, embedding_client=client)
    hit = vault.semantic_search(AGENT, "alpha beta", [{"id": "m-1", "content": "alpha beta"}], top_k=1)
    stored = json.load(open(os.path.join(folder, "vectors.json")))["m-1"]
    if embedded_again:
        assert stored == client.embed("alpha beta") and hit[0]["semantic_score"] == pytest.approx(1.0)
        assert "count as missing" in capsys.readouterr().err
        assert open(sidecar(folder)).read() == reader
    else:
        assert stored == TinyClient().embed("old:alpha beta")
        assert "count as missing" not in capsys.readouterr().err


def test_chunk_vectors_of_another_embedder_are_embedded_again_at_the_next_question(tmp_path, caplog):
    store_root, vec_root = str(tmp_path / "store"), str(tmp_path / "vectors")
    chunks = [{"name": "send_mail", "type": "function", "content": "def send_mail(to): smtp.send(to)"},
              {"name": "parse", "type": "function", "content": "def parse(s): return json.loads(s)"}]
    old = Named("tiny-v1", salt="old:")
    Chunkforge(CodingContextStore(store_root), Chunkvault(vec_root, old)).process_file_chunks(
        AGENT, "src/mail.py", [dict(c) for c in chunks], "python", "s")
    folder = os.path.join(vec_root, "agents", AGENT)
    assert open(sidecar(folder)).read() == "tiny-v1"

    # Read by a client of another embedder: the package's own, on its
    # hashing embedder.
    client = RemoteEmbeddingClient(hashing=True)
    vault = Chunkvault(vec_root, client)
    store = CodingContextStore(store_root)
    with caplog.at_level(logging.WARNING):
        answer = Chunkseek(store, vault, client).search(AGENT, "send mail")
    assert caplog.text.count("were made by tiny-v1, not hashing") == 1
    assert answer["results"][0]["chunk"]["name"] == "send_mail"
    stored = json.load(open(os.path.join(folder, "vectors.json")))
    forge = Chunkforge(store, vault, client)
    texts = [forge._prepare_embedding_text(c)
             for c in store._load_agent_data(AGENT, "file_contexts")[0]["chunks"]]
    hids = [c["hash_id"] for c in store._load_agent_data(AGENT, "file_contexts")[0]["chunks"]]
    assert stored == {h: list(client.embed(t)) for h, t in zip(hids, texts)}
    assert open(sidecar(folder)).read() == "hashing"


# ---- writers of two embedders killed at random points ------------------------------

SWITCH_KILLS = int(os.environ.get("ORLITH_EMBEDDER_KILLS", "40"))
SWITCH_AGENT = "switch"


def _switch_clients():
    return {"tiny-a": Named("tiny-a", salt="a:"), "tiny-b": Named("tiny-b", salt="b:")}


def _switch_indexes(root, client):
    """The memory index and the chunk index, each on its own root below `root`."""
    return {"mem": LocalEmbedvault(os.path.join(root, "mem"), embedding_client=client),
            "code": Chunkvault(os.path.join(root, "code"), client)}


def _switch_worker(root, say, seed):
    """Adds a vector with a fresh index of the other embedder each time, so
    every write replaces the file's vectors and its embedder's record; now and
    then clears the file first, so that the next write starts with none."""
    rnd = random.Random(seed)
    clients = _switch_clients()
    say("ready")
    n = 0
    while True:
        n += 1
        name = sorted(clients)[(seed + n) % 2]
        which = rnd.choice(["mem", "code"])
        index = _switch_indexes(root, clients[name])[which]
        key = f"k{seed}-{n}"
        if rnd.random() < 0.15:
            index.clear_vectors(SWITCH_AGENT)
        elif which == "mem":
            index.add_vector(SWITCH_AGENT, key, "text " + key)
        else:
            index.add_vector_raw(SWITCH_AGENT, key, clients[name].embed("text " + key))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_no_kill_leaves_vectors_taken_for_another_embedders(tmp_path, capfd, caplog):
    """Whatever point a writer is killed at, an index of either embedder
    keeps only vectors its own client made; a record left uncertain counts
    as another embedder's, with one line saying so."""
    root = str(tmp_path / "root")
    uncertain = 0
    for _ in sigkill_rounds(_switch_worker, root, SWITCH_KILLS, random.Random(3)):
        for which in ("mem", "code"):
            folder = os.path.join(root, which, "agents", SWITCH_AGENT)
            record = open(sidecar(folder)).read() if os.path.exists(sidecar(folder)) else None
            cut_short = record not in (None, "tiny-a", "tiny-b")
            uncertain += cut_short
            for name, client in _switch_clients().items():
                capfd.readouterr()
                caplog.clear()
                with caplog.at_level(logging.WARNING):
                    kept = _switch_indexes(root, client)[which]._load_vectors(SWITCH_AGENT)
                wrong = [k for k, v in kept.items() if list(v) != client.embed("text " + k)]
                assert not wrong, f"{which}: {name} keeps {wrong} (record {record!r})"
                said = capfd.readouterr().err + caplog.text
                told = cut_short and os.path.exists(os.path.join(folder, "vectors.json"))
                assert said.count(f"may not be {name}'s (a write was cut short)") == told, said
    # Kills landed inside changes of the record.
    assert uncertain > 0


# One change by a writer of tiny-a, in a child that strace kills (SIGKILL)
# on entering its n-th rename: every step of the change in turn.
RENAMES = "rename,renameat,renameat2"
KILLED_CHILD = r"""
import logging, os, sys
sys.path.insert(0, sys.argv[1])
sys.stderr = open(os.devnull, "w")
logging.disable(logging.CRITICAL)
from norvane_mcp.orlith.embedvault import LocalEmbedvault
from norvane_mcp.orlith_coding.chunkvault import Chunkvault
from reliability_support import TinyClient
class Named(TinyClient):
    def __init__(self, model, salt):
        super().__init__()
        self.model, self.salt = model, salt
    def embed(self, text):
        return super().embed(self.salt + text)
root, which = sys.argv[2], sys.argv[3]
client = Named("tiny-a", "a:")
if which == "mem":
    LocalEmbedvault(os.path.join(root, "mem"), embedding_client=client).add_vector("switch", "new", "text new")
else:
    Chunkvault(os.path.join(root, "code"), client).add_vector_raw("switch", "new", client.embed("text new"))
"""


def _kept_wrong(root, which):
    """Per embedder, the vectors its fresh index keeps that its client did not make."""
    out = {}
    for name, client in _switch_clients().items():
        kept = _switch_indexes(root, client)[which]._load_vectors(SWITCH_AGENT)
        out[name] = [k for k, v in kept.items() if list(v) != client.embed("text " + k)]
    return out


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
@pytest.mark.parametrize("which", ["mem", "code"])
@pytest.mark.parametrize("start", ["no file", "the other embedder's file"])
def test_a_writer_killed_before_any_step_of_its_change_leaves_no_vector_for_another_embedder(
        tmp_path, which, start):
    uncertain = 0
    for n in range(1, 20):
        root = str(tmp_path / f"kill-{n}")
        if start != "no file":
            old = _switch_clients()["tiny-b"]
            index = _switch_indexes(root, old)[which]
            if which == "mem":
                index.add_vector(SWITCH_AGENT, "old", "text old")
            else:
                index.add_vector_raw(SWITCH_AGENT, "old", old.embed("text old"))
        run = subprocess.run(["strace", "-f", "-o", os.devnull, "-e", "trace=" + RENAMES, "-e",
                              f"inject={RENAMES}:signal=KILL:when={n}", sys.executable, "-B", "-c", KILLED_CHILD,
                              TESTS, root, which], capture_output=True)
        folder = os.path.join(root, which, "agents", SWITCH_AGENT)
        record = open(sidecar(folder)).read() if os.path.exists(sidecar(folder)) else None
        uncertain += record not in (None, "tiny-a", "tiny-b")
        assert _kept_wrong(root, which) == {"tiny-a": [], "tiny-b": []}, f"killed at rename {n}, record {record!r}"
        if run.returncode == 0:
            break  # the change ran whole: every rename before was a kill point
        assert run.returncode in (-9, 137), run.stderr.decode()
    else:
        pytest.fail("the change never completed")
    assert n >= 3 and uncertain >= 1
    kept = _switch_indexes(root, _switch_clients()["tiny-a"])[which]._load_vectors(SWITCH_AGENT)
    assert list(kept) == ["new"]
