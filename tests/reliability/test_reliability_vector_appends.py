"""Vector files that grow in place, for both vector indexes: a writer killed
(SIGKILL) at random points of its appends, readers in other processes while
a writer appends, a disk that fills up in the middle of an append, and the
bytes of every file after any mix of appends, replacements and deletions by
indexes that do not share their caches.

ORLITH_VECTOR_KILLS sets the number of kills (default 150) and
ORLITH_APPEND_SECONDS how long the readers hammer (default 3)."""
import contextlib
import json
import logging
import os
import random
import time

import pytest

from norvane_mcp.orlith.embedvault import LocalEmbedvault
from norvane_mcp.orlith_coding.chunkvault import Chunkvault

from reliability_support import (TinyClient, check_vector_file, fill_disk, sigkill_rounds, snapshot,
                                 transcript, writer_against_readers)

AGENT = "vec/agent"           # sanitised to "vec_agent"
FOLDER = "vec_agent"
KILLS = int(os.environ.get("ORLITH_VECTOR_KILLS", "150"))
SECONDS = float(os.environ.get("ORLITH_APPEND_SECONDS", "3"))
CLIENT = TinyClient()


def _indexes(root):
    """The memory index and the chunk index, each on its own root below `root`."""
    return (LocalEmbedvault(os.path.join(root, "mem"), embedding_client=TinyClient()),
            Chunkvault(os.path.join(root, "code"), embedding_client=TinyClient()))


def _files(root):
    return {"mem": os.path.join(root, "mem", "agents", FOLDER, "vectors.json"),
            "code": os.path.join(root, "code", "agents", FOLDER, "vectors.json")}


def _assert_dumps_form(path):
    """The file holds exactly what json.dumps writes for its content."""
    with open(path, "rb") as f:
        raw = f.read()
    assert raw == json.dumps(json.loads(raw)).encode(), path


@contextlib.contextmanager
def _quiet():
    with open(os.devnull, "w") as sink, contextlib.redirect_stderr(sink), contextlib.redirect_stdout(sink):
        logging.disable(logging.CRITICAL)
        try:
            yield
        finally:
            logging.disable(logging.NOTSET)


# ---- a writer killed at random points --------------------------------------------

def _kill_worker(root, say, seed):
    """Adds (mostly), replaces and deletes vectors in both indexes until it is
    killed: "begin <json>" before each change, "end" after it returned."""
    mem, code = _indexes(root)
    rnd = random.Random(seed)
    say("ready")
    n = 0
    while True:
        n += 1
        have = {"mem": list(mem._load_vectors(AGENT)), "code": list(code._load_vectors(AGENT))}
        which = rnd.choice(["mem", "code"])
        r = rnd.random()
        if r < 0.7 or len(have[which]) < 3:
            keys = [f"s{seed}-{n}-{i}" for i in range(rnd.choice([1, 1, 1, 3]))]
            op = {"op": "add", "index": which, "keys": keys}
        elif r < 0.85:
            op = {"op": "replace", "index": which, "keys": [rnd.choice(have[which])]}
        else:
            op = {"op": "delete", "index": which, "keys": [rnd.choice(have[which])]}
        say("begin " + json.dumps(op))
        keys = op["keys"]
        if op["op"] == "delete":
            if which == "mem":
                mem.delete_vector(AGENT, keys[0])
            else:
                code.delete_vectors(AGENT, keys)
        elif which == "mem":
            if len(keys) > 1:
                mem.add_vectors_batch(AGENT, [{"id": k, "content": f"text {k}"} for k in keys])
            else:
                mem.add_vector(AGENT, keys[0], f"text {keys[0]}" + ("!" if op["op"] == "replace" else ""))
        else:
            for k in keys:
                code.add_vector_raw(AGENT, k, CLIENT.embed(f"text {k}" + ("!" if op["op"] == "replace" else "")))
        say("end")


def _after(model, op):
    """The content `op` leaves in the file of its index."""
    out = dict(model)
    for k in op["keys"]:
        if op["op"] == "delete":
            out.pop(k, None)
        else:
            out[k] = CLIENT.embed(f"text {k}" + ("!" if op["op"] == "replace" else ""))
    return out


