"""The memory-store probe: its printed dialogue, the clean-up question, its
failure roads, and how it loads the store through the top-level `orlith`."""
import importlib
import importlib.util
import io
import json
import os
import re
import subprocess
import sys
import textwrap
import traceback
from pathlib import Path

import pytest

import norvane_mcp.orlith
from norvane_mcp.orlith import vaultprobe as probe
from norvane_mcp.orlith.recallbook import LocalRecallbook

AGENT = "test-vector-agent"
SCRATCH = ".orlith_test_data"
RULE = "=" * 60
QUESTION = "Clean up test data? (y/n): "

SAMPLES = [
    ("User's name is Mirela", "The user introduced themselves as Mirela",
     ["name", "Mirela", "introduction"], "personal information"),
    ("User likes Python programming", "Mirela expressed that she enjoys programming in Python",
     ["Python", "programming", "preferences"], "technical preferences"),
    ("User's favorite color is blue", "Mirela mentioned that her favorite color is blue",
     ["color", "blue", "favorite", "preferences"], "personal preferences"),
    ("User works at Quintaro", "Mirela works as a software engineer at Quintaro company",
     ["work", "Quintaro", "software engineer", "job"], "employment"),
    ("User prefers dark mode", "Mirela prefers using dark mode theme in applications",
     ["dark mode", "theme", "preferences", "UI"], "UI preferences"),
]
KEYWORD_QUERIES = ["Python programming", "What is Mirela's favorite color?",
                   "dark mode preferences", "Where does Mirela work?"]
HYBRID_QUERIES = ["user's programming language preference", "personal details about the user",
                  "what theme does the user like", "employment information"]
HYBRID_HINT = "    (Hybrid search may require numpy and a working embedding API)"


def frame(title):
    return ["", RULE, title, RULE]


# The printing rules, written with Python's own formatting, to compare with.
def keyword_lines(results):
    if not results:
        return ["    No results found"]
    return [f"    {i}. [{r.get('score', 0):.3f}] {r.get('lossless_restatement', '')[:50]}..."
            for i, r in enumerate(results, 1)]


def hybrid_lines(results):
    if not results:
        return ["    No results found"]
    out = []
    for i, r in enumerate(results, 1):
        snip = r.get("lossless_restatement", "")[:50]
        if r.get("hybrid_score"):
            out.append(f"    {i}. [H:{r.get('hybrid_score', 0):.3f} S:{r.get('semantic_score', 0):.3f} "
                       f"K:{r.get('keyword_score', 0):.3f}] {snip}...")
        else:
            out.append(f"    {i}. [score:{r.get('score', 0):.3f}] {snip}... (keyword fallback)")
    return out


def add_samples(store):
    for content, restatement, keywords, topic in SAMPLES:
        store.add_memory(agent_id=AGENT, content=content, lossless_restatement=restatement,
                         keywords=list(keywords), topic=topic)


pytestmark = pytest.mark.usefixtures("fresh_vector_objects")


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def stdin(monkeypatch):
    """Scripts the console: the text that input() reads."""
    def script(text):
        monkeypatch.setattr(sys, "stdin", io.StringIO(text))
    return script


class FakeStore:
    """Any object with the store's operations can be handed to the steps."""

    def __init__(self, keyword=(), hybrid=(), stats=None):
        self.keyword = keyword
        self.hybrid = hybrid
        self.stats = stats
        self.calls = []

    @staticmethod
    def _answer(value, query):
        if callable(value):
            return value(query)
        return value

    def search_memory(self, agent_id, query, top_k=5):
        self.calls.append(("search_memory", agent_id, query, top_k))
        return self._answer(self.keyword, query)

    def hybrid_search_memory(self, agent_id, query, top_k=5):
        self.calls.append(("hybrid_search_memory", agent_id, query, top_k))
        return self._answer(self.hybrid, query)

    def get_vector_stats(self, agent_id):
        self.calls.append(("get_vector_stats", agent_id))
        if isinstance(self.stats, BaseException):
            raise self.stats
        return self.stats


def run_script(code, cwd, stdin_text="", env_path=None):
    env = dict(os.environ)
    stage = str(Path(norvane_mcp.__file__).parent.parent)
    env["PYTHONPATH"] = env_path if env_path is not None else stage
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env,
                          input=stdin_text, capture_output=True, text=True, timeout=300)


# --- loading ----------------------------------------------------------------

