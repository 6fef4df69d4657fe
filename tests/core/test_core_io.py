"""Atomic file replacement and the file-system helpers of the shared core."""
import os
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

from norvane_mcp.orlith import _corekit as ck



def _permission_bits_enforced():
    """False when this process may write into a read-only folder (root)."""
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o555)
        try:
            open(os.path.join(d, "probe"), "w").close()
            return False
        except PermissionError:
            return True
        finally:
            os.chmod(d, 0o755)


NO_PERMISSION_BITS = not _permission_bits_enforced()


def python_error(fn, *args):
    """The OSError that Python's own call raises."""
    with pytest.raises(OSError) as info:
        fn(*args)
    return info.value


def assert_same_error(ours, theirs):
    assert type(ours) is type(theirs)
    assert str(ours) == str(theirs)
    assert ours.errno == theirs.errno and ours.filename == theirs.filename


# ------------------------------------------------------------- write_atomic

def test_write_read_roundtrip_and_replace(tmp_path):
    target = tmp_path / "memories.json"
    ck.write_atomic(str(target), b"[]")
    assert target.read_bytes() == b"[]"
    payload = "[\n  \"h\\u00e9\"\n]".encode() * 1000
    ck.write_atomic(target, payload)  # path-like accepted
    assert ck.read_file(str(target)) == payload
    ck.write_atomic(str(target), b"")
    assert target.read_bytes() == b""
    assert sorted(os.listdir(tmp_path)) == ["memories.json"]  # no temporary file left


def test_write_keeps_permission_bits(tmp_path):
    target = tmp_path / "settings.json"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    ck.write_atomic(str(target), b"new")
    assert target.read_bytes() == b"new"
    assert os.stat(target).st_mode & 0o7777 == 0o640


def test_new_file_mode_follows_umask(tmp_path):
    old = os.umask(0o027)
    try:
        ck.write_atomic(str(tmp_path / "a.json"), b"x")
        with open(tmp_path / "b.json", "w"):
            pass
    finally:
        os.umask(old)
    assert os.stat(tmp_path / "a.json").st_mode == os.stat(tmp_path / "b.json").st_mode


def test_write_through_symlink(tmp_path):
    real = tmp_path / "real.json"
    real.write_bytes(b"old")
    link = tmp_path / "link.json"
    link.symlink_to("real.json")
    ck.write_atomic(str(link), b"new")
    assert link.is_symlink()
    assert real.read_bytes() == b"new"
    dangling = tmp_path / "dangling.json"
    dangling.symlink_to("made.json")
    ck.write_atomic(str(dangling), b"x")
    assert (tmp_path / "made.json").read_bytes() == b"x" and dangling.is_symlink()


@pytest.mark.parametrize("case", ["missing_folder", "is_directory", "folder_is_file", "empty",
                                  "trailing_slash"])
def test_write_errors_name_the_target(tmp_path, monkeypatch, case):
    monkeypatch.chdir(tmp_path)
    if case == "missing_folder":
        target = str(tmp_path / "gone" / "x.json")
    elif case == "is_directory":
        (tmp_path / "d").mkdir()
        target = str(tmp_path / "d")
    elif case == "folder_is_file":
        (tmp_path / "f").write_bytes(b"")
        target = str(tmp_path / "f" / "x.json")
    elif case == "empty":
        target = ""
    else:
        target = str(tmp_path / "new") + "/"
    theirs = python_error(open, target, "w")
    with pytest.raises(OSError) as info:
        ck.write_atomic(target, b"data")
    assert_same_error(info.value, theirs)
    assert sorted(os.listdir(tmp_path)) == {"is_directory": ["d"], "folder_is_file": ["f"]}.get(case, [])


def test_long_file_name(tmp_path):
    target = tmp_path / ("n" * 255)
    ck.write_atomic(str(target), b"x")
    assert target.read_bytes() == b"x"


