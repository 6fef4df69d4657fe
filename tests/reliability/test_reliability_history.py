"""History faults of the object store: snapshots cut short, staged data
that cannot be read, file systems without hard links, journal lines torn at
their start, and blobs written again. Each commit or checkpoint holds every
memory added before it; nothing a damaged or half-done step leaves behind
blocks later commits or is taken for "nothing staged"."""
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest

from norvane_mcp.orlith.object_store import MemoryDAG
from norvane_mcp.orlith.recallbook import LocalRecallbook
from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf

from reliability_support import fill_disk
from sourceshelf_support import FakeStore

AGENT = "agent-1"


def _memories(store, state):
    return [e["content"] for e in state["entries"] if e.get("memory_type") != "coding_context"]


def _state(store, sha):
    store.dag.set_agent(AGENT)
    return store.dag.export_state(sha)


def _file_add(dag, name):
    dag.add(content=name, memory_type="coding_context", importance=0.7, tags=[], metadata={"file_path": name})


def _python(code, root, env=None):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), str(root), AGENT],
                          capture_output=True, text=True, env=env)


# A snapshot cut short in another process: killed right after its reset, or
# while it stages the cached files.
KILLED_SNAPSHOT = """
    import os, signal, sys
    from norvane_mcp.orlith.object_store import MemoryDAG
    dag = MemoryDAG(os.path.join(sys.argv[1], ".orlith"))
    dag.set_agent(sys.argv[2])
    with dag.staging_lock():
        dag.reset()
        for name in ["a.py", "b.py"][:{files}]:
            dag.add(content=name, memory_type="coding_context", importance=0.7, tags=[],
                    metadata={{"file_path": name}})
        os.kill(os.getpid(), signal.SIGKILL)
"""


def _failing_snapshot(root, how, small_disk=None):
    """A snapshot through the code folder view that fails between its reset
    and its commit; None is its answer."""
    if how == "code store fails":
        class Failing(FakeStore):
            def _load_agent_data(self, agent_id, kind):
                raise RuntimeError("code store down")
        shelf = Sourceshelf(Failing(root))
        return shelf, shelf.commit_snapshot(AGENT)
    shelf = Sourceshelf(FakeStore(root, contexts=[{"file_path": f"f{i}.py", "language": "python",
                                                   "content": "x" * 4000} for i in range(50)]))
    fill_disk(small_disk / "filler")
    try:
        return shelf, shelf.commit_snapshot(AGENT)
    finally:
        os.unlink(small_disk / "filler")


@pytest.mark.parametrize("how", ["killed after reset", "killed while adding", "code store fails",
                                 "commit on a full disk"])
def test_a_snapshot_cut_short_leaves_nothing_the_next_commit_takes_for_its_own(tmp_path, request, how):
    root = tmp_path / "data"
    if how == "commit on a full disk":
        root = request.getfixturevalue("small_disk") / "data"
    store = LocalRecallbook(str(root), enable_vectors=False)
    store.add_memory(AGENT, "m1")
    c1 = store.commit_state(AGENT, "first")
    store.add_memory(AGENT, "m2")          # staged before the snapshot
    if how.startswith("killed"):
        run = _python(KILLED_SNAPSHOT.format(files=0 if how == "killed after reset" else 1), root)
        assert run.returncode == -signal.SIGKILL, run.stderr
    else:
        shelf, answer = _failing_snapshot(str(root), how, root.parent)
        assert answer is None
        # The folder view's own object store goes on from its head as well.
        shelf.dag.set_agent(AGENT)
        assert [e["content"] for e in shelf.dag.index] == ["m2"]
    store.add_memory(AGENT, "m3")
    cp = store.get_checkpoint_by_id(AGENT, store.create_checkpoint(AGENT, "after"))
    assert cp["commit_hash"] is not None
    assert _memories(store, _state(store, cp["commit_hash"])) == ["m1", "m2", "m3"]
    assert len(_state(store, cp["commit_hash"])["entries"]) == 3   # no file of the snapshot
    assert store.dag.log(limit=5)[1]["sha"] == c1
    store.add_memory(AGENT, "m4")
    c3 = store.commit_state(AGENT, "next")
    assert _memories(store, _state(store, c3)) == ["m1", "m2", "m3", "m4"]


def test_a_whole_snapshot_still_records_its_files_alone_and_the_memories_after(tmp_path):
    root = tmp_path / "data"
    store = LocalRecallbook(str(root), enable_vectors=False)
    store.add_memory(AGENT, "m1")
    shelf = Sourceshelf(FakeStore(str(root), contexts=[{"file_path": "a.py", "language": "python"}]))
    snap = shelf.commit_snapshot(AGENT)
    assert snap is not None
    assert len(_state(store, snap)["entries"]) == 1
    cp = store.get_checkpoint_by_id(AGENT, store.create_checkpoint(AGENT, "after"))
    assert len(_state(store, cp["commit_hash"])["entries"]) == 2
    assert _memories(store, _state(store, cp["commit_hash"])) == ["m1"]