def test_store_comes_from_the_one_loaded_package():
    real = importlib.import_module("norvane_mcp.orlith.recallbook")
    assert probe.LocalRecallbook is real.LocalRecallbook
    assert sys.modules["orlith"] is norvane_mcp.orlith
    assert importlib.import_module("orlith.recallbook") is real
    assert probe.orlith_path == Path(probe.__file__).parent.absolute()
    assert str(probe.orlith_path.parent) in sys.path
    assert probe.TEST_AGENT_ID == AGENT


LOAD_CHECK = """
    import json, sys
    from pathlib import Path
    import norvane_mcp
    folder = Path(norvane_mcp.__file__).parent / "orlith"
    {setup}
    before = list(sys.path)
    try:
        from norvane_mcp.orlith import vaultprobe
    except BaseException as e:
        print(json.dumps({{"error": type(e).__name__, "msg": str(e)}}))
    else:
        import norvane_mcp.orlith.recallbook as rb
        print(json.dumps({{"added": [p for p in sys.path if p not in before],
                          "first": sys.path[0], "parent": str(folder.parent),
                          "same": vaultprobe.LocalRecallbook is rb.LocalRecallbook,
                          "aliases": sorted(m for m in sys.modules
                                            if (m == "orlith" or m.startswith("orlith."))
                                            and sys.modules[m] is not sys.modules["norvane_mcp." + m]),
                          "stores": len({{id(m) for m in list(sys.modules.values())
                                         if "recallbook" in str(getattr(m, "__file__", ""))}})}}))
"""


@pytest.mark.parametrize("setup, expect", [
    # Folder not on the path: its parent goes first.
    ("", "parent-first"),
    # The folder itself is there (and the parent further on): nothing added.
    ("sys.path.insert(0, str(folder)); sys.path.append(str(folder.parent))", "unchanged"),
    # The folder itself but not its parent: `orlith` cannot be found and the
    # module fails to load with the import system's own error.
    ("sys.path.insert(0, str(folder))", "no-orlith"),
])
def test_module_load_search_path(tmp_path, setup, expect):
    proc = run_script(LOAD_CHECK.format(setup=setup), tmp_path)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout.strip().splitlines()[-1])
    if expect == "no-orlith":
        assert out == {"error": "ModuleNotFoundError", "msg": "No module named 'orlith'"}
        return
    assert out["same"] is True
    # `orlith` names answer with the loaded modules, never a second copy.
    assert out["aliases"] == [] and out["stores"] == 1
    if expect == "parent-first":
        assert out["added"] == [out["parent"]] and out["first"] == out["parent"]
    else:
        assert out["added"] == []