def _read_after_kill(root):
    """The files as the next process finds them: a read of each index puts
    back an append the kill cut short, then every file must be whole, in
    json.dumps's form, with no undo record or other stray file left. Gives
    the maps and the number of undo records found before the reads."""
    undos = sum(os.path.exists(os.path.join(os.path.dirname(p), ".vectors.json.undo")) for p in _files(root).values())
    with _quiet():
        for index in _indexes(root):
            index._load_vectors(AGENT)
    got = {}
    for which, path in _files(root).items():
        folder = os.path.dirname(path)
        names = set(os.listdir(folder)) if os.path.isdir(folder) else set()
        strays = {n for n in names - {"vectors.json"} if ".tmp-" not in n}
        assert not strays, f"unexpected files: {strays}"
        if os.path.exists(path):
            _assert_dumps_form(path)
            got[which] = check_vector_file(path, TinyClient.dimension)
        else:
            got[which] = {}
    return got, undos


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_sigkill_during_appends_leaves_old_or_new_content(tmp_path):
    root = str(tmp_path / "root")
    rnd = random.Random(25)
    model = {"mem": {}, "code": {}}
    appends = 0
    cut_short = recovered = 0
    for lines in sigkill_rounds(_kill_worker, root, KILLS, rnd):
        completed, inflight = transcript(lines)
        for op, _ in completed:
            model[op["index"]] = _after(model[op["index"]], op)
            appends += op["op"] == "add"
        got, undos = _read_after_kill(root)
        recovered += undos
        for which in ("mem", "code"):
            allowed = [model[which]]
            if inflight and inflight["index"] == which:
                # The chunk index stores several vectors one by one: any prefix.
                keys = inflight["keys"]
                cuts = range(1, len(keys) + 1) if which == "code" else [len(keys)]
                allowed += [_after(model[which], {**inflight, "keys": keys[:c]}) for c in cuts]
            assert got[which] in allowed, f"{which} after a kill during {inflight}"
            # Key order too: an id keeps its place, new ones go last.
            assert any(list(got[which]) == list(a) for a in allowed)
            cut_short += got[which] != model[which]
            model[which] = got[which]
    assert appends >= KILLS // 5 and model["mem"] and model["code"]
    print(f"{KILLS} kills, {appends} appends completed, {cut_short} in-flight changes kept, "
          f"{recovered} appends put back")


# ---- readers in other processes --------------------------------------------------

def _writer(root, stop_at, done):
    with _quiet():
        mem, code = _indexes(root)
        n = 0
        while time.monotonic() < stop_at:
            mem.add_vector(AGENT, f"w{n}", f"appended {n}")
            code.add_vector_raw(AGENT, f"w{n}", CLIENT.embed(f"appended {n}"))
            if n % 5 == 0:
                mem.add_vectors_batch(AGENT, [{"id": f"b{n}-{i}", "content": f"batch {n} {i}"} for i in range(3)])
            n += 1
    done.put(n)


def _reader(root, stop_at, results):
    reads, errors, seen = 0, [], {"mem": 0, "code": 0}
    failures = []

    class Count(logging.Handler):
        def emit(self, record):
            failures.append(record.getMessage())

    logging.getLogger("norvane_mcp.orlith_coding.chunkvault").addHandler(Count())
    err = open(os.path.join(root, f"reader-{os.getpid()}.err"), "w")
    with contextlib.redirect_stderr(err):
        while time.monotonic() < stop_at:
            try:
                # A new object reads the file afresh every time.
                mem, code = _indexes(root)
                got = {"mem": mem._load_vectors(AGENT), "code": code._load_vectors(AGENT)}
                for which, vectors in got.items():
                    assert len(vectors) >= seen[which], f"{which}: fewer vectors than before"
                    assert all(len(v) == TinyClient.dimension for v in vectors.values())
                    seen[which] = len(vectors)
                assert isinstance(mem.semantic_search(AGENT, "appended 1", [{"id": k} for k in got["mem"]]), list)
                reads += 1
            except Exception as e:  # noqa: BLE001 - every failure is the finding
                errors.append(repr(e))
    err.close()
    with open(err.name) as f:
        errors += [line for line in f if "Failed" in line or "aside" in line]
    errors += failures
    results.put((reads, errors[:3], len(errors)))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_readers_in_other_processes_never_meet_a_partial_append(tmp_path):
    root = str(tmp_path / "root")
    mem, code = _indexes(root)
    with _quiet():
        mem.add_vector(AGENT, "first", "first text")
        code.add_vector_raw(AGENT, "first", CLIENT.embed("first text"))
    adds = writer_against_readers(_writer, _reader, root, SECONDS)
    batches = (adds + 4) // 5 * 3
    for which, path in _files(root).items():
        # Nothing moved aside, no undo record or temporary file left.
        assert os.listdir(os.path.dirname(path)) == ["vectors.json"]
        _assert_dumps_form(path)
        stored = check_vector_file(path, TinyClient.dimension)
        assert len(stored) == 1 + adds + (batches if which == "mem" else 0)