def _journal(root):
    (path,) = (root / ".orlith" / "staging").iterdir()
    return path


def _lose_pack_of(root, sha):
    packs = root / ".orlith" / "packs"
    for p in packs.iterdir():
        if sha.encode() in p.read_bytes():
            p.unlink()


def _damage_second_line(root, sha):
    path = _journal(root)
    lines = path.read_bytes().split(b"\n")
    (i,) = [n for n, line in enumerate(lines) if line.startswith(sha.encode())]
    lines[i] = lines[i][:80] + b"X" + lines[i][81:]
    path.write_bytes(b"\n".join(lines))


@pytest.mark.parametrize("damage", ["journal line", "lost pack"])
@pytest.mark.parametrize("call", ["commit_state", "create_checkpoint"])
def test_staged_data_that_cannot_be_read_is_set_aside_and_reported_once(tmp_path, capfd, damage, call):
    root = tmp_path / "data"
    store = LocalRecallbook(str(root), enable_vectors=False)
    dag = store.dag
    dag.set_agent("other")
    lost = dag.add(content="kept by another agent", memory_type="episodic")
    dag.commit("other's")
    dag.set_agent(AGENT)
    store.add_memory(AGENT, "m1")
    if damage == "lost pack":
        dag.set_agent(AGENT)
        assert dag.add(content="kept by another agent", memory_type="episodic") == lost
        _lose_pack_of(root, lost)
    else:
        dag.set_agent(AGENT)
        lost = dag.add(content="damaged", memory_type="episodic")
    store.add_memory(AGENT, "m2")
    if damage == "journal line":
        _damage_second_line(root, lost)    # (a damaged last line would be cut as torn)
    capfd.readouterr()

    if call == "commit_state":
        sha = store.commit_state(AGENT, "with damage")
    else:
        sha = store.get_checkpoint_by_id(AGENT, store.create_checkpoint(AGENT, "cp"))["commit_hash"]
    assert sha is not None
    assert _memories(store, _state(store, sha)) == ["m1", "m2"]
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("[MemoryDAG] staged data of agent 'agent-1' could not be read (")
    aside = err[0].rsplit(" ", 1)[1]
    assert os.path.dirname(aside) == str(root / ".orlith" / "set-aside")
    assert lost in open(aside, encoding="utf-8", errors="replace").read()
    # Nothing blocks the commits after, and nothing is reported again.
    store.add_memory(AGENT, "m3")
    later = store.commit_state(AGENT, "later")
    assert _memories(store, _state(store, later)) == ["m1", "m2", "m3"]
    assert capfd.readouterr().err == ""


def test_only_damage_staged_is_reported_by_the_index_and_no_checkpoint_is_silent(tmp_path, capfd):
    root = tmp_path / "data"
    store = LocalRecallbook(str(root), enable_vectors=False)
    store.dag.set_agent(AGENT)
    sha = store.dag.add(content="damaged", memory_type="episodic")
    store.dag.add(content="last", memory_type="episodic")
    _damage_second_line(root, sha)
    store.dag.set_agent(AGENT)
    assert [e["content"] for e in store.dag.index] == ["last"]
    assert "could not be read (1 damaged journal line)" in capfd.readouterr().err
    assert [e["content"] for e in store.dag.index] == ["last"]
    assert capfd.readouterr().err == ""


NO_LINKS_SHIM = r"""
#include <errno.h>
int link(const char *a, const char *b) { (void)a; (void)b; errno = EPERM; return -1; }
int linkat(int fa, const char *a, int fb, const char *b, int flags) {
  (void)fa; (void)a; (void)fb; (void)b; (void)flags; errno = EOPNOTSUPP; return -1;
}
"""

WITHOUT_LINKS = """
    import os, sys
    from norvane_mcp.orlith.recallbook import LocalRecallbook
    from norvane_mcp.orlith_coding.sourceshelf import Sourceshelf
    sys.path.insert(0, {tests!r})
    from sourceshelf_support import FakeStore
    open(sys.argv[1] + "/probe", "w").close()
    try:
        os.link(sys.argv[1] + "/probe", sys.argv[1] + "/probe2")
        sys.exit("the shim is not in effect")
    except OSError:
        os.unlink(sys.argv[1] + "/probe")
    store = LocalRecallbook(sys.argv[1], enable_vectors=False)
    for round in range(3):
        for i in range(3):
            store.add_memory(sys.argv[2], f"m{{round}}-{{i}}")
        print("commit", store.commit_state(sys.argv[2], f"round {{round}}"))
    store.add_memory(sys.argv[2], "for the checkpoint")
    print("checkpoint", store.get_checkpoint_by_id(sys.argv[2], store.create_checkpoint(sys.argv[2], "cp"))["commit_hash"])
    shelf = Sourceshelf(FakeStore(sys.argv[1], contexts=[{{"file_path": "a.py", "language": "python"}}]))
    print("snapshot", shelf.commit_snapshot(sys.argv[2]))
"""


