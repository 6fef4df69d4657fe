"""Shared pieces of the reliability tests: a small fast embedding client, the
record shapes of the agent files, and strict readers that tell a complete,
well-formed file from a damaged one."""
import hashlib
import json
import math
import errno
import multiprocessing
import os
import select
import signal
import subprocess
import sys
import threading
import time
import traceback

# This folder, where the support modules are: what a child interpreter puts
# on its path to import them.
TESTS = os.path.dirname(os.path.abspath(__file__))

MEMORY_KEYS = ["id", "content", "lossless_restatement", "memory_type", "keywords", "persons",
               "entities", "topic", "importance", "metadata", "agent_id", "created_at",
               "updated_at"]
DOCUMENT_KEYS = ["id", "filename", "content", "folder", "content_type", "size_bytes",
                 "description", "tags", "metadata", "agent_id", "created_at", "updated_at"]
LOG_KEYS = ["id", "agent_id", "log_type", "action", "resource_type", "resource_id", "actor_type",
            "actor_id", "details", "created_at"]
LIST_KEYS = {"memories": MEMORY_KEYS, "documents": DOCUMENT_KEYS, "logs": LOG_KEYS,
             "checkpoints": None}


class TinyClient:
    """Deterministic 16-dimensional embeddings, cheap enough for tight loops."""

    dimension = 16

    def __init__(self):
        self._cache = {}

    def embed(self, text):
        digest = hashlib.sha256(text.encode("utf-8", "surrogatepass")).digest()
        return [b / 255.0 - 0.5 for b in digest[: self.dimension]]

    def embed_batch(self, texts):
        return [self.embed(t) for t in texts]

    def cosine_similarity(self, a, b):
        dot = sum(x * y for x, y in zip(a, b))
        na = math.sqrt(sum(x * x for x in a))
        nb = math.sqrt(sum(y * y for y in b))
        return dot / (na * nb) if na and nb else 0.0


def outcome(fn):
    """The name of the exception fn() raised, None when it returned."""
    try:
        fn()
        return None
    except BaseException as e:  # every kind is a result here
        return type(e).__name__


