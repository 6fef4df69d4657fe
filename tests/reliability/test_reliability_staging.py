"""The object store's staging journal: an add appends one line, so what a
crash can leave is a last line cut short. Killed writers lose no reported
add, a torn or half-synced last line never costs the entries before it, and
a store whose index was written before journals reads and grows as before."""
import functools
import json
import os
import random

import pytest

from norvane_mcp.orlith.object_store import MemoryDAG

from reliability_support import sigkill_rounds, transcript

KILLS = int(os.environ.get("ORLITH_STAGING_KILLS", "60"))


def _add(dag, content):
    return dag.add(content=content, memory_type="episodic", importance=0.5, keywords=["k"],
                   persons=[], metadata={"entry_id": content})


def _journal(root):
    folder = os.path.join(root, "staging")
    names = os.listdir(folder)
    assert len(names) == 1
    return os.path.join(folder, names[0])


def _staging_writer(root, say, seed, commit_chance, padding):
    # Adds (some with a few KB of text), and now and then a commit.
    dag = MemoryDAG(root)
    dag.set_agent("a")
    rnd = random.Random(seed)
    say("ready")
    n = 0
    while True:
        n += 1
        op = {"add": f"memory {seed}-{n} " + "x" * rnd.randrange(padding)}
        if rnd.random() < commit_chance:
            op = {"commit": f"c{seed}-{n}"}
        say("begin " + json.dumps(op))
        got = _add(dag, op["add"]) if "add" in op else dag.commit(op["commit"])
        say("end " + json.dumps(got))


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
@pytest.mark.parametrize("commit_chance, padding, kills, seed, least", [
    (0.1, 3000, KILLS, 5, 21),       # mostly adds: no reported add is lost
    (0.5, 1, KILLS // 2, 11, 1),     # half commits: the old or the new head, every staged blob
], ids=["adds", "commits"])
def test_sigkill_during_adds_and_commits_loses_nothing(tmp_path, capfd, commit_chance, padding, kills, seed,
                                                        least):
    root = str(tmp_path / ".orlith")
    staged, committed = [], []   # shas, in order
    writer = functools.partial(_staging_writer, commit_chance=commit_chance, padding=padding)
    for lines in sigkill_rounds(writer, root, kills, random.Random(seed)):
        done, inflight = transcript(lines)
        for op, out in done:
            if "add" in op:
                sha = json.loads(out)
                if sha not in staged and sha not in committed:
                    staged.append(sha)
            elif json.loads(out) is not None:
                committed, staged = committed + staged, []
        dag = MemoryDAG(root)
        dag.set_agent("a")
        head = dag.log(limit=1)
        entries = [e["sha"] for e in dag.export_state(head[0]["sha"])["entries"]] if head else []
        if inflight and "commit" in inflight and entries == committed + staged:
            committed, staged = entries, []   # the cut-short commit was made
        assert entries == committed, f"after a kill during {inflight}"
        # (A commit cut short after its head moved leaves its entries staged
        # until the next commit finds them in the head.)
        now = [s for s in (e["sha"] for e in dag.index) if s not in committed]
        if inflight and "add" in inflight and len(now) == len(staged) + 1:
            staged.append(now[-1])
        assert now == staged, f"after a kill during {inflight}"
    capfd.readouterr()
    assert committed and len(committed) + len(staged) >= least
    # Everything staged is committed whole, and every committed blob reads
    # back from a store opened afresh.
    dag = MemoryDAG(root)
    dag.set_agent("a")
    c = dag.commit("last") or dag.log(limit=1)[0]["sha"]
    assert [e["sha"] for e in dag.export_state(c)["entries"]] == committed + staged
    assert dag.index == []


@pytest.mark.parametrize("torn", [b"0123abcd", b"\x00" * 700, None])
def test_a_torn_last_line_costs_nothing_before_it(tmp_path, torn):
    root = str(tmp_path / ".orlith")
    dag = MemoryDAG(root)
    first = [_add(dag, f"m{i}") for i in range(3)]
    path = _journal(root)
    whole = open(path, "rb").read()
    if torn is None:
        # The last add's line, cut in the middle (a power cut before its sync).
        last = whole[:-1].rsplit(b"\n", 1)[1]
        with open(path, "wb") as f:
            f.write(whole[:-len(last) // 2 - 1])
        first = first[:-1]
    else:
        with open(path, "ab") as f:
            f.write(torn)
    other = MemoryDAG(root)
    assert [e["sha"] for e in other.index] == first
    more = _add(other, "after the cut")
    assert [e["sha"] for e in dag.index] == first + [more]
    with open(path, "rb") as f:
        assert f.read().endswith(b"\n")   # cut off before the new line
    c = dag.commit("all")
    assert [e["content"] for e in dag.export_state(c)["entries"]] == (
        [f"m{i}" for i in range(len(first))] + ["after the cut"])
    assert dag.index == []


def test_a_damaged_line_before_the_last_is_set_aside_and_the_rest_committed(tmp_path, capfd):
    root = str(tmp_path / ".orlith")
    dag = MemoryDAG(root)
    shas = [_add(dag, f"m{i}") for i in range(3)]
    path = _journal(root)
    lines = open(path, "rb").read().split(b"\n")
    lines[2] = lines[2][:70] + b"X" + lines[2][71:]      # the second entry's bytes
    with open(path, "wb") as f:
        f.write(b"\n".join(lines))
    capfd.readouterr()
    c = dag.commit("the rest")
    assert [e["sha"] for e in dag.export_state(c)["entries"]] == [shas[0], shas[2]]
    err = capfd.readouterr().err
    assert err.startswith("[MemoryDAG] staged data of agent 'default' could not be read (1 damaged journal line)")
    assert err.count("\n") == 1
    assert dag.index == []
    more = _add(dag, "after")
    assert [e["sha"] for e in dag.export_state(dag.commit("after"))["entries"]] == [shas[0], shas[2], more]


@pytest.mark.parametrize("form", ["no generation", "a step of theirs cut short"])
def test_an_index_of_an_earlier_build_reads_and_grows(tmp_path, form):
    root = tmp_path / ".orlith"
    dag = MemoryDAG(str(root))
    old = [_add(dag, f"old {i}") for i in range(2)]
    dag.commit("first")
    # A blob kept in a pack, as earlier builds' resets kept what they set aside.
    dag.set_agent("elsewhere")
    kept = _add(dag, "staged before")
    dag.commit("kept")
    dag.set_agent("default")
    for f in (root / "staging").iterdir():
        f.unlink()
    (index,) = [p for p in (root / "index").iterdir() if json.loads(p.read_text())["agent_id"] == "default"]
    if form == "no generation":
        v = {"agent_id": "default", "fresh": False, "entries": [kept]}
    else:
        v = {"agent_id": "default", "fresh": True, "entries": [], "set_aside": [kept], "journal": "g1"}
    index.write_text(json.dumps(v, separators=(",", ":")))
    other = MemoryDAG(str(root))
    new = _add(other, "new")
    assert [e["sha"] for e in dag.index] == [kept, new]
    c = other.commit("second")
    assert [e["sha"] for e in dag.export_state(c)["entries"]] == old + [kept, new]
    assert [e["message"] for e in dag.log()] == ["second", "first"]
    assert dag.index == []
