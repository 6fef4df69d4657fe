"""The interpreter kit: typed arguments, result kinds, streams, logging, imports,
paths and OS errors, compared with what CPython itself does."""
import collections
import contextlib
import decimal
import fractions
import io
import logging
import os
import pathlib
import subprocess
import sys
import types

import pytest

from norvane_mcp.orlith import _corekit as ck

I64_MAX = 2**63 - 1
I64_MIN = -2**63


# ------------------------------------------------------------- integers

@pytest.mark.parametrize("value,expected", [
    (0, 0), (7, 7), (-3, -3), (2.9, 2), (-2.9, -2), (True, 1), (False, 0), (1e30, I64_MAX),
    (-1e30, I64_MIN), (10**20, I64_MAX), (-10**20, I64_MIN), (decimal.Decimal("2.5"), 2),
    (fractions.Fraction(7, 2), 3), (I64_MAX, I64_MAX), (I64_MIN, I64_MIN),
])
def test_int_argument_truncates_like_int(value, expected):
    assert ck.arg_int(value) == expected
    assert ck.arg_int_object(value) == int(value)
    assert type(ck.arg_int_object(value)) is int


@pytest.mark.parametrize("value,error", [
    (float("nan"), ValueError), (float("inf"), OverflowError), (float("-inf"), OverflowError),
    (decimal.Decimal("NaN"), ValueError),
])
def test_int_argument_errors_as_int(value, error):
    with pytest.raises(error) as ours:
        ck.arg_int(value)
    with pytest.raises(error) as theirs:
        int(value)
    assert str(ours.value) == str(theirs.value)


@pytest.mark.parametrize("value", ["5", b"5", None, [1], object(), 1j])
def test_int_argument_refuses_non_numbers(value):
    with pytest.raises(TypeError, match=r"arg_int\(\) argument 'value' must be"):
        ck.arg_int(value)


# --------------------------------------------------------------- floats

@pytest.mark.parametrize("value", [0, 3, True, False, 2.5, -0.0, float("inf"),
                                   decimal.Decimal("1.5"), fractions.Fraction(1, 3), 2**60 + 1])
def test_float_argument_takes_any_number(value):
    r = ck.arg_float(value)
    assert r == float(value) and type(r) is float


@pytest.mark.parametrize("value,error", [
    ("1.0", TypeError), (None, TypeError), (b"1", TypeError), (10**400, OverflowError),
])
def test_float_argument_errors(value, error):
    with pytest.raises(error):
        ck.arg_float(value)


# ------------------------------------------------------ truth, optional bool

class Empty:
    def __len__(self):
        return 0


class Broken:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("value", [None, 0, 1, "", "x", [], [0], Empty(), 0.0, object()])
def test_truth_argument(value):
    assert ck.arg_truth(value) is bool(value)


def test_truth_argument_error_propagates():
    with pytest.raises(ZeroDivisionError):
        ck.arg_truth(Broken())


@pytest.mark.parametrize("value,expected", [(True, 1), (False, 0), (None, -1)])
def test_optional_bool(value, expected):
    assert ck.arg_opt_bool(value) == expected


@pytest.mark.parametrize("value", [0, 1, "true", [], 1.0])
def test_optional_bool_refuses_others(value):
    with pytest.raises(TypeError, match=r"must be bool or None, not "):
        ck.arg_opt_bool(value)


# --------------------------------------------------------------- kinds

class StrKind(str):
    pass


@pytest.mark.parametrize("value,kind,ok", [
    ("x", "str", True), (StrKind("x"), "str", True), (b"x", "str", False),
    ([], "list", True), ((), "list", False), ({}, "dict", True),
    (collections.OrderedDict(), "dict", True), (types.MappingProxyType({}), "dict", False),
    (set(), "set", True), (frozenset(), "set", False), ([], "set", False), (None, "list", False),
])
def test_kind_checks(value, kind, ok):
    if ok:
        ck.check_arg(value, kind)
    else:
        with pytest.raises(TypeError) as info:
            ck.check_arg(value, kind)
        assert str(info.value) == (
            f"check_arg() argument 'value' must be {kind}, not {type(value).__name__}")