def test_commits_checkpoints_and_snapshots_work_where_links_are_refused(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler for the shim")
    shim = tmp_path / "nolinks.so"
    (tmp_path / "nolinks.c").write_text(NO_LINKS_SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(shim), str(tmp_path / "nolinks.c")], check=True)
    root = tmp_path / "data"
    root.mkdir()
    env = dict(os.environ, LD_PRELOAD=str(shim))
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    run = _python(WITHOUT_LINKS.format(tests=tests), root, env=env)
    assert run.returncode == 0, run.stderr
    answers = dict(line.split(" ", 1) for line in run.stdout.splitlines())
    assert "None" not in answers.values(), run.stdout
    store = LocalRecallbook(str(root), enable_vectors=False)
    cp = _state(store, answers["checkpoint"])
    assert len(_memories(store, cp)) == 10
    assert len(_state(store, answers["snapshot"])["entries"]) == 1
    # Every kept journal is a whole pack; no journal is left behind.
    assert not list((root / ".orlith" / "staging").iterdir())


@pytest.mark.parametrize("where", ["start of the last line", "whole last line"])
def test_a_last_line_that_does_not_check_is_left_out_and_cut(tmp_path, capfd, where):
    root = tmp_path / ".orlith"
    dag = MemoryDAG(str(root))
    shas = [dag.add(content=f"m{i}", memory_type="episodic") for i in range(3)]
    (path,) = (root / "staging").iterdir()
    whole = path.read_bytes()
    last = whole[:-1].rsplit(b"\n", 1)[1]
    keep = whole[:len(whole) - len(last) - 1]
    if where == "whole last line":
        torn = b"\x00" * len(last)
    else:
        torn = b"\x00" * 4096 + last[4096:] if len(last) > 4096 else b"\x00" * 70 + last[70:]
    path.write_bytes(keep + torn + b"\n")
    other = MemoryDAG(str(root))
    assert [e["sha"] for e in other.index] == shas[:2]
    more = other.add(content="after the tear", memory_type="episodic")
    assert torn not in path.read_bytes()
    c = dag.commit("all")
    assert [e["sha"] for e in dag.export_state(c)["entries"]] == shas[:2] + [more]
    assert capfd.readouterr().err == ""   # a tear is not damage


def _disk_use(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)


def test_an_unchanged_snapshot_writes_nothing_and_a_held_blob_is_not_written_again(tmp_path):
    root = tmp_path / ".orlith"
    dag = MemoryDAG(str(root))
    dag.set_agent(AGENT)

    def snapshot(names):
        with dag.staging_lock():
            dag.reset()
            for name in names:
                _file_add(dag, name)
            return dag.commit(message="snapshot", author="agent:x")

    files = [f"file-{i}.py " + "x" * 400 for i in range(200)]
    assert snapshot(files)
    before = _disk_use(root)
    assert snapshot(files) is None
    assert _disk_use(root) == before
    # One file changed: that blob, a tree and a commit.
    assert snapshot(files[:-1] + ["changed"])
    assert _disk_use(root) - before < 16_000
    # A memory whose blob a pack holds is staged by its id alone.
    dag.set_agent("other")
    _file_add(dag, files[0])
    (journal,) = (root / "staging").iterdir()
    assert journal.stat().st_size < 200


def test_packs_are_folded_and_old_blobs_read_back_also_in_a_store_open_during_the_fold(tmp_path):
    root = tmp_path / ".orlith"
    dag = MemoryDAG(str(root))
    reader = MemoryDAG(str(root))
    reader.set_agent(AGENT)
    dag.set_agent(AGENT)
    commits = []
    for i in range(60):
        dag.add(content=f"memory {i}", memory_type="episodic")
        commits.append(dag.commit(f"c{i}"))
        if i == 2:
            assert len(reader.export_state(commits[0])["entries"]) == 1   # packs mapped now
    packs = list((root / "packs").iterdir())
    assert len(packs) <= 8
    text = b"".join(p.read_bytes() for p in packs)
    assert all(text.count(f'"memory {i}"'.encode()) == 1 for i in range(60))
    for d in (reader, MemoryDAG(str(root))):
        d.set_agent(AGENT)
        assert [e["content"] for e in d.export_state(commits[-1])["entries"]] == [f"memory {i}" for i in range(60)]
        assert [e["content"] for e in d.export_state(commits[1])["entries"]] == ["memory 0", "memory 1"]