@pytest.mark.skipif(NO_PERMISSION_BITS, reason="this user ignores permission bits")
def test_read_only_folder_keeps_old_content(tmp_path):
    folder = tmp_path / "agent"
    folder.mkdir()
    target = folder / "logs.json"
    target.write_bytes(b"old content")
    os.chmod(folder, 0o555)
    try:
        with pytest.raises(PermissionError) as info:
            ck.write_atomic(str(target), b"new content")
        assert info.value.filename == str(target)
        assert target.read_bytes() == b"old content"
        assert os.listdir(folder) == ["logs.json"]
    finally:
        os.chmod(folder, 0o755)


@pytest.mark.skipif(NO_PERMISSION_BITS, reason="this user ignores permission bits")
def test_read_only_file_is_refused(tmp_path):
    target = tmp_path / "x.json"
    target.write_bytes(b"old")
    os.chmod(target, 0o444)
    theirs = python_error(open, str(target), "w")
    with pytest.raises(PermissionError) as info:
        ck.write_atomic(str(target), b"new")
    assert_same_error(info.value, theirs)
    assert target.read_bytes() == b"old"


FULL_DISK_SCRIPT = r"""
import os, resource, signal, sys
from norvane_mcp.orlith import _corekit as ck
target, mode = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = 4096 if mode == "write" else os.path.getsize(target) + 100
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
try:
    if mode == "write":
        ck.write_atomic(target, b"x" * 100000)
    else:
        ck.append_before_tail(target, b"\n]", b",\n  " + b"7" * 5000)
except OSError as e:
    print(type(e).__name__, e.errno, e.filename)
else:
    print("no error")
"""