def test_none_only_where_allowed():
    ck.check_arg(None, "str", allow_none=True)
    with pytest.raises(TypeError, match=r"must be str or None, not int"):
        ck.check_arg(3, "str", allow_none=True)
    assert ck.arg_str(None, allow_none=True) is None
    with pytest.raises(TypeError, match=r"must be str, not NoneType"):
        ck.arg_str(None)


@pytest.mark.parametrize("s", ["plain", "h\u00e9", "\ud800", "a\udfffb\ud800", "\U0001f600",
                               StrKind("sub")])
def test_text_round_trip_keeps_lone_surrogates(s):
    r = ck.arg_str(s)
    assert r == s and type(r) is str


@pytest.mark.parametrize("value,kind,ok", [
    ({}, "dict", True), (None, "dict", True), ([], "dict", False), ("x", "str", True),
    (None, "list", True), ((), "list", False),
])
def test_result_kind(value, kind, ok):
    if ok:
        assert ck.check_result(value, kind) is value
    else:
        with pytest.raises(TypeError, match=rf"check_result\(\) must return {kind} or None"):
            ck.check_result(value, kind)


@pytest.mark.parametrize("value,expected", [(3, 3), (2.9, 2), (True, 1), (None, None)])
def test_int_result(value, expected):
    r = ck.int_result(value)
    assert r == expected and type(r) is type(expected)
    with pytest.raises(TypeError):
        ck.int_result("3")


# -------------------------------------------------------------- streams

def test_print_goes_through_sys_streams(capsys):
    ck.print_stderr("[Recallbook] Failed: x")
    ck.print_stdout("line \u00e9")
    out, err = capsys.readouterr()
    assert err == "[Recallbook] Failed: x\n"
    assert out == "line \u00e9\n"


def test_print_follows_redirects_and_keeps_long_lines():
    buf = io.StringIO()
    long_line = "x" * 5000 + "\ud800"[:0] + "end"
    with contextlib.redirect_stderr(buf):
        ck.print_stderr(long_line)
    assert buf.getvalue() == long_line + "\n"


def test_print_to_none_stream_is_silent(monkeypatch):
    monkeypatch.setattr(sys, "stderr", None)
    ck.print_stderr("nowhere")


def test_print_encoding_error_reaches_caller(monkeypatch):
    stream = io.TextIOWrapper(io.BytesIO(), encoding="ascii")
    monkeypatch.setattr(sys, "stdout", stream)
    with pytest.raises(UnicodeEncodeError):
        ck.print_stdout("\u2713 done")


def test_log_uses_named_logger(caplog):
    name = "norvane_mcp.orlith_coding.chunkvault"
    with caplog.at_level(logging.DEBUG, logger=name):
        ck.log(name, logging.ERROR, "[Chunkvault] Error saving vectors: 100% %s")
        ck.log(name, logging.WARNING, "careful")
        ck.log(name, 25, "custom level")
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        (name, logging.ERROR, "[Chunkvault] Error saving vectors: 100% %s"),
        (name, logging.WARNING, "careful"),
        (name, 25, "custom level"),
    ]


# -------------------------------------------------------------- imports

def python_import_error(module, name):
    with pytest.raises(ImportError) as info:
        exec(f"from {module} import {name}", {})
    return info.value


@pytest.mark.parametrize("module,name", [("json", "nope"), ("xml", "nope"), ("os", "no_such")])
def test_import_attr_missing_name(module, name):
    theirs = python_import_error(module, name)
    with pytest.raises(ImportError) as info:
        ck.import_attr(module, name)
    assert type(info.value) is type(theirs)
    assert str(info.value) == str(theirs)
    assert (info.value.name, info.value.path) == (theirs.name, theirs.path)