# ---- a disk that fills up in the middle of an append ----------------------------

class WideClient(TinyClient):
    """Vectors of 3,000 floats: one entry is more than a few pages of text."""

    dimension = 3000

    def embed(self, text):
        base = super().embed(text)
        return [x + i * 1e-7 for i in range(self.dimension) for x in base[:1]]


def test_full_disk_in_the_middle_of_an_append_keeps_the_old_bytes(small_disk):
    root = str(small_disk / "root")
    client = WideClient()
    mem = LocalEmbedvault(os.path.join(root, "mem"), embedding_client=client)
    code = Chunkvault(os.path.join(root, "code"), embedding_client=client)
    with _quiet():
        for i in range(3):
            mem.add_vector(AGENT, f"m{i}", f"memory {i}")
            code.add_vector_raw(AGENT, f"c{i}", client.embed(f"chunk {i}"))
    filler = small_disk / "filler"
    fill_disk(filler)
    # Room for the undo record, not for the new entry (about 60 KB): the
    # append starts, runs out of space part-way and must put the old bytes
    # back.
    with open(filler, "r+b") as f:
        f.truncate(os.path.getsize(filler) - 3 * 4096)
    before = snapshot(root)
    with _quiet():
        assert mem.add_vector(AGENT, "big", "no room") is not None  # the failed save is only reported
        code.add_vector_raw(AGENT, "big", client.embed("no room"))
        mem.add_vectors_batch(AGENT, [{"id": "b1", "content": "x"}, {"id": "b2", "content": "y"}])
    assert snapshot(root) == before
    # Neither index claims what its file does not hold.
    assert "big" not in mem._load_vectors(AGENT) and "b1" not in mem._load_vectors(AGENT)
    assert "big" not in code._load_vectors(AGENT)
    os.remove(filler)
    with _quiet():
        mem.add_vector(AGENT, "room", "with room again")
        code.add_vector_raw(AGENT, "room", client.embed("with room again"))
    for which, path in _files(root).items():
        _assert_dumps_form(path)
        stored = check_vector_file(path, client.dimension)
        assert list(stored)[-1] == "room" and len(stored) == 4


# ---- any mix of changes ----------------------------------------------------------

def test_any_mix_of_changes_keeps_files_in_the_dumps_form(tmp_path):
    """Two objects of each index on one root (neither sees the other's cache):
    appends, replacements, deletions, batches; after each step the file is
    json.dumps of exactly the expected map, and each object's next change
    builds on what the other wrote."""
    root = str(tmp_path / "root")
    mems = [_indexes(root)[0] for _ in range(2)]
    codes = [_indexes(root)[1] for _ in range(2)]
    paths = _files(root)
    rnd = random.Random(7)
    expected = {"mem": {}, "code": {}}
    with _quiet():
        for step in range(300):
            which = rnd.choice(["mem", "code"])
            exp = expected[which]
            r = rnd.random()
            key = rnd.choice([f"k{rnd.randrange(60)}", "ключ ☕", "quote \" and \\", "\U0001F600"])
            text = f"t{step}"
            if which == "mem":
                index = rnd.choice(mems)
                if r < 0.55:
                    index.add_vector(AGENT, key, text)
                    exp[key] = CLIENT.embed(text)
                elif r < 0.75:
                    view = index._load_vectors(AGENT)
                    entries = [{"id": f"b{step}-{i}", "content": f"b{step} {i}"} for i in range(rnd.randrange(1, 4))]
                    index.add_vectors_batch(AGENT, entries)
                    for e in entries:
                        if e["id"] not in view:
                            exp[e["id"]] = CLIENT.embed(e["content"])
                elif exp:
                    gone = rnd.choice(list(exp))
                    assert index.delete_vector(AGENT, gone)
                    del exp[gone]
            else:
                index = rnd.choice(codes)
                if r < 0.6:
                    index.add_vector_raw(AGENT, key, CLIENT.embed(text))
                    exp[key] = CLIENT.embed(text)
                elif r < 0.75:
                    assert index.add_vector(AGENT, key, text) == CLIENT.embed(text)
                    exp[key] = CLIENT.embed(text)
                elif exp:
                    gone = rnd.sample(list(exp), min(len(exp), rnd.randrange(1, 3)))
                    assert index.delete_vectors(AGENT, gone) == len(gone)
                    for g in gone:
                        del exp[g]
            if not os.path.exists(paths[which]):
                assert not exp  # nothing written yet
                continue
            with open(paths[which], "rb") as f:
                assert f.read() == json.dumps(exp).encode(), f"step {step}"
    # A new object reads the same maps; each old object's held map took the
    # other's appends when it changed the file last.
    assert _indexes(root)[0]._load_vectors(AGENT) == expected["mem"]
    assert dict(_indexes(root)[1]._load_vectors(AGENT)) == expected["code"]