def run_threads(workers):
    """Runs each function in a thread of its own, all released at once;
    fails when one raised or still runs after two minutes."""
    barrier = threading.Barrier(len(workers))
    errors = []

    def wrap(fn):
        def run():
            try:
                barrier.wait()
                fn()
            except BaseException as e:  # reported by the main thread
                errors.append(e)
        return run

    threads = [threading.Thread(target=wrap(fn)) for fn in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not any(t.is_alive() for t in threads), "a thread hangs"
    assert not errors, errors


def read_strict(path):
    """The file's JSON value, read as the product reads it (UTF-8, no BOM)."""
    with open(path, "rb") as f:
        data = f.read()
    return json.loads(data.decode("utf-8"))


def check_record_list(path, kind):
    """The list in `path`, after checking that every element is a complete
    record of its kind (every key, in order)."""
    value = read_strict(path)
    assert isinstance(value, list), f"{path}: not a list"
    keys = LIST_KEYS[kind]
    for i, rec in enumerate(value):
        assert isinstance(rec, dict), f"{path}[{i}]: not a map"
        if keys is not None:
            assert list(rec)[: len(keys)] == keys, f"{path}[{i}]: incomplete record {list(rec)}"
    return value


def check_vector_file(path, dimension):
    """The map in `path` after checking that every value is a full vector."""
    value = read_strict(path)
    assert isinstance(value, dict), f"{path}: not an object"
    for key, vec in value.items():
        assert isinstance(vec, list) and len(vec) == dimension, f"{path}[{key}]: damaged vector"
        assert all(isinstance(x, float) for x in vec), f"{path}[{key}]: not floats"
    return value


def snapshot(folder):
    """Every file below `folder` with its bytes (relative path -> bytes)."""
    out = {}
    for dirpath, _dirs, files in os.walk(folder):
        for name in files:
            p = os.path.join(dirpath, name)
            with open(p, "rb") as f:
                out[os.path.relpath(p, folder)] = f.read()
    return out



def mount(*args):
    return subprocess.run(["mount", *args], capture_output=True).returncode == 0


def umount(path):
    subprocess.run(["umount", "-l", str(path)], capture_output=True)


def fill_disk(path):
    """Writes into `path` until the file system has no byte left."""
    with open(path, "wb", buffering=0) as f:
        for size in (1 << 16, 1 << 12, 1 << 8, 1):
            while True:
                try:
                    f.write(b"\0" * size)
                except OSError as e:
                    assert e.errno == errno.ENOSPC
                    break


def _read_all(fd, first_line_timeout=None):
    """What the child wrote: with a timeout, its first chunk (None when
    nothing came in time); without, everything until it closed the pipe."""
    if first_line_timeout is not None:
        ready, _, _ = select.select([fd], [], [], first_line_timeout)
        return os.read(fd, 65536).decode() if ready else None
    chunks = []
    while True:
        b = os.read(fd, 65536)
        if not b:
            return b"".join(chunks).decode()
        chunks.append(b)


def _child(worker, root, wfd, seed):
    """The forked child: worker(root, say, seed) with its output silenced,
    `say` writing one line to the parent; an error is said too."""

    def say(line):
        os.write(wfd, (line + "\n").encode())

    try:
        sys.stdout = sys.stderr = open(os.devnull, "w")
        worker(root, say, seed)
    except BaseException:
        say("error " + repr(traceback.format_exc()))
        os._exit(1)
    os._exit(2)


def _pause(rnd):
    """How long a child runs after "ready" before the kill: no time, or up to
    4, 30 or 100 ms, each as often."""
    return rnd.choice([0, rnd.uniform(0, 0.004), rnd.uniform(0, 0.03), rnd.uniform(0, 0.1)])


def sigkill_rounds(worker, root, kills, rnd, pause=_pause):
    """Runs worker(root, say, seed) in a forked child once per seed and
    kills it (SIGKILL) pause(rnd) seconds after it said "ready"; yields the
    lines it said after that, for the caller to check the files against
    (transcript() reads them). Fails when a child does not start, was not
    killed or the rounds run past their time."""
    deadline = time.monotonic() + 60 + kills * 0.2
    killed = 0
    for seed in range(kills):
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child never returns
            os.close(r)
            _child(worker, root, w, seed)
        os.close(w)
        try:
            first = _read_all(r, first_line_timeout=20)
            assert first is not None, "the worker did not start"
            time.sleep(pause(rnd))
            os.kill(pid, signal.SIGKILL)
            _, status = os.waitpid(pid, 0)
            out = first + _read_all(r)
        finally:
            os.close(r)
        lines = out.splitlines()
        assert lines and lines[0] == "ready", out
        killed += os.WIFSIGNALED(status)
        yield lines[1:]
        assert time.monotonic() < deadline, f"too slow: {killed} kills"
    assert killed == kills


def transcript(lines, decode=json.loads):
    """What a killed worker did, from the lines it said after "ready": a
    "begin <change>" line before each change and an "end" line (with what
    the change returned, if anything) after it. Returns (completed,
    in_flight): completed the (change, what followed "end ") pairs in order,
    in_flight the change the kill cut short (None when there was none).
    Fails when the worker reported an error or left a change other than the
    last unfinished."""
    errors = [ln for ln in lines if ln.startswith("error ")]
    assert not errors, "the worker failed: " + errors[0]
    completed, in_flight = [], None
    i = 0
    while i < len(lines):
        change = decode(lines[i][len("begin "):])
        if i + 1 < len(lines) and lines[i + 1].startswith("end"):
            completed.append((change, lines[i + 1][len("end "):]))
            i += 2
            continue
        assert i == len(lines) - 1, f"unfinished change before the last: {lines}"
        in_flight = change
        i += 1
    return completed, in_flight


def writer_against_readers(writer, reader, root, seconds, readers=3):
    """Runs writer(root, stop_at, done) and `readers` reader(root, stop_at,
    results) processes (forked) for `seconds`. Each reader puts (reads,
    first errors, number of errors); every one must have read and met no
    error. Returns what the writer put (its count of changes)."""
    fork = multiprocessing.get_context("fork")
    stop_at = time.monotonic() + seconds
    done, results = fork.Queue(), fork.Queue()
    procs = [fork.Process(target=writer, args=(root, stop_at, done))]
    procs += [fork.Process(target=reader, args=(root, stop_at, results)) for _ in range(readers)]
    for p in procs:
        p.start()
    adds = done.get(timeout=120 + seconds)
    outcomes = [results.get(timeout=120 + seconds) for _ in range(readers)]
    for p in procs:
        p.join(60)
        assert p.exitcode == 0
    for reads, first_errors, n_errors in outcomes:
        assert n_errors == 0, first_errors
        assert reads > 0
    return adds


# ---- every state a kill can leave ------------------------------------------------
#
# A change runs in a new interpreter once to list the calls that change files,
# then once per call with the process killed as it enters that call (strace's
# fault injection): every state a kill can leave, in order.

STEPS = ("write", "pwrite64", "rename", "renameat2", "link", "linkat", "unlink", "unlinkat", "ftruncate",
         "fsync", "fdatasync", "utimensat")


def strace_usable():
    import shutil
    if shutil.which("strace") is None:
        return False
    run = subprocess.run(["strace", "-qq", "-o", os.devnull, "-e", "trace=fsync", "true"], capture_output=True)
    return run.returncode == 0


def run_code(code, args, strace=()):
    """Runs `code` in a new interpreter with `args` (under `strace` when given)."""
    return subprocess.run(list(strace) + [sys.executable, "-c", code] + [str(a) for a in args],
                          capture_output=True, text=True)


def kill_at(name, nth):
    """The strace prefix that kills the process as it enters its nth call of
    `name` (nothing for name None: the change runs to its end)."""
    if name is None:
        return []
    return ["strace", "-qq", "-o", os.devnull, "-e", "trace=" + name, "-e", f"inject={name}:signal=KILL:when={nth}"]


def crash_points(root, code, args, tmp_path):
    """Each call that changes a file while `code` runs on a copy of `root`
    (its first argument), as (name, its number among the calls of that name),
    in order."""
    import re
    import shutil
    trace, runs = str(tmp_path / "trace"), []
    for strace in ([], ["strace", "-qq", "-o", trace, "-e", "trace=" + ",".join(STEPS)]):
        # The first run warms: nothing is compiled or made on the first run alone.
        copy = str(tmp_path / f"run{len(runs)}")
        shutil.copytree(root, copy)
        runs.append(run_code(code, [copy] + list(args), strace))
    assert runs[-1].returncode == 0, runs[-1].stderr
    seen, calls = {}, []
    for line in open(trace):
        name = re.match(r"(?:\d+ +)?(\w+)\(", line)
        if name and name.group(1) in STEPS:
            seen[name.group(1)] = seen.get(name.group(1), 0) + 1
            calls.append((name.group(1), seen[name.group(1)]))
    return calls