def test_import_attr_found_and_submodule():
    import json
    assert ck.import_attr("json", "dumps") is json.dumps
    assert ck.import_attr("xml", "dom").__name__ == "xml.dom"


def test_import_attr_without_file(monkeypatch):
    mod = types.ModuleType("fake_mod_no_file")
    monkeypatch.setitem(sys.modules, "fake_mod_no_file", mod)
    theirs = python_import_error("fake_mod_no_file", "x")
    with pytest.raises(ImportError) as info:
        ck.import_attr("fake_mod_no_file", "x")
    assert str(info.value) == str(theirs)
    assert "unknown location" in str(theirs)


def test_hidden_and_replaced_modules(monkeypatch):
    monkeypatch.setitem(sys.modules, "json", None)
    with pytest.raises(ImportError):
        ck.import_module("json")
    with pytest.raises(ImportError):
        ck.import_attr("json", "dumps")
    monkeypatch.setitem(sys.modules, "json", types.SimpleNamespace(dumps="replaced"))
    assert ck.import_attr("json", "dumps") == "replaced"


def test_missing_module():
    with pytest.raises(ModuleNotFoundError, match="No module named 'no_such_module_x'"):
        ck.import_attr("no_such_module_x", "y")


# ---------------------------------------------------------- paths, errors

@pytest.mark.parametrize("text", ["", ".", "a/./b//c/", "../x", "/abs/path", "h\u00e9", "a/\udcff"])
def test_paths(text):
    p = ck.make_path(text)
    assert type(p) is type(pathlib.Path(text)) and p == pathlib.Path(text)
    assert ck.make_absolute_path(text) == pathlib.Path(text).absolute()


@pytest.mark.parametrize("err", [2, 13, 17, 20, 21, 28, 39, 1])
@pytest.mark.parametrize("path", ["/x/y", "it's", "/t/h\u00e9", "/t/\udcff"])
def test_os_errors_match_python(err, path):
    theirs = OSError(err, os.strerror(err), path)
    with pytest.raises(OSError) as info:
        ck.raise_os_error(err, path)
    assert type(info.value) is type(theirs)
    assert str(info.value) == str(theirs)
    assert info.value.filename == path


# ---------------------------------------------------------------- locks

LOCK_SCRIPT = r"""
import threading, time
from norvane_mcp.orlith import _corekit as ck

def work():
    time.sleep(0.01)          # lets the other thread take the GIL meanwhile
    return sum(range(1000))   # needs the GIL again while the mutex is held

def run(recursive):
    def body():
        for _ in range(20):
            if recursive:
                assert ck.locked_call(lambda: ck.locked_call(work, True), True) == 499500
            else:
                assert ck.locked_call(work) == 499500
    threads = [threading.Thread(target=body) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

run(False)
run(True)
print("done")
"""


def test_waiting_for_a_mutex_never_holds_the_gil():
    # A thread that waited for the mutex with the GIL held would deadlock with
    # the holder, which needs the GIL to finish its Python work.
    out = subprocess.run([sys.executable, "-c", LOCK_SCRIPT], capture_output=True, text=True,
                         timeout=60, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.strip() == "done", out.stderr


@pytest.mark.parametrize("kind, error, text", [
    ("os", FileNotFoundError, "[Errno 2] No such file or directory: '/no/such/file'"),
    ("value", ValueError, "bad value"),
    ("range", ValueError, "out of range"),
    ("overflow", OverflowError, "too large"),
    ("memory", MemoryError, ""),
    ("store", ValueError, "Object not found: abc"),
    ("other", RuntimeError, "plain failure"),
])
def test_a_cpp_error_leaving_a_bound_function_is_translated_once_for_all(kind, error, text):
    with pytest.raises(error) as info:
        ck.throw_unguarded(kind)
    assert type(info.value) is error
    if text:
        assert str(info.value) == text
