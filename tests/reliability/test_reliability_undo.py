"""Undo records that a killed writer leaves behind: recovery only puts back a
list that is still in the state the cut-short append left (a list put right
by hand since is left alone, with one diagnostic line), a reader on a
read-only mount reads the lists as they were before the append and changes
nothing, and the two lists of one code-context change come back together.

ORLITH_PAIR_KILLS sets the number of kills of the last test (default 60)."""
import json
import os
import random
import shutil
import signal
import sys

import pytest

from norvane_mcp.orlith.recallbook import LocalRecallbook
from norvane_mcp.orlith_coding.coding_store import CodingContextStore

from reliability_support import crash_points, kill_at, run_code, sigkill_rounds, snapshot, strace_usable

AGENT = "undo-agent"
PAIR_KILLS = int(os.environ.get("ORLITH_PAIR_KILLS", "60"))

pytestmark = pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")


class _KillingClient:
    """An embedding client that kills its process: add_memory is cut short
    after the memory went into memories.json and before its activity record."""

    dimension = 16

    def embed(self, text):
        os.kill(os.getpid(), signal.SIGKILL)

    def embed_batch(self, texts):
        os.kill(os.getpid(), signal.SIGKILL)


def _killed_add(root):
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child never returns
        try:
            sys.stdout = sys.stderr = open(os.devnull, "w")
            store = LocalRecallbook(root)
            store.embedvault.embedding_client = _KillingClient()
            store.add_memory(AGENT, "cut short by a kill")
        finally:
            os._exit(3)
    _, status = os.waitpid(pid, 0)
    assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGKILL


def _agent_with_memories(root, n):
    store = LocalRecallbook(root, enable_vectors=False)
    for i in range(n):
        store.add_memory(AGENT, f"kept memory {i} about gardens")
    return os.path.join(root, "agents", AGENT)


def _undo_records(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".undo"))


@pytest.mark.parametrize("put_right", [False, True])
def test_recovery_acts_only_on_the_state_a_killed_append_leaves(tmp_path, capsys, put_right):
    root = str(tmp_path)
    folder = _agent_with_memories(root, 1)
    backup = str(tmp_path / "memories.backup")
    shutil.copyfile(os.path.join(folder, "memories.json"), backup)
    LocalRecallbook(root, enable_vectors=False).add_memory(AGENT, "a second memory")
    before = snapshot(folder)
    _killed_add(root)
    assert _undo_records(folder) == [".memories.json.undo"]
    if put_right:
        # The list is put right in place from an older backup (same inode).
        shutil.copyfile(backup, os.path.join(folder, "memories.json"))
        before["memories.json"] = open(backup, "rb").read()
    capsys.readouterr()

    store = LocalRecallbook(root, enable_vectors=False)
    assert store.count_memories(AGENT) == (1 if put_right else 2)
    assert snapshot(folder) == before  # both lists as before the kill, nothing padded
    assert _undo_records(folder) == []
    err = capsys.readouterr().err.splitlines()
    if put_right:
        assert len(err) == 1 and err[0].startswith("[Recallbook] ") and "memories.json" in err[0], err
    else:
        assert err == []


def test_reader_on_a_read_only_mount_reads_the_lists_as_before(read_only, capsys):
    folder, freeze = read_only
    root = str(folder / "root")
    agent_folder = _agent_with_memories(root, 3)
    ids = [m["id"] for m in LocalRecallbook(root, enable_vectors=False).list_memories(AGENT)]
    _killed_add(root)
    store = LocalRecallbook(root, enable_vectors=False)
    frozen = snapshot(agent_folder)
    freeze()

    assert store.count_memories(AGENT) == 3
    assert [m["id"] for m in store.list_memories(AGENT)] == ids
    assert len(store.search_memory(AGENT, "gardens", 10)) == 3
    assert snapshot(agent_folder) == frozen  # nothing changed, the record stays
    assert capsys.readouterr().err == ""


# ---- the two lists of one code-context change ---------------------------------------

def _pair_writer(root, say, seed):
    """Only changes of both lists: a new file context with a new session."""
    store = CodingContextStore(root)
    say("ready")
    n = 0
    while True:
        n += 1
        op = {"path": f"p{seed}-{n}.py", "session": f"s{seed}-{n}"}
        say("begin " + json.dumps(op))
        store.store_file_context(agent_id=AGENT, file_path=op["path"], content=f"x = {n}\n" * 20,
                                 session_id=op["session"])
        say("end")


def test_sigkill_leaves_both_lists_of_a_context_change_before_or_after(tmp_path, capfd):
    root = str(tmp_path)
    paths, sessions = [], []
    for lines in sigkill_rounds(_pair_writer, root, PAIR_KILLS, random.Random(11)):
        errors = [ln for ln in lines if ln.startswith("error ")]
        assert not errors, "the worker failed: " + errors[0]
        inflight = None
        for i in range(0, len(lines), 2):
            op = json.loads(lines[i][len("begin "):])
            if i + 1 < len(lines):
                paths, sessions = paths + [op["path"]], sessions + [op["session"]]
            else:
                inflight = op
        store = CodingContextStore(root)
        # The sessions are read first: a reader of either list puts back both.
        got_sessions = [s["session_id"] for s in store._load_agent_data(AGENT, "coding_sessions")]
        got_paths = [c["file_path"] for c in store._load_agent_data(AGENT, "file_contexts")]
        after = (paths + [inflight["path"]], sessions + [inflight["session"]]) if inflight else (paths, sessions)
        assert (got_paths, got_sessions) in ((paths, sessions), after), f"after a kill during {inflight}"
        paths, sessions = got_paths, got_sessions
    capfd.readouterr()
    assert len(paths) > 10


# ---- a context rewritten with a new session, killed at any step --------------------

CONTEXT_CHANGE = r"""
import sys
from norvane_mcp.orlith_coding.coding_store import CodingContextStore
CodingContextStore(sys.argv[1]).store_file_context(agent_id=sys.argv[2], file_path="src/old.py",
                                                   content="changed", session_id="s-new")
"""


@pytest.mark.skipif(not strace_usable(), reason="needs strace with fault injection")
def test_a_kill_at_any_step_of_a_context_rewrite_with_a_new_session_leaves_both_lists_before_or_after(tmp_path):
    seed = str(tmp_path / "seed")
    store = CodingContextStore(seed)
    for name in ("old", "other"):
        store.store_file_context(agent_id=AGENT, file_path=f"src/{name}.py", content=f"{name} = 1",
                                 session_id="s-old")

    def read(root):
        store = CodingContextStore(root)
        sessions = [s["session_id"] for s in store._load_agent_data(AGENT, "coding_sessions")]
        contents = [c["content"] for c in store._load_agent_data(AGENT, "file_contexts")]
        folder = os.path.join(root, "agents", AGENT)
        return contents, sessions, _undo_records(folder)

    before = (["old = 1", "other = 1"], ["s-old"], [])
    after = (["changed", "other = 1"], ["s-old", "s-new"], [])
    assert read(seed) == before
    seen = set()
    for name, nth in crash_points(seed, CONTEXT_CHANGE, [AGENT], tmp_path) + [(None, 0)]:
        root = str(tmp_path / "state")
        shutil.rmtree(root, ignore_errors=True)
        shutil.copytree(seed, root)
        run = run_code(CONTEXT_CHANGE, [root, AGENT], kill_at(name, nth))
        assert (run.returncode == 0) == (name is None), (name, nth, run.stderr)
        got = read(root)
        assert got in (before, after), f"kill at {name} #{nth}"
        seen.add(got == after)
    assert seen == {False, True}