def load_fresh_copy():
    """A second module object of the probe, loaded like the first."""
    spec = importlib.util.spec_from_file_location("norvane_mcp.orlith.vaultprobe", probe.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_module_load_fails_without_the_store(monkeypatch, capsys):
    bare = type(sys)("orlith")
    monkeypatch.setitem(sys.modules, "orlith", bare)
    with pytest.raises(ImportError, match=r"^cannot import name 'LocalRecallbook' from 'orlith'"):
        load_fresh_copy()
    assert capsys.readouterr() == ("", "")


def test_loading_as_ordinary_module_runs_nothing(capsys):
    fresh = load_fresh_copy()
    assert fresh.LocalRecallbook is probe.LocalRecallbook
    assert capsys.readouterr() == ("", "")


MAIN_PROGRAM = """
    import glob, importlib.util
    from pathlib import Path
    import norvane_mcp
    so = glob.glob(str(Path(norvane_mcp.__file__).parent / "orlith" / "vaultprobe*.so"))[0]
    spec = importlib.util.spec_from_file_location("__main__", so)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
"""


def test_runs_as_main_program(tmp_path):
    proc = run_script(MAIN_PROGRAM, tmp_path, "y\n")
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.split("\n")
    assert lines[:4] == frame("  Orlith Local - Vector Storage Engine Tests")
    assert frame("  All tests completed!") == lines[lines.index("  All tests completed!") - 2:][:4]
    assert proc.stdout.endswith(f"\n[Note: Test data is in .orlith_test_data/]\n{QUESTION}"
                                "\n✓ Test data cleaned up\n")
    assert not (tmp_path / SCRATCH).exists()


def test_main_program_closed_input_answers_no(tmp_path):
    proc = run_script(MAIN_PROGRAM, tmp_path, "")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.endswith(QUESTION + "\n")
    assert "Traceback" not in proc.stderr
    assert (tmp_path / SCRATCH).is_dir()


def test_console_entry_end_to_end(tmp_path):
    proc = run_script("import sys\nfrom norvane_mcp.orlith.vaultprobe import main\nsys.exit(main())",
                      tmp_path, "y\n")
    assert proc.returncode == 0, proc.stderr
    out = proc.stdout
    hybrid = out[out.index("Test 3: Hybrid Search"):out.index("Test 4: Vector Statistics")]
    blocks = hybrid.split("\n  Query: '")[1:]
    assert len(blocks) == 4
    for block in blocks:
        # Real hybrid results on the default embedding client, no fallback.
        assert re.search(r"^    1\. \[H:\d\.\d{3} S:-?\d\.\d{3} K:\d\.\d{3}\] ", block, re.M), block
        assert "keyword fallback" not in block and "Error:" not in block
    assert re.search(r"^  Vector stats: \{'agent_id': 'test-vector-agent', 'vector_count': 5, "
                     r"'dimension': \d+, 'cache_size': \d+\}$", out, re.M), out
    assert out.endswith("\n✓ Test data cleaned up\n")
    assert not (tmp_path / SCRATCH).exists()


# --- a whole run ------------------------------------------------------------

def test_full_run_prints_every_step(workdir, stdin, capsys):
    stdin("n\n")
    probe.main()
    out, _ = capsys.readouterr()
    assert out.endswith(QUESTION)
    lines = out[:-len(QUESTION)].split("\n")

    store = LocalRecallbook(root_path="./" + SCRATCH)
    stored = json.loads((workdir / SCRATCH / "agents" / AGENT / "memories.json").read_text())
    expected = frame("  Orlith Local - Vector Storage Engine Tests")
    expected += frame("Test 1: Memory Store with Vector Search")
    expected += ["✓ Memory store created", f"  Root path: {store.root_path}", "  Vectors enabled: True",
                 "", "  Adding 5 test memories..."]
    expected += [f"  ✓ Added: {m['id'][:8]}... - {s[3]}" for m, s in zip(stored, SAMPLES, strict=True)]
    expected += frame("Test 2: Keyword Search")
    for q in KEYWORD_QUERIES:
        expected += ["", f"  Query: '{q}'"] + keyword_lines(store.search_memory(AGENT, q, top_k=3))
    expected += frame("Test 3: Hybrid Search (Semantic + Keyword)")
    for q in HYBRID_QUERIES:
        expected += ["", f"  Query: '{q}'"] + hybrid_lines(store.hybrid_search_memory(AGENT, q, top_k=3))
    expected += frame("Test 4: Vector Statistics")
    expected += [f"  Vector stats: {store.get_vector_stats(AGENT)}"]
    expected += frame("  All tests completed!")
    expected += ["", "[Note: Test data is in .orlith_test_data/]", ""]
    assert lines == expected
    assert any(line.startswith("    1. [H:") for line in lines)
    assert (workdir / SCRATCH / "agents" / AGENT / "memories.json").is_file()


# --- the steps on their own -------------------------------------------------

def test_vectors_off_falls_back_to_keywords(workdir, capsys):
    store = LocalRecallbook(root_path=str(workdir / "plain"), enable_vectors=False)
    add_samples(store)
    probe.test_hybrid_search(store)
    probe.test_vector_stats(store)
    lines = capsys.readouterr().out.split("\n")
    expected = frame("Test 3: Hybrid Search (Semantic + Keyword)")
    for q in HYBRID_QUERIES:
        results = store.search_memory(AGENT, q, top_k=3)
        expected += ["", f"  Query: '{q}'"] + hybrid_lines(results)
    expected += frame("Test 4: Vector Statistics")
    expected += ["  Vector stats: {'error': 'Vectors not enabled'}", ""]
    assert lines == expected
    result_lines = [line for line in lines if line.startswith("    ") and line[4].isdigit()]
    assert result_lines and all(line.endswith("... (keyword fallback)") and "[score:" in line
                                for line in result_lines)


def test_agent_without_memories_prints_no_results(workdir, capsys):
    store = LocalRecallbook(root_path=str(workdir / "empty"))
    probe.test_keyword_search(store)
    probe.test_hybrid_search(store)
    out = capsys.readouterr().out
    assert out.count("    No results found\n") == 8
    assert "Error" not in out


@pytest.mark.parametrize("value", [0, 0.0, 0.0625, 0.0125, 1, 2.5, True, -0.0004, 1e20,
                                   float("nan"), float("inf"), 123.4565])
def test_scores_print_with_three_decimals(capsys, value):
    store = FakeStore(keyword=[{"score": value, "lossless_restatement": "x"}],
                      hybrid=[{"hybrid_score": value, "semantic_score": value, "keyword_score": value,
                               "score": value, "lossless_restatement": "x"}])
    probe.test_keyword_search(store)
    probe.test_hybrid_search(store)
    out = capsys.readouterr().out
    assert f"    1. [{value:.3f}] x...\n" in out
    assert hybrid_lines(store.hybrid)[0] + "\n" in out
    assert store.calls[:2] == [("search_memory", AGENT, KEYWORD_QUERIES[0], 3),
                               ("search_memory", AGENT, KEYWORD_QUERIES[1], 3)]


@pytest.mark.parametrize("result, line", [
    ({"lossless_restatement": "é" * 49 + "ü" + "tail", "score": 1}, "    1. [1.000] " + "é" * 49 + "ü..."),
    ({"lossless_restatement": "short", "score": 1}, "    1. [1.000] short..."),
    ({"lossless_restatement": "𝔸" * 60}, "    1. [0.000] " + "𝔸" * 50 + "..."),
    ({}, "    1. [0.000] ..."),
])
def test_snippets_cut_at_fifty_characters(capsys, result, line):
    probe.test_keyword_search(FakeStore(keyword=[result]))
    assert line + "\n" in capsys.readouterr().out


@pytest.mark.parametrize("result, line", [
    ({"hybrid_score": 0.5, "semantic_score": 0.25, "keyword_score": 1.0, "lossless_restatement": "a"},
     "    1. [H:0.500 S:0.250 K:1.000] a..."),
    ({"hybrid_score": 0.5, "lossless_restatement": "a"}, "    1. [H:0.500 S:0.000 K:0.000] a..."),
    ({"hybrid_score": 0, "semantic_score": 0.9, "lossless_restatement": "a"},
     "    1. [score:0.000] a... (keyword fallback)"),
    ({"hybrid_score": None, "score": 0.75, "lossless_restatement": "a"},
     "    1. [score:0.750] a... (keyword fallback)"),
    ({"score": 2, "lossless_restatement": "a"}, "    1. [score:2.000] a... (keyword fallback)"),
])
def test_hybrid_result_forms(capsys, result, line):
    probe.test_hybrid_search(FakeStore(hybrid=[result, result]))
    out = capsys.readouterr().out
    assert out.count(line + "\n") == 4
    assert out.count(line.replace("1.", "2.", 1) + "\n") == 4


def test_hybrid_errors_are_reported_per_query(capsys):
    good = {"hybrid_score": 0.5, "semantic_score": 0.5, "keyword_score": 0.5, "lossless_restatement": "ok"}

    def answer(query):
        if query == HYBRID_QUERIES[0]:
            raise ValueError("embedding API down")
        if query == HYBRID_QUERIES[1]:
            return [good, None]  # the second result breaks after one line
        return []

    store = FakeStore(hybrid=answer)
    probe.test_hybrid_search(store)
    lines = capsys.readouterr().out.split("\n")
    assert lines[4:] == [
        "", f"  Query: '{HYBRID_QUERIES[0]}'",
        "    Error: embedding API down", HYBRID_HINT,
        "", f"  Query: '{HYBRID_QUERIES[1]}'",
        "    1. [H:0.500 S:0.500 K:0.500] ok...",
        "    Error: 'NoneType' object has no attribute 'get'", HYBRID_HINT,
        "", f"  Query: '{HYBRID_QUERIES[2]}'", "    No results found",
        "", f"  Query: '{HYBRID_QUERIES[3]}'", "    No results found", ""]


def test_hybrid_interruption_is_not_caught(capsys):
    def answer(query):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        probe.test_hybrid_search(FakeStore(hybrid=answer))
    assert "Error" not in capsys.readouterr().out


def test_stats_error_is_reported(capsys):
    probe.test_vector_stats(FakeStore(stats=RuntimeError("index unavailable")))
    assert capsys.readouterr().out.split("\n") == frame("Test 4: Vector Statistics") + [
        "  Error getting stats: index unavailable", ""]


def test_keyword_search_errors_reach_the_caller(capsys):
    def answer(query):
        raise OSError("disk gone")

    with pytest.raises(OSError, match="disk gone"):
        probe.test_keyword_search(FakeStore(keyword=answer))


# --- main: clean-up question and failure roads -------------------------------

@pytest.mark.parametrize("reply, removed", [
    ("y\n", True), ("Y\n", True), (" y \n", True), ("\ty", True),
    ("n\n", False), ("yes\n", False), ("\n", False), ("yy\n", False),
])
def test_clean_up_answers(workdir, stdin, capsys, reply, removed):
    stdin(reply)
    probe.main()
    out = capsys.readouterr().out
    assert (workdir / SCRATCH).exists() is not removed
    tail = f"  All tests completed!\n{RULE}\n\n[Note: Test data is in .orlith_test_data/]\n{QUESTION}"
    assert out.endswith(tail + ("\n✓ Test data cleaned up\n" if removed else ""))


def test_clean_up_when_folder_already_gone(workdir, stdin, capsys, monkeypatch):
    # The steps remove the folder themselves; the answer y then prints nothing more.
    def vanish(store):
        import shutil
        shutil.rmtree(SCRATCH)

    monkeypatch.setattr(probe, "test_vector_stats", vanish)
    stdin("y\n")
    probe.main()
    assert capsys.readouterr().out.endswith(QUESTION)
    probe.cleanup_test_data()
    assert capsys.readouterr().out == ""


def test_clean_up_never_follows_a_link(workdir, capsys):
    target = workdir / "elsewhere"
    target.mkdir()
    (target / "keep.txt").write_text("precious")
    (workdir / SCRATCH).symlink_to(target, target_is_directory=True)
    with pytest.raises(OSError, match="symbolic link"):
        probe.cleanup_test_data()
    assert (target / "keep.txt").read_text() == "precious"
    assert capsys.readouterr().out == ""


def failure_head(store_root):
    return (frame("  Orlith Local - Vector Storage Engine Tests")
            + frame("Test 1: Memory Store with Vector Search")
            + ["✓ Memory store created", f"  Root path: {store_root}", "  Vectors enabled: True",
               "", "  Adding 5 test memories..."])


def test_sample_that_cannot_be_added(workdir, stdin, capsys):
    agent_dir = workdir / SCRATCH / "agents" / AGENT
    agent_dir.mkdir(parents=True)
    (agent_dir / "memories.json").write_text("not json")
    stdin("n\n")
    probe.main()
    out, err = capsys.readouterr()
    with pytest.raises(Exception) as info:
        LocalRecallbook(root_path="./" + SCRATCH).add_memory(agent_id=AGENT, content="x")
    assert out.split("\n") == failure_head(workdir / SCRATCH) + [
        "", f"✗ Test failed with error: {info.value}",
        "", "[Note: Test data is in .orlith_test_data/]", QUESTION]
    assert err.rstrip().splitlines()[-1] == traceback.format_exception_only(type(info.value), info.value)[-1].strip()


def test_failure_road_prints_trace_and_still_asks(workdir, stdin, capsys, monkeypatch):
    class Store(FakeStore):
        def __init__(self, root_path, enable_vectors):
            super().__init__()
            self.root_path, self.enable_vectors = root_path, enable_vectors

        def add_memory(self, **kwargs):
            self.calls.append(kwargs)
            raise OSError("disk full")

    monkeypatch.setattr(probe, "LocalRecallbook", Store)
    stdin("y\n")
    probe.main()
    out, err = capsys.readouterr()
    assert out.split("\n") == failure_head("./" + SCRATCH) + [
        "", "✗ Test failed with error: disk full",
        "", "[Note: Test data is in .orlith_test_data/]", QUESTION]
    assert "Traceback (most recent call last):" in err
    assert err.rstrip().splitlines()[-1] == "OSError: disk full"


@pytest.mark.parametrize("reply, cleaned", [("y\n", True), ("n\n", False)])
def test_interruption_asks_then_ends_the_program(workdir, stdin, capsys, monkeypatch, reply, cleaned):
    def interrupted(store):
        raise KeyboardInterrupt

    monkeypatch.setattr(probe, "test_keyword_search", interrupted)
    stdin(reply)
    with pytest.raises(KeyboardInterrupt):
        probe.main()
    out, err = capsys.readouterr()
    # No failure report: neither the failure line nor a trace.
    assert "✗" not in out and "All tests completed!" not in out and "Traceback" not in err
    assert QUESTION in out
    assert (workdir / SCRATCH).exists() is not cleaned
    assert out.endswith("\n✓ Test data cleaned up\n" if cleaned else QUESTION)


def test_closed_input_at_the_question_answers_no(workdir, stdin, monkeypatch):
    def interrupted(store):
        raise KeyboardInterrupt

    monkeypatch.setattr(probe, "test_keyword_search", interrupted)
    stdin("")
    # The interruption still ends the program once the question is answered.
    with pytest.raises(KeyboardInterrupt) as info:
        probe.main()
    assert info.value.__context__ is None
    assert (workdir / SCRATCH).is_dir()


def test_ascii_console_fails_as_the_host_would(workdir, stdin, monkeypatch):
    raw = io.BytesIO()
    monkeypatch.setattr(sys, "stdout", io.TextIOWrapper(raw, encoding="ascii"))
    stdin("n\n")
    with pytest.raises(UnicodeEncodeError) as info:
        probe.main()
    sys.stdout.flush()
    out = raw.getvalue().decode("ascii")
    # The check mark fails, so does the failure line; the question is still asked.
    assert isinstance(info.value.__context__, UnicodeEncodeError)
    assert out.endswith(f"Test 1: Memory Store with Vector Search\n{RULE}\n"
                        f"\n[Note: Test data is in .orlith_test_data/]\n{QUESTION}")
    assert "Memory store created" not in out


# --- the console program's exit statuses -----------------------------------

@pytest.mark.parametrize("fail_at, status", [
    (None, 0),
    ("test_keyword_search", 1),            # a step's error: the failure line
    ("test_recallbook_with_vectors", 1),
])
def test_run_status(workdir, stdin, capsys, monkeypatch, fail_at, status):
    """The console program's road through the probe: 1 exactly when the
    failure line was printed. Errors that a step reports and goes on from
    (a hybrid query, the statistics) leave a completed run."""
    monkeypatch.setattr(probe, "test_recallbook_with_vectors", lambda: FakeStore(
        hybrid=lambda q: 1 / 0, stats=RuntimeError("no stats")))
    if fail_at:
        def failing(*args):
            raise OSError("disk full")
        monkeypatch.setattr(probe, fail_at, failing)
    stdin("n\n")
    assert probe._run() == status
    out, _ = capsys.readouterr()
    assert ("✗ Test failed with error: disk full" in out) is bool(status)
    assert ("All tests completed!" in out) is not bool(status)


def console(args, cwd, **kwargs):
    code = "import sys\nfrom norvane_mcp._console import vaultprobe\nsys.exit(vaultprobe())"
    env = dict(os.environ)
    env["PYTHONPATH"] = str(Path(norvane_mcp.__file__).parent.parent)
    return subprocess.Popen([sys.executable, "-c", code, *args], cwd=cwd, env=env, **kwargs)


def test_console_failed_run_exits_1(tmp_path):
    # A plain file holds the scratch folder's name: the store cannot be made.
    (tmp_path / SCRATCH).write_text("not a folder")
    proc = console([], tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                   text=True)
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 1, err
    assert "\n✗ Test failed with error: " in out and out.endswith(QUESTION + "\n")
    assert "FileExistsError" in err  # the trace the failure line comes with


def test_console_without_standard_input_answers_no(tmp_path):
    """fd 0 closed (a service, `<&-`): the question is answered "no" as for a
    closed input, with the same output, and the run ends with 0."""
    proc = console([], tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                   text=True, preexec_fn=lambda: os.close(0))
    out, err = proc.communicate(timeout=300)
    assert proc.returncode == 0, err
    assert "Traceback" not in err and "All tests completed!" in out
    assert out.endswith(f"\n[Note: Test data is in .orlith_test_data/]\n{QUESTION}\n")
    assert (tmp_path / SCRATCH).is_dir()


def test_console_reader_gone_exits_141_quietly(tmp_path):
    read_end, write_end = os.pipe()
    os.close(read_end)  # as `| head` that has already quit
    try:
        proc = console([], tmp_path, stdin=subprocess.DEVNULL, stdout=write_end, stderr=subprocess.PIPE,
                       text=True)
    finally:
        os.close(write_end)
    _, err = proc.communicate(timeout=300)
    assert proc.returncode == 141
    assert "Traceback" not in err and "BrokenPipeError" not in err


def test_console_ctrl_c_at_the_question_exits_130_quietly(tmp_path):
    import select
    import signal

    proc = console([], tmp_path, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    seen = b""
    try:
        while not seen.endswith(QUESTION.encode()):
            ready, _, _ = select.select([proc.stdout], [], [], 300)
            assert ready, seen
            chunk = os.read(proc.stdout.fileno(), 65536)
            assert chunk, seen
            seen += chunk
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 130
    # No trace; the question's line is ended.
    assert "Traceback" not in err.decode() and err.decode().endswith("\n")
    assert (tmp_path / SCRATCH).is_dir()