# ---- the note a writer leaves for the first add of a later index -----------------

def _vec_edit_other_whitespace(path):
    with open(path, "r+", encoding="utf-8") as f:
        data = json.load(f)
        f.seek(0)
        f.truncate()
        json.dump(data, f, indent=1)


def _vec_edit_same_size(path):
    """Same size, a space for the comma after the first entry's first float."""
    with open(path, "r+b") as f:
        raw = f.read()
        f.seek(raw.index(b", ", raw.index(b"[")))
        f.write(b" ,")


def _vec_edit_cut_short(path):
    with open(path, "r+b") as f:
        f.truncate(os.path.getsize(path) // 2)


def _vec_edit_value_changed(path):
    """Another tool replaces one vector with a rewrite of the whole file."""
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    data["k3"] = [0.5] * len(data["k3"])
    with open(path, "w", encoding="utf-8") as f:
        json.dump(data, f)


def _vec_appended_by_hand(key):
    """Another tool appends an entry in the writer's form, by a plain write."""
    def edit(path):
        with open(path, "r+b") as f:
            f.seek(-1, os.SEEK_END)
            f.write(b", " + json.dumps(key).encode() + b": [0.25, -0.5]}")
    return edit


@pytest.mark.parametrize("edit,served", [
    (None, True), (_vec_edit_other_whitespace, False), (_vec_edit_same_size, False), (_vec_edit_cut_short, False),
    (_vec_edit_value_changed, False), (_vec_appended_by_hand("by-hand"), False),
    (_vec_appended_by_hand("k5"), False), (_vec_appended_by_hand("new"), False)],
    ids=["untouched", "other-whitespace", "same-size", "cut-short", "value-changed", "appended-by-hand",
         "appended-existing-key", "appended-the-new-key"])
def test_a_vector_file_changed_after_its_note_gives_the_first_add_of_a_later_index_what_a_whole_read_gives(
        tmp_path, capsys, edit, served):
    # Two roots alike, one keeping the note that the writer left for a large
    # vector file (in the agent's vectors lock file), the other without it:
    # the first add of an index opened later gives the same on both.
    vectors = {f"k{i}": [((i * 31 + d) % 97) / 97.0 - 0.5 for d in range(64)] for i in range(200)}
    outcomes, cached = [], []
    for name in ("noted", "unnoted"):
        root = str(tmp_path / name)
        writer = LocalEmbedvault(root, embedding_client=TinyClient())
        writer._save_vectors(AGENT, vectors)
        writer.add_vector(AGENT, "after-the-note", "added after the note")
        lock = os.path.join(root, ".locks", f"vectors-{FOLDER}.lock")
        assert os.path.getsize(lock) > 0
        if name == "unnoted":
            os.truncate(lock, 0)
        path = os.path.join(root, "agents", FOLDER, "vectors.json")
        if edit is not None:
            edit(path)
        later = LocalEmbedvault(root, embedding_client=TinyClient())
        result = later.add_vector(AGENT, "new", "the first add")
        cached.append(AGENT in later._vector_cache)
        with open(path, "rb") as f:
            raw = f.read()
        try:
            content = json.loads(raw)
            form = raw == json.dumps(content).encode()
        except ValueError:
            content, form = raw, None
        outcomes.append((result, content, form, sorted(os.listdir(os.path.dirname(path))),
                         capsys.readouterr().err.replace(str(tmp_path / name), "ROOT")))
    assert outcomes[0] == outcomes[1]
    # Where the note serves (the file untouched since the writer's append,
    # which left the note one append behind), the later index did not read
    # the file and caches nothing; otherwise (a plain write, even of an
    # append, counts as a replacement) it read it whole, as without a note.
    assert cached == [not served, True]