@pytest.mark.parametrize("mode, old", [("write", b'["old"]'), ("append", b"[\n  " + b"1" * 3000 + b"\n]")])
def test_data_that_cannot_be_written_keeps_old_content(tmp_path, mode, old):
    # The file-size limit makes the write fail part-way, as a full disk does:
    # a replacing write leaves the old file, an append puts the old bytes back.
    target = tmp_path / "memories.json"
    target.write_bytes(old)
    out = subprocess.run([sys.executable, "-c", FULL_DISK_SCRIPT, str(target), mode],
                         capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.split() == ["OSError", str(27), str(target)]  # EFBIG
    assert target.read_bytes() == old
    assert os.listdir(tmp_path) == ["memories.json"]


def test_readers_never_see_a_partial_file(tmp_path):
    target = str(tmp_path / "vectors.json")
    contents = [b"A" * 300_000, b"B" * 200_000]
    ck.write_atomic(target, contents[0])
    stop = threading.Event()
    seen = []

    def reader():
        while not stop.is_set():
            seen.append(ck.read_file(target))

    t = threading.Thread(target=reader)
    t.start()
    try:
        for i in range(60):
            ck.write_atomic(target, contents[i % 2])
    finally:
        stop.set()
        t.join()
    assert seen and all(s in contents for s in seen)


# ------------------------------------------------------------------ reading

@pytest.mark.parametrize("case", ["missing", "directory"])
def test_read_errors_match_python(tmp_path, case):
    path = str(tmp_path / "nope.json") if case == "missing" else str(tmp_path)
    theirs = python_error(open, path, "rb")
    with pytest.raises(OSError) as info:
        ck.read_file(path)
    assert_same_error(info.value, theirs)


# ------------------------------------------------------------------- folders

def test_mkdir_matches_pathlib(tmp_path):
    (tmp_path / "file").write_bytes(b"")
    cases = [
        (tmp_path / "a" / "b" / "c", True, True),
        (tmp_path / "a" / "b" / "c", True, True),      # exists: accepted
        (tmp_path / "a" / "b" / "c", False, False),    # exists: refused
        (tmp_path / "x" / "y", False, True),           # no parent
        (tmp_path / "file", True, True),               # a file in the way
        (tmp_path / "file" / "sub", True, True),       # a file as parent
    ]
    for path, parents, exist_ok in cases:
        try:
            path.mkdir(parents=parents, exist_ok=exist_ok)
            theirs = None
        except OSError as e:
            theirs = e
        if theirs is None:
            shutil.rmtree(path)  # let ours make it again
            ck.mkdir(str(path), parents, exist_ok)
            assert path.is_dir()
        else:
            with pytest.raises(OSError) as info:
                ck.mkdir(str(path), parents, exist_ok)
            assert_same_error(info.value, theirs)


def test_remove_tree_never_follows_links(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep.txt").write_bytes(b"keep")
    agent = tmp_path / "agents" / "a_b"
    (agent / "sub" / "deeper").mkdir(parents=True)
    (agent / "memories.json").write_bytes(b"[]")
    (agent / "sub" / "deeper" / "x").write_bytes(b"x")
    (agent / "link_dir").symlink_to(outside)
    (agent / "link_file").symlink_to(outside / "keep.txt")
    ck.remove_tree(str(agent))
    assert not agent.exists()
    assert (outside / "keep.txt").read_bytes() == b"keep"
    assert (tmp_path / "agents").is_dir()


def test_remove_tree_errors(tmp_path):
    link = tmp_path / "link"
    link.symlink_to(tmp_path)
    with pytest.raises(OSError, match="Cannot call rmtree on a symbolic link"):
        ck.remove_tree(str(link))
    assert link.is_symlink()
    theirs = python_error(shutil.rmtree, str(tmp_path / "missing"))
    with pytest.raises(OSError) as info:
        ck.remove_tree(str(tmp_path / "missing"))
    assert_same_error(info.value, theirs)


def test_list_dir_order_and_names(tmp_path):
    names = ["b", "a", "é", "日本", "with space"]
    for n in names:
        (tmp_path / n).mkdir()
    raw = os.fsencode(str(tmp_path)) + b"/\xff\xfe"
    os.mkdir(raw)
    assert ck.list_dir(str(tmp_path)) == os.listdir(str(tmp_path))
    assert "\udcff\udcfe" in ck.list_dir(str(tmp_path))
    theirs = python_error(os.listdir, str(tmp_path / "missing"))
    with pytest.raises(OSError) as info:
        ck.list_dir(str(tmp_path / "missing"))
    assert_same_error(info.value, theirs)


def test_exists_and_is_dir(tmp_path):
    (tmp_path / "d").mkdir()
    (tmp_path / "f").write_bytes(b"")
    (tmp_path / "ld").symlink_to(tmp_path / "d")
    (tmp_path / "broken").symlink_to(tmp_path / "nothing")
    for name in ["d", "f", "ld", "broken", "nothing"]:
        p = tmp_path / name
        assert ck.exists(str(p)) == p.exists()
        assert ck.is_dir(str(p)) == p.is_dir()
        assert ck.is_file(str(p)) == p.is_file()
        assert ck.is_dir(str(p), follow_symlinks=False) == (p.is_dir() and not p.is_symlink())


# ------------------------------------------------------------------ appends in place

def _undo_record(path, old_len, tail):
    # The undo record as the writer leaves it when it is stopped between
    # changing the file and removing the record.
    st = os.stat(path)
    def u64(v):
        return v.to_bytes(8, "little")
    body = b"ORLUNDO1" + u64(st.st_dev) + u64(st.st_ino) + u64(old_len) + u64(len(tail)) + tail
    h = 1469598103934665603
    for b in body:
        h = ((h ^ b) * 1099511628211) & (2**64 - 1)
    return body + u64(h)


@pytest.mark.parametrize("before, tail, entry, after", [
    (b"[]", b"]", b"\n  1\n", b"[\n  1\n]"),
    (b"[\n  1\n]", b"\n]", b",\n  2", b"[\n  1,\n  2\n]"),
    (b"{}", b"}", b"\"a\": [1.0]", b"{\"a\": [1.0]}"),
])
def test_append_before_tail_writes_what_a_rewrite_writes(tmp_path, before, tail, entry, after):
    target = tmp_path / "list.json"
    target.write_bytes(before)
    ino = os.stat(target).st_ino
    assert ck.append_before_tail(str(target), tail, entry) is True
    assert target.read_bytes() == after
    assert os.stat(target).st_ino == ino  # in place, not replaced
    assert os.listdir(tmp_path) == ["list.json"]  # no undo record left


def test_append_before_tail_refuses_other_tails_and_missing_files(tmp_path):
    target = tmp_path / "list.json"
    target.write_bytes(b"[\n  1\n] ")
    assert ck.append_before_tail(str(target), b"\n]", b",\n  2") is False
    assert target.read_bytes() == b"[\n  1\n] "
    assert ck.append_before_tail(str(tmp_path / "none.json"), b"]", b"1") is False
    assert sorted(os.listdir(tmp_path)) == ["list.json"]


def test_recover_append_restores_old_bytes_and_drops_torn_records(tmp_path):
    target = tmp_path / "list.json"
    old = b"[\n  1\n]"
    target.write_bytes(old)
    undo = ck.undo_path(str(target))
    assert undo == str(tmp_path / ".list.json.undo")
    record = _undo_record(target, len(old), b"\n]")
    # Stopped after the new bytes were written: the old ones come back.
    with open(target, "r+b") as f:
        f.seek(len(old) - 2)
        f.write(b",\n  2\n]")
    with open(undo, "wb") as f:
        f.write(record)
    assert ck.recover_append(str(target)) is True
    assert target.read_bytes() == old
    assert not os.path.exists(undo)
    assert ck.recover_append(str(target)) is False  # idempotent
    # Stopped part-way through the undo record itself: the file was never
    # touched, and the record is only removed. Any cut of it counts as torn.
    for cut in (0, 5, len(record) // 2, len(record) - 1):
        with open(undo, "wb") as f:
            f.write(record[:cut])
        assert ck.recover_append(str(target)) is True
        assert target.read_bytes() == old and not os.path.exists(undo)
    # A record for a file that has been replaced since is dropped unused.
    with open(undo, "wb") as f:
        f.write(record)
    ck.write_atomic(str(target), b"[\n  7\n]")
    assert ck.recover_append(str(target)) is True
    assert target.read_bytes() == b"[\n  7\n]"
    # An append finds a pending record and recovers first.
    with open(undo, "wb") as f:
        f.write(_undo_record(target, len(old), b"\n]"))
    with open(target, "r+b") as f:
        f.seek(len(old) - 2)
        f.write(b",\n  9 torn")
    assert ck.append_before_tail(str(target), b"\n]", b",\n  3") is True
    assert target.read_bytes() == b"[\n  7,\n  3\n]"


def test_recover_append_leaves_a_file_put_right_in_place_alone(tmp_path):
    # A record left by a killed append (here in the first record format),
    # then the list restored in place from a shorter backup (same inode):
    # recovery must not pad it back to the old length.
    target = tmp_path / "list.json"
    old = b"[\n  1,\n  2,\n  3\n]"
    target.write_bytes(old)
    record = _undo_record(target, len(old), b"\n]")
    with open(target, "r+b") as f:
        f.seek(len(old) - 2)
        f.write(b",\n  4 cut")
    with open(ck.undo_path(str(target)), "wb") as f:
        f.write(record)
    ino = os.stat(target).st_ino
    with open(target, "r+b") as f:  # put right from a backup, in place
        f.truncate(0)
        f.write(b"[\n  1\n]")
    assert os.stat(target).st_ino == ino
    assert ck.recover_append(str(target)) is True
    assert target.read_bytes() == b"[\n  1\n]"
    assert os.listdir(tmp_path) == ["list.json"]
